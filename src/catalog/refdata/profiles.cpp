/*
 * Holds the built-in industry profile table and picks a branch's effective profile from two
 * settings, alongside two read handlers. effectiveProfile reads "store.industry_profile": an
 * explicit value selects a built-in row. A missing, falsy or "auto" value defers to the niche
 * setting, whose name profileKeyForNiche matches against word stems. industryProfilesRead reports
 * the table, the raw choice, the effective flag and the niche. xtinExpiring lists products needing
 * registration whose xtin_expires_at falls before a limit taken from the legacy "nkt-config"
 * reply.
 */
#include "catalog/refdata/profiles.h"

#include <chrono>
#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/settings.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"

namespace catalog {

// Built once on first call. The order matters: the first row is the fallback for unknown keys and
// for a branch with no niche.
const std::vector<industryProfile>& industryProfiles() {
  static const std::vector<industryProfile> rows = {
      {"kids_clothing", "Детская одежда",
       "Товар часто без штрихкода — карточки заводим в Нацкаталоге сами, поэтому вид товара нужен.", true,
       std::nullopt},
      {"clothing", "Одежда и обувь (взрослая)", "Как детская одежда: карточки в Нацкаталоге заводятся вручную.", true,
       std::nullopt},
      {"grocery", "Продукты, напитки, бытовая химия",
       "Товар со штрихкодом уже есть в Нацкаталоге — вид товара не спрашиваем, категория приезжает из каталога при "
       "сканировании.",
       false, std::vector<std::string>{"other"}},
      {"stationery", "Канцтовары, книги",
       "Большинство позиций со штрихкодом; вид нужен только для товара, которого нет в каталоге.", false,
       std::vector<std::string>{"stationery", "other"}},
      {"mixed", "Смешанный ассортимент", "Показываем все виды; вид спрашиваем, только если товара нет в Нацкаталоге.",
       false, std::nullopt},
  };
  return rows;
}

// A non-text key or an unknown text falls back to the first row.
const industryProfile& profileByKey(const json::Value& key) {
  const auto& rows = industryProfiles();
  if (key.isString())
    for (const auto& row : rows)
      if (row.Key == key.asString()) return row;
  return rows.front();
}

std::string profileKeyForNiche(std::string_view name) {
  const std::string n = jsLower(name);
  auto has = [&n](std::initializer_list<const char*> parts) {
    for (const char* part : parts)
      if (n.find(part) != std::string::npos) return true;
    return false;
  };
  // Checks run in this order, and the first stem found wins. A name containing both "детск" and
  // "обув" gives "kids_clothing", because that check comes before "clothing".
  if (has({"продукт", "напит", "бытов"})) return "grocery";
  if (has({"детск"})) return "kids_clothing";
  if (has({"одежд", "обув"})) return "clothing";
  if (has({"канц", "книг"})) return "stationery";
  return "";
}

std::optional<json::Value> nicheProfile(Products& p, const platform::Context& ctx, const std::string& branch) {
  SettingJS s = settingJS(p, ctx, branch, "store.niche_profile");
  if (!s.found || !truthy(s.value)) return std::nullopt;
  // A non-text value is returned as it is. A text is parsed once more, and unparsable text counts
  // as no niche.
  if (!s.value.isString()) return s.value;
  auto parsed = json::tryParse(s.value.asString(), {json::Numbers::Double, json::Objects::Ordered, json::Utf8::Replace});
  if (!parsed) return std::nullopt;
  return parsed;
}

industryProfile effectiveProfile(Products& p, const platform::Context& ctx, const std::string& branch) {
  SettingJS chosen = settingJS(p, ctx, branch, "store.industry_profile");
  const bool autoChoice =
      !chosen.found || !truthy(chosen.value) || (chosen.value.isString() && chosen.value.asString() == "auto");
  // An explicit choice never consults the niche, even if its key is unknown.
  if (!autoChoice) return profileByKey(chosen.value);
  auto niche = nicheProfile(p, ctx, branch);
  if (!niche) return industryProfiles().front();
  // A niche that is not an object yields no name and no flag. It gives a "niche" profile with
  // RequiresProductType false.
  const json::Value* name = niche->isAnyObject() ? niche->get("name") : nullptr;
  const json::Value* req = niche->isAnyObject() ? niche->get("requiresProductType") : nullptr;
  industryProfile out;
  out.Key = "niche";
  out.RequiresProductType = req && truthy(*req);
  // With no name the result keeps Key "niche", an empty Name and no TypeKeys, so every type is
  // offered.
  if (!name || name->isNull()) return out;
  if (!name->isString()) throw ErrUnsupported();
  const std::string key = profileKeyForNiche(name->asString());
  if (key.empty()) {
    out.Name = name->asString();
    return out;
  }
  // A matched niche reuses the built-in row, including its TypeKeys, but the niche's own
  // requiresProductType replaces the row's flag.
  industryProfile row = profileByKey(json::Value(key));
  row.RequiresProductType = out.RequiresProductType;
  return row;
}

void industryProfilesRead(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  json::Value current;
  industryProfile eff;
  std::optional<json::Value> niche;
  try {
    SettingJS chosen = settingJS(p, r.ctx, u.BranchID, "store.industry_profile");
    // current echoes the stored value unchanged, and a missing or falsy value is shown as "auto".
    current = chosen.found && truthy(chosen.value) ? chosen.value : json::Value("auto");
    try {
      eff = effectiveProfile(p, r.ctx, u.BranchID);
    } catch (const ErrUnsupported&) {
      return p.fallback(w, r);
    }
    niche = nicheProfile(p, r.ctx, u.BranchID);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  json::Array profiles;
  // The listed profiles omit TypeKeys.
  for (const auto& row : industryProfiles())
    profiles.push_back(json::Map{{"key", row.Key},
                                 {"name", row.Name},
                                 {"hint", row.Hint},
                                 {"requiresProductType", row.RequiresProductType}});
  ok(w, 200,
     json::Map{{"profiles", std::move(profiles)},
               {"current", std::move(current)},
               {"requiresProductType", eff.RequiresProductType},
               {"niche", niche ? std::move(*niche) : json::Value()}});
}

// Any bridge error, unparsable reply, non-object reply or non-numeric xtinWarnDays sends the
// request to the fallback. A missing or null value keeps days at 0, so the limit is now.
void xtinExpiring(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  double days = 0;
  try {
    std::string data = p.lg().BridgePost(r.ctx, "nkt-config", json::Map{});
    auto v = json::tryParse(data);
    if (!v || !v->isAnyObject()) return p.fallback(w, r);
    const json::Value* d = v->get("xtinWarnDays");
    if (d && !d->isNull()) {
      if (!d->isNumber()) return p.fallback(w, r);
      days = d->asDouble();
    }
  } catch (const std::exception&) {
    return p.fallback(w, r);
  }
  // The limit is cut to whole nanoseconds; days beyond the clock's range
  // stand for "any time".
  const double ns = days * 86400.0 * 1e9;
  auto now = std::chrono::system_clock::now();
  std::string limit;
  // 9e18 stays below the int64 maximum, so the cast below is in range. 30 days is 2.592e15 ns and
  // lands 30 days ahead. 200000 days is 1.728e19 ns and becomes the far-future bound, matching
  // every row; a negative overflow becomes the far-past bound.
  if (!std::isfinite(ns) || std::fabs(ns) > 9e18) {
    limit = ns < 0 ? "0000-01-01 00:00:00.000" : "9999-12-31 23:59:59.999";
  } else {
    auto t = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                       std::chrono::nanoseconds(static_cast<int64_t>(ns)));
    limit = mysqldb::DBTime(t);
  }
  try {
    auto rows = rowsAsMaps(r.ctx, p.db(),
                           "SELECT * FROM products WHERE branch_id = ? AND needs_nkt_reg = 1 AND xtin_expires_at <= ? "
                           "ORDER BY xtin_expires_at ASC, id ASC",
                           u.BranchID, limit);
    ok(w, 200, std::move(rows));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
