#pragma once
// The store's industry profile: what kind of goods it sells, and from that
// whether the product card asks for a product type and which types it
// offers. Five profiles are built in; "store.industry_profile" picks one,
// its default "auto" follows the niche the cloud reports.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

struct industryProfile {
  std::string Key, Name, Hint;
  bool RequiresProductType = false;
  std::optional<std::vector<std::string>> TypeKeys;  // none: every type
};

// The five profiles in display order.
const std::vector<industryProfile>& industryProfiles();

// The row with that key (a text, exact), else "kids_clothing".
const industryProfile& profileByKey(const json::Value& key);

// The profile key a niche name points to ("" when none).
std::string profileKeyForNiche(std::string_view name);

// The niche setting as a value: none when missing or falsy; a text is parsed
// once more (a text that is not JSON gives none). Read failures throw.
std::optional<json::Value> nicheProfile(Products& p, const platform::Context& ctx, const std::string& branch);

// The branch's effective profile. Read failures throw; a niche name that is
// neither a text nor absent throws ErrUnsupported.
industryProfile effectiveProfile(Products& p, const platform::Context& ctx, const std::string& branch);

// "GET /api/products/industry-profiles".
void industryProfilesRead(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// "GET /api/products/xtin-expiring".
void xtinExpiring(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
