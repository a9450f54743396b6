/*
 * Serves an in-memory object store through FakeServer's fallback script: PUT under /obj/ keeps the
 * body and GET returns it. The objs_ map and failPut_ are shared between the server's handler and
 * the test's accessors, so every access takes mu_.
 */
#include "fakes/fake_storage.h"

namespace fakes {

FakeStorage::FakeStorage() {
  srv_.otherwise([this](const Recorded& r) {
    const std::string prefix = "/obj/";
    // A starts-with test: paths outside /obj/ answer 404 before the lock is taken.
    if (r.path.rfind(prefix, 0) != 0) return Reply::json(404, "{}");
    // Everything after the prefix is the name, so "/obj/a/b" is kept as "a/b".
    const std::string name = r.path.substr(prefix.size());
    std::lock_guard l(mu_);
    if (r.method == "PUT") {
      if (failPut_) return Reply::json(failPut_, R"({"error":"refused"})");
      objs_[name] = r.body;
      Reply ok;
      ok.status = 200;
      return ok;
    }
    if (r.method == "GET") {
      auto it = objs_.find(name);
      if (it == objs_.end()) return Reply::json(404, R"({"error":"NoSuchKey"})");
      Reply got;
      got.status = 200;
      got.body = it->second;
      got.headers.set("Content-Type", "application/octet-stream");
      return got;
    }
    return Reply::json(405, "{}");
  });
}

std::string FakeStorage::object(const std::string& name) const {
  std::lock_guard l(mu_);
  auto it = objs_.find(name);
  return it == objs_.end() ? std::string() : it->second;
}

std::map<std::string, std::string> FakeStorage::objects() const {
  std::lock_guard l(mu_);
  return objs_;
}

void FakeStorage::put(const std::string& name, std::string bytes) {
  std::lock_guard l(mu_);
  objs_[name] = std::move(bytes);
}

bool FakeStorage::flipByte(const std::string& name, size_t offset) {
  std::lock_guard l(mu_);
  auto it = objs_.find(name);
  if (it == objs_.end() || offset >= it->second.size()) return false;
  // Flipping the low bit turns 'A' (0x41) into '@' (0x40); a second call on the same offset
  // restores the byte.
  it->second[offset] = static_cast<char>(it->second[offset] ^ 0x01);
  return true;
}

void FakeStorage::failPuts(int status) {
  std::lock_guard l(mu_);
  failPut_ = status;
}

}  // namespace fakes
