/*
 * Keeps an action journal in SQLite (core.db under the data folder). Wrap wraps handlers: for a
 * request that matches a journal rule, or is the receiving-session probe, it spools the first
 * kHoldLimit body bytes, lets the handler run behind Recorder, and then calls record, which writes
 * one row per action. record works out the user through the legacy client and the document key
 * through the rule. For receiving it uses the session id remembered per branch in sessions_, and
 * it deletes a document's rows when a finishing action succeeds under the "success" policy. Prune
 * removes rows by age, and List and ReadHandler read rows back. mu_ guards keep_ and sessions_,
 * and pending_ counts requests in flight.
 */
#include "journal/journal.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <thread>

#include "journal/rules.h"
#include "net/body.h"
#include "legacy/legacy.h"
#include "legacy/staffcheck.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace journal {

namespace {

// The body and answer bytes held per request: one more than is ever parsed,
// so a complete text of 65,536 bytes is told from a longer one.
constexpr size_t kParseLimit = 65536;
constexpr size_t kHoldLimit = kParseLimit + 1;

// Kinds that have their own default policy. Keep gives "success" to any other kind, and Prune uses
// these names to pick out the kinds without a default.
const std::map<std::string, std::string>& keepDefault() {
  static const std::map<std::string, std::string> m = {
      {"sale", "day"}, {"return", "success"}, {"shift", "success"}, {"receiving", "success"}, {"product", "month"}};
  return m;
}

// Retention age: "day" is 24 h, "month" 720 h (30 days), and anything else, "success" included, is
// 120 h (5 days).
std::chrono::hours ageOf(const std::string& policy) {
  if (policy == "day") return std::chrono::hours(24);
  if (policy == "month") return std::chrono::hours(720);
  return std::chrono::hours(120);
}

// detail holds the JSON built by record. The (kind, doc_id) index serves the per-document delete
// and lookups; the at index serves Prune's age deletes.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS action_journal ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " kind TEXT NOT NULL,"
    " doc_id TEXT NOT NULL,"
    " at TEXT NOT NULL,"
    " user_id TEXT,"
    " user_name TEXT,"
    " action TEXT NOT NULL,"
    " status INTEGER NOT NULL,"
    " detail TEXT NOT NULL DEFAULT '{}'"
    ");"
    "CREATE INDEX IF NOT EXISTS action_journal_doc ON action_journal (kind, doc_id);"
    "CREATE INDEX IF NOT EXISTS action_journal_at ON action_journal (at);";

// mkdir -p with mode 0700 for the folders it makes.
void makeDirs(const std::string& dir) {
  // Creates each prefix up to a slash in turn: "a/b" tries "a" and then "a/b". A leading slash
  // gives an empty prefix, which is skipped. EEXIST is accepted even when the path is a file, so
  // the final stat checks that dir is a directory.
  std::string cur;
  size_t i = 0;
  while (i <= dir.size()) {
    size_t slash = dir.find('/', i);
    if (slash == std::string::npos) slash = dir.size();
    cur = dir.substr(0, slash);
    i = slash + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::runtime_error("mkdir " + cur + ": " + ::strerror(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::runtime_error("mkdir " + dir + ": not a directory");
}

// What a handler reads after the journal could not keep the first bytes
// (a full disk): a failed body, never one with a piece missing.
class LostBody : public net::BodyReader {
 public:
  size_t read(char*, size_t) override { throw std::runtime_error("net: request body: could not be kept"); }
};

// The answer writer handed to a journalled handler: passes everything on
// and keeps the status and the first bytes of the body.
class Recorder : public net::PassWriter {
 public:
  using PassWriter::PassWriter;
  void writeHeader(int s) override {
    // The first status is the one the client gets.
    if (status_ == 0) status_ = s;
    PassWriter::writeHeader(s);
  }
  bool write(std::string_view d) override {
    // A body written before any writeHeader is recorded as status 200.
    if (status_ == 0) status_ = 200;
    // Keeps at most kHoldLimit bytes of the answer; every write is still passed on whole.
    if (buf_.size() < kHoldLimit) buf_.append(d.substr(0, kHoldLimit - buf_.size()));
    return PassWriter::write(d);
  }

  int status_ = 0;
  std::string buf_;
};

// Trailing slashes are ignored, so "/api/receiving/session/" matches too. A probe writes no row of
// its own; it only updates the branch's remembered session id.
bool sessionProbe(const net::Request& r) {
  if (r.method != "GET") return false;
  std::string_view p = r.path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p == "/api/receiving/session";
}

// Unparsable or non-object text gives a null Value, which textOf and the isAnyObject checks treat
// as absent.
json::Value parseObject(std::string_view text) {
  auto v = json::tryParse(text);
  if (v && v->isAnyObject()) return std::move(*v);
  return json::Value();
}

std::string textOf(const json::Value& obj, const char* key) {
  const json::Value* v = obj.isAnyObject() ? obj.get(key) : nullptr;
  return v && v->isString() ? v->asString() : "";
}

// Only ASCII white space counts; an empty text is blank.
bool blank(const std::string& s) {
  for (unsigned char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

// Cuts a text after `n` code points; false when it is not longer.
bool cutCodePoints(const std::string& s, size_t n, std::string& out) {
  // Counts lead bytes only, skipping 10xxxxxx continuation bytes. On reaching lead byte n + 1, the
  // prefix before it holds exactly n code points.
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == n) {
      out = s.substr(0, i);
      return true;
    }
    ++count;
  }
  return false;
}

}  // namespace

// ---- package functions ----

std::string stamp(Clock::time_point t) { return mysqldb::GoTime(t); }

// The key is lowered and then matched on substrings: "pinCode", "cardNumber" or "accessToken" are
// denied, and so is any key that merely contains a listed word, such as "shipping", which contains
// "pin".
bool denied(std::string_view key) {
  // Lower case; the two non-ASCII letters that fold to ASCII ones under
  // Unicode case folding ("ſ" → s, the Kelvin sign → k) fold too.
  std::string low;
  low.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c == 0xC5 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xBF) {
      low += 's';
      ++i;
    } else if (c == 0xE2 && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0x84 &&
               static_cast<unsigned char>(key[i + 2]) == 0xAA) {
      low += 'k';
      i += 2;
    } else {
      low += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    }
  }
  for (const char* w : {"pin", "password", "passwd", "token", "secret", "card", "cvv", "otp", "authorization"})
    if (low.find(w) != std::string::npos) return true;
  return false;
}

// Copies JSON for the journal. Denied keys are dropped at every level, objects and arrays below
// depth 2 become "…", arrays keep 50 items, and strings over 200 code points are cut to 200 plus
// "…". From depth 0, in {a:{b:{c:{}}}}, c's object is at depth 3 and becomes "…".
json::Value clean(const json::Value& v, int depth) {
  if (v.isAnyObject()) {
    if (depth > 2) return "…";
    json::Map out;
    auto put = [&](const json::KV& kv) {
      if (!denied(kv.K)) out.set(kv.K, clean(kv.V, depth + 1));
    };
    if (v.isMap())
      for (const auto& kv : v.asMap()) put(kv);
    else
      for (const auto& kv : v.asObject()) put(kv);
    return out;
  }
  if (v.isArray()) {
    if (depth > 2) return "…";
    json::Array out;
    const auto& a = v.asArray();
    for (size_t i = 0; i < a.size() && i < 50; ++i) out.push_back(clean(a[i], depth + 1));
    return out;
  }
  if (v.isString()) {
    std::string cut;
    if (cutCodePoints(v.asString(), 200, cut)) return cut + "…";
  }
  return v;
}

// ---- the journal ----

struct Recorded {
  // rule is null for a request that only matched as the session probe.
  const Rule* rule = nullptr;
  std::map<std::string, std::string> params;
  // Up to kHoldLimit bytes read ahead, in memory within the process's
  // budget for request bodies, else in a body file.
  std::shared_ptr<net::BodySpool> body;
  int status = 0;
  std::string answer;  // up to kHoldLimit bytes of the answer
  bool probe = false;
  const net::Request* req = nullptr;
};

// Creates the folder, opens the database and applies the schema. If the schema fails, the database
// is closed before the error is thrown.
std::unique_ptr<Journal> Journal::Open(const std::string& dataDir, legacy::Client* legacy) {
  try {
    makeDirs(dataDir);
  } catch (const std::exception& e) {
    throw std::runtime_error("каталог данных " + dataDir + ": " + e.what());
  }
  std::unique_ptr<Journal> j(new Journal());
  j->legacy_ = legacy;
  j->db_ = sqlitedb::OpenPlain(dataDir + "/core.db", 1);
  try {
    j->db_.exec(platform::Context::background(), kSchema);
  } catch (const std::exception& e) {
    j->db_.close();
    throw std::runtime_error(std::string("журнал действий: ") + e.what());
  }
  return j;
}

Journal::~Journal() { Close(); }

void Journal::Close() { db_.close(); }

// Looks in the SetKeep policies first, then keepDefault, then falls back to "success". It locks
// mu_, so it must not be called while mu_ is held.
std::string Journal::Keep(const std::string& kind) const {
  std::lock_guard l(mu_);
  if (auto it = keep_.find(kind); it != keep_.end()) return it->second;
  if (auto it = keepDefault().find(kind); it != keepDefault().end()) return it->second;
  return "success";
}

// Values other than the three policies are dropped, so that kind falls back to its default. The
// new map is built outside the lock and replaces the whole previous set.
void Journal::SetKeep(const std::map<std::string, std::string>& keep) {
  std::map<std::string, std::string> next;
  for (const auto& [k, v] : keep)
    if (v == "success" || v == "day" || v == "month") next[k] = v;
  std::lock_guard l(mu_);
  keep_ = std::move(next);
}

net::Handler Journal::Wrap(net::Handler next) {
  return [this, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    bool probe = sessionProbe(r);
    auto m = match(r.method, r.path);
    // Requests that are not journalled pass straight through, with no spooling and no recording.
    if (!m && !probe) {
      next(w, r);
      return;
    }
    Recorded rec;
    if (m) {
      rec.rule = m->rule;
      rec.params = std::move(m->params);
      // The spooled bytes are spliced back in front of the rest of the stream, so the handler
      // reads the full body. If spooling failed, the rest is replaced by LostBody, so the handler
      // gets an error instead of a body with a gap.
      if (r.body && r.contentLength != 0) {
        bool failed = false;
        rec.body = net::spoolBody(r.body.get(), kHoldLimit, &failed);
        std::shared_ptr<net::BodyReader> rest = r.body;
        if (failed) rest = std::make_shared<LostBody>();
        r.body = net::chainBodies(net::spoolReader(rec.body), std::move(rest));
      }
    }
    rec.probe = probe;
    rec.req = &r;
    Recorder cap(w);
    struct Count {
      std::atomic<int64_t>& n;
      explicit Count(std::atomic<int64_t>& x) : n(x) { n.fetch_add(1); }
      ~Count() { n.fetch_sub(1); }
    } counted(pending_);
    next(cap, r);
    rec.status = cap.status_;
    rec.answer = std::move(cap.buf_);
    // The answer has already gone to the client, so a failure while recording is only logged.
    try {
      record(rec);
    } catch (const std::exception& e) {
      platform::logf("[ЖУРНАЛ] сбой записи: {}", e.what());
    } catch (...) {
      platform::logf("[ЖУРНАЛ] сбой записи: {}", "неизвестное исключение");
    }
  };
}

void Journal::record(const Recorded& rec) {
  const net::Request& r = *rec.req;
  std::string message;
  json::Value data;
  // An answer longer than kParseLimit was cut short in the Recorder, so it is not parsed, and
  // message and data stay empty.
  if (rec.answer.size() <= kParseLimit) {
    json::Value ans = parseObject(rec.answer);
    message = textOf(ans, "message");
    const json::Value* d = ans.isAnyObject() ? ans.get("data") : nullptr;
    if (d && d->isAnyObject()) data = *d;
  }

  legacy::User user;
  // The user is looked up only when credentials were sent and the status is neither 401 nor 429,
  // with a 3 s limit. An auth failure or any other error leaves an empty user.
  if (rec.status != 401 && rec.status != 429 && legacy_ &&
      (!r.headers.get("Authorization").empty() || !r.headers.get("Cookie").empty())) {
    try {
      user = legacy_->Me(platform::Context::background().withTimeout(std::chrono::seconds(3)), r);
    } catch (const legacy::AuthError&) {
      user = legacy::User();
    } catch (const std::exception& e) {
      platform::logf("[ЖУРНАЛ] кто сделал запрос — не узнал: {}", e.what());
      user = legacy::User();
    }
  }
  const std::string& branch = user.BranchID;
  // A status of 0 (the handler wrote nothing) also counts as ok.
  bool ok = rec.status < 400;

  if (rec.probe || (rec.rule && rec.rule->Kind == "receiving")) {
    std::string id = textOf(data, "id");
    // The id returned by the probe or by the session route is kept per branch, so later receiving
    // actions whose answer has no id attach to that session.
    if (ok && !id.empty() && !branch.empty() && (rec.probe || rec.rule->Path == "/api/receiving/session")) {
      std::lock_guard l(mu_);
      sessions_[branch] = id;
    }
  }
  if (!rec.rule) return;
  const Rule& rule = *rec.rule;

  Call call;
  call.Params = rec.params;
  call.Data = data;
  call.Branch = branch;
  size_t bodySize = rec.body ? rec.body->size() : 0;
  // The body is parsed only when it is held whole. dropText is called afterwards whether or not
  // parsing worked.
  if (bodySize > 0 && bodySize <= kParseLimit) {
    // A body held in a file is read back within the memory budget.
    try {
      call.Body = parseObject(rec.body->text(platform::Context::background().withTimeout(std::chrono::seconds(5))));
    } catch (const std::exception& e) {
      platform::logf("[ЖУРНАЛ] тело запроса не прочитано: {}", e.what());
    }
    rec.body->dropText();
  }

  // The key comes from the rule's Doc function. For receiving, the three session routes take the
  // answer's id instead, then fall back to the branch's remembered session, then to "branch:" plus
  // the branch id (branch 7 gives "branch:7"). With no key, nothing is recorded.
  std::string key = rule.Doc ? rule.Doc(call) : "";
  if (rule.Kind == "receiving") {
    if (rule.Path == "/api/receiving/session" || rule.Path == "/api/receiving/session/submit" ||
        rule.Path == "/api/receiving/session/cancel")
      key = textOf(data, "id");
    if (key.empty()) {
      std::lock_guard l(mu_);
      if (auto it = sessions_.find(branch); it != sessions_.end() && !branch.empty()) key = it->second;
    }
    if (key.empty() && !branch.empty()) key = "branch:" + branch;
  }
  if (key.empty()) return;

  bool successPolicy = Keep(rule.Kind) == "success";
  // A successful finishing action ends the branch's session. Under the "success" policy it deletes
  // every row of the document and writes no row for the finish itself.
  if (ok && rule.Finish) {
    if (rule.Kind == "receiving") {
      std::lock_guard l(mu_);
      sessions_.erase(branch);
    }
    if (successPolicy) {
      try {
        db_.exec(platform::Context::background(), "DELETE FROM action_journal WHERE kind = ? AND doc_id = ?",
                 rule.Kind, key);
      } catch (const std::exception& e) {
        platform::logf("[ЖУРНАЛ] стереть закрытый документ {}/{}: {}", rule.Kind, key, e.what());
      }
      return;
    }
  }
  // Successful Single actions are not written under the "success" policy.
  if (ok && rule.Single && successPolicy) return;

  json::Map params;
  for (const auto& [k, v] : rec.params) params.set(k, v);
  json::Map detail{{"params", std::move(params)}};
  if (bodySize > kParseLimit) {
    detail.set("body", "больше 64 КБ — не записано");
  } else if (call.Body.isAnyObject()) {
    detail.set("body", clean(call.Body, 0));
  }
  auto pairs = r.queryPairs();
  if (!pairs.empty()) {
    json::Map q;
    // Of a repeated query key, only the first value is kept.
    for (const auto& [k, v] : pairs)
      if (!q.contains(k)) q.set(k, v);
    detail.set("query", clean(q, 0));
  }
  if (rec.status >= 400 && !message.empty()) detail.set("message", message);

  // The login is used when the name is empty or only white space.
  std::string name = blank(user.Name) ? user.Login : user.Name;
  try {
    db_.exec(platform::Context::background(),
             "INSERT INTO action_journal (kind, doc_id, at, user_id, user_name, action, status, detail) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
             rule.Kind, key, stamp(now()), user.ID, name, rule.Action(), rec.status, json::marshal(detail));
  } catch (const std::exception& e) {
    platform::logf("[ЖУРНАЛ] запись {} {}: {}", rule.Kind, rule.Action(), e.what());
  }
}

// Each kind in keepDefault is deleted at its own policy age. Every other kind is then deleted
// after 120 h in one statement, using a NOT IN list with one "?" per default kind (five give "?,
// ?, ?, ?, ?"). rest holds the cutoff first and then those kinds in the same order.
void Journal::Prune(const platform::Context& ctx) {
  auto t = now();
  std::string placeholders;
  std::vector<sqlitedb::Arg> rest{stamp(t - std::chrono::hours(120))};
  for (const auto& [kind, def] : keepDefault()) {
    db_.exec(ctx, "DELETE FROM action_journal WHERE kind = ? AND at < ?", kind, stamp(t - ageOf(Keep(kind))));
    placeholders += placeholders.empty() ? "?" : ", ?";
    rest.emplace_back(kind);
  }
  db_.execv(ctx, "DELETE FROM action_journal WHERE at < ? AND kind NOT IN (" + placeholders + ")", rest);
}

std::vector<Entry> Journal::List(const platform::Context& ctx, const std::string& kind, const std::string& docID,
                                 int64_t limit) {
  // Any limit outside 1..500, including 0 from an unreadable query, becomes 200.
  if (limit < 1 || limit > 500) limit = 200;
  std::string sql =
      "SELECT id, kind, doc_id, at, user_id, user_name, action, status, detail FROM action_journal WHERE 1 = 1";
  std::vector<sqlitedb::Arg> args;
  if (!kind.empty()) {
    sql += " AND kind = ?";
    args.emplace_back(kind);
  }
  if (!docID.empty()) {
    sql += " AND doc_id = ?";
    args.emplace_back(docID);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  args.emplace_back(limit);
  std::vector<Entry> out;
  for (const auto& row : db_.queryv(ctx, sql, args)) {
    Entry e;
    e.ID = row[0].asInt();
    e.Kind = row[1].asText();
    e.DocID = row[2].asText();
    Clock::time_point at{};
    // The stored time is re-stamped in one format; a time that does not parse becomes the zero
    // time.
    e.At = mysqldb::ParseGoTime(row[3].asText(), at) ? stamp(at) : "0001-01-01T00:00:00Z";
    e.UserID = row[4].asText();
    e.UserName = row[5].asText();
    e.Action = row[6].asText();
    e.Status = static_cast<int>(row[7].asInt());
    e.Detail = parseObject(row[8].asText());
    // A detail that is not a JSON object is returned as {}.
    if (e.Detail.isNull()) e.Detail = json::Map{};
    out.push_back(std::move(e));
  }
  return out;
}

net::Handler Journal::ReadHandler() {
  return [this](net::ResponseWriter& w, net::Request& r) {
    // Waits up to 250 × 20 ms = 5 s for journalled requests in flight, so their rows are written
    // before the read unless that time runs out.
    for (int i = 0; i < 250 && pending_.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!legacy::staffWithRight(*legacy_, w, r, "settings.edit")) return;
    int64_t limit = 0;
    std::string l = r.query("limit");
    {
      // A decimal integer (optional sign); anything else counts as 0.
      size_t i = !l.empty() && (l[0] == '+' || l[0] == '-') ? 1 : 0;
      // At most 18 digits, so stoll cannot overflow. "" or "abc" give 0 and "-5" gives -5; List
      // turns both into 200.
      bool digits = i < l.size() && l.size() - i <= 18;
      for (size_t k = i; k < l.size(); ++k) digits = digits && l[k] >= '0' && l[k] <= '9';
      if (digits) limit = std::stoll(l);
    }
    std::vector<Entry> entries;
    try {
      entries = List(r.ctx, r.query("kind"), r.query("docId"), limit);
    } catch (const std::exception& e) {
      platform::logf("[ЖУРНАЛ] чтение: {}", e.what());
      legacy::writeAnswer(w, 500,
                          json::Map{{"success", false}, {"message", std::string("Журнал не прочитан: ") + e.what()}});
      return;
    }
    json::Array data;
    data.reserve(entries.size());
    for (auto& e : entries) {
      json::Object o;
      o.append("id", e.ID);
      o.append("kind", e.Kind);
      o.append("docId", e.DocID);
      o.append("at", e.At);
      o.append("userId", e.UserID);
      o.append("userName", e.UserName);
      o.append("action", e.Action);
      o.append("status", e.Status);
      o.append("detail", std::move(e.Detail));
      data.push_back(std::move(o));
    }
    legacy::writeAnswer(w, 200, json::Map{{"success", true}, {"data", std::move(data)}});
  };
}

}  // namespace journal
