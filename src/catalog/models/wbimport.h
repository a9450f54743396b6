#pragma once
// A product card of the Wildberries marketplace copied into the catalogue:
// the card found on the marketplace's public card CDN by its article number
// (numbered shard hosts), its preview, and the product created from the
// corrected preview with a free internal barcode, a disabled link to the
// selling marketplace in mode "card" and up to five of the card's photos.
// Reached through the seller cabinet's "varad-cab" operation (varadcab.h).
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"

namespace catalog {

// The seller cabinet's failure with its own status (400, 404); its text is
// the message for the user.
struct CabErr : std::runtime_error {
  CabErr(int status, const std::string& msg, std::string code = {})
      : std::runtime_error(msg), status(status), code(std::move(code)) {}
  int status;
  std::string code;
};

// Where the card CDN is and how long its requests may take. shards: the
// address of a shard with "{nn}" where its number goes (two digits at
// least); the CDN photo addresses accepted by wbCreate follow the same
// pattern with exactly two digits.
struct WbSettings {
  std::string shards = "https://basket-{nn}.wbbasket.ru";
  std::chrono::milliseconds probeTimeout{8000}, photoTimeout{15000};
};
WbSettings wbSettings();
// The configuration override (tests point the CDN at a fake).
void setWbSettings(const WbSettings& s);

// The base address of shard n.
std::string wbHost(int n);
// Whether the text is a large-photo address of the card CDN.
bool wbPhotoOk(const std::string& url);

// The article number of a link or number value; 0 when there is none.
std::int64_t wbNmFromLink(const json::Value& v);
// The shards to probe for an article number, in order (home shard, its
// neighbours, then 1 to 45).
std::vector<int> wbCandidates(std::int64_t nm);

struct WbCard {
  std::string base;  // the card's folder on its shard
  json::Value card;
};
// Probes the candidates six at a time; the first hit in list order of the
// first group with a hit wins.
std::optional<WbCard> wbFetchCard(const platform::Context& ctx, std::int64_t nm);

// A loose non-negative number ("2 345,50" → 2345.5; "" and null → 0);
// null for what is not one.
json::Value wbNum(const json::Value& v);

// The preview object of the card behind a link. CabErr 400/404.
json::Value wbPreview(const platform::Context& ctx, const json::Value& link);
// Creates the product; {productId, barcode, photos, preorderDays}. CabErr
// 400 for a missing name or sale price; other failures throw.
json::Value wbCreate(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& userId,
                     const json::Value& body);

}  // namespace catalog
