/*
 * Serves the settings screens' side reads and the update of the caller's branch, each registered
 * behind a permission check or a sign-in check. The audit log read builds its WHERE clause and its
 * argument list side by side from query parameters, and it uses bodyDate for its date filters. The
 * commission read looks a category up in a fixed table. The branch update turns each recognised
 * body member into one column assignment, and it hands a body it cannot judge to the legacy server
 * unchanged.
 */
#include "catalog/admin/settingsextra.h"

#include <chrono>
#include <cmath>

#include "catalog/auth/perms.h"
#include "catalog/admin/adminutil.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecmautf8.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/rowmaps.h"
#include "net/router.h"

namespace catalog {

namespace {

// One category's two marketplace percents; red and kredit are answered as the last two method
// percents.
struct Commission {
  const char* category;
  double red, kredit;
};
// The Varad Red and Varad Kredit percents of the business categories.
const Commission redKredit[] = {
    {"Авиа и ЖД Билеты", 4.6, 5.2},
    {"Автосервис", 6.4, 7.3},
    {"Автотовары", 6.4, 7.3},
    {"АЗС", 4.6, 5.2},
    {"Аксессуары", 9.1, 10.4},
    {"Аптеки и медицинские товары", 4.6, 5.2},
    {"Аренда", 11.3, 13.0},
    {"Деловые услуги", 11.3, 13.0},
    {"Детские товары", 9.1, 10.4},
    {"Кафе и Рестораны", 6.4, 7.3},
    {"Кинотеатры и театры", 9.1, 10.4},
    {"Косметика и парфюмерия", 9.1, 10.4},
    {"Логистика", 11.3, 13.0},
    {"Маркетинг", 11.3, 13.0},
    {"Мебель", 6.4, 7.3},
    {"Медицинские центры и стоматологии", 11.3, 13.0},
    {"Одежда и обувь", 9.1, 10.4},
    {"Оптика", 9.1, 10.4},
    {"Продуктовые магазины", 4.6, 5.2},
    {"Прочее", 11.3, 13.0},
    {"Ремонт", 6.4, 7.3},
    {"Салоны красоты и СПА", 11.3, 13.0},
    {"Спортивные товары", 9.1, 10.4},
    {"Товары для дома", 9.1, 10.4},
    {"Туристические агентства", 4.6, 5.2},
    {"Учебные центры", 11.3, 13.0},
    {"Фитнес-клубы", 11.3, 13.0},
    {"Фото и видео", 11.3, 13.0},
    {"Цветы", 9.1, 10.4},
    {"Центры развлечений и зоны отдыха", 9.1, 10.4},
    {"Электроника", 6.4, 7.3},
    {"Ювелирные украшения и бижутерия", 9.1, 10.4},
};

// The percent shared by the card method and the two other-bank QR methods: 1.3 for two categories
// and 1.35 for every other table category, the only names that reach this call.
double otherBanksPct(std::string_view c) {
  return c == "Медицинские центры и стоматологии" || c == "Учебные центры" ? 1.3 : 1.35;
}
// Three tiers by category; any category not named here gets 12.5.
double shopPct(std::string_view c) {
  if (c == "Аксессуары" || c == "Ювелирные украшения и бижутерия") return 15.5;
  if (c == "Продуктовые магазины" || c == "Аптеки и медицинские товары") return 7.3;
  return 12.5;
}

// n ASCII digits at s[i...]; -1 when they are not all digits.
int digits(std::string_view s, size_t i, size_t n) {
  // The bound test comes first, so a short text never reads past its end; with n at most 4 in this
  // file, v cannot overflow.
  if (i + n > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return -1;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

std::string trimSpaces(std::string_view s) {
  // Only the six ASCII whitespace characters are trimmed; an empty or all-space text gives the
  // empty string because find_first_not_of returns npos.
  size_t b = s.find_first_not_of(" \t\n\v\f\r"), e = s.find_last_not_of(" \t\n\v\f\r");
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

// Characters whose upper case grows to more than one letter and so cannot
// be judged by the prefix rule here.
bool hasWideUpper(std::string_view s) {
  for (const char* c : {"ß", "ı", "ſ", "ﬀ", "ﬁ", "ﬂ", "ﬃ", "ﬄ", "ﬅ", "ﬆ"})
    if (s.find(c) != std::string_view::npos) return true;
  return false;
}

// Runs on the trimmed, upper-cased text and accepts 1 to 8 characters of A-Z and 0-9 only, so any
// byte of a non-ASCII letter fails it.
bool prefixShape(std::string_view s) {
  if (s.empty() || s.size() > 8) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

std::optional<JsTime> bodyDate(std::string_view s) {
  using namespace std::chrono;
  // A text shorter than 10 already gives d as -1, so the s[4] and s[7] reads stay in range.
  int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  if (y < 0 || mo < 0 || d < 0 || s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  // ok() rejects a day the month lacks and a month past 12, e.g. 2023-02-29, because 2023 is not a
  // leap year.
  if (!ymd.ok()) return std::nullopt;
  if (s.size() == 10) return JsTime(sys_days(ymd).time_since_epoch());
  if (s[10] != 'T') return std::nullopt;
  int hh = digits(s, 11, 2), mm = digits(s, 14, 2);
  // digits returns -1 when fewer than 16 characters remain, so s[13] is only read when it exists;
  // the hour is limited to 0 to 23 and the minute to 0 to 59.
  if (hh < 0 || mm < 0 || s.size() < 16 || s[13] != ':' || hh > 23 || mm > 59) return std::nullopt;
  size_t i = 16;
  int ss = 0, ms = 0;
  // Seconds are optional; when present they move i from 16 to 19.
  if (i < s.size() && s[i] == ':') {
    ss = digits(s, i + 1, 2);
    if (ss < 0 || ss > 59) return std::nullopt;
    i += 3;
    // The fraction takes every digit that follows and refuses more than three; fewer digits are
    // scaled to milliseconds, e.g. ".5" gives n 1 and ms 5, which becomes 500.
    if (i < s.size() && s[i] == '.') {
      size_t n = 0;
      while (i + 1 + n < s.size() && s[i + 1 + n] >= '0' && s[i + 1 + n] <= '9') ++n;
      if (n < 1 || n > 3) return std::nullopt;
      ms = digits(s, i + 1, n);
      for (size_t k = n; k < 3; ++k) ms *= 10;
      i += 1 + n;
    }
  }
  // Subtracting the offset turns wall time into UTC: 10:00 at +05:00 becomes 05:00 UTC, and 10:00
  // at -03:00 becomes 13:00.
  auto utc = [&](int offsetMinutes) {
    return JsTime(sys_days(ymd).time_since_epoch() + hours(hh) + minutes(mm) + seconds(ss) + milliseconds(ms) -
                  minutes(offsetMinutes));
  };
  std::string_view zone = s.substr(i);
  // Without a zone the date part and the clock fields go to localDay.
  if (zone.empty()) return localDay(s.substr(0, 10), hh, mm, ss, ms);
  if (zone == "Z") return utc(0);
  // Only the six-character ±hh:mm form is accepted here; "+0500" or "+05" falls through to
  // nullopt.
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return std::nullopt;
    return utc((zone[0] == '-' ? -1 : 1) * (oh * 60 + om));
  }
  return std::nullopt;
}

bool inKazakhstan(double lat, double lng) {
  return std::isfinite(lat) && std::isfinite(lng) && lat >= 40 && lat <= 56 && lng >= 46 && lng <= 88;
}

// Claims only GET on the three read paths; the branch write is claimed by OwnsBranchWrite for PUT.
bool OwnsSettingsExtra(const net::Request& r) {
  return r.method == "GET" && oneOf(oneSlash(r.path), {"/api/settings/audit-log", "/api/settings/permissions-catalog",
                                                      "/api/settings/varad-commission-defaults"});
}

bool OwnsBranchWrite(const net::Request& r) {
  return r.method == "PUT" && oneSlash(r.path) == "/api/branches/current";
}

// The audit log needs settings.edit, the commission defaults need settings.view, and the catalogue
// needs only a signed-in user.
void routeSettingsExtra(Products& p) {
  admin::routeBoth(p, "GET /api/settings/audit-log", auth(p, "settings.edit", auditLog));
  admin::routeBoth(p, "GET /api/settings/permissions-catalog", signedIn(p, permissionsCatalog));
  admin::routeBoth(p, "GET /api/settings/varad-commission-defaults", auth(p, "settings.view", varadCommissionDefaults));
  admin::routeBoth(p, "PUT /api/branches/current", auth(p, "settings.edit", branchUpdate));
}

void auditLog(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // An empty limit counts as 100. A negative limit goes to fallback. Zero or a text that does not
  // parse gives 100, and anything above 500 is capped, e.g. limit=900 gives 500.
  std::string limitText = r.query("limit");
  if (limitText.empty()) limitText = "100";
  auto n = jsParseInt10(limitText);
  if (n && *n < 0) return p.fallback(w, r);
  int64_t limit = !n || *n == 0 ? 100 : *n > 500 ? 500 : int64_t(*n);

  // Each filter appends its SQL and its arguments in the same order, so every placeholder stays
  // paired with its argument; the limit is pushed last to match the final LIMIT ?.
  std::string where = "a.branch_id = ?";
  sqlitedb::Args args{sqlitedb::Arg(u.BranchID)};
  if (std::string action = r.query("action"); !action.empty()) {
    where += " AND a.action LIKE CONCAT(?, '%')";
    args.emplace_back(action);
  }
  // actions is a comma list of prefixes joined with OR; blank parts are dropped, e.g. "sale.,
  // ,refund" gives two LIKE terms, and a list of only commas adds no condition.
  if (std::string actions = r.query("actions"); !actions.empty()) {
    std::string alts;
    size_t start = 0;
    for (;;) {
      size_t comma = actions.find(',', start);
      std::string part = trimSpaces(std::string_view(actions).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!part.empty()) {
        alts += alts.empty() ? "" : " OR ";
        alts += "a.action LIKE CONCAT(?, '%')";
        args.emplace_back(part);
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (!alts.empty()) where += " AND (" + alts + ")";
  }
  if (std::string user = r.query("userId"); !user.empty()) {
    where += " AND a.user_id = ?";
    args.emplace_back(user);
  }
  // q is bound twice: it matches anywhere in details, or it matches an entity id exactly.
  if (std::string q = trimSpaces(r.query("q")); !q.empty()) {
    where += " AND (a.details LIKE CONCAT('%', ?, '%') OR a.entity_id = ?)";
    args.emplace_back(q);
    args.emplace_back(q);
  }
  // from and to bound created_at inclusively; a date that bodyDate refuses sends the request to
  // fallback instead of being ignored.
  for (auto [key, op] : {std::pair{"from", ">="}, std::pair{"to", "<="}}) {
    std::string v = r.query(key);
    if (v.empty()) continue;
    auto t = bodyDate(v);
    if (!t) return p.fallback(w, r);
    where += std::string(" AND a.created_at ") + op + " ?";
    args.emplace_back(*t);
  }
  args.emplace_back(limit);
  try {
    // Ties on created_at are broken by id, so rows with the same time keep one order.
    auto rows = rowsAsMapsv(r.ctx, p.db(),
                            "SELECT a.id, a.action, a.entity_type, a.entity_id, a.details, a.created_at, u.name AS "
                            "user_name FROM audit_logs a LEFT JOIN users u ON u.id = a.user_id WHERE " +
                                where + " ORDER BY a.created_at DESC, a.id DESC LIMIT ?",
                            args);
    json::Array out;
    for (const auto& row : rows) {
      json::Value details = member(row, "details");
      // A details column holding raw JSON null is answered as null, and an empty or non-text user
      // name, as when the LEFT JOIN finds no user, becomes null too.
      if (details.isRaw() && details.text() == "null") details = json::Value();
      json::Value name = member(row, "userName");
      if (!name.isString() || name.asString().empty()) name = json::Value();
      out.push_back(json::Map{{"id", member(row, "id")},
                              {"action", member(row, "action")},
                              {"entityType", member(row, "entityType")},
                              {"entityId", member(row, "entityId")},
                              {"createdAt", member(row, "createdAt")},
                              {"details", std::move(details)},
                              {"user", std::move(name)}});
    }
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Each group lists its keys in catalogue order with a label (the empty text when missing) and a
// hint (null when missing or empty); keys carries the catalogue's raw key list as it is, or null
// when that is empty.
void permissionsCatalog(Products& p, net::ResponseWriter& w, net::Request& r, const User&) {
  try {
    auto cat = perms(p, r.ctx);
    json::Array groups;
    for (const auto& g : cat->groups) {
      json::Array keys;
      for (const auto& k : g.Keys) {
        auto label = cat->labels.find(k);
        auto hint = cat->hints.find(k);
        keys.push_back(json::Map{{"key", k},
                                 {"label", label == cat->labels.end() ? std::string() : label->second},
                                 {"hint", hint == cat->hints.end() || hint->second.empty() ? json::Value()
                                                                                           : json::Value(hint->second)}});
      }
      groups.push_back(json::Map{{"group", g.Group}, {"keys", std::move(keys)}});
    }
    json::Value keys = cat->keysRaw.empty() ? json::Value() : json::Value::raw(cat->keysRaw);
    ok(w, 200, json::Map{{"keys", std::move(keys)}, {"groups", std::move(groups)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Every category name is answered in table order; methods and shopPct appear only when the
// category query equals a table name byte for byte. E.g. Учебные центры gives 0.95 for the first
// QR method, 1.3 for the next three, 11.3 and 13.0 for the last two, and shopPct 12.5.
void varadCommissionDefaults(Products&, net::ResponseWriter& w, net::Request& r, const User&) {
  std::string category = r.query("category");
  json::Array names;
  const Commission* found = nullptr;
  for (const auto& c : redKredit) {
    names.push_back(c.category);
    if (category == c.category) found = &c;
  }
  json::Map data{{"categories", std::move(names)}};
  if (found) {
    double other = otherBanksPct(found->category);
    data.set("methods", json::Map{{"varad_qr", 0.95},
                                  {"varad_card", other},
                                  {"multi_qr", other},
                                  {"halyk_qr", other},
                                  {"varad_red", found->red},
                                  {"varad_credit", found->kredit}});
    data.set("shopPct", shopPct(found->category));
  }
  ok(w, 200, std::move(data));
}

void branchUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  // A body that readBody does not accept goes to the legacy server with its raw bytes.
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& o = b.obj;
  std::vector<std::string> sets;
  sqlitedb::Args args;
  auto set = [&](const char* column, sqlitedb::Arg a) {
    sets.push_back(std::string(column) + " = ?");
    args.push_back(std::move(a));
  };
  // Every hand-over happens before the single UPDATE below, so a body handed to the legacy server
  // leaves no partial write here.
  auto handOver = [&] { toLegacy(p, w, r, b.raw); };

  // A null prefix leaves the prefix as it is: the receipts' barcode never
  // carries the text "NULL".
  if (const json::Value* v = o.get("prefix"); v && !v->isNull()) {
    auto s = jsStr(*v);
    if (!s || hasWideUpper(*s)) return handOver();
    // The prefix is trimmed and then upper-cased, so " m1 " is stored as "M1".
    std::string up = jsUpper(jsTrim(*s));
    if (!prefixShape(up))
      return bad(w, 400,
                 "Префикс чеков — только латинские буквы и цифры, до 8 символов (например M1). Русские буквы не "
                 "печатаются в штрихкоде чека.");
    set("prefix", up);
  }
  if (const json::Value* v = o.get("name")) {
    // name must be a text; null or any other type is handed over.
    if (!v->isString()) return handOver();
    set("name", v->asString());
  }
  // address and bin are cleared only by null, while phone, region and city below are cleared by
  // any value that truthy judges false.
  for (const char* k : {"address", "bin"}) {
    const json::Value* v = o.get(k);
    if (!v) continue;
    if (v->isNull()) set(k, sqlitedb::Arg());
    else if (v->isString()) set(k, v->asString());
    else return handOver();
  }
  if (const json::Value* v = o.get("phone")) {
    if (!truthy(*v)) set("phone", sqlitedb::Arg());
    else if (v->isString()) set("phone", normalizePhone(v->asString()));
    else return handOver();
  }
  for (const char* k : {"region", "city"}) {
    const json::Value* v = o.get(k);
    if (!v) continue;
    if (!truthy(*v)) set(k, sqlitedb::Arg());
    else if (v->isString()) set(k, v->asString());
    else return handOver();
  }
  const json::Value *latV = o.get("lat"), *lngV = o.get("lng");
  // Coordinates change only when both lat and lng are present, and one alone is ignored; a pair
  // outside the box clears lat, lng and geo_accuracy instead of being refused.
  if (latV && lngV) {
    auto lat = jsNumber(*latV), lng = jsNumber(*lngV);
    if (!lat || !lng) return handOver();
    if (inKazakhstan(*lat, *lng)) {
      const json::Value* accV = o.get("geoAccuracy");
      // A missing geoAccuracy counts as 0 and so stores null; a positive finite one is rounded,
      // e.g. 12.6 gives 13.
      auto acc = accV ? jsNumber(*accV) : std::optional<double>(0);
      if (!acc) return handOver();
      set("lat", *lat);
      set("lng", *lng);
      if (std::isfinite(*acc) && *acc > 0)
        set("geo_accuracy", int64_t(jsRound(*acc)));
      else
        set("geo_accuracy", sqlitedb::Arg());
    } else {
      set("lat", sqlitedb::Arg());
      set("lng", sqlitedb::Arg());
      set("geo_accuracy", sqlitedb::Arg());
    }
  }
  // With no recognised members no UPDATE runs, yet the row is still read back and the update is
  // still audited.
  if (!sets.empty()) {
    std::string sql = "UPDATE branches SET ";
    for (const auto& s : sets) sql += s + ", ";
    // updated_at is set on every update, and as the last assignment it also closes the list left
    // by the trailing commas.
    sql += "updated_at = UTC_TIMESTAMP(3) WHERE id = ?";
    args.emplace_back(u.BranchID);
    try {
      p.db().execv(r.ctx, sql, args);
    } catch (const std::exception& e) {
      return failErr(p, w, e);
    }
  }
  try {
    // The answer is the whole branch row after the write, or null when no row has that id.
    auto row = one(r.ctx, p.db(), "SELECT * FROM branches WHERE id = ? LIMIT 1", u.BranchID);
    audit(p, r.ctx, "branch.update", "", "", u);
    ok(w, 200, row ? std::move(*row) : json::Value(), "Данные магазина обновлены");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
