#pragma once
// The fake storage host of the cloud's pre-signed addresses: "PUT /obj/<name>"
// keeps the body, "GET /obj/<name>" serves it back (404 when there is none).
// It records every request with its headers (a test checks that no store
// key reaches it), can refuse uploads with a status and can flip a byte of
// a kept object (a copy damaged in storage).
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_server.h"

namespace fakes {

class FakeStorage {
 public:
  FakeStorage();
  std::string url() const { return srv_.url(); }
  FakeServer& server() { return srv_; }

  std::string object(const std::string& name) const;  // "" when none
  std::map<std::string, std::string> objects() const;
  void put(const std::string& name, std::string bytes);
  // XORs the byte at offset with 0x01; false when there is no such byte.
  bool flipByte(const std::string& name, size_t offset);
  // Uploads answer this status (0: accepted with 200).
  void failPuts(int status);
  std::vector<Recorded> requests() const { return srv_.requests(); }

 private:
  FakeServer srv_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> objs_;
  int failPut_ = 0;
};

}  // namespace fakes
