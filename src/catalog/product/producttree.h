#pragma once
// The built-in category tree: sections, groups and items with the
// marketplace's category codes per audience, read from
// server/src/data/categoryTree.json under the install folder once per
// process and indexed for lookups by key, name, path and marketplace code.
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"

namespace catalog {

class Products;

// One lookup hit: the key, and the audience the hit stands for (none: every
// audience).
struct TreeHit {
  std::string key;
  std::optional<std::string> audience;
};

// The loaded tree; shared read-only once published.
struct CatTree {
  std::string raw;                                                  // the file as read
  std::map<std::string, std::array<std::string, 3>> items;          // key → section, group, item
  std::map<std::string, std::string> paths;                         // key → "section › group › item"
  std::map<std::string, std::string> groups;                        // key → "section › group"
  std::vector<std::string> audiences;                               // in file order
  std::map<std::string, std::vector<std::string>> byName;           // treeNorm(name) → keys
  std::map<std::string, std::string> byPath;                        // pathNorm(path) → key
  std::map<std::string, TreeHit> byVarad;                           // code, title, key or name → first item
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> varad;  // key → (audience, code)

  // The marketplace category of a key for an audience; kids and adults are
  // the audiences that stand for "Унисекс (дети)" and "Унисекс (взрослые)".
  // Only texts count; nothing for a key the tree lacks, an "all:" or
  // "tobacco:" key, or no code for the audience.
  std::optional<std::string> varadCode(const json::Value& key, const json::Value& audience,
                                       const json::Value& kids, const json::Value& adults) const;

  // The item a spreadsheet's category cell names: its full path (any
  // separator), its name when only one item bears it, a marketplace code or
  // title (with that mapping's audience), or its key as written. A name
  // several items bear, with no marketplace entry, is ambiguous (no hit).
  std::optional<TreeHit> resolve(std::string_view cell, bool* ambiguous = nullptr) const;
  // The audience a cell names, as the tree writes it (letter case and
  // surrounding blanks ignored); nothing when the tree has no such one.
  std::optional<std::string> audienceOf(std::string_view cell) const;
};

// The tree of the service's install folder, loaded on first use and kept
// for the process (one cache per install folder, shared by every service).
// A failed load (file error, JSON error, "справочник категорий: varad не
// объект") throws and caches nothing, so the next call tries again.
std::shared_ptr<const CatTree> tree(Products& p);
std::shared_ptr<const CatTree> treeAt(const std::string& installPath);

// The tree file of an install folder.
std::string treeFile(const std::string& installPath);

// Indexes a tree file's text (throws as tree does).
std::shared_ptr<const CatTree> parseTree(std::string raw);

}  // namespace catalog
