#pragma once
// The national-catalogue card of a product code (GTIN, NTIN or KZTIN): the
// portal API with the branch's key first, then the public search filtered
// to the cards that carry exactly that code; the compact candidate list and
// the common answer of the lookup routes. Nothing here writes.
#include <string>
#include <vector>

#include "catalog/nkt/nktclient.h"
#include "catalog/nkt/nktsearch.h"
#include "json/json.h"

namespace catalog {

class Products;

// One ask of the portal's product endpoint (any status is an answer): the
// found card, or {"found": false} (the portal's NOT_FOUND), or {"found":
// false, "error", "keyRejected"}. Throws the call's NktCallErr, or
// NktAxiosErr 502 "Ошибка обращения к НКТ" for a null attribute.
json::Map nktLookupAPI(const platform::Context& ctx, const NktConf& c, const std::string& code);

struct NktLookup {
  json::Map answer;
  std::vector<NktItem> candidates;  // the search cards carrying the code
};
// Always answers: a failed portal call falls through to the search, a
// failed search is told inside the answer ("failed", "failReason").
NktLookup nktLookupAny(Products& p, const platform::Context& ctx, const NktConf& c, const std::string& code);

// One entry per distinct NTIN (else GTIN), first card wins; never null.
json::Array slimCandidates(const std::vector<NktItem>& cands);

// The answer with "matches", "candidates" and "mock", then extra's members.
json::Map nktAnswer(const json::Map& answer, const std::vector<NktItem>& cands, bool mock,
                    const json::Map& extra = {});

}  // namespace catalog
