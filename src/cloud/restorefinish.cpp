// The finishing of a restore after the restart that put the copy in place:
// the catalogue, then the mirrored rows, then the sales and returns of a
// window from two hours before the snapshot, written into the live store
// (missing rows inserted, existing ones overwritten; returns and the lines
// and payments of documents only inserted), one statement at a time.
#include <filesystem>
#include <map>
#include <thread>

#include "catalog/cloud/ax.h"
#include "catalog/cloudbackup/restoredelta.h"
#include "catalog/cloudsync/mirrorreg.h"
#include "catalog/core/cuid2.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/prismarows.h"
#include "catalog/core/products.h"
#include "cloud/backup.h"
#include "cloud/native.h"
#include "cloud/restore.h"
#include "cloud/sync.h"
#include "mysqldb/ids.h"
#include "platform/log.h"
#include "sqlitedb/rewrite.h"

namespace cloud {

namespace {

// Looks up key k through the json library's const operator[], the same helper as in restore.cpp.
const json::Value& at(const json::Value& v, std::string_view k) { return v[k]; }

// Go's %v of a decoded JSON value.
std::string goV(const json::Value& v) {
  // A missing value reads "<nil>", and strings come without quotes. For example, a Catalog without
  // pulled shows pulled:<nil> in text().
  if (v.isNull()) return "<nil>";
  if (v.isString()) return v.asString();
  if (v.isBool()) return v.asBool() ? "true" : "false";
  if (v.isNumber()) return catalog::valueText(v);
  return json::marshal(v);
}

// The field names are capitalised to match the names text() prints.
json::Value countJSON(const RestoreCount& c) {
  return json::Object{{"Created", c.Created}, {"Updated", c.Updated}, {"Skipped", c.Skipped}};
}

std::string countText(const RestoreCount& c) {
  return "{Created:" + std::to_string(c.Created) + " Updated:" + std::to_string(c.Updated) +
         " Skipped:" + std::to_string(c.Skipped) + "}";
}

// A linear search of mirrorRegistry that returns a pointer into it. It returns null for a kind
// that is not registered, and restoreMirror then counts those rows as skipped.
const catalog::MirrorEntry* entryOf(const std::string& kind) {
  for (const auto& e : catalog::mirrorRegistry())
    if (e.kind == kind) return &e;
  return nullptr;
}

void busyOff(CloudNative& a) { a.restoreBusy.exchange(false); }

}  // namespace

void RestoreReport::note(std::string text) {
  // Notes beyond the thirtieth are dropped, while the counts go on growing.
  if (Notes.size() < 30) Notes.push_back(std::move(text));
}

// notes is null when there are none, rather than an empty array.
json::Value RestoreReport::toJSON() const {
  json::Array notes(Notes.begin(), Notes.end());
  return json::Object{{"since", Since},
                      {"catalog", Catalog},
                      {"mirror", countJSON(Mirror)},
                      {"sales", countJSON(Sales)},
                      {"returns", countJSON(Returns)},
                      {"notes", Notes.empty() ? json::Value() : json::Value(std::move(notes))}};
}

// Formats the report as a struct with its field names, for example {Since:… Catalog:map[pulled:5
// updated:2] Mirror:{Created:1 Updated:0 Skipped:0} … Notes:[]}.
std::string RestoreReport::text() const {
  std::string notes = "[";
  for (size_t i = 0; i < Notes.size(); i++) notes += (i ? " " : "") + Notes[i];
  notes += "]";
  return "{Since:" + Since + " Catalog:map[pulled:" + goV(at(Catalog, "pulled")) +
         " updated:" + goV(at(Catalog, "updated")) + "] Mirror:" + countText(Mirror) + " Sales:" + countText(Sales) +
         " Returns:" + countText(Returns) + " Notes:" + notes + "}";
}

// ---- the finishing

void restoreFinishIfPending(CloudNative& a, const platform::Context& ctx, bool force) {
  const json::Value rec = readRestore(a);
  const json::Value& state = at(rec, "state");
  // Acts only on restarting, or, when forced, on failed at stage finish, which is the path
  // restoreRetry takes. Every other state returns untouched.
  if (!(state == json::Value("restarting") ||
        (force && state == json::Value("failed") && at(rec, "stage") == json::Value("finish"))))
    return;
  std::error_code ec;
  // A zenk.db still in the restore directory means the gateway did not swap it in. Stage apply is
  // not finish, so restoreRetry sends this case back through restoreStart.
  if (std::filesystem::exists(std::filesystem::path(a.cfg().DataDir) / "restore" / "zenk.db", ec)) {
    setRestore(a, json::Map{{"state", "failed"},
                            {"stage", "apply"},
                            {"error", "база не заменилась при перезапуске"},
                            {"message", "База из копии готова, но не встала на место при перезапуске — нажмите «Повторить»"}});
    return;
  }
  bool expected = false;
  // The flag is taken only after the checks above. If a run holds it, this returns without a word,
  // and the guard below releases it on every exit.
  if (!a.restoreBusy.compare_exchange_strong(expected, true)) return;
  struct Off {
    CloudNative& a;
    ~Off() { busyOff(a); }
  } off{a};
  setRestore(a, json::Map{{"state", "finishing"},
                          {"stage", "finish"},
                          {"percent", 96},
                          {"message", "Доливаю данные за последний день из облака"}});
  RestoreReport r;
  try {
    r = restoreFinish(a, ctx, rec);
  } catch (const std::exception& e) {
    platform::logf("[ВОССТАНОВЛЕНИЕ] долив не удался: {}", e.what());
    // A failure is recorded at stage finish, so restoreRetry starts another finishing run here,
    // not a new restore.
    setRestore(a, json::Map{{"state", "failed"},
                            {"stage", "finish"},
                            {"error", std::string(e.what())},
                            {"message", "База восстановлена по копии, но долить данные за день не удалось: " +
                                            std::string(e.what())}});
    return;
  }
  std::string date;
  const json::Value& at0 = at(rec, "snapshotAt");
  // The date suffix is added only when snapshotAt parses; it is shown as Almaty time.
  if (at0.isString() && !at0.asString().empty())
    if (auto t = sqlitedb::parseDateTime(at0.asString())) date = " от " + catalog::almatyText(*t);
  // Setting error to null clears the error a forced retry left behind.
  setRestore(a, json::Map{{"error", nullptr},
                          {"state", "done"},
                          {"percent", 100},
                          {"counts", r.toJSON()},
                          {"finishedAt", isoNow(a)},
                          {"message", "Магазин восстановлен по копии" + date + ". Долито: чеков " +
                                          std::to_string(r.Sales.Created) + ", возвратов " +
                                          std::to_string(r.Returns.Created) + ", записей " +
                                          std::to_string(r.Mirror.Created + r.Mirror.Updated) + ", товаров " +
                                          goV(at(r.Catalog, "pulled")) + " (остатки обновлены: " +
                                          goV(at(r.Catalog, "updated")) + ")."}});
  platform::logf("[ВОССТАНОВЛЕНИЕ] завершено: {}", r.text());
}

RestoreReport restoreFinish(CloudNative& a, const platform::Context& ctx, const json::Value& rec) {
  // Uses the first branch of the restored store, which is now live, to resolve the cloud target.
  const std::string branch = a.firstBranch(ctx);
  if (branch.empty()) throw std::runtime_error("в восстановленной базе нет филиала");
  const auto t = a.resolveCloud(ctx, branch);
  if (!t) throw std::runtime_error("касса не подключена к облаку");
  RestoreReport r;
  // The window starts at since from the record, or 24 hours before now when it is missing or
  // unparsable, then moves two hours back. For example, a since of 10:00 gives 08:00.
  std::chrono::system_clock::time_point base = a.now() - std::chrono::hours(24);
  const json::Value& since = at(rec, "since");
  if (since.isString())
    if (auto b = sqlitedb::parseDateTime(since.asString())) base = *b;
  r.Since = mysqldb::JSTime(base - std::chrono::hours(2));
  // The catalogue is pulled first because restoreSales skips any sale whose product is missing
  // from the live store.
  const json::Value cat = pullCatalog(a, ctx, branch, true);
  // A truthy error from the catalogue pull aborts the whole finishing run.
  if (catalog::truthy(at(cat, "error"))) throw std::runtime_error("каталог: " + goV(at(cat, "error")));
  r.Catalog = json::Object{{"pulled", catalog::truthy(at(cat, "pulled")) ? at(cat, "pulled") : json::Value(0)},
                           {"updated", catalog::truthy(at(cat, "updated")) ? at(cat, "updated") : json::Value(0)}};
  setRestore(a, json::Map{{"percent", 97}, {"message", "Каталог сверен с облаком, доливаю смены и кассу"}});
  // Runs before the sales because restoreSales checks shifts, users and other tables in the live
  // store.
  restoreMirror(a, ctx, *t, branch, r);
  setRestore(a, json::Map{{"percent", 98}, {"message", "Доливаю чеки и возвраты"}});
  restoreSales(a, ctx, *t, r);
  restoreReturns(a, ctx, *t, r);
  return r;
}

json::Array fetchDelta(CloudNative& a, const platform::Context& ctx, const CloudTarget& t, const std::string& kind,
                       const std::string& since) {
  (void)a;
  net::Headers h;
  h.set(t.hdr, t.key);
  json::Array rows;
  // Fetches pages of 500, at skip values from 0 to 49500, so there are at most 100 requests. It
  // stops as soon as more is falsy, and a throw from ax aborts the whole fetch.
  for (int skip = 0; skip < 50000; skip += 500) {
    const json::Value ans = catalog::ax(ctx, "GET", t.url + "/api/sync/restore-delta", h, nullptr,
                                        {{"kind", kind}, {"since", since}, {"skip", std::to_string(skip)}},
                                        std::chrono::milliseconds(60000));
    const json::Value& data = at(ans, "data");
    const json::Value& items = at(data, "items");
    if (items.isArray())
      for (const auto& it : items.asArray())
        if (it.isAnyObject()) rows.push_back(it);
    if (!catalog::truthy(at(data, "more"))) break;
  }
  return rows;
}

bool exists(CloudNative& a, const platform::Context& ctx, const std::string& table, const std::string& id) {
  // An empty id is never found. A failing query, for example on a table the store lacks, also
  // reads as absent.
  if (id.empty()) return false;
  try {
    return a.products().db().queryRow(ctx, "SELECT 1 FROM `" + table + "` WHERE id = ? LIMIT 1", id).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

std::string restoreUpsert(CloudNative& a, const platform::Context& ctx, const std::string& model,
                          const json::Value& row, bool onlyNew) {
  const std::string id = catalog::jsOrEmpty(at(row, "id"));
  if (id.empty()) throw std::runtime_error("нет id");
  // restoreCols gives backquoted column names with their values for the model's table, which is
  // why the id column is compared as "`id`".
  catalog::RestoreCols c = catalog::restoreCols(model, row);
  const std::string& table = c.model->table;
  const auto& db = a.products().db();
  // For an existing row, onlyNew returns skipped without writing. Otherwise every column but id is
  // overwritten.
  if (exists(a, ctx, table, id)) {
    if (onlyNew) return "skipped";
    std::string sql = "UPDATE `" + table + "` SET ";
    std::vector<sqlitedb::Arg> args;
    for (size_t i = 0; i < c.cols.size(); i++) {
      if (c.cols[i] == "`id`") continue;
      sql += (args.empty() ? "" : ", ") + c.cols[i] + " = ?";
      args.push_back(c.vals[i]);
    }
    // A row with only an id column has nothing to set, and it still counts as updated.
    if (args.empty()) return "updated";
    sql += " WHERE id = ?";
    args.emplace_back(id);
    db.execv(ctx, sql, args);
    return "updated";
  }
  // The insert writes every column, id included, in the order restoreCols gave them.
  std::string sql = "INSERT INTO `" + table + "` (", marks;
  for (size_t i = 0; i < c.cols.size(); i++) {
    sql += (i ? ", " : "") + c.cols[i];
    marks += i ? ", ?" : "?";
  }
  sql += ") VALUES (" + marks + ")";
  db.execv(ctx, sql, c.vals);
  return "created";
}

void restoreChildren(CloudNative& a, const platform::Context& ctx, const std::string& model, const json::Value& list) {
  // Lines are inserted only when new, and non-object elements are skipped. A refused line is not
  // counted anywhere.
  if (!list.isArray()) return;
  for (const auto& el : list.asArray()) {
    if (!el.isAnyObject()) continue;
    try {
      restoreUpsert(a, ctx, model, el, true);
    } catch (const std::exception&) {
      // a line the live store refuses stays out
    }
  }
}

void restoreSetting(CloudNative& a, const platform::Context& ctx, const std::string& branch, const std::string& key,
                    const json::Value& value) {
  // Unlike upsertSettingIn, this matches branch and key together and inserts with a fresh
  // cuid2Like id, and it runs on the live store.
  const auto& db = a.products().db();
  const std::string text = json::marshal(value);
  if (db.exec(ctx, "UPDATE settings SET value = ?, updated_at = CURRENT_TIMESTAMP WHERE branch_id = ? AND `key` = ?",
              text, branch, key)
          .rowsAffected > 0)
    return;
  db.exec(ctx,
          "INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP)",
          catalog::cuid2Like(), branch, key, text);
}

void restoreMirror(CloudNative& a, const platform::Context& ctx, const CloudTarget& t, const std::string& branch,
                   RestoreReport& r) {
  std::map<std::string, std::vector<json::Value>> byKind;
  // Rows are grouped by kind; a row without a kind falls under the empty string.
  for (auto& row : fetchDelta(a, ctx, t, "mirror", r.Since)) byKind[catalog::jsOrEmpty(at(row, "kind"))].push_back(row);
  // restoreMirrorOrder sets the order of the writes. Each kind handled is erased, so only kinds
  // outside that order remain afterwards.
  for (const std::string& kind : catalog::restoreMirrorOrder()) {
    auto it = byKind.find(kind);
    if (it == byKind.end()) continue;
    const std::vector<json::Value> rows = std::move(it->second);
    byKind.erase(it);
    const catalog::MirrorEntry* e = entryOf(kind);
    for (const auto& row : rows) {
      const json::Value& data = at(row, "data");
      // A kind missing from the registry, or data that is not an object, counts as skipped.
      if (!e || !data.isAnyObject()) {
        r.Mirror.Skipped++;
        continue;
      }
      if (kind == "setting") {
        const std::string key = catalog::jsOrEmpty(at(data, "key"));
        // Keys flagged by restoreSettingSkip are left as the copy has them. The row's branchId is
        // used, else the restored branch.
        if (key.empty() || catalog::restoreSettingSkip(key)) {
          r.Mirror.Skipped++;
          continue;
        }
        const std::string br = catalog::jsOrEmpty(at(data, "branchId"));
        try {
          restoreSetting(a, ctx, br.empty() ? branch : br, key, at(data, "value"));
          r.Mirror.Updated++;
        } catch (const std::exception& ex) {
          r.Mirror.Skipped++;
          r.note("setting " + key + ": " + ex.what());
        }
        continue;
      }
      try {
        // The record itself is overwritten when it exists, while its items go in only as new
        // lines. Errors on those lines do not change the counts.
        const std::string res = restoreUpsert(a, ctx, e->model, data, false);
        if (res == "created") r.Mirror.Created++;
        else r.Mirror.Updated++;
        if (!e->childModel.empty()) restoreChildren(a, ctx, e->childModel, at(data, "items"));
      } catch (const std::exception& ex) {
        r.Mirror.Skipped++;
        r.note(kind + " " + goV(at(row, "externalId")) + ": " + catalog::firstLine(ex.what()));
      }
    }
  }
  // Leftover kinds count as skipped, and a note is made unless mirrorViewOnly holds for the kind.
  for (const auto& [kind, rows] : byKind) {
    r.Mirror.Skipped += static_cast<int64_t>(rows.size());
    if (!catalog::mirrorViewOnly(kind)) r.note(kind + ": вид не восстанавливается (" + std::to_string(rows.size()) + ")");
  }
}

void restoreSales(CloudNative& a, const platform::Context& ctx, const CloudTarget& t, RestoreReport& r) {
  // The row is a copy so that optional references can be nulled before the write.
  for (json::Value row : fetchDelta(a, ctx, t, "sales", r.Since)) {
    const std::string id = catalog::jsOrEmpty(at(row, "id"));
    if (id.empty()) continue;
    const std::string label =
        "чек " + catalog::jsOrEmpty(catalog::truthy(at(row, "receiptNo")) ? at(row, "receiptNo") : at(row, "id")) + ": ";
    // A sale needs its shift and its cashier in the live store; without either it is skipped with
    // a note.
    if (!exists(a, ctx, "shifts", catalog::jsOrEmpty(at(row, "shiftId")))) {
      r.Sales.Skipped++;
      r.note(label + "нет смены");
      continue;
    }
    if (!exists(a, ctx, "users", catalog::jsOrEmpty(at(row, "userId")))) {
      r.Sales.Skipped++;
      r.note(label + "нет кассира");
      continue;
    }
    // Optional references that point to missing rows are nulled, so the sale can still be written
    // without them.
    for (auto [field, table] : {std::pair<const char*, const char*>{"posSessionId", "pos_sessions"},
                                {"clientId", "clients"},
                                {"sellerId", "users"},
                                {"cashboxId", "cashboxes"}}) {
      const std::string ref = catalog::jsOrEmpty(at(row, field));
      if (!ref.empty() && !exists(a, ctx, table, ref)) row[field] = nullptr;
    }
    // One missing product among the items skips the whole sale, with its lines and payments.
    bool missingProduct = false;
    const json::Value& items = at(row, "items");
    if (items.isArray())
      for (const auto& it : items.asArray()) {
        const std::string pid = catalog::jsOrEmpty(at(it, "productId"));
        if (!pid.empty() && !exists(a, ctx, "products", pid)) missingProduct = true;
      }
    if (missingProduct) {
      r.Sales.Skipped++;
      r.note(label + "нет товара");
      continue;
    }
    try {
      // An existing sale is overwritten, while its items and payments are only added when new.
      const std::string res = restoreUpsert(a, ctx, "Sale", row, false);
      if (res == "created") r.Sales.Created++;
      else r.Sales.Updated++;
      restoreChildren(a, ctx, "SaleItem", at(row, "items"));
      restoreChildren(a, ctx, "SalePayment", at(row, "payments"));
    } catch (const std::exception& e) {
      r.Sales.Skipped++;
      r.note(label + catalog::firstLine(e.what()));
    }
  }
}

void restoreReturns(CloudNative& a, const platform::Context& ctx, const CloudTarget& t, RestoreReport& r) {
  for (const json::Value& row : fetchDelta(a, ctx, t, "returns", r.Since)) {
    const std::string id = catalog::jsOrEmpty(at(row, "id"));
    // A return that already exists is passed over without being counted, so only new returns are
    // written.
    if (id.empty() || exists(a, ctx, "returns", id)) continue;
    const std::string label =
        "возврат " + catalog::jsOrEmpty(catalog::truthy(at(row, "returnNo")) ? at(row, "returnNo") : at(row, "id"));
    // Sales are restored just before this, so the return of a sale from the same window finds it.
    if (!exists(a, ctx, "sales", catalog::jsOrEmpty(at(row, "saleId"))) ||
        !exists(a, ctx, "users", catalog::jsOrEmpty(at(row, "userId")))) {
      r.Returns.Skipped++;
      r.note(label + ": нет чека или кассира");
      continue;
    }
    try {
      // exists was checked above, so onlyNew here can only insert, and a success counts as
      // created.
      restoreUpsert(a, ctx, "Return", row, true);
      restoreChildren(a, ctx, "ReturnItem", at(row, "items"));
      restoreChildren(a, ctx, "ReturnPayment", at(row, "payments"));
      r.Returns.Created++;
    } catch (const std::exception& e) {
      r.Returns.Skipped++;
      r.note(label + ": " + catalog::firstLine(e.what()));
    }
  }
}

json::Value restoreRetry(CloudNative& a, const platform::Context& ctx) {
  const json::Value rec = readRestore(a);
  // Only a failed record can be retried; any other state gets 409.
  if (!(at(rec, "state") == json::Value("failed")))
    throw catalog::HttpError(409, "Повторять нечего: восстановление не в состоянии ошибки");
  if (at(rec, "stage") == json::Value("finish")) {
    // The task runs with a one-hour limit and returns {"stage":"finish"} at once. Its errors are
    // only logged, since restoreFinishIfPending records its own failures in the record.
    a.background([&a](const platform::Context& done) {
      try {
        restoreFinishIfPending(a, done.withTimeout(std::chrono::hours(1)), true);
      } catch (const std::exception& e) {
        platform::logf("[ВОССТАНОВЛЕНИЕ] долив не удался: {}", e.what());
      }
    });
    return json::Map{{"stage", "finish"}};
  }
  // Any other failed stage starts a new restore with the ids kept in the record.
  return restoreStart(a, ctx, at(rec, "snapshotId"), at(rec, "storeName"), at(rec, "snapshotAt"));
}

void installRestore(CloudNative& a) {
  // The slots hold a weak pointer. Once the agent is gone, readRestore gives null, the finishing
  // does nothing, and start and retry answer 503.
  std::weak_ptr<CloudNative> self = a.weak_from_this();
  a.slots().readRestore = [self](const platform::Context&) -> json::Value {
    auto ag = self.lock();
    return ag ? readRestore(*ag) : json::Value();
  };
  a.slots().restoreFinishIfPending = [self](const platform::Context& ctx) -> json::Value {
    if (auto ag = self.lock()) restoreFinishIfPending(*ag, ctx, false);
    return json::Value();
  };
  a.slots().restoreStart = [self](const platform::Context& ctx, const json::Value& id, const json::Value& name,
                                  const json::Value& at0) -> json::Value {
    auto ag = self.lock();
    if (!ag) throw catalog::HttpError(503, "облачный агент остановлен");
    return restoreStart(*ag, ctx, id, name, at0);
  };
  a.slots().restoreRetry = [self](const platform::Context& ctx) -> json::Value {
    auto ag = self.lock();
    if (!ag) throw catalog::HttpError(503, "облачный агент остановлен");
    return restoreRetry(*ag, ctx);
  };
}

}  // namespace cloud
