#pragma once
// The branch's selected OKTRU categories (with the store's own groups) and
// selected TNVED codes: the list readers, add, save, group settings, the
// inheritance of group settings by a new entry and the group-cache notice.
// Every change runs under lockSelected (nktvalues.h).
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

enum class NktKind { Oktru, Tnved };

// GET …/selected: the stored entries with their dictionary names, `retired`
// or `missing` marked.
handler selectedList(Products& p, std::string key, std::string dict);
// POST …/selected/add {code}.
handler nktAddSelected(Products& p, NktKind kind, std::string key);
// PUT …/selected {group, groupName, groupSystem, items, replace}.
handler nktSaveSelected(Products& p, NktKind kind, std::string key);
// PUT /api/nkt/oktru/group-meta {groupCode, keywords, tnved}.
void nktGroupMeta(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// Copies group, keywords and tnved of the first stored entry of the group
// into the entry. Throws ErrUnsupported for a value that is no text.
void inheritGroup(json::Map& entry, const json::Array& list, const std::string& groupCode);

// Tells the legacy side that the branch's groups changed; a failure is only
// logged.
void nktGroupsInvalidate(Products& p, const platform::Context& ctx, const std::string& branch);

// The entry the add route makes for an OKTRU or TNVED code found in the
// dictionary (code and name of the row), with the group settings of the
// stored list; nullopt when the dictionary lacks the code. Throws
// ErrUnsupported as inheritGroup.
std::optional<json::Map> selectedEntry(Products& p, const platform::Context& ctx, NktKind kind, const std::string& code,
                                       const json::Array& stored);

}  // namespace catalog
