#pragma once
// The settings reads: the whole settings object of the caller's branch
// (stored values over the built-in defaults, computed keys added, secrets
// blanked, hidden keys left out), the loyalty tiers and the fixed expenses;
// and the settings metadata they and the settings writes share.
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"

namespace catalog {

// Which keys are secret (stored sealed, answered blank with a "_set" flag),
// which are hidden (never answered, never written through the settings API),
// and whether the reKassa operator may be chosen.
struct settingsMeta {
  std::vector<std::string> SecretKeys;
  std::vector<std::string> HiddenKeys;
  bool RekassaAllowed = false;
};

// The metadata from the bridge operation "settings-meta", fetched once per
// process under one lock; a failed fetch or an answer that does not decode
// throws and is not kept.
settingsMeta meta(Products& p, const platform::Context& ctx);
// Forgets the metadata (tests).
void resetSettingsMetaCache();

// Each named member of the row map that holds a number becomes its shortest
// plain decimal text (1500 → "1500", 0.5 → "0.5"); other members stay.
void decimalText(json::Value& row, std::initializer_list<const char*> names);

// Every text inside the value (at any depth, map and list members alike)
// that begins with the sealed-value prefix becomes the empty text.
void blankSealed(json::Value& v);

// GET "/api/settings" (and "/api/settings/")
void settingsAll(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// GET "/api/settings/loyalty-tiers"
void loyaltyTiers(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// GET "/api/settings/expenses-config"
void expensesConfig(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
