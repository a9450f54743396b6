#pragma once
// The marketplace's public card CDN: numbered shards on one FakeServer on
// 127.0.0.1, each at url() + "/b" + its two-digit number. A shard serves
// the cards and photos put on it and, per shard, a scripted answer instead
// (a delay, 404, 5xx, a body that is no JSON object, a dropped connection);
// every other path answers 404.
//
//   fakes::FakeWbCdn cdn;
//   catalog::setWbSettings({cdn.pattern(), std::chrono::milliseconds(500), std::chrono::milliseconds(500)});
//   cdn.card(1, 2345678, R"({"imt_name":"Куртка","media":{"photo_count":2}})");
//   cdn.photo(1, 2345678, 1, jpegBytes);
//   cdn.shard(2, fakes::Reply::json(500, "{}"));
//   cdn.hits(1);  // requests that reached shard 1
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/fake_server.h"

namespace fakes {

class FakeWbCdn {
 public:
  FakeWbCdn();

  // The shard address pattern for the client ("{nn}" for the number).
  std::string pattern() const { return srv_.url() + "/b{nn}"; }
  std::string base(int shard, std::int64_t nm) const;  // the card's folder
  FakeServer& server() { return srv_; }

  void card(int shard, std::int64_t nm, std::string json, std::chrono::milliseconds delay = {});
  void photo(int shard, std::int64_t nm, int k, std::string bytes);
  // Every request to the shard gets this answer (cards put there included).
  void shard(int shard, Reply r);

  size_t hits(int shard) const;

 private:
  Reply answer(const Recorded& r);

  FakeServer srv_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> files_;  // path → answer
  std::map<int, Reply> shards_;
};

}  // namespace fakes
