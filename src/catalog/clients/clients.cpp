// The client register's gate, routes, shared functions, search and history.
#include "catalog/clients/clients.h"

#include <map>

#include "catalog/clients/clientbulk.h"
#include "catalog/clients/clientedit.h"
#include "catalog/clients/partnerstats.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/productread.h"
#include "catalog/core/registrars.h"
#include "legacy/legacy.h"
#include "net/router.h"
#include "platform/log.h"

namespace catalog {

namespace {

constexpr std::string_view kBase = "/api/clients";
// Sale statuses that count as sold, both in the search statistics and in the history.
constexpr const char* kSold = "('completed', 'returned', 'partial_returned')";

// The id of "/api/clients/{id}" + tail, or "" when the path is not that shape.
std::string_view idOf(std::string_view path, std::string_view tail) {
  if (!startsWith(path, "/api/clients/")) return {};
  // 13 is the length of "/api/clients/". The rest must be longer than the tail, so an empty id is
  // rejected; with tail "/history", "/api/clients/abc/history" gives "abc" if recordID accepts it.
  // With tail "" the whole rest must pass recordID.
  std::string_view rest = path.substr(13);
  if (rest.size() <= tail.size() || rest.substr(rest.size() - tail.size()) != tail) return {};
  rest.remove_suffix(tail.size());
  return recordID(rest) ? rest : std::string_view();
}

// Whole tenge, an exact half upward; -0 written as 0.
double roundTenge(double x) { return jsRound(x); }

// The ASCII digits of a text; with more than 9, also their normalised form
// when it differs.
std::vector<std::string> phoneTokens(std::string_view s) {
  // For "+7 (701) 234-56-78" the digits are "77012345678". Because that is more than 9 digits, the
  // normalised form is added as a second token when it differs.
  std::string digits;
  for (char c : s)
    if (c >= '0' && c <= '9') digits += c;
  std::vector<std::string> out;
  if (digits.empty()) return out;
  out.push_back(digits);
  if (digits.size() > 9) {
    std::string n = normalizePhone(digits);
    if (!n.empty() && n != digits) out.push_back(n);
  }
  return out;
}

}  // namespace

bool OwnsClients(const net::Request& r) {
  if (r.method != "GET") return false;
  // Claims only GET: the list with or without a trailing slash, and "{id}/history".
  if (r.path == kBase || r.path == "/api/clients/") return true;
  return !idOf(r.path, "/history").empty();
}

bool OwnsClientEdit(const net::Request& r) {
  if (!startsWith(r.path, kBase)) return false;
  if (r.method == "POST") {
    // Fixed POST paths are matched exactly. Any other POST is claimed only as "{id}/reset-spent",
    // and PUT or DELETE only on a bare "{id}".
    if (oneOf(r.path, {"/api/clients", "/api/clients/", "/api/clients/bulk-hide", "/api/clients/bulk-restore",
                       "/api/clients/bulk-discount", "/api/clients/reset-spent-all"}))
      return true;
    return !idOf(r.path, "/reset-spent").empty();
  }
  if (r.method == "PUT" || r.method == "DELETE") return !idOf(r.path, "").empty();
  return false;
}

void routeClients(Products& p) {
  auto& m = *p.mux;
  // Reading, creating and updating need "pos.sell"; deletion, spent resets and the bulk actions
  // need "settings.edit".
  m.handle("GET /api/clients", auth(p, "pos.sell", clientSearch));
  m.handle("GET /api/clients/{$}", auth(p, "pos.sell", clientSearch));
  m.handle("GET /api/clients/{id}/history", auth(p, "pos.sell", clientHistory));
  m.handle("POST /api/clients", auth(p, "pos.sell", clientCreate));
  m.handle("POST /api/clients/{$}", auth(p, "pos.sell", clientCreate));
  m.handle("PUT /api/clients/{id}", auth(p, "pos.sell", clientUpdate));
  m.handle("DELETE /api/clients/{id}", auth(p, "settings.edit", clientRemove));
  m.handle("POST /api/clients/{id}/reset-spent", auth(p, "settings.edit", clientResetSpent));
  m.handle("POST /api/clients/reset-spent-all", auth(p, "settings.edit", clientResetAll));
  m.handle("POST /api/clients/bulk-discount", auth(p, "settings.edit", clientBulkDiscount));
  m.handle("POST /api/clients/bulk-hide", auth(p, "settings.edit", clientBulkHide));
  m.handle("POST /api/clients/bulk-restore", auth(p, "settings.edit", clientBulkRestore));
}

std::optional<json::Value> clientRow(const platform::Context& ctx, const dbtx& q, const std::string& id,
                                     const std::string& branch) {
  // Filtering on branch makes another branch's card read as none.
  return one(ctx, q, "SELECT * FROM clients WHERE id = ? AND branch_id = ? LIMIT 1", id, branch);
}

json::Value serializeClient(const json::Value& row) {
  json::Map out;
  // Copies every member of the row, then overwrites the two amounts with num. A row that is not a
  // map yields only those two members.
  if (const json::Map* m = row.ifMap())
    for (const auto& kv : *m) out.set(kv.K, kv.V);
  out.set("totalSpent", num(row["totalSpent"]));
  out.set("discountPercent", num(row["discountPercent"]));
  return out;
}

size_t codePoints(const std::string& s) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx); "Опт" is 6 bytes and 3
  // code points.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::optional<std::string> clientTypeArg(const json::Value& v) {
  if (!v.isString()) return std::nullopt;
  std::string t = jsTrim(v.asString());
  // A whitespace-only text becomes "retail". The length limit applies after trimming, so 41 code
  // points give nullopt.
  if (t.empty()) t = "retail";
  if (codePoints(t) > 40) return std::nullopt;
  return t;
}

std::optional<std::string> clientPhoneArg(const json::Value& v) {
  if (v.isNull()) return std::string();
  return jsStr(v);
}

void clientsChanged(Products& p, const std::string& branch) {
  ::legacy::Client* lg = p.Handler->legacy;
  // Without a legacy client nothing is sent. The emit runs in the background with its own 3-second
  // timeout, and its errors are dropped.
  if (!lg) return;
  runInBackground(*p.Handler, [lg, branch](const platform::Context& done) {
    try {
      lg->Emit(done.withTimeout(std::chrono::seconds(3)), "branch:" + branch, "clients:changed", json::Map{});
    } catch (const std::exception&) {
      // The screens refresh on their own schedule as well.
    }
  });
}

std::vector<Tier> loyaltyTiers(Products&, const platform::Context& ctx, const dbtx& q, const std::string& branch) {
  std::vector<Tier> out;
  for (const auto& row : q.query(ctx,
                                 "SELECT amount_from, discount_percent FROM loyalty_tiers WHERE branch_id = ? ORDER BY "
                                 "amount_from ASC",
                                 branch))
    out.push_back(Tier{row[0].asDouble(), row[1].asDouble()});
  return out;
}

void clientSearch(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = listQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  auto val = [&](const char* k) -> std::string {
    auto it = q->find(k);
    return it == q->end() ? std::string() : it->second;
  };
  const std::string limitText = val("limit");
  int64_t limit = 50;
  // The limit defaults to 50, and any non-digit sends the request to the fallback. More than 6
  // digits gives 5000 without calling stoll, so long inputs cannot overflow; "0" gives no rows.
  if (!limitText.empty()) {
    for (char c : limitText)
      if (c < '0' || c > '9') return p.fallback(w, r);
    limit = limitText.size() > 6 ? 5000 : std::stoll(limitText);
    if (limit > 5000) limit = 5000;
  }
  const bool partners = val("partners") == "1";
  std::vector<std::string> conds{"branch_id = ?"};
  sqlitedb::Args args{u.BranchID};
  const std::string inactive = val("inactive");
  // "only" lists inactive cards, "all" lists both, and any other value lists active cards only.
  if (inactive == "only")
    conds.push_back("is_active = 0");
  else if (inactive != "all")
    conds.push_back("is_active = 1");
  conds.push_back(partners ? "is_partner = 1" : "is_partner = 0");
  std::vector<std::string> alts;
  const std::string phone = val("phone"), search = val("search");
  auto like = [&](const std::string& column, const std::string& text) {
    alts.push_back(column + " LIKE ?");
    args.push_back("%" + text + "%");
  };
  // When phone is given, search is ignored. A phone with no digits is matched as its raw text.
  if (!phone.empty()) {
    auto toks = phoneTokens(phone);
    if (toks.empty()) toks.push_back(phone);
    for (const auto& t : toks) like("phone", t);
  } else if (!search.empty()) {
    // Search matches its digit tokens against phone and the whole text against name. For partners
    // its digits are also matched against bin and against zenk_code with dashes removed: "ИП
    // 12-34" tries phone, bin and code with %1234% and name with %ИП 12-34%.
    for (const auto& t : phoneTokens(search)) like("phone", t);
    like("name", search);
    if (partners) {
      std::string digits;
      for (char c : search)
        if (c >= '0' && c <= '9') digits += c;
      if (!digits.empty()) {
        like("bin", digits);
        like("REPLACE(zenk_code, '-', '')", digits);
      }
    }
  }
  // The alternatives are ORed inside parentheses, so they narrow the branch, status and partner
  // conditions instead of replacing them.
  if (!alts.empty()) {
    std::string g;
    for (const auto& a : alts) g += (g.empty() ? "" : " OR ") + a;
    conds.push_back("(" + g + ")");
  }
  if (const std::string type = val("type"); !type.empty()) {
    conds.push_back("client_type = ?");
    args.push_back(type);
  }
  if (const std::string group = val("group"); group == "none") {
    conds.push_back("group_id IS NULL");
  } else if (!group.empty()) {
    conds.push_back("group_id = ?");
    args.push_back(group);
  }
  std::string where;
  for (const auto& c : conds) where += (where.empty() ? "" : " AND ") + c;
  // The id tie-break keeps the order stable between requests.
  const std::string order = val("sort") == "recent" ? "created_at DESC, id ASC" : "total_spent DESC, id ASC";
  // Pushed last so that it binds the final placeholder, after every filter argument.
  args.push_back(limit);
  try {
    json::Array rows = rowsAsMapsv(r.ctx, p.db(), "SELECT * FROM clients WHERE " + where + " ORDER BY " + order + " LIMIT ?",
                                   args);
    const auto tiers = loyaltyTiers(p, r.ctx, p.db(), u.BranchID);
    struct Stat {
      bool sold = false;
      int64_t n = 0;
      double s = 0, pr = 0;
      json::Value last;
      bool hasDebt = false;
      double d = 0;
    };
    std::map<std::string, Stat> stats;
    std::map<std::string, partnerStat> pstats;
    std::map<std::string, StatTime> plast;
    // The statistics cover only the returned cards, in three grouped queries over the same id
    // list.
    if (!rows.empty()) {
      std::vector<std::string> ids;
      for (const auto& row : rows) ids.push_back(textOf(row, "id"));
      sqlitedb::Args idArgs(ids.begin(), ids.end());
      const std::string in = "(" + marks(ids.size()) + ")";
      for (const auto& row : p.db().queryv(r.ctx,
                                           "SELECT client_id, COUNT(*), COALESCE(SUM(total_net), 0) FROM sales WHERE "
                                           "client_id IN " + in + " AND status IN " + kSold + " GROUP BY client_id",
                                           idArgs)) {
        auto& st = stats[row[0].asText()];
        st.sold = true;
        st.n = row[1].asInt();
        st.s = row[2].asDouble();
      }
      // Profit is each item's total minus cost_in times qty, with a missing cost counted as 0;
      // last is the latest completed_at.
      for (const auto& row : rowsAsMapsv(r.ctx, p.db(),
                                         "SELECT s.client_id AS id, COALESCE(SUM(si.total - COALESCE(si.cost_in, 0) * "
                                         "si.qty), 0) AS pr, MAX(s.completed_at) AS last FROM sale_items si JOIN sales "
                                         "s ON s.id = si.sale_id WHERE s.client_id IN " + in + " AND s.status IN " +
                                             kSold + " GROUP BY s.client_id",
                                         idArgs)) {
        auto& st = stats[textOf(row, "id")];
        st.pr = num(row["pr"]);
        st.last = jsTimeOrNil(row["last"]);
      }
      // Open debt is the debt sales not written off, each sale's net minus its payments.
      for (const auto& row : p.db().queryv(r.ctx,
                                           "SELECT s.client_id, SUM(s.total_net - COALESCE((SELECT SUM(sp.amount) FROM "
                                           "sale_payments sp WHERE sp.sale_id = s.id), 0)) FROM sales s WHERE "
                                           "s.client_id IN " + in + " AND s.status = 'debt' AND s.debt_write_off_at IS "
                                           "NULL GROUP BY s.client_id",
                                           idArgs)) {
        auto& st = stats[row[0].asText()];
        st.hasDebt = true;
        st.d = row[1].asDouble();
      }
      if (partners) {
        // Partner figures are read for the whole branch and looked up by id below.
        pstats = partnerStats(p, r.ctx, u.BranchID, "", std::nullopt, std::nullopt);
        plast = partnerLast(p, r.ctx, u.BranchID);
      }
    }
    json::Array out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
      json::Value c = serializeClient(row);
      json::Map& m = *c.ifMap();
      const double spent = num(row["totalSpent"]);
      int64_t level = 0;
      double tierDiscount = 0;
      // The level is the 1-based index of the last tier reached. With tiers 0, 50000 and 200000, a
      // spend of 120000 gives level 2 and the second tier's discount. A spend below the first tier
      // still gives level 1, with tierDiscount 0.
      for (size_t i = 0; i < tiers.size(); ++i)
        if (tiers[i].from <= spent) {
          level = static_cast<int64_t>(i) + 1;
          tierDiscount = tiers[i].discount;
        }
      if (level == 0 && !tiers.empty()) level = 1;
      m.set("level", level);
      m.set("tierDiscount", tierDiscount);
      m.set("levelsTotal", static_cast<int64_t>(tiers.size()));
      const std::string id = textOf(row, "id");
      auto it = stats.find(id);
      const Stat* st = it == stats.end() ? nullptr : &it->second;
      // A card with only debt has a stat entry with sold false, so its sales figures are zero.
      if (st && st->sold) {
        m.set("checks", st->n);
        m.set("salesTotal", roundTenge(st->s));
        m.set("avgCheck", st->n < 1 ? 0.0 : roundTenge(st->s / static_cast<double>(st->n)));
        m.set("profit", roundTenge(st->pr));
        m.set("lastSaleAt", st->last);
      } else {
        m.set("checks", int64_t{0});
        m.set("salesTotal", 0.0);
        m.set("avgCheck", 0.0);
        m.set("profit", 0.0);
        m.set("lastSaleAt", json::Value());
      }
      m.set("debt", st && st->hasDebt ? roundTenge(st->d) : 0.0);
      // For partners, the partner statistics replace the sales figures set above, and lastSaleAt
      // comes from partnerLast as ISO text.
      if (partners) {
        auto ps = pstats.find(id);
        const json::Map so = statOut(ps == pstats.end() ? nullptr : &ps->second, true);
        auto g = [&](const char* k) { return *so.get(k); };
        m.set("checks", g("checks"));
        m.set("salesTotal", g("net"));
        m.set("returnsTotal", g("returns"));
        m.set("avgCheck", g("avgCheck"));
        m.set("profit", g("profit"));
        m.set("units", g("units"));
        m.set("avgUnitPrice", g("avgUnitPrice"));
        auto pl = plast.find(id);
        m.set("lastSaleAt", pl == plast.end() ? json::Value() : json::Value(isoTime(pl->second)));
      }
      out.push_back(std::move(c));
    }
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void clientHistory(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // The query is only validated. clientRow confines the lookup to the user's branch, while the
  // sales query filters by client id alone and returns up to 100 sold or debt sales, newest first.
  if (!listQuery(r.rawQuery)) return p.fallback(w, r);
  try {
    auto row = clientRow(r.ctx, p.db(), r.pathValue("id"), u.BranchID);
    if (!row) return bad(w, 404, "Клиент не найден");
    json::Array sales = rowsAsMaps(r.ctx, p.db(),
                                   std::string("SELECT s.id, s.receipt_no, s.total_net, s.status, s.created_at, (SELECT "
                                               "COUNT(*) FROM sale_items si WHERE si.sale_id = s.id) AS items FROM "
                                               "sales s WHERE s.client_id = ? AND (s.status IN ") +
                                       kSold + " OR s.status = 'debt') ORDER BY s.created_at DESC, s.id ASC LIMIT 100",
                                   r.pathValue("id"));
    json::Array list;
    for (const auto& s : sales) {
      json::Map m;
      m.set("id", s["id"]);
      m.set("receiptNo", s["receiptNo"]);
      // totalNet is passed through num, while the other fields are copied from the row unchanged.
      m.set("totalNet", num(s["totalNet"]));
      m.set("status", s["status"]);
      m.set("createdAt", s["createdAt"]);
      m.set("items", s["items"]);
      list.push_back(std::move(m));
    }
    ok(w, 200, json::Map{{"client", serializeClient(*row)}, {"sales", std::move(list)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
