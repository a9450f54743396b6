#pragma once
// The branch's memory of which TNVED codes went with which OKTRU categories
// (`nkt_oktru_tnved`): its one writer, the route that teaches a pair, the
// refresh from the selected groups, and the TNVED proposals for a category.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

// The code shapes: OKTRU ^\d{3,4}(-\d{3,4})*(-\d+)?$, TNVED ^\d{6,10}$.
bool okOktruCode(std::string_view code);
bool okTnvedCode(std::string_view code);

// Remembers one pair for the branch: the OKTRU code trimmed, the TNVED as
// its digits; a new pair gets hits 1, a known one hits + 1 and the new
// source. Gives the stored row map; nothing when the branch is empty, a code
// has the wrong shape or the write failed (logged). Throws ErrUnsupported
// for a value that is an object or a list, and a failed read-back.
std::optional<json::Value> tnvedRemember(Products& p, const platform::Context& ctx, const std::string& branch,
                                         const json::Value& oktru, const json::Value& tnved, const std::string& source);

// Remembers the TNVED of every selected OKTRU entry (its own, else its
// group's) with the source "group".
void tnvedSyncFromGroups(Products& p, const platform::Context& ctx, const std::string& branch);

// The code and its ancestors, most specific first ("1-2-3", "1-2", "1").
std::vector<std::string> oktruChain(const std::string& code);

// The remembered TNVED of a category or its nearest ancestor:
// {tnved, source, exact}, or {tnved: null, retired} when only retired or
// unknown codes are remembered, or nothing.
std::optional<json::Map> tnvedFor(Products& p, const platform::Context& ctx, const std::string& branch,
                                  const std::string& oktru);

// Up to four words of a category name worth a TNVED search; nullopt when
// the name cannot be split into words.
std::optional<std::vector<std::string>> tnvedKeyWords(std::string_view name);

// The remembered codes of the category and its ancestors, then dictionary
// codes whose names share a word with the category's name (at most 20).
// Throws ErrUnsupported when a name cannot be split into words.
json::Array tnvedCandidates(Products& p, const platform::Context& ctx, const std::string& branch,
                            const std::string& oktru);

void nktRememberTnved(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void nktTnvedForOktru(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
