// The receiving draft store on "core.db".
#include "receiving/store.h"

#include <filesystem>

#include "mysqldb/ids.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/log.h"

namespace receiving {

namespace {

using sqlitedb::Arg;

const char* const kIdentifying[] = {"name", "barcode", "qty", "priceIn", "priceOut", "productId", "kind"};

// Builds "rd" plus two lowercase hex digits per random byte, giving 18 characters; for example,
// the byte 0xA3 adds "a3" (c >> 4 is 10, c & 15 is 3).
std::string newID() {
  static const char* hex = "0123456789abcdef";
  std::string b = platform::randomBytes(8);
  std::string out = "rd";
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// A stored JSON object, or as much of it as decodes (an empty map).
json::Value decodeObject(const std::string& text) {
  // Text that does not parse, or that parses to something other than an object (an array such as
  // "[1]"), reads as an empty map, so callers can always treat the result as a map.
  auto v = json::tryParse(text);
  if (v && v->isMap()) return std::move(*v);
  return json::Map{};
}

// Reads a stored time text and writes it back in the same stamp form; unreadable text yields the
// zero-time text instead of throwing.
std::string readStamp(const std::string& text) {
  mysqldb::Time t;
  if (mysqldb::ParseGoTime(text, t)) return mysqldb::GoTime(t);
  return "0001-01-01T00:00:00Z";
}

// A static null, so member() can return a reference for a missing key that stays valid after the
// call.
const json::Value kNull;

// A missing key reads as null, so comparisons and summaries treat "absent" and "null" alike.
const json::Value& member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.get(key);
  return v ? *v : kNull;
}

// Keeps journal details small: an object becomes "{N полей}" and an array becomes "[N]", so a
// 3-item array is logged as "[3]"; scalars pass through unchanged.
json::Value summarize(const json::Value& v) {
  if (v.isAnyObject()) return "{" + std::to_string(v.size()) + " полей}";
  if (v.isArray()) return "[" + std::to_string(v.size()) + "]";
  return v;
}

// Only keys present in the data are copied; absent ones are left out rather than written as null.
json::Value identifying(const json::Value& data) {
  json::Map out;
  for (const char* k : kIdentifying)
    if (const json::Value* v = data.get(k)) out.set(k, *v);
  return out;
}

// Each differing member of the new data, and each member the new data
// lacks: [summary of old, summary of new].
json::Map diffFields(const json::Value& oldData, const json::Value& newData) {
  // Example: old {qty:1, name:"a"} and new {qty:2} give {qty:[1,2], name:["a",null]}; a key only
  // in the new data shows as [null, value] because member() reads it as null.
  json::Map out;
  for (const auto& kv : newData.asMap()) {
    const json::Value& old = member(oldData, kv.K);
    if (!(old == kv.V)) out.set(kv.K, json::Array{summarize(old), summarize(kv.V)});
  }
  for (const auto& kv : oldData.asMap())
    if (!newData.get(kv.K)) out.set(kv.K, json::Array{summarize(kv.V), json::Value()});
  return out;
}

// A null detail is stored as "{}", matching the column default, so Journal() always decodes an
// object.
void journalRow(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& docId, const std::string& at,
                const Actor& a, const std::string& action, const json::Value& detail) {
  tx.exec(ctx,
          "INSERT INTO receiving_journal (doc_id, at, user_id, user_name, device, action, detail) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          docId, at, a.UserID, a.UserName, a.Device, action, detail.isNull() ? std::string("{}") : json::marshal(detail));
}

// The lines' data from their stored texts, done after the transaction so
// the store's one connection is not held for it.
std::optional<Doc> decoded(std::optional<Doc> d) {
  // Lines come from loadOpen with their raw text in Text; this fills Data from it. An empty
  // optional passes through.
  if (d)
    for (Line& l : d->Lines) l.Data = decodeObject(l.Text);
  return d;
}

// The open draft of the key; its live lines too unless only the row is asked
// (their data still as text: see decoded).
std::optional<Doc> loadOpen(const platform::Context& ctx, sqlitedb::Tx& tx, const Key& key, bool withLines = true) {
  // The unique partial index on (branch_id, scope) for open rows allows at most one open draft per
  // key, so a single-row query is enough.
  auto row = tx.queryRow(ctx,
                         "SELECT id, branch_id, status, version, header, updated_at FROM receiving_docs "
                         "WHERE branch_id = ? AND scope = ? AND status = 'open'",
                         key.Branch, key.scope());
  if (!row) return std::nullopt;
  Doc d;
  d.ID = (*row)[0].asText();
  d.BranchID = (*row)[1].asText();
  d.Status = (*row)[2].asText();
  d.Version = (*row)[3].asInt();
  d.Header = decodeObject((*row)[4].asText());
  d.UpdatedAt = readStamp((*row)[5].asText());
  if (!withLines) return d;
  // Only live lines are read. Ordering by rowid keeps insertion order; a re-added line written by
  // INSERT OR REPLACE gets a fresh row and so moves to the end.
  for (const auto& l : tx.query(ctx, "SELECT key, version, data FROM receiving_lines WHERE doc_id = ? AND deleted = 0 "
                                     "ORDER BY rowid", d.ID))
    d.Lines.push_back(Line{l[0].asText(), l[1].asInt(), json::Value(), l[2].asText()});
  return d;
}

// A line row as stored, including soft-deleted ones, so edits can tell "never existed" from
// "removed".
struct StoredLine {
  std::int64_t version = 0;
  bool deleted = false;
  json::Value data;
};

std::optional<StoredLine> loadLine(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& docId,
                                   const std::string& key) {
  auto row = tx.queryRow(ctx, "SELECT version, deleted, data FROM receiving_lines WHERE doc_id = ? AND key = ?",
                         docId, key);
  if (!row) return std::nullopt;
  return StoredLine{(*row)[0].asInt(), (*row)[1].asInt() != 0, decodeObject((*row)[2].asText())};
}

// Every statement is idempotent (IF NOT EXISTS, column check, DROP IF EXISTS), so it runs on each
// Open against new or existing files.
void schema(const platform::Context& ctx, sqlitedb::DB& db) {
  const char* const script[] = {
      "CREATE TABLE IF NOT EXISTS receiving_docs (id TEXT PRIMARY KEY, branch_id TEXT NOT NULL, "
      "status TEXT NOT NULL DEFAULT 'open', version INTEGER NOT NULL DEFAULT 0, header TEXT NOT NULL DEFAULT '{}', "
      "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, closed_at TEXT, arrival_id TEXT)",
      "CREATE TABLE IF NOT EXISTS receiving_lines (doc_id TEXT NOT NULL REFERENCES receiving_docs(id) ON DELETE CASCADE, "
      "key TEXT NOT NULL, version INTEGER NOT NULL DEFAULT 1, data TEXT NOT NULL, deleted INTEGER NOT NULL DEFAULT 0, "
      "updated_at TEXT NOT NULL, updated_by TEXT, PRIMARY KEY (doc_id, key))",
      "CREATE TABLE IF NOT EXISTS receiving_journal (id INTEGER PRIMARY KEY AUTOINCREMENT, doc_id TEXT NOT NULL, "
      "at TEXT NOT NULL, user_id TEXT, user_name TEXT, device TEXT, action TEXT NOT NULL, "
      "detail TEXT NOT NULL DEFAULT '{}')",
      "CREATE INDEX IF NOT EXISTS receiving_journal_doc ON receiving_journal(doc_id)",
      "CREATE TABLE IF NOT EXISTS receiving_posted (doc_id TEXT PRIMARY KEY, branch_id TEXT NOT NULL, "
      "arrival_id TEXT, response TEXT NOT NULL, at TEXT NOT NULL)",
  };
  for (const char* s : script) db.exec(ctx, s);
  // The scope column came later: files of the first form lack it.
  auto n = db.queryRow(ctx, "SELECT COUNT(*) FROM pragma_table_info('receiving_docs') WHERE name = 'scope'");
  // A missing count or a zero count adds the column; existing rows then read as scope 'invoice'.
  if (!n || (*n)[0].asInt() == 0)
    db.exec(ctx, "ALTER TABLE receiving_docs ADD COLUMN scope TEXT NOT NULL DEFAULT 'invoice'");
  // With the index named receiving_docs_open gone, only the (branch_id, scope) index limits open
  // drafts, so one branch can hold one open draft per scope.
  db.exec(ctx, "DROP INDEX IF EXISTS receiving_docs_open");
  db.exec(ctx,
          "CREATE UNIQUE INDEX IF NOT EXISTS receiving_docs_open_scope ON receiving_docs(branch_id, scope) "
          "WHERE status = 'open'");
}

}  // namespace

std::string stamp(Time t) { return mysqldb::GoTime(t); }

json::Value entryJSON(std::int64_t id, const std::string& at, const std::string& userId, const std::string& userName,
                      const std::string& device, const std::string& action, json::Value detail) {
  return json::Object{{"id", id},         {"at", at},         {"userId", userId}, {"userName", userName},
                      {"device", device}, {"action", action}, {"detail", std::move(detail)}};
}

// Creates the data directory, opens core.db, enables foreign keys and applies the schema; on a
// schema failure the handle is closed before the error is rethrown with a prefix.
std::unique_ptr<Store> Store::Open(const std::string& dataDir, Clock clock) {
  if (std::error_code ec = platform::makePrivateDirs(dataDir))
    throw std::runtime_error("каталог данных " + dataDir + ": " + ec.message());
  std::unique_ptr<Store> s(new Store());
  s->clock_ = std::move(clock);
  s->db_ = sqlitedb::OpenPlain(dataDir + "/core.db", 1);
  try {
    // The handle keeps its one connection for its whole life, so the
    // pragma holds for every later statement (line rows go with their draft).
    s->db_.exec(platform::Context::background(), "PRAGMA foreign_keys=ON");
    schema(platform::Context::background(), s->db_);
  } catch (const std::exception& e) {
    s->db_.close();
    throw std::runtime_error(std::string("схема core.db: ") + e.what());
  }
  return s;
}

Store::~Store() { Close(); }

// valid() makes a second Close, including the one in the destructor, a no-op.
void Store::Close() {
  if (db_.valid()) db_.close();
}

// Reading inside a transaction gives the row and its lines from one snapshot; nothing is written,
// so it is rolled back.
std::optional<Doc> Store::Get(const platform::Context& ctx, const Key& key) {
  sqlitedb::Tx tx = db_.begin(ctx);
  auto d = loadOpen(ctx, tx, key);
  tx.rollback();
  return decoded(std::move(d));
}

Result Store::Apply(const platform::Context& ctx, const Key& key, const Actor& actor, const std::vector<Op>& ops) {
  sqlitedb::Tx tx = db_.begin(ctx);
  // One stamp for the whole batch, so every journal row and updated_at written by this call
  // carries the same time.
  const std::string at = stamp(now());
  // The edits read their lines one by one; the whole draft is read once, at the end.
  std::optional<Doc> doc = loadOpen(ctx, tx, key, false);
  // The first edit on a key creates the draft at version 0 and journals doc.open, even if no op
  // then changes anything.
  if (!doc) {
    Doc d;
    d.ID = newID();
    d.BranchID = key.Branch;
    d.Status = "open";
    d.Header = json::Map{};
    tx.exec(ctx,
            "INSERT INTO receiving_docs (id, branch_id, status, version, header, created_at, updated_at, scope) "
            "VALUES (?, ?, 'open', 0, '{}', ?, ?, ?)",
            d.ID, key.Branch, at, at, key.scope());
    journalRow(ctx, tx, d.ID, at, actor, "doc.open", json::Map{});
    doc = std::move(d);
  }
  const std::string& id = doc->ID;
  Result res;
  // The draft's version is raised at most once per call, and only if some op changed something.
  bool counted = false;
  for (const Op& op : ops) {
    if (op.Op == "line") {
      // A line op needs a key and object data; anything else aborts the whole batch.
      if (op.Key.empty() || !op.Data || !op.Data->isMap()) throw ErrBadOp();
      json::Value data = *op.Data;
      // Removes "key" and "_v" before storing and comparing, so they are never saved and never
      // count as changes.
      data.ifMap()->erase("key");
      data.ifMap()->erase("_v");
      std::string text = json::marshal(data);
      // The limit applies to the stored text after stripping.
      if (text.size() > kMaxLineBytes) throw ErrTooBig();
      auto line = loadLine(ctx, tx, id, op.Key);
      // A new or soft-deleted line is (re)written at version 1 with no version check; OR REPLACE
      // overwrites the deleted row.
      if (!line || line->deleted) {
        tx.exec(ctx,
                "INSERT OR REPLACE INTO receiving_lines (doc_id, key, version, data, deleted, updated_at, updated_by) "
                "VALUES (?, ?, 1, ?, 0, ?, ?)",
                id, op.Key, text, at, actor.UserID);
        journalRow(ctx, tx, id, at, actor, "line.add", identifying(data));
        counted = true;
        continue;
      }
      // Version 0 skips the check. If op.Version is 3 and the stored version is 4, the key goes to
      // Conflicts and the remaining ops still run.
      if (op.Version != 0 && op.Version != line->version) {
        res.Conflicts.push_back(op.Key);
        continue;
      }
      json::Map changed = diffFields(line->data, data);
      // Identical data writes nothing: no line version bump, no journal row, and the draft version
      // is not counted.
      if (changed.empty()) continue;
      tx.exec(ctx,
              "UPDATE receiving_lines SET data = ?, version = version + 1, updated_at = ?, updated_by = ? "
              "WHERE doc_id = ? AND key = ?",
              text, at, actor.UserID, id, op.Key);
      // The detail identifies the line by its previous data, with the field diff under "changed".
      json::Value detail = identifying(line->data);
      detail.ifMap()->set("changed", std::move(changed));
      journalRow(ctx, tx, id, at, actor, "line.set", detail);
      counted = true;
    } else if (op.Op == "header") {
      // The header is merged key by key: keys are added or overwritten, never removed. Non-object
      // data is skipped silently.
      if (!op.Data || !op.Data->isMap()) continue;
      json::Map changed;
      for (const auto& kv : op.Data->asMap()) {
        if (member(doc->Header, kv.K) == kv.V) continue;
        doc->Header.ifMap()->set(kv.K, kv.V);
        changed.set(kv.K, summarize(kv.V));
      }
      if (changed.empty()) continue;
      std::string text = json::marshal(doc->Header);
      // The size check runs on the merged header, after the changes.
      if (text.size() > kMaxHeaderBytes) throw ErrTooBig();
      tx.exec(ctx, "UPDATE receiving_docs SET header = ? WHERE id = ?", text, id);
      journalRow(ctx, tx, id, at, actor, "header", changed);
      counted = true;
    } else if (op.Op == "remove") {
      if (op.Key.empty()) throw ErrBadOp();
      auto line = loadLine(ctx, tx, id, op.Key);
      // Removing a missing or already removed line is a no-op and is not reported as a conflict.
      if (!line || line->deleted) continue;
      if (op.Version != 0 && op.Version != line->version) {
        res.Conflicts.push_back(op.Key);
        continue;
      }
      // A soft delete keeps the row and its data, so loadLine still finds it; loadOpen filters it
      // out.
      tx.exec(ctx,
              "UPDATE receiving_lines SET deleted = 1, version = version + 1, updated_at = ?, updated_by = ? "
              "WHERE doc_id = ? AND key = ?",
              at, actor.UserID, id, op.Key);
      journalRow(ctx, tx, id, at, actor, "line.remove", identifying(line->data));
      counted = true;
    } else {
      throw ErrBadOp();
    }
  }
  if (counted) tx.exec(ctx, "UPDATE receiving_docs SET version = version + 1, updated_at = ? WHERE id = ?", at, id);
  // The full draft is reloaded inside the transaction so the result matches what is committed;
  // decoding waits until after commit.
  res.Doc = loadOpen(ctx, tx, key);
  tx.commit();
  res.Doc = decoded(std::move(res.Doc));
  return res;
}

// The reason is checked before any transaction. The function returns false when the key has no
// open draft.
bool Store::Finish(const platform::Context& ctx, const Key& key, const std::string& reason, const Actor& actor,
                   const std::string& arrivalId) {
  if (reason != "posted" && reason != "discarded")
    throw std::invalid_argument("причина закрытия " + platform::quote(reason) + ": ожидается posted или discarded");
  sqlitedb::Tx tx = db_.begin(ctx);
  auto doc = loadOpen(ctx, tx, key);
  if (!doc) return false;
  if (reason == "posted") {
    // On posted, the journal is deleted explicitly because it has no foreign key; line rows go
    // with the draft through ON DELETE CASCADE.
    tx.exec(ctx, "DELETE FROM receiving_journal WHERE doc_id = ?", doc->ID);
    tx.exec(ctx, "DELETE FROM receiving_docs WHERE id = ?", doc->ID);
  } else {
    // On discarded, the row and journal are kept with closed_at set, so Prune can remove them
    // later; the journal records the count of live lines.
    const std::string at = stamp(now());
    tx.exec(ctx, "UPDATE receiving_docs SET status = 'discarded', closed_at = ?, updated_at = ?, arrival_id = ? WHERE id = ?",
            at, at, arrivalId.empty() ? Arg() : Arg(arrivalId), doc->ID);
    journalRow(ctx, tx, doc->ID, at, actor, "doc.discard",
               json::Map{{"lines", static_cast<std::int64_t>(doc->Lines.size())}});
  }
  tx.commit();
  return true;
}

// Reads without a transaction. With no open draft it returns an empty array; entries come in id
// order, which is insertion order.
json::Value Store::Journal(const platform::Context& ctx, const Key& key) {
  json::Array out;
  auto id = db_.queryRow(ctx, "SELECT id FROM receiving_docs WHERE branch_id = ? AND scope = ? AND status = 'open'",
                         key.Branch, key.scope());
  if (!id) return out;
  for (const auto& r : db_.query(ctx,
                                 "SELECT id, at, user_id, user_name, device, action, detail FROM receiving_journal "
                                 "WHERE doc_id = ? ORDER BY id",
                                 (*id)[0].asText()))
    out.push_back(entryJSON(r[0].asInt(), readStamp(r[1].asText()), r[2].asText(), r[3].asText(), r[4].asText(),
                            r[5].asText(), decodeObject(r[6].asText())));
  return out;
}

// First discards mobile: and supply: drafts untouched for 14 days (24 * 14 hours), without a
// journal row; other scopes are never discarded here. Then it drops posted records, journals and
// closed drafts older than age.
void Store::Prune(const platform::Context& ctx, std::chrono::system_clock::duration age) {
  const Time t = now();
  const std::string at = stamp(t);
  db_.exec(ctx,
           "UPDATE receiving_docs SET status = 'discarded', closed_at = ? WHERE status = 'open' "
           "AND (substr(scope, 1, 7) = 'mobile:' OR substr(scope, 1, 7) = 'supply:') AND updated_at < ?",
           at, stamp(t - std::chrono::hours(24 * 14)));
  const std::string cut = stamp(t - age);
  db_.exec(ctx, "DELETE FROM receiving_posted WHERE at < ?", cut);
  // Journals are removed before their drafts because the subquery finds them through the draft
  // rows.
  db_.exec(ctx,
           "DELETE FROM receiving_journal WHERE doc_id IN (SELECT id FROM receiving_docs "
           "WHERE status <> 'open' AND closed_at < ?)",
           cut);
  db_.exec(ctx, "DELETE FROM receiving_docs WHERE status <> 'open' AND closed_at < ?", cut);
}

// The stored branch and response for a draft already posted, looked up by draft id.
std::optional<PostedRecord> Store::Posted(const platform::Context& ctx, const std::string& docId) {
  auto r = db_.queryRow(ctx, "SELECT branch_id, response FROM receiving_posted WHERE doc_id = ?", docId);
  if (!r) return std::nullopt;
  return PostedRecord{(*r)[0].asText(), (*r)[1].asText()};
}

// The beforeMarkPosted hook runs before the transaction opens. The posted record is then written,
// and the journal, lines and draft are deleted, all in one commit; OR REPLACE lets a repeated call
// overwrite the record.
void Store::MarkPosted(const platform::Context& ctx, const Key& key, const std::string& docId,
                       const std::string& arrivalId, const std::string& response) {
  if (beforeMarkPosted) beforeMarkPosted();
  sqlitedb::Tx tx = db_.begin(ctx);
  tx.exec(ctx, "INSERT OR REPLACE INTO receiving_posted (doc_id, branch_id, arrival_id, response, at) VALUES (?, ?, ?, ?, ?)",
          docId, key.Branch, arrivalId.empty() ? Arg() : Arg(arrivalId), response, stamp(now()));
  tx.exec(ctx, "DELETE FROM receiving_journal WHERE doc_id = ?", docId);
  tx.exec(ctx, "DELETE FROM receiving_lines WHERE doc_id = ?", docId);
  tx.exec(ctx, "DELETE FROM receiving_docs WHERE id = ?", docId);
  tx.commit();
}

// Writes a post.fail journal row outside any transaction; any error is only logged, so callers on
// an error path never get a second exception.
void Store::PostFailed(const platform::Context& ctx, const std::string& docId, int status, const std::string& message,
                       const Actor& actor) noexcept {
  try {
    db_.exec(ctx,
             "INSERT INTO receiving_journal (doc_id, at, user_id, user_name, device, action, detail) "
             "VALUES (?, ?, ?, ?, ?, 'post.fail', ?)",
             docId, stamp(now()), actor.UserID, actor.UserName, actor.Device,
             json::marshal(json::Map{{"message", message}, {"status", status}}));
  } catch (const std::exception& e) {
    platform::logf("[ПРИЁМКА] {}", e.what());
  }
}

}  // namespace receiving
