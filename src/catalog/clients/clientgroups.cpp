// Partner groups: seeding, list, save, delete, order, move and keep.
#include "catalog/clients/clientgroups.h"

#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <mutex>

#include "catalog/clients/clients.h"
#include "catalog/clients/partnerreport.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/settings.h"
#include "mysqldb/ids.h"
#include "net/router.h"

namespace catalog {

namespace {

// Held only inside groupRows while it re-reads and seeds, so two first requests in this process
// seed a branch once.
std::mutex groupSeedMu;

// One column list for every group read, so readGroups, the reread in groupSave and groupOut see
// the same fields.
constexpr const char* kGroupCols =
    "SELECT id, name, sort_order, is_default, idle_days, min_month, enter_month, wa_group_jid, wa_group_name FROM "
    "client_groups";

// Returns groups in display order, with created_at and then id breaking ties on equal sort_order.
json::Array readGroups(const platform::Context& ctx, const dbtx& q, const std::string& branch) {
  return rowsAsMaps(ctx, q, std::string(kGroupCols) + " WHERE branch_id = ? ORDER BY sort_order, created_at, id",
                    branch);
}

// One rule of a group body: the value to store (null: no rule) or invalid.
struct Rule {
  // An empty Arg means the rule is off and the column is stored NULL.
  sqlitedb::Arg value;
  bool valid = false;
};

// Reads one numeric group rule. An absent member falls back to the stored value, which is
// validated again; null or "" turns the rule off; a non-number is invalid. Values must lie in
// 0..limit and whole rules must be integers: idleDays 30 is stored as 30, while 30.5 and 4000 are
// invalid, and 0 turns the rule off like null. Money rules pass through round2 and decimalArg.
Rule readRule(const json::Value& body, const char* member, const json::Value& stored, bool whole, double limit) {
  double n = 0;
  if (const json::Value* v = body.get(member)) {
    if (v->isNull() || (v->isString() && v->asString().empty())) return Rule{sqlitedb::Arg(), true};
    auto x = jsNumber(*v);
    if (!x) return Rule{};
    n = *x;
  } else {
    n = num(stored);
  }
  if (std::isnan(n) || n < 0 || n > limit || (whole && n != std::floor(n))) return Rule{};
  if (n == 0) return Rule{sqlitedb::Arg(), true};
  if (whole) return Rule{sqlitedb::Arg(static_cast<int64_t>(n)), true};
  return Rule{sqlitedb::Arg(decimalArg(round2(n))), true};
}

// Cuts s to at most n UTF-8 code points by counting bytes that are not continuation bytes. For
// "añb" and n = 2 the bytes are a, C3, B1, b; the count reaches 2 at b, so the first 3 bytes,
// "añ", are returned. Shorter strings come back unchanged.
std::string cutPoints(const std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  return s;
}

// Accepts an id of 6 to 100 bytes that ends in "@g.us" and holds no space, tab or line break;
// "@g.us" alone is too short.
bool groupJid(const std::string& jid) {
  constexpr std::string_view suffix = "@g.us";
  if (jid.size() > 100 || jid.size() <= suffix.size()) return false;
  if (jid.substr(jid.size() - suffix.size()) != suffix) return false;
  return jid.find_first_of(" \t\r\n") == std::string::npos;
}

// Parses the body into ids; on a bad body it writes the 400 itself and returns false, so the
// caller only has to return.
bool readIDs(Products& p, net::ResponseWriter& w, net::Request& r, std::vector<std::string>& ids) {
  (void)p;
  Body b = readBody(r);
  if (!b.ok || !b.obj.isAnyObject()) {
    bad(w, 400, "Неверный запрос");
    return false;
  }
  ids = bodyIDs(b.obj);
  return true;
}

// Creates (create true) or edits one group of the user's branch. All checks and writes run in one
// transaction; the saved row is reread, audited and answered after the commit.
void groupSave(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, bool create) {
  Body b = readBody(r);
  if (!b.ok || !b.obj.isAnyObject()) return bad(w, 400, "Неверный запрос");
  const json::Value& body = b.obj;
  const std::string& br = u.BranchID;
  try {
    struct Saved {
      std::string id, name;
    };
    Saved saved = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) -> Saved {
      json::Value stored;
      std::string id;
      // On edit the stored row supplies every field the body leaves out; on create stored stays
      // null and id stays empty.
      if (!create) {
        id = r.pathValue("id");
        auto row = one(r.ctx, tx, std::string(kGroupCols) + " WHERE id = ? AND branch_id = ?", id, br);
        if (!row) throw HttpError(404, "Группа не найдена");
        stored = *row;
      }
      std::string name = textOf(stored, "name");
      // A create always takes the body's name; an edit does so only when the body has a name key.
      if (create || body.get("name")) name = jsTrim(str(body["name"]));
      const size_t len = codePoints(name);
      if (len < 1 || len > 60) throw HttpError(400, "Название группы — от 1 до 60 знаков");
      // Names are unique within the branch; on create id is empty, so `id <> ?` excludes no real
      // group.
      if (tx.queryRow(r.ctx, "SELECT id FROM client_groups WHERE branch_id = ? AND name = ? AND id <> ? LIMIT 1", br,
                      name, id))
        throw HttpError(409, "Группа «" + name + "» уже есть");
      Rule idle = readRule(body, "idleDays", stored["idleDays"], true, 3650);
      Rule minM = readRule(body, "minMonth", stored["minMonth"], false, 1e12);
      Rule enter = readRule(body, "enterMonth", stored["enterMonth"], false, 1e12);
      if (!idle.valid) throw HttpError(400, "«Не покупал дней» — целое число от 1 до 3650");
      if (!minM.valid || !enter.valid) throw HttpError(400, "Сумма за месяц — число от 0");
      // The chat id and chat name are replaced together, and only when the body has waGroupJid; an
      // empty jid unlinks the chat.
      std::string jid = textOf(stored, "waGroupJid"), waNm = textOf(stored, "waGroupName");
      if (body.get("waGroupJid")) {
        jid = jsTrim(str(body["waGroupJid"]));
        waNm = jsTrim(str(body["waGroupName"]));
      }
      if (!jid.empty() && !groupJid(jid)) throw HttpError(400, "Выберите группу WhatsApp из списка");
      // The chat name is kept to 200 code points and cleared when there is no chat id.
      waNm = cutPoints(waNm, 200);
      if (jid.empty()) waNm.clear();
      bool isDefault = stored["isDefault"].asBool();
      // A present isDefault counts as true only when it is the JSON true.
      if (const json::Value* d = body.get("isDefault")) isDefault = d->isBool() && d->asBool();
      if (create) {
        // Reads the count and the highest sort_order in one query; with no groups COALESCE gives
        // -1, so the first group gets sort_order 0.
        auto row = tx.queryRow(r.ctx, "SELECT COUNT(*), COALESCE(MAX(sort_order), -1) FROM client_groups WHERE branch_id = ?",
                               br);
        // At most 50 groups per branch; the 51st create is refused.
        if ((*row)[0].asInt() >= 50) throw HttpError(400, fmt::format("Групп не больше {}", 50));
        id = mysqldb::NewID();
        // New groups are inserted with is_default 0; the statement after the branch sets the real
        // value.
        tx.exec(r.ctx,
                "INSERT INTO client_groups (id, branch_id, name, sort_order, is_default, idle_days, min_month, "
                "enter_month, wa_group_jid, wa_group_name, created_at, updated_at) VALUES (?, ?, ?, ?, 0, ?, ?, ?, ?, ?, "
                "UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                id, br, name, (*row)[1].asInt() + 1, idle.value, minM.value, enter.value, nullable(jid), nullable(waNm));
      } else {
        tx.exec(r.ctx,
                "UPDATE client_groups SET name = ?, idle_days = ?, min_month = ?, enter_month = ?, wa_group_jid = ?, "
                "wa_group_name = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
                name, idle.value, minM.value, enter.value, nullable(jid), nullable(waNm), id);
      }
      // The saved group gets isDefault; when that is true every other group of the branch is
      // cleared, so at most one default remains. Saving B with true while A was default leaves A 0
      // and B 1; saving with false changes only B and can leave the branch without a default.
      tx.exec(r.ctx,
              "UPDATE client_groups SET is_default = CASE WHEN id = ? THEN ? WHEN ? THEN 0 ELSE is_default END WHERE "
              "branch_id = ?",
              id, isDefault, isDefault, br);
      return Saved{id, name};
    });
    // Reads through p.db() after the commit, so the reply shows stored values.
    auto row = one(r.ctx, p.db(), std::string(kGroupCols) + " WHERE id = ?", saved.id);
    if (!row) throw std::runtime_error("группа не перечитана: запись не найдена");
    audit(p, r.ctx, create ? "client_groups.create" : "client_groups.update", "client_group", saved.id, u,
          json::Value(json::Map{{"name", saved.name}}));
    clientsChanged(p, br);
    ok(w, create ? 201 : 200, groupOut(*row), create ? "Группа добавлена" : "Группа сохранена");
  } catch (const std::exception& e) {
    failErr(p, w, e);
  }
}

// Moves chosen partners to a group (move true) or keeps them where they are (move false); both set
// group_keep_until 30 days ahead. Every statement runs directly on p.db().
void groupMove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, bool move) {
  Body b = readBody(r);
  if (!b.ok || !b.obj.isAnyObject()) return bad(w, 400, "Неверный запрос");
  const std::vector<std::string> ids = bodyIDs(b.obj);
  // Takes 1 to 5000 ids; repeated ids match the same card.
  if (ids.size() > 5000) return bad(w, 400, "Неверный запрос");
  if (ids.empty()) return bad(w, 400, "Отметьте партнёров");
  const std::string& br = u.BranchID;
  const auto keepUntil = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
  // marks builds one placeholder per id, so the ids are bound as arguments.
  const std::string in = "(" + marks(ids.size()) + ")";
  try {
    sqlitedb::Args args;
    // Keep sets only the hold date, on partner cards of this branch among the ids; other ids add
    // nothing to the count.
    if (!move) {
      args = {keepUntil, br};
      args.insert(args.end(), ids.begin(), ids.end());
      const int64_t n = p.db()
                            .execv(r.ctx,
                                   "UPDATE clients SET group_keep_until = ?, updated_at = UTC_TIMESTAMP(3) WHERE "
                                   "branch_id = ? AND is_partner = 1 AND id IN " + in,
                                   args)
                            .rowsAffected;
      return ok(w, 200, json::Map{{"count", n}}, "Оставили — 30 дней не напомним");
    }
    // An empty or missing groupId moves the partners out of any group, storing NULL.
    const std::string target = str(b.obj["groupId"]);
    std::string targetName, targetWa;
    if (!target.empty()) {
      auto g = one(r.ctx, p.db(),
                   "SELECT id, name, wa_group_jid, wa_group_name AS wa FROM client_groups WHERE id = ? AND branch_id = ?",
                   target, br);
      if (!g) return bad(w, 404, "Группа не найдена");
      targetName = textOf(*g, "name");
      // The target's name for the hint is kept only when the target has a chat id; waName prefers
      // the chat name.
      if (!textOf(*g, "waGroupJid").empty()) targetWa = waName(*g);
    }
    args = {br, target};
    args.insert(args.end(), ids.begin(), ids.end());
    std::vector<std::string> leaving;
    // Finds groups other than the target that have a chat id and now hold any chosen partner,
    // merged by name and chat name and ordered by lowest sort_order; they fill the removal part of
    // the hint.
    for (const auto& g : rowsAsMapsv(r.ctx, p.db(),
                                     "SELECT g.name, g.wa_group_name AS wa, MIN(g.sort_order) AS so FROM client_groups g "
                                     "WHERE g.branch_id = ? AND g.wa_group_jid IS NOT NULL AND g.wa_group_jid <> '' AND "
                                     "g.id <> ? AND EXISTS (SELECT 1 FROM clients c WHERE c.group_id = g.id AND "
                                     "c.is_partner = 1 AND c.branch_id = g.branch_id AND c.id IN " + in +
                                         ") GROUP BY g.name, g.wa_group_name ORDER BY so",
                                     args))
      leaving.push_back(waName(g));
    args = {target.empty() ? sqlitedb::Arg() : sqlitedb::Arg(target), keepUntil, br};
    args.insert(args.end(), ids.begin(), ids.end());
    // Group and hold date are set together, so moved partners are also held for 30 days.
    const int64_t n = p.db()
                          .execv(r.ctx,
                                 "UPDATE clients SET group_id = ?, group_keep_until = ?, updated_at = UTC_TIMESTAMP(3) "
                                 "WHERE branch_id = ? AND is_partner = 1 AND id IN " + in,
                                 args)
                          .rowsAffected;
    // The audit target is the group id, empty when partners leave all groups.
    audit(p, r.ctx, "client_groups.move", "client_group", target, u,
          json::Value(json::Map{{"group", targetName}, {"partners", n}}));
    clientsChanged(p, br);
    json::Map data{{"count", n}};
    const std::string hint = waMoveHint(targetWa, leaving, n);
    if (!hint.empty()) data.set("waHint", hint);
    ok(w, 200, std::move(data),
       target.empty() ? fmt::format("Без группы: {}", n) : fmt::format("Перенесено в «{}»: {}", targetName, n));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace

// Claims each request whose path lies under /api/client-groups.
bool OwnsClientGroups(const net::Request& r) { return pathUnder(r.path, "/api/client-groups"); }

// Listing needs pos.sell and every other group route settings.edit; the partner report routes are
// registered here too.
void routeClientGroups(Products& p) {
  auto& m = *p.mux;
  m.handle("GET /api/client-groups", auth(p, "pos.sell", groupList));
  m.handle("POST /api/client-groups", auth(p, "settings.edit", groupCreate));
  m.handle("PUT /api/client-groups/{id}", auth(p, "settings.edit", groupEdit));
  m.handle("DELETE /api/client-groups/{id}", auth(p, "settings.edit", groupRemove));
  m.handle("POST /api/client-groups/order", auth(p, "settings.edit", groupOrder));
  m.handle("POST /api/client-groups/move", auth(p, "settings.edit", groupMoveTo));
  m.handle("POST /api/client-groups/keep", auth(p, "settings.edit", groupKeep));
  m.handle("GET /api/client-groups/hints", auth(p, "settings.edit", groupHints));
  routePartnerReport(p);
}

// Returns the branch's groups, seeding three when it has none. The first read skips the lock;
// under the lock the read is repeated before seeding. The settings flag keeps a branch whose
// groups were all deleted from being seeded again.
json::Array groupRows(Products& p, const platform::Context& ctx, const std::string& branch) {
  json::Array rows = readGroups(ctx, p.db(), branch);
  if (!rows.empty()) return rows;
  std::lock_guard lock(groupSeedMu);
  rows = readGroups(ctx, p.db(), branch);
  if (!rows.empty()) return rows;
  if (settingValue(p, ctx, branch, "partners.groups_seeded")) return rows;
  // Inserts the three groups and puts each partner without a group into the first, all in one
  // transaction.
  inTx(p, ctx, [&](sqlitedb::Tx& tx) {
    const std::string all = mysqldb::NewID(), vip = mysqldb::NewID(), fresh = mysqldb::NewID();
    const char* ins =
        "INSERT INTO client_groups (id, branch_id, name, sort_order, is_default, created_at, updated_at) VALUES (?, ?, "
        "?, ?, ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))";
    tx.exec(ctx, ins, all, branch, "Все партнёры", 0, false);
    tx.exec(ctx, ins, vip, branch, "VIP", 1, false);
    // The third seeded group is the default that new partners join.
    tx.exec(ctx, ins, fresh, branch, "Новые", 2, true);
    tx.exec(ctx, "UPDATE clients SET group_id = ? WHERE branch_id = ? AND is_partner = 1 AND group_id IS NULL", all,
            branch);
  });
  // The flag is saved only after the seeding transaction has committed.
  saveSettingValue(p, ctx, branch, "partners.groups_seeded", json::Value(true));
  return readGroups(ctx, p.db(), branch);
}

// Returns the id of the branch's default group, or null when there is none or reading or seeding
// throws; the error is dropped, and partnerCreate then inserts the card with no group.
json::Value defaultGroup(Products& p, const platform::Context& ctx, const std::string& branch) {
  try {
    for (const auto& g : groupRows(p, ctx, branch))
      if (g["isDefault"].asBool()) return g["id"];
  } catch (const std::exception&) {
  }
  return json::Value();
}

// Shapes a group row for replies: rule values of 0 or less come out null, and both chat fields are
// null when there is no chat id.
json::Map groupOut(const json::Value& row) {
  json::Map m;
  m.set("id", member(row, "id"));
  m.set("name", member(row, "name"));
  m.set("sortOrder", asInt(row["sortOrder"]));
  m.set("isDefault", row["isDefault"].isBool() && row["isDefault"].asBool());
  const int64_t idle = asInt(row["idleDays"]);
  m.set("idleDays", idle > 0 ? json::Value(idle) : json::Value());
  const double mn = num(row["minMonth"]), en = num(row["enterMonth"]);
  m.set("minMonth", mn > 0 ? json::Value(mn) : json::Value());
  m.set("enterMonth", en > 0 ? json::Value(en) : json::Value());
  const std::string jid = textOf(row, "waGroupJid");
  m.set("waGroupJid", jid.empty() ? json::Value() : json::Value(jid));
  m.set("waGroupName", jid.empty() ? json::Value() : json::Value(textOf(row, "waGroupName")));
  return m;
}

// Keeps the non-empty strings of the "ids" array in order, repeats included; a missing or
// non-array member gives an empty list.
std::vector<std::string> bodyIDs(const json::Value& body) {
  std::vector<std::string> out;
  if (const json::Array* a = body["ids"].ifArray())
    for (const auto& e : *a)
      if (e.isString() && !e.asString().empty()) out.push_back(e.asString());
  return out;
}

// Uses the column aliased "wa" and falls back to the group name when it is absent or empty.
std::string waName(const json::Value& row) {
  const json::Value& wa = row["wa"];
  if (wa.isString() && !wa.asString().empty()) return wa.asString();
  return str(row["name"]);
}

// Builds the move hint. With no partners it is empty; with target X, current A and B and 2
// partners it asks to add them to X and remove them from «A», «B»; with no target only the removal
// part remains, with nothing to leave only the adding part.
std::string waMoveHint(const std::string& target, const std::vector<std::string>& current, int64_t partners) {
  if (partners < 1) return "";
  const std::string word = partners == 1 ? "партнёра" : "партнёров";
  std::string first;
  if (!target.empty()) first = "Добавьте " + word + " в группу WhatsApp «" + target + "»";
  if (current.empty()) return first;
  std::string list = "«";
  for (size_t i = 0; i < current.size(); ++i) list += (i ? "», «" : "") + current[i];
  list += "»";
  if (!first.empty()) return first + " и уберите из " + list;
  return "Уберите " + word + " из группы WhatsApp " + list;
}

// Lists the branch's groups with the number of active partners in each.
void groupList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    json::Array groups = groupRows(p, r.ctx, u.BranchID);
    std::map<std::string, int64_t> counts;
    int64_t all = 0;
    for (const auto& row : p.db().query(r.ctx,
                                        "SELECT group_id, COUNT(*) FROM clients WHERE branch_id = ? AND is_partner = 1 "
                                        "AND is_active = 1 GROUP BY group_id",
                                        u.BranchID)) {
      // Rows with a NULL group add only to the total; noGroup is the total minus what the listed
      // groups account for.
      if (!row[0].isNull()) counts[row[0].asText()] = row[1].asInt();
      all += row[1].asInt();
    }
    json::Array list;
    int64_t listed = 0;
    for (const auto& g : groups) {
      json::Map m = groupOut(g);
      auto it = counts.find(textOf(g, "id"));
      const int64_t n = it == counts.end() ? 0 : it->second;
      listed += n;
      m.set("count", n);
      list.push_back(std::move(m));
    }
    ok(w, 200, json::Map{{"groups", std::move(list)}, {"noGroup", all - listed}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void groupCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) { groupSave(p, w, r, u, true); }
void groupEdit(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) { groupSave(p, w, r, u, false); }

// Deletes a group of the user's branch; its partners lose their group and hold date in the same
// transaction as the delete, and the reply says how many were freed.
void groupRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string id = r.pathValue("id");
  const std::string& br = u.BranchID;
  try {
    auto g = p.db().queryRow(r.ctx, "SELECT id, name FROM client_groups WHERE id = ? AND branch_id = ?", id, br);
    if (!g) return bad(w, 404, "Группа не найдена");
    const std::string name = (*g)[1].asText();
    const int64_t n = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      const int64_t freed = tx.exec(r.ctx,
                                    "UPDATE clients SET group_id = NULL, group_keep_until = NULL, updated_at = "
                                    "UTC_TIMESTAMP(3) WHERE branch_id = ? AND group_id = ?",
                                    br, id)
                                .rowsAffected;
      tx.exec(r.ctx, "DELETE FROM client_groups WHERE id = ?", id);
      return freed;
    });
    audit(p, r.ctx, "client_groups.delete", "client_group", id, u,
          json::Value(json::Map{{"name", name}, {"partners", n}}));
    clientsChanged(p, br);
    std::string msg = "Группа «" + name + "» удалена";
    if (n > 0) msg += fmt::format(", партнёров без группы: {}", n);
    ok(w, 200, json::Map{{"freed", n}}, msg);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Sets each id's sort_order to its position, the first getting 0; ids of other branches match
// nothing, and groups left out keep their old order.
void groupOrder(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  std::vector<std::string> ids;
  if (!readIDs(p, w, r, ids)) return;
  // Takes 1 to 50 ids, the same as the group limit.
  if (ids.empty() || ids.size() > 50) return bad(w, 400, "Неверный запрос");
  try {
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      for (size_t i = 0; i < ids.size(); ++i)
        tx.exec(r.ctx,
                "UPDATE client_groups SET sort_order = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ? AND branch_id = ?",
                static_cast<int64_t>(i), ids[i], u.BranchID);
    });
    clientsChanged(p, u.BranchID);
    ok(w, 200, json::Value(), "Порядок сохранён");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Moving and keeping share groupMove and differ only in its flag.
void groupMoveTo(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) { groupMove(p, w, r, u, true); }
void groupKeep(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) { groupMove(p, w, r, u, false); }

}  // namespace catalog
