/*
 * Stands in for the card CDN on one FakeServer: every request falls through to answer(), which
 * returns a shard's scripted reply if one is set, otherwise the exact-path reply stored by card()
 * or photo(), otherwise a 404. Paths use one layout, "/b" + two-digit shard + cardPath(nm), which
 * base(), card(), photo() and shardOf() must all agree on. Both maps are read and written only
 * under mu_.
 */
#include "fakes/fake_wbcdn.h"

#include <cstdio>

namespace fakes {

namespace {

// Pads to at least two digits: 1 gives "01", 7 gives "07", 123 stays "123".
std::string two(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

std::string cardPath(std::int64_t nm) {
  // Integer division picks the folders: nm 2345678 gives "/vol23/part2345/2345678".
  return "/vol" + std::to_string(nm / 100000) + "/part" + std::to_string(nm / 1000) + "/" + std::to_string(nm);
}

// The shard number of a path "/bNN/...", or -1.
int shardOf(const std::string& path) {
  // "/b01/vol23/…" gives 1 and "/b007" gives 7, since leading zeros are accepted; "/b" and "/bx"
  // give -1 because no digit follows.
  if (path.size() < 3 || path[0] != '/' || path[1] != 'b') return -1;
  size_t i = 2;
  int n = 0;
  while (i < path.size() && path[i] >= '0' && path[i] <= '9') n = n * 10 + (path[i++] - '0');
  return i == 2 ? -1 : n;
}

}  // namespace

FakeWbCdn::FakeWbCdn() {
  srv_.otherwise([this](const Recorded& r) { return answer(r); });
}

std::string FakeWbCdn::base(int shard, std::int64_t nm) const { return srv_.url() + "/b" + two(shard) + cardPath(nm); }

void FakeWbCdn::card(int shard, std::int64_t nm, std::string json, std::chrono::milliseconds delay) {
  Reply r = Reply::json(200, std::move(json));
  r.delay = delay;
  std::lock_guard l(mu_);
  // The key is the exact request path, base(shard, nm) + "/info/ru/card.json", so the client must
  // ask for precisely this path to get it.
  files_["/b" + two(shard) + cardPath(nm) + "/info/ru/card.json"] = std::move(r);
}

void FakeWbCdn::photo(int shard, std::int64_t nm, int k, std::string bytes) {
  Reply r;
  r.body = std::move(bytes);
  r.headers.set("Content-Type", "image/jpeg");
  std::lock_guard l(mu_);
  files_["/b" + two(shard) + cardPath(nm) + "/images/big/" + std::to_string(k) + ".webp"] = std::move(r);
}

void FakeWbCdn::shard(int shard, Reply r) {
  std::lock_guard l(mu_);
  shards_[shard] = std::move(r);
}

// Counts every recorded request whose path names the shard, including those answered 404.
size_t FakeWbCdn::hits(int shard) const {
  size_t n = 0;
  for (const auto& r : srv_.requests())
    if (shardOf(r.path) == shard) ++n;
  return n;
}

Reply FakeWbCdn::answer(const Recorded& r) {
  std::lock_guard l(mu_);
  // A scripted shard reply is checked before the files, so it hides cards and photos put on that
  // shard.
  if (auto s = shards_.find(shardOf(r.path)); s != shards_.end()) return s->second;
  if (auto f = files_.find(r.path); f != files_.end()) return f->second;
  return Reply::json(404, "{}");
}

}  // namespace fakes
