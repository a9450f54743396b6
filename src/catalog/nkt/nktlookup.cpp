/*
 * Looks up the national-catalogue card for a product code and shapes the lookup answer; nothing
 * here writes. nktLookupAny first asks the portal API through nktLookupAPI, unless the
 * configuration is a mock. If the portal does not find the code, it runs a public name search with
 * the spaces removed from the code and keeps only the cards that carry that exact code.
 * slimCandidates and nktAnswer then turn the chosen answer and its candidates into the common
 * reply of the lookup routes.
 */
#include "catalog/nkt/nktlookup.h"

#include <set>

#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/nkt/nktvals.h"
#include "json/jsspace.h"

namespace catalog {

namespace {

using nktvals::at;
using nktvals::orNull;

// The portal card's attributes as code → value; a null element is the
// portal's fault.
json::Map portalAttrs(const json::Value& list) {
  json::Map out;
  if (!list.isArray()) return out;
  for (const json::Value& a : list.asArray()) {
    // A null element fails the whole lookup with a 502. Other elements without a truthy code are
    // only skipped.
    if (a.isNull()) throw NktAxiosErr(502, "Ошибка обращения к НКТ");
    json::Value code = orNull(at(a, "code"), at(a, "id"));
    if (!truthy(code)) continue;
    const json::Value* v = a.get("value");
    // A missing or null "value" falls back to the first element of a non-empty "values" array.
    if (!v || v->isNull()) {
      v = nullptr;
      const json::Value& vs = at(a, "values");
      if (vs.isArray() && vs.size() > 0) v = &vs[0];
    }
    // Null and empty-text values are left out, so that code is absent from the map. Other falsy
    // values such as 0 or false are kept.
    if (!v || v->isNull() || (v->isString() && v->asString().empty())) continue;
    out.set(jsAnyString(code), *v);
  }
  return out;
}

std::string removeSpaces(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = json::detail::utf8Len(s, i);
    // A byte that does not start a valid UTF-8 sequence is copied unchanged, and the loop moves on
    // by one byte.
    if (len == 0) {
      out += s[i++];
      continue;
    }
    // Only whitespace as JavaScript defines it is dropped, multi-byte spaces included. Every other
    // character is kept byte for byte.
    if (!json::isJSSpace(json::utf8At(s, i, len))) out.append(s, i, len);
    i += len;
  }
  return out;
}

}  // namespace

json::Map nktLookupAPI(const platform::Context& ctx, const NktConf& c, const std::string& code) {
  NktReply r = nktDo(ctx, "GET", whatwgURL(c.base + "/products/" + jsEncodeURIComponent(code)), c.key, nullptr,
                     std::chrono::seconds(20), true);
  const json::Value& b = r.value;
  // A 200 reply counts as a card only when it carries a truthy gtin or ntin. Any other 200 reply
  // is treated like a miss.
  if (r.status == 200 && b.isAnyObject() && (truthy(at(b, "gtin")) || truthy(at(b, "ntin")))) {
    json::Map attrs = portalAttrs(at(b, "attributes"));
    auto attr = [&](const char* k) -> const json::Value& { return at(attrs, k); };
    json::Map card{{"brand", orNull(attr("brand"))},
                   {"country", orNull(attr("country"))},
                   {"tnved", orNull(attr("tnved"))},
                   {"article", orNull(attr("article"))},
                   {"measure", orNull(attr("measure"))},
                   {"packageQty", orNull(attr("a0238c5b"))},
                   {"manufacturer", orNull(attr("098223e4"), attr("a4282e5d"))},
                   {"xtin", orNull(attr("xtin"))}};
    json::Map out{{"found", true},
                  {"gtin", orNull(at(b, "gtin"))},
                  {"ntin", orNull(at(b, "ntin"))},
                  {"name", orNull(at(b, "nameRu"), at(b, "nameKk"))},
                  {"nameKk", orNull(at(b, "nameKk"))},
                  {"shortName", orNull(at(b, "shortNameRu"))},
                  {"card", std::move(card)},
                  {"attributes", std::move(attrs)},
                  {"raw", b}};
    if (const json::Value* id = b.get("id")) out.set("nktId", *id);
    return out;
  }
  // The NOT_FOUND code is a clean miss, with no error and no keyRejected member.
  const json::Value& codeV = at(b, "code");
  if (codeV.isString() && codeV.asString() == "NOT_FOUND") return json::Map{{"found", false}};
  const json::Value& msg = at(b, "message");
  // Without a truthy portal message the error names the status, e.g. "status 500". keyRejected
  // marks 401 and 403 replies so that callers can report a bad key.
  return json::Map{{"found", false},
                   {"error", truthy(msg) ? msg : json::Value("status " + std::to_string(r.status))},
                   {"keyRejected", r.status == 401 || r.status == 403}};
}

NktLookup nktLookupAny(Products& p, const platform::Context& ctx, const NktConf& c, const std::string& code) {
  NktLookup out;
  bool rejected = false;
  if (!c.mock) {
    try {
      json::Map api = nktLookupAPI(ctx, c, code);
      // A portal card ends the lookup at once with matches 1, and no search runs.
      if (at(api, "found") == json::Value(true)) {
        api.set("matches", 1.0);
        out.answer = std::move(api);
        return out;
      }
      // Only the key-rejected flag of a portal miss is kept. It is added back after the search so
      // the caller still learns the key was refused.
      rejected = at(api, "keyRejected") == json::Value(true);
    } catch (const std::exception&) {
      // The public search decides.
    }
  }
  // Spaces are removed so that a code typed with gaps, e.g. "4870 2040 0123", compares equal to
  // the digits stored on the cards.
  const std::string bare = removeSpaces(code);
  if (bare.empty()) {
    out.answer = json::Map{{"found", false}};
  } else {
    const json::Value size(10.0);
    // At most 10 search cards are asked for, so candidates can only come from that first page.
    NktSearch s = nktSearchByName(p, ctx, bare, nullptr, &size);
    for (NktItem& it : s.items) {
      const json::Value& kz = at(it.raw, "kztin");
      // The match is exact text equality on ntin, gtin or the raw kztin; kztin is stringified
      // first, so a number there can match too. A card that only mentions the code in its name
      // does not count.
      const bool match = (it.ntin.isString() && it.ntin.asString() == bare) ||
                         (it.gtin.isString() && it.gtin.asString() == bare) ||
                         (truthy(kz) && jsAnyString(kz) == bare);
      if (match) out.candidates.push_back(std::move(it));
    }
    if (!out.candidates.empty()) {
      std::set<std::string> ntins;
      for (const NktItem& it : out.candidates)
        if (truthy(it.ntin)) ntins.insert(json::marshal(it.ntin));
      out.answer = out.candidates.front().m;
      // matches counts distinct NTINs, with 1 as the floor. For example, three matching cards
      // where two share one NTIN and the third has none give 1.
      out.answer.set("matches", double(std::max<size_t>(1, ntins.size())));
    } else {
      // A miss from a failed search carries "failed" and the last failure reason, so callers can
      // tell an outage apart from a genuine miss.
      out.answer = json::Map{{"found", false}, {"matches", 0.0}};
      if (s.failed) {
        out.answer.set("failed", true);
        out.answer.set("failReason", nktFailReason());
      }
    }
  }
  // Added last so it overrides nothing earlier and survives whichever branch built the answer.
  if (rejected) out.answer.set("keyRejected", true);
  return out;
}

json::Array slimCandidates(const std::vector<NktItem>& cands) {
  json::Array out;
  std::set<std::string> seen;
  for (const NktItem& it : cands) {
    // Cards are keyed by NTIN, or by GTIN when the NTIN is falsy. Cards with neither are dropped,
    // and later cards with a key already seen are skipped.
    const json::Value& key = truthy(it.ntin) ? it.ntin : it.gtin;
    if (!truthy(key) || !seen.insert(json::marshal(key)).second) continue;
    const json::Value& name = at(it.m, "name");
    const json::Value& cat = at(it.category, "name");
    const json::Value& anc = at(it.raw, "categoryAncestors");
    out.push_back(json::Map{{"ntin", orNull(it.ntin)},
                            {"gtin", orNull(it.gtin)},
                            {"name", truthy(name) ? name : json::Value("")},
                            {"categoryName", truthy(cat) ? cat : json::Value("")},
                            {"raw", json::Map{{"categoryAncestors", truthy(anc) ? anc : json::Value(json::Array{})}}}});
  }
  return out;
}

json::Map nktAnswer(const json::Map& answer, const std::vector<NktItem>& cands, bool mock, const json::Map& extra) {
  json::Map out = answer;
  const json::Value& m = at(answer, "matches");
  // matches is forced to 0 unless found is true, and a found answer without a truthy matches gets
  // 1.
  out.set("matches", at(answer, "found") == json::Value(true) ? (truthy(m) ? m : json::Value(1.0)) : json::Value(0.0));
  out.set("candidates", slimCandidates(cands));
  out.set("mock", mock);
  // extra is applied last, so its members override matches, candidates and mock.
  for (const auto& kv : extra) out.set(kv.K, kv.V);
  return out;
}

}  // namespace catalog
