/*
 * Runs a loopback HTTP server that plays the cloud back office for tests: each setter installs a
 * canned Reply or a handler on a method and path, and the readers turn the server's recorded
 * requests back into parsed bodies. Two locks split the state: mu_ and cv_ guard the WebSocket
 * tunnel (the key, the current link, the link counts and the collected answer frames), and syncMu_
 * guards the push inbox, media blobs, snapshots, delta pages and barcode cards that handlers read
 * while server threads run. Setters that capture state must be called before the requests they
 * serve, and the destructor releases held pushes and waits for open tunnel handlers before
 * stopping the server.
 */
#include "fakes/fake_cloud.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>

#include "json/json.h"
#include "net/websocket.h"

namespace fakes {

FakeCloud::FakeCloud() {
  // The tunnel route is raw because it must take over the connection for the WebSocket upgrade
  // instead of returning a Reply.
  srv_.onRaw("GET /api/agent/tunnel", [this](net::ResponseWriter& w, net::Request& r) { serveTunnel(w, r); });
}

FakeCloud::FakeCloud(const std::string& certPemPath, const std::string& keyPemPath) : srv_(certPemPath, keyPemPath) {
  srv_.onRaw("GET /api/agent/tunnel", [this](net::ResponseWriter& w, net::Request& r) { serveTunnel(w, r); });
}

FakeCloud::~FakeCloud() {
  {
    std::lock_guard l(syncMu_);
    stopping_ = true;
  }
  syncCv_.notify_all();
  {
    std::unique_lock l(mu_);
    // closing_ stops a tunnel upgrade that finishes after this point from registering a new link;
    // the wait then gives running tunnel handlers up to five seconds to leave, since they use this
    // object.
    closing_ = true;
    if (ws_) ws_->closeNow();
    cv_.wait_for(l, std::chrono::seconds(5), [this] { return active_ == 0; });
  }
  srv_.stop();
}

Reply FakeCloud::envelope(int status, const std::string& dataJson, const std::string& message) {
  // success follows the status: 204 gives true and 404 gives false. message is marshalled so
  // quotes in it are escaped, while dataJson is pasted in as raw JSON text.
  std::string body = "{\"success\":" + std::string(status < 300 ? "true" : "false") +
                     ",\"message\":" + json::marshal(json::Value(message));
  if (!dataJson.empty()) body += ",\"data\":" + dataJson;
  body += "}";
  return Reply::json(status, body);
}

Reply FakeCloud::failure(int status, const std::string& message) {
  return Reply::json(status, json::marshal(json::Map{{"success", false}, {"message", message}}));
}

Reply FakeCloud::htmlPage(int status) {
  Reply r;
  r.status = status;
  // Only the status number in the title changes; the wording stays "Bad Gateway" for any status.
  r.body = "<html><head><title>" + std::to_string(status) +
           " Bad Gateway</title></head><body><center><h1>Bad Gateway</h1></center></body></html>\n";
  r.headers.set("Content-Type", "text/html");
  return r;
}

Reply FakeCloud::cut() { return Reply::cutShort(); }

void FakeCloud::ok(const std::string& methodPath, const std::string& dataJson, const std::string& message,
                   int status) {
  srv_.on(methodPath, envelope(status, dataJson, message));
}

void FakeCloud::fail(const std::string& methodPath, int status, const std::string& message) {
  srv_.on(methodPath, failure(status, message));
}

void FakeCloud::html(const std::string& methodPath, int status) { srv_.on(methodPath, htmlPage(status)); }

void FakeCloud::badJSON(const std::string& methodPath, int status) {
  // The body stops partway through a JSON literal, so any JSON parser fails on it.
  Reply r = Reply::json(status, "{\"success\": tru");
  srv_.on(methodPath, r);
}

void FakeCloud::commands(const std::string& listJson) {
  ok("GET /api/sync/commands", "{\"commands\":" + listJson + "}");
  // Every POST under the commands path, whatever id follows, gets a 200 empty envelope; any other
  // unmatched request gets 404.
  srv_.otherwise([](const Recorded& r) {
    const std::string head = "/api/sync/commands/";
    if (r.method == "POST" && r.path.rfind(head, 0) == 0) return envelope(200, "{}");
    return Reply::json(404, "{}");
  });
}

void FakeCloud::ocrInvoice(std::string storeKey, std::string dataJson) {
  srv_.on("POST /api/ocr/invoice", [storeKey = std::move(storeKey), dataJson = std::move(dataJson)](const Recorded& r) {
    // An empty storeKey rejects every request, including those that send no key header.
    if (storeKey.empty() || r.headers.get("x-store-key") != storeKey) return failure(401, "Неверный ключ магазина");
    return envelope(200, dataJson);
  });
}

std::vector<std::pair<std::string, json::Value>> FakeCloud::commandReports() const {
  std::vector<std::pair<std::string, json::Value>> out;
  json::ParseOptions po;
  po.objects = json::Objects::Ordered;
  // Keeps the target rather than the path so the query, if any, is reported as sent; a body that
  // does not parse is reported as a null value.
  for (const auto& r : srv_.requests()) {
    const std::string head = "/api/sync/commands/";
    if (r.method != "POST" || r.path.rfind(head, 0) != 0) continue;
    auto v = json::tryParse(r.body, po);
    out.emplace_back(r.target, v ? *v : json::Value());
  }
  return out;
}

void FakeCloud::cutShort(const std::string& methodPath) { srv_.on(methodPath, cut()); }

void FakeCloud::silent(const std::string& methodPath, std::chrono::milliseconds d) {
  // The 200 envelope with null data is only sent after the delay, so a client with a shorter
  // time-out sees no answer.
  Reply r = envelope(200, "null");
  r.delay = d;
  srv_.on(methodPath, r);
}

void FakeCloud::sequence(const std::string& methodPath, std::vector<Reply> replies) {
  struct Turn {
    std::mutex mu;
    size_t next = 0;
    std::vector<Reply> replies;
  };
  // The turn counter lives in a shared_ptr so that each copy of the handler the server holds
  // shares one position.
  auto t = std::make_shared<Turn>();
  t->replies = std::move(replies);
  srv_.on(methodPath, [t](const Recorded&) {
    std::lock_guard l(t->mu);
    // The index is clamped to the last reply: with three replies the calls get 0, 1, 2, 2, 2 and
    // so on.
    size_t i = std::min(t->next, t->replies.size() - 1);
    ++t->next;
    return t->replies[i];
  });
}

std::string FakeCloud::refusedURL() { return "http://127.0.0.1:" + std::to_string(freePort()); }

void FakeCloud::acceptTunnel(std::string storeKey) {
  std::lock_guard l(mu_);
  key_ = std::move(storeKey);
}

void FakeCloud::serveTunnel(net::ResponseWriter& w, net::Request& r) {
  std::string key;
  {
    std::lock_guard l(mu_);
    // The key is copied under the lock and compared outside it, so acceptTunnel may change it
    // between links.
    key = key_;
  }
  if (key.empty() || r.headers.get("X-Store-Key") != key) {
    w.writeHeader(401);
    w.write("{}");
    return;
  }
  std::shared_ptr<net::WebSocket> ws;
  try {
    net::WebSocketOptions o;
    // Allows messages up to 64 MiB (64 << 20 = 67108864 bytes).
    o.maxMessage = size_t(64) << 20;
    ws = net::acceptWebSocket(w, r, o);
  } catch (const std::exception&) {
    // A failed upgrade ends the handler without counting a link.
    return;
  }
  {
    std::lock_guard l(mu_);
    // If the destructor has begun, the new link is not registered, so active_ never rises after it
    // started waiting.
    if (closing_) return;
    ws_ = ws;
    // links_ counts every link since start and never drops, which is what waitTunnel(n) compares
    // against; active_ counts handlers still reading.
    ++links_;
    ++active_;
    cv_.notify_all();
  }
  try {
    while (auto m = ws->readMessage()) {
      // Numbers are kept as text and members in sent order; a frame that is not JSON is kept as a
      // string value holding the raw frame.
      auto v = json::tryParse(m->data, {json::Numbers::Text, json::Objects::Ordered});
      std::lock_guard l(mu_);
      answers_.push_back(v ? *v : json::Value(m->data));
      cv_.notify_all();
    }
  } catch (const std::exception&) {
  }
  std::lock_guard l(mu_);
  // Clears ws_ only if it is still this link, so a link that closes after a newer one arrived does
  // not wipe the newer one.
  if (ws_ == ws) ws_.reset();
  --active_;
  cv_.notify_all();
}

bool FakeCloud::waitTunnel(int n, std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  // Both conditions are needed: a link count reached by a link that has already closed does not
  // count as ready. Returns false on time-out.
  return cv_.wait_for(l, limit, [&] { return links_ >= n && ws_; });
}

int FakeCloud::tunnelLinks() {
  std::lock_guard l(mu_);
  return links_;
}

bool FakeCloud::sendFrame(const std::string& frame) {
  std::shared_ptr<net::WebSocket> ws;
  {
    std::lock_guard l(mu_);
    // The link is copied under the lock and written outside it, so a slow write does not hold mu_
    // against the reading loop that stores answers.
    ws = ws_;
  }
  if (!ws) return false;
  try {
    ws->writeText(frame);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<json::Value> FakeCloud::tunnelAnswers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  // On time-out it still returns whatever has arrived, which may be fewer than n.
  cv_.wait_for(l, limit, [&] { return answers_.size() >= n; });
  return answers_;
}

void FakeCloud::dropTunnel() {
  std::lock_guard l(mu_);
  // ws_ stays set until serveTunnel's reading loop ends and clears it.
  if (ws_) ws_->closeNow();
}

// ---------------------------------------------------------------- sync inbox

void FakeCloud::acceptPushes() {
  srv_.on("POST /api/sync/push", [this](const Recorded& rec) {
    // A body that is not a JSON object is refused with 400 before anything is recorded.
    auto body = json::tryParse(rec.body, {json::Numbers::IntOrDouble, json::Objects::Ordered});
    if (!body || !body->isObject()) return failure(400, "bad body");
    json::Array accepted;
    std::string seq;
    {
      std::unique_lock l(syncMu_);
      pushBodies_.push_back(*body);
      const json::Value* recs = body->asObject().get("records");
      // A missing or non-array "records" member is treated as no records; entries that are not
      // objects are skipped and neither accepted nor kept.
      for (const auto& r : recs && recs->isArray() ? recs->asArray() : json::Array{}) {
        if (!r.isObject()) continue;
        const auto& o = r.asObject();
        auto text = [&](const char* k) {
          const json::Value* v = o.get(k);
          return v && v->isString() ? v->asString() : std::string();
        };
        // A record without a string "id" gets the empty id, so a second such record counts as a
        // duplicate of the first.
        const std::string id = text("id");
        // The keep filter runs before acceptance: a record it rejects is neither listed in
        // acceptedIds nor stored.
        if (keep_ && !keep_(r)) continue;
        accepted.push_back(id);
        bool seen = false;
        // Duplicates are still listed in acceptedIds but only counted, so pushed_ keeps the first
        // copy of each id. The search is a linear scan over all kept records.
        for (const auto& p : pushed_) seen = seen || p.id == id;
        if (seen) {
          ++dupes_;
          continue;
        }
        const json::Value* sq = o.get("seq");
        const json::Value* pl = o.get("payload");
        pushed_.push_back({id, text("tableName"), text("recordId"), text("operation"), sq ? sq->asInt() : 0,
                           pl ? *pl : json::Value()});
      }
      // seqOnce_ is moved out and cleared, so only the next answer carries "seq".
      seq = std::move(seqOnce_);
      seqOnce_.clear();
      syncCv_.notify_all();
      // The record is already stored before this wait, so a test can read pushed() while the
      // answer is held; the wait releases syncMu_ until holdPushes(false) or destruction.
      syncCv_.wait(l, [this] { return !hold_ || stopping_; });
    }
    std::string data = "{\"acceptedIds\":" + json::marshal(json::Value(std::move(accepted)));
    // seq is inserted as raw JSON text, so the caller supplies a valid JSON value.
    if (!seq.empty()) data += ",\"seq\":" + seq;
    data += "}";
    return envelope(200, data);
  });
}

void FakeCloud::pushKeep(std::function<bool(const json::Value& record)> keep) {
  std::lock_guard l(syncMu_);
  keep_ = std::move(keep);
}

void FakeCloud::pushSeqOnce(std::string seqJson) {
  std::lock_guard l(syncMu_);
  seqOnce_ = std::move(seqJson);
}

void FakeCloud::holdPushes(bool hold) {
  {
    std::lock_guard l(syncMu_);
    hold_ = hold;
  }
  // Notifies after the lock is dropped so held handlers re-check hold_ and answer.
  syncCv_.notify_all();
}

std::vector<FakeCloud::Pushed> FakeCloud::pushed() const {
  std::lock_guard l(syncMu_);
  return pushed_;
}

int FakeCloud::pushDuplicates() const {
  std::lock_guard l(syncMu_);
  return dupes_;
}

std::vector<json::Value> FakeCloud::pushBodies() const {
  std::lock_guard l(syncMu_);
  return pushBodies_;
}

// ---------------------------------------------------------------- platform invoices

void FakeCloud::platformSupplies(const std::string& invoicesJson, const std::string& visitsJson) {
  srv_.on("GET /api/sync/supplies",
          Reply::json(200, "{\"success\":true,\"data\":" + invoicesJson + ",\"suppliers\":" + visitsJson + "}"));
}

std::vector<std::pair<std::string, json::Value>> FakeCloud::postsUnder(const std::string& prefix) const {
  std::vector<std::pair<std::string, json::Value>> out;
  for (const auto& r : srv_.requests()) {
    // The query is cut off and the path is compared as sent, so escaped characters in it must be
    // escaped in the prefix too.
    const std::string sent = r.target.substr(0, r.target.find('?'));
    if (r.method != "POST" || sent.rfind(prefix, 0) != 0) continue;
    out.emplace_back(sent, json::tryParse(r.body, {json::Numbers::IntOrDouble, json::Objects::Ordered}).value_or(json::Value()));
  }
  return out;
}

// ---------------------------------------------------------------- table mirror

void FakeCloud::acceptMirror() {
  srv_.on("POST /api/sync/mirror", [](const Recorded& r) {
    auto body = json::tryParse(r.body);
    // Only the number of items is answered; the bodies themselves are read back from the recorded
    // requests by mirrored().
    const json::Value* items = body && body->isMap() ? body->asMap().get("items") : nullptr;
    const size_t n = items && items->isArray() ? items->asArray().size() : 0;
    return envelope(200, "{\"accepted\":" + std::to_string(n) + "}");
  });
}

std::vector<json::Value> FakeCloud::mirrored(const std::string& kind) const {
  std::vector<json::Value> out;
  for (const auto& r : srv_.requests("POST /api/sync/mirror")) {
    auto body = json::tryParse(r.body, {json::Numbers::IntOrDouble, json::Objects::Ordered});
    if (!body || !body->isObject()) continue;
    const json::Value* k = body->asObject().get("kind");
    // An empty kind matches every object body, including those without a "kind" member.
    if (kind.empty() || (k && k->isString() && k->asString() == kind)) out.push_back(std::move(*body));
  }
  return out;
}

// ---------------------------------------------------------------- photos

void FakeCloud::acceptMedia() {
  srv_.on("POST /api/sync/media/manifest", [this](const Recorded& r) {
    std::lock_guard l(syncMu_);
    // The quota check comes first, so while it is on no manifest is examined; the 413 body has no
    // "message" when quotaMsg_ is empty.
    if (quota_)
      return quotaMsg_.empty() ? Reply::json(413, R"({"success":false})")
                               : Reply::json(413, json::marshal(json::Map{{"success", false}, {"message", quotaMsg_}}));
    json::Array missing;
    auto body = json::tryParse(r.body);
    const json::Value* files = body && body->isMap() ? body->asMap().get("files") : nullptr;
    if (files && files->isArray())
      for (const auto& f : files->asArray()) {
        const json::Value* sha = f.isMap() ? f.asMap().get("sha256") : nullptr;
        // A hash is missing only if no blob was uploaded under it and it is not already listed:
        // files a, a, b with b uploaded answer ["a"].
        if (sha && sha->isString() && !blobs_.count(sha->asString()) &&
            std::find(missing.begin(), missing.end(), *sha) == missing.end())
          missing.push_back(*sha);
      }
    return envelope(200, json::marshal(json::Map{{"missing", std::move(missing)}}));
  });
  srv_.otherwise([this](const Recorded& r) {
    const std::string prefix = "/api/sync/media/blob/";
    // Only PUTs under the blob prefix are stored; the rest of the path after the prefix becomes
    // the blob's key.
    if (r.method != "PUT" || r.path.rfind(prefix, 0) != 0) return Reply::json(404, "{}");
    std::lock_guard l(syncMu_);
    blobs_[r.path.substr(prefix.size())] = r.body;
    return envelope(200, "{}");
  });
}

void FakeCloud::mediaQuota(bool on, const std::string& message) {
  std::lock_guard l(syncMu_);
  quota_ = on;
  quotaMsg_ = message;
}

std::map<std::string, std::string> FakeCloud::blobs() const {
  std::lock_guard l(syncMu_);
  return blobs_;
}

std::vector<json::Value> FakeCloud::manifests() const {
  std::vector<json::Value> out;
  for (const auto& r : srv_.requests("POST /api/sync/media/manifest"))
    out.push_back(json::tryParse(r.body, {json::Numbers::IntOrDouble, json::Objects::Ordered}).value_or(json::Value()));
  return out;
}

// ---- the cloud-served screens

void FakeCloud::raw(const std::string& methodPath, int status, const std::string& body,
                    const std::string& contentType) {
  Reply r;
  r.status = status;
  r.body = body;
  r.headers.set("Content-Type", contentType);
  srv_.on(methodPath, r);
}

void FakeCloud::noContent(const std::string& methodPath) {
  Reply r;
  r.status = 204;
  srv_.on(methodPath, r);
}

void FakeCloud::huge(const std::string& methodPath, size_t bytes) {
  std::string body = "{\"data\":\"";
  // The prefix is 9 bytes and the closing quote and brace 2, so for bytes = 100 it appends 89 x's
  // and the body is exactly 100 bytes; at 11 or fewer it is the 11-byte empty string body.
  body.append(bytes > body.size() + 2 ? bytes - body.size() - 2 : 0, 'x');
  body += "\"}";
  srv_.on(methodPath, Reply::json(200, std::move(body)));
}

// ---- snapshots and the restore delta

namespace {

std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Needs two characters after the percent sign: "a%20b" decodes to "a b", while a trailing "%4"
    // is kept as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string randomHex(size_t bytes) {
  // The generator is seeded once and shared by all handlers, so the mutex serialises access from
  // server threads.
  static std::mutex m;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard l(m);
  static const char* const hex = "0123456789abcdef";
  std::string out;
  // Two hex digits per byte: randomHex(32) gives 64 characters.
  for (size_t i = 0; i < bytes * 2; i++) out += hex[gen() % 16];
  return out;
}

std::string queryParam(const std::string& query, const std::string& name) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    // The first matching part wins and its value is percent-decoded: for "kind=a&skip=1000", skip
    // gives "1000"; an absent name gives "".
    if (part.rfind(name + "=", 0) == 0) return percentDecode(part.substr(name.size() + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

json::Map snapRecord(const FakeCloud::Snap& s) {
  return json::Map{{"id", s.id},
                   {"dbName", s.dbName},
                   {"size", s.size},
                   {"createdAt", s.createdAt},
                   {"completedAt", s.completed ? json::Value(s.completedAt) : json::Value()}};
}

}  // namespace

void FakeCloud::acceptSnapshots(const std::string& storageUrl) {
  {
    std::lock_guard l(syncMu_);
    snapStorage_ = storageUrl;
  }
  srv_.on("POST /api/sync/snapshot/begin", [this](const Recorded&) {
    std::lock_guard l(syncMu_);
    Snap s;
    // A preset id is used once and then cleared; otherwise ids run snap-1, snap-2 and on, and
    // snapSeq_ advances only when a generated id is used.
    s.id = nextSnapId_.empty() ? "snap-" + std::to_string(++snapSeq_) : nextSnapId_;
    nextSnapId_.clear();
    s.keyHex = randomHex(32);
    // createdAt is the snapshotTime value at the moment begin is called, not when it completes.
    s.createdAt = snapTime_;
    snaps_.push_back(s);
    return envelope(200, json::marshal(json::Map{
                             {"snapshotId", s.id},
                             {"keyHex", s.keyHex},
                             {"uploadUrl", snapStorage_ + "/obj/" + s.id + "?sig=abc123"},
                             {"uploadHeaders", json::Map{{"x-amz-meta-store", "fake"}}}}));
  });
  srv_.on("GET /api/sync/snapshot/list", [this](const Recorded&) {
    std::lock_guard l(syncMu_);
    // A preset list text replaces the kept snapshots entirely in the answer.
    if (!snapList_.empty()) return envelope(200, "{\"snapshots\":" + snapList_ + "}");
    json::Array list;
    // Walks snaps_ backwards so the most recently added completed snapshot comes first;
    // uncompleted ones are left out.
    for (auto it = snaps_.rbegin(); it != snaps_.rend(); ++it)
      if (it->completed) list.push_back(snapRecord(*it));
    return envelope(200, json::marshal(json::Map{{"snapshots", std::move(list)}}));
  });
  srv_.on("POST /api/sync/snapshot/drill", [](const Recorded&) { return envelope(200, "{}"); });
  srv_.on("GET /api/sync/restore-delta", [this](const Recorded& r) {
    std::lock_guard l(syncMu_);
    const std::string kind = queryParam(r.query, "kind");
    const std::string skipText = queryParam(r.query, "skip");
    // skip maps to a page by 500 items per page: skip 1000 gives page 2 and skip 499 gives page 0.
    const size_t page = static_cast<size_t>(skipText.empty() ? 0 : std::stoll(skipText) / 500);
    auto it = delta_.find(kind);
    if (it == delta_.end() || page >= it->second.size())
      return envelope(200, R"({"items":[],"more":false})");
    // With three pages, page 1 answers more true and page 2 answers more false; an unknown kind or
    // a page past the end answers no items.
    const bool more = page + 1 < it->second.size();
    return envelope(200, "{\"items\":" + it->second[page] + ",\"more\":" + (more ? "true" : "false") + "}");
  });
  srv_.otherwise([this](const Recorded& r) {
    const std::string prefix = "/api/sync/snapshot/";
    std::string raw = r.target.substr(0, r.target.find('?'));
    if (raw.rfind(prefix, 0) != 0) return Reply::json(404, "{}");
    raw = raw.substr(prefix.size());
    // Splits at the last slash: "snap-1/complete" gives id "snap-1" and tail "complete"; the id is
    // percent-decoded before it is matched.
    const size_t slash = raw.rfind('/');
    if (slash == std::string::npos) return Reply::json(404, "{}");
    const std::string id = percentDecode(raw.substr(0, slash)), tail = raw.substr(slash + 1);
    std::lock_guard l(syncMu_);
    for (auto& s : snaps_) {
      if (s.id != id) continue;
      if (r.method == "POST" && tail == "complete") {
        auto b = json::tryParse(r.body);
        // The body's fields are copied only when it is a JSON object, but the snapshot is marked
        // completed either way.
        if (b && b->isAnyObject()) {
          const json::Value& v = *b;
          s.size = v["size"].asInt();
          s.sha256 = v["sha256"].asString();
          s.iv = v["iv"].asString();
          s.authTag = v["authTag"].asString();
          s.dbName = v["dbName"].asString();
        }
        s.completed = true;
        // completedAt takes the snapshotTime value current at completion.
        s.completedAt = snapTime_;
        return envelope(200, "{}");
      }
      if (r.method == "GET" && tail == "restore-info") {
        json::Map info{{"id", s.id},
                       {"downloadUrl", snapStorage_ + "/obj/" + s.id + "?sig=get456"},
                       {"sha256", s.sha256},
                       {"keyHex", s.keyHex},
                       {"iv", s.iv},
                       {"authTag", s.authTag},
                       {"dbName", s.dbName},
                       {"createdAt", s.createdAt},
                       {"completedAt", s.completedAt}};
        // Extra members are set after the built ones and infoEdit runs last, so it sees and can
        // change the final record.
        for (const auto& kv : s.extra) info.set(kv.K, kv.V);
        if (infoEdit_) infoEdit_(info);
        return envelope(200, json::marshal(info));
      }
    }
    // An unknown id, or a known id with any other method and tail, ends here with 404.
    return failure(404, "Снимок не найден");
  });
}

void FakeCloud::nextSnapshotId(std::string id) {
  std::lock_guard l(syncMu_);
  nextSnapId_ = std::move(id);
}

void FakeCloud::snapshotTime(std::string iso) {
  std::lock_guard l(syncMu_);
  snapTime_ = std::move(iso);
}

void FakeCloud::snapshotList(std::string listJson) {
  std::lock_guard l(syncMu_);
  snapList_ = std::move(listJson);
}

void FakeCloud::addSnapshot(Snap s) {
  std::lock_guard l(syncMu_);
  snaps_.push_back(std::move(s));
}

void FakeCloud::infoEdit(std::function<void(json::Map&)> f) {
  std::lock_guard l(syncMu_);
  infoEdit_ = std::move(f);
}

std::vector<FakeCloud::Snap> FakeCloud::snapshots() const {
  std::lock_guard l(syncMu_);
  return snaps_;
}

namespace {
std::vector<json::Value> ordered(const std::vector<Recorded>& rs) {
  std::vector<json::Value> out;
  for (const auto& r : rs)
    out.push_back(json::tryParse(r.body, {json::Numbers::IntOrDouble, json::Objects::Ordered}).value_or(json::Value()));
  return out;
}
}  // namespace

std::vector<json::Value> FakeCloud::completeBodies() const {
  std::vector<Recorded> rs;
  for (const auto& r : srv_.requests())
    if (r.method == "POST" && r.path.rfind("/api/sync/snapshot/", 0) == 0 && r.path.size() > 9 &&
        r.path.compare(r.path.size() - 9, 9, "/complete") == 0)
      rs.push_back(r);
  return ordered(rs);
}

std::vector<json::Value> FakeCloud::drillReports() const {
  return ordered(srv_.requests("POST /api/sync/snapshot/drill"));
}

void FakeCloud::restoreDelta(const std::string& kind, std::vector<std::string> pages) {
  std::lock_guard l(syncMu_);
  delta_[kind] = std::move(pages);
}

void FakeCloud::nktBarcode(const std::string& code, const std::string& cardJson) {
  {
    std::lock_guard l(syncMu_);
    nktCards_[code] = cardJson;
  }
  srv_.on("GET /api/store/nkt/barcode", [this](const Recorded& rec) {
    std::string code;
    // The query is parsed through a dummy request to get decoded pairs; if "code" appears more
    // than once the last one wins.
    for (const auto& [k, v] : net::makeRequest("GET", "/?" + rec.query).queryPairs())
      if (k == "code") code = v;
    std::lock_guard l(syncMu_);
    auto it = nktCards_.find(code);
    // Unknown codes still answer 200, with a failed flag in the data instead of an error status.
    return it == nktCards_.end() ? envelope(200, R"({"failed":true})") : envelope(200, "{\"data\":" + it->second + "}");
  });
}

void FakeCloud::catalogByName(const std::string& itemsJson) {
  ok("GET /api/catalog/by-name", "{\"items\":" + itemsJson + "}");
}

void FakeCloud::catalogSupplier(const std::string& itemsJson) {
  ok("GET /api/catalog/supplier", "{\"items\":" + itemsJson + "}");
}

}  // namespace fakes
