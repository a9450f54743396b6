#include "catalog/core/idempotent.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <map>

#include "catalog/core/answers.h"
#include "catalog/core/jsjson.h"
#include "catalog/core/tables.h"
#include "json/json.h"
#include "mysqldb/ids.h"
#include "net/body.h"
#include "platform/log.h"

namespace catalog {

namespace {

constexpr std::string_view kKeyMessage = "Idempotency-Key: 8–64 символов [A-Za-z0-9._:-]";
constexpr std::string_view kBodyMessage = "Тело запроса не прочитано";
constexpr std::string_view kMismatchMessage = "Повтор с тем же ключом, но другим запросом";
constexpr std::string_view kRunningMessage = "Запрос ещё выполняется — подождите";

// How often a claim is tried again when the row changes under it (vanished
// after the failed insert, or taken over by another request first).
constexpr int kClaimRounds = 5;

// The keys that requests of this process are running now. A claim that
// looks stale in the database is never taken over while its key is here:
// the first request is alive, only slow.
class Running {
 public:
  void add(const std::string& k) {
    std::lock_guard l(mu_);
    ++keys_[k];
  }
  bool has(const std::string& k) {
    std::lock_guard l(mu_);
    return keys_.count(k) != 0;
  }
  void remove(const std::string& k) {
    std::lock_guard l(mu_);
    auto it = keys_.find(k);
    if (it != keys_.end() && --it->second <= 0) keys_.erase(it);
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> keys_;  // key → requests running it
};
Running& running() {
  static Running r;
  return r;
}

// The scope of one key.
struct Scope {
  std::string branch, user, route, key;
  std::string id() const {
    std::string s;
    for (const std::string* part : {&branch, &user, &route, &key}) {
      s += std::to_string(part->size());
      s += ':';
      s += *part;
    }
    return s;
  }
};

void freeRow(Products& p, const Scope& s, const std::string& rowId, std::string_view logPrefix) {
  try {
    p.db().exec(platform::Context::background(),
                "DELETE FROM idempotency_keys WHERE branch_id = ? AND user_id = ? AND route = ? AND `key` = ? "
                "AND id = ?",
                s.branch, s.user, s.route, s.key, rowId);
  } catch (const std::exception& e) {
    platform::logf("{}{}", logPrefix, e.what());
  }
}

// The writer the wrapped handler answers to: headers go straight to the
// real answer; status and body are kept until the row has been settled.
class IdemWriter final : public net::ResponseWriter, public AnswerHooks {
 public:
  IdemWriter(net::ResponseWriter& real, Products& p, const Scope& s, const std::string& rowId)
      : real_(real), p_(p), scope_(s), rowId_(rowId) {}

  net::Headers& header() override { return real_.header(); }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return true;
  }
  bool wroteHeader() const override { return status_ != 0; }
  int status() const override { return status_; }

  void keepValue(const json::Value& v) override { value_ = v; }
  void handedOff() override {
    if (handedOff_) return;
    handedOff_ = true;
    freeRow(p_, scope_, rowId_, "[ИДЕМПОТЕНТНОСТЬ] снять ключ перед передачей кассе: ");
  }

  bool wasHandedOff() const { return handedOff_; }
  const std::string& body() const { return body_; }
  void settleStatus() {
    if (status_ == 0) status_ = 200;
  }

  // The stored form of the answer: the value given to writeJSON with its
  // decimals as plain numbers, by the answer writer without a line feed;
  // else the bytes written. The column holds JSON only, so bytes that are
  // not JSON are kept as one JSON string.
  std::string stored() const {
    if (value_) {
      try {
        return json::marshal(stripDecimals(*value_));
      } catch (const json::EncodeError&) {
        // the bytes written instead
      }
    }
    if (json::valid(body_)) return body_;
    return json::marshal(json::Value(body_));
  }

 private:
  net::ResponseWriter& real_;
  Products& p_;
  const Scope& scope_;
  const std::string& rowId_;
  int status_ = 0;
  std::string body_;
  std::optional<json::Value> value_;
  bool handedOff_ = false;
};

// The whole body within the limit (spooled: net/body.h); null on a read
// failure or a longer body.
std::shared_ptr<net::BodySpool> readAll(net::Request& r) {
  bool failed = false;
  auto s = net::spoolBody(r.body.get(), kBodyLimit, &failed);
  if (failed || s->size() > kBodyLimit) return nullptr;
  return s;
}

void answer409(net::ResponseWriter& w, std::string_view message, std::string_view code) {
  writeJSON(w, 409,
            json::Map{{"errors", json::Map{{"code", code}}}, {"message", message}, {"success", false}});
}

enum class Claim { claimed, answered };

// The stored row of a key.
struct Stored {
  std::string id, hash, response;
  std::optional<std::int64_t> status;
  std::optional<sqlitedb::Time> createdAt;
};

std::optional<Stored> readRow(Products& p, const platform::Context& ctx, const Scope& s) {
  auto row = p.db().queryRow(ctx,
                             "SELECT request_hash, status, response, created_at, id FROM idempotency_keys "
                             "WHERE branch_id = ? AND user_id = ? AND route = ? AND `key` = ?",
                             s.branch, s.user, s.route, s.key);
  if (!row) return std::nullopt;
  Stored st;
  st.hash = (*row)[0].asText();
  if (!(*row)[1].isNull()) st.status = (*row)[1].asInt();
  const auto& resp = (*row)[2];
  st.response = resp.isText() || resp.isBlob() ? resp.str() : resp.isNull() ? std::string() : resp.asText();
  st.createdAt = (*row)[3].time();
  st.id = (*row)[4].asText();
  return st;
}

// Claims the key for this request (rowId gets the claimed row's id) or
// answers the request (replay, 409, failure).
Claim claim(Products& p, net::ResponseWriter& w, net::Request& r, const Scope& s, const std::string& hash,
            std::string& rowId, int runningSeconds) {
  const std::string runKey = s.id();
  for (int round = 0; round < kClaimRounds; ++round) {
    rowId = mysqldb::NewID();
    try {
      p.db().exec(r.ctx,
                  "INSERT INTO idempotency_keys (id, branch_id, user_id, route, `key`, request_hash, created_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
                  rowId, s.branch, s.user, s.route, s.key, hash);
      return Claim::claimed;
    } catch (const sqlitedb::SqlError& e) {
      if (e.number() != 1062) {
        fail(p, w, e);
        return Claim::answered;
      }
    } catch (const std::exception& e) {
      fail(p, w, e);
      return Claim::answered;
    }

    std::optional<Stored> st;
    try {
      st = readRow(p, r.ctx, s);
    } catch (const std::exception& e) {
      fail(p, w, e);
      return Claim::answered;
    }
    if (!st) continue;  // freed in between: claim it with a new insert
    if (st->hash != hash) {
      answer409(w, kMismatchMessage, "idempotency.mismatch");
      return Claim::answered;
    }
    if (st->status) {
      // Only JSON goes out as a JSON answer; a damaged row is reported, and
      // the request is not run again.
      if (!json::valid(st->response)) {
        fail(p, w, std::runtime_error("сохранённый ответ повторного запроса не читается"));
        return Claim::answered;
      }
      w.header().set("Idempotent-Replayed", "true");
      w.header().set("Content-Type", "application/json; charset=utf-8");
      w.writeHeader(static_cast<int>(*st->status));
      w.write(st->response);
      return Claim::answered;
    }
    const auto age = std::chrono::system_clock::now() - st->createdAt.value_or(sqlitedb::Time{});
    if (age < std::chrono::seconds(runningSeconds) || running().has(runKey)) {
      answer409(w, kRunningMessage, "idempotency.in_progress");
      return Claim::answered;
    }
    // A stale claim: take it over only if it is still the row just read (a
    // new id and a fresh time mark it as this request's claim).
    rowId = mysqldb::NewID();
    try {
      auto res = p.db().exec(r.ctx,
                             "UPDATE idempotency_keys SET id = ?, created_at = UTC_TIMESTAMP(3) "
                             "WHERE branch_id = ? AND user_id = ? AND route = ? AND `key` = ? AND id = ? "
                             "AND request_hash = ? AND status IS NULL",
                             rowId, s.branch, s.user, s.route, s.key, st->id, hash);
      if (res.rowsAffected == 1) return Claim::claimed;
    } catch (const std::exception& e) {
      fail(p, w, e);
      return Claim::answered;
    }
    // Someone else changed the row first: look again.
  }
  answer409(w, kRunningMessage, "idempotency.in_progress");
  return Claim::answered;
}

}  // namespace

std::string sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 не посчитан");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0x0F];
  }
  return out;
}

bool idemKeyValid(const std::string& key) { return re2::RE2::FullMatch(key, idemKeyRe()); }

void idemRun(Products& p, std::string_view route, net::ResponseWriter& w, net::Request& r, const User& u,
             const handler& h, int runningSeconds) {
  const std::string key = r.headers.get("Idempotency-Key");
  if (key.empty()) {
    h(w, r, u);
    return;
  }
  if (!re2::RE2::FullMatch(key, idemKeyRe())) {
    bad(w, 400, kKeyMessage);
    return;
  }
  std::shared_ptr<net::BodySpool> raw = readAll(r);
  if (!raw) {
    bad(w, 400, kBodyMessage);
    return;
  }
  std::optional<std::string> canon = jsStringify(raw->text(r.ctx));
  raw->dropText();
  if (!canon) {
    // The body reader is spent: toLegacy restores the body from raw.
    toLegacy(p, w, r, raw);
    return;
  }
  // The handler reads the body again from the spool.
  r.body = net::spoolReader(raw);
  r.contentLength = static_cast<int64_t>(raw->size());
  const Scope scope{u.BranchID, u.ID, std::string(route), key};
  const std::string hash = sha256Hex(*canon);

  std::string rowId;
  if (claim(p, w, r, scope, hash, rowId, runningSeconds) != Claim::claimed) return;

  const std::string runKey = scope.id();
  running().add(runKey);
  struct Release {
    const std::string& k;
    ~Release() { running().remove(k); }
  } release{runKey};

  IdemWriter iw(w, p, scope, rowId);
  try {
    h(iw, r, u);
  } catch (...) {
    // The request failed without an answer: free the key for a retry.
    if (!iw.wasHandedOff()) freeRow(p, scope, rowId, "[ИДЕМПОТЕНТНОСТЬ] запись ответа: ");
    throw;
  }
  iw.settleStatus();

  if (!iw.wasHandedOff()) {
    if (iw.status() >= 500) {
      freeRow(p, scope, rowId, "[ИДЕМПОТЕНТНОСТЬ] запись ответа: ");
    } else {
      try {
        p.db().exec(platform::Context::background(),
                    "UPDATE idempotency_keys SET status = ?, response = ? WHERE branch_id = ? AND user_id = ? "
                    "AND route = ? AND `key` = ? AND id = ?",
                    iw.status(), sqlitedb::RawJson{iw.stored()}, scope.branch, scope.user, scope.route, scope.key,
                    rowId);
      } catch (const std::exception& e) {
        platform::logf("[ИДЕМПОТЕНТНОСТЬ] запись ответа: {}", e.what());
      }
    }
  }
  w.writeHeader(iw.status());
  if (!iw.body().empty()) w.write(iw.body());
}

handler idem(Products& p, std::string route, handler h, int runningSeconds) {
  return [&p, route = std::move(route), h = std::move(h), runningSeconds](net::ResponseWriter& w, net::Request& r,
                                                                          const User& u) {
    idemRun(p, route, w, r, u, h, runningSeconds);
  };
}

handler idem(Products& p, std::string route, RouteFn fn, int runningSeconds) {
  return idem(
      p, std::move(route),
      handler([&p, fn](net::ResponseWriter& w, net::Request& r, const User& u) { fn(p, w, r, u); }), runningSeconds);
}

}  // namespace catalog
