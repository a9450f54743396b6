#pragma once
// The OKTRU and TNVED pickers: one tree level at a time and finds by a piece
// of name or code with each hit's ancestors; labels for TNVED groups whose
// dictionary has no names of the upper levels.
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/products.h"

namespace catalog {

void oktruTree(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void oktruFind(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void oktruGroups(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void tnvedTree(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void tnvedFind(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// The text without any character other than the ASCII digits.
std::string onlyDigits(std::string_view s);

// The label two names share: their common start in UTF-16 units, without
// its last (possibly cut) word when the names differ, trimmed.
std::string commonPrefix(std::string_view a, std::string_view b);

// A label for a group of names: their common label when it has six units
// or more, else up to three of their most frequent first words.
std::string nodeLabel(const std::vector<std::string>& names);

}  // namespace catalog
