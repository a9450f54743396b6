#include "catalog/product/producttree.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "catalog/core/treenorm.h"

namespace catalog {

namespace {

// A member matched without regard to ASCII letter case.
const json::Value& memberCI(const json::Value& obj, std::string_view name) {
  static const json::Value none;
  auto same = [&](const std::string& k) {
    if (k.size() != name.size()) return false;
    for (size_t i = 0; i < k.size(); ++i) {
      char a = k[i], b = name[i];
      if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
      if (a != b) return false;
    }
    return true;
  };
  if (const auto* o = obj.ifObject())
    for (const auto& kv : *o)
      if (same(kv.K)) return kv.V;
  return none;
}

const json::Array& listOf(const json::Value& v) {
  static const json::Array none;
  const auto* a = v.ifArray();
  return a ? *a : none;
}

std::string textOf(const json::Value& v) { return v.isString() ? v.asString() : std::string(); }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::mutex treeMu;
std::map<std::string, std::shared_ptr<const CatTree>>& cache() {
  static std::map<std::string, std::shared_ptr<const CatTree>> m;
  return m;
}

}  // namespace

std::string treeFile(const std::string& installPath) { return installPath + "/server/src/data/categoryTree.json"; }

std::shared_ptr<const CatTree> parseTree(std::string raw) {
  json::ParseOptions po;
  po.objects = json::Objects::Ordered;
  json::Value doc = json::parse(raw, po);
  if (!doc.isObject()) throw std::runtime_error("справочник категорий: файл не объект");
  auto t = std::make_shared<CatTree>();
  for (const auto& a : listOf(memberCI(doc, "audiences")))
    if (a.isString()) t->audiences.push_back(a.asString());
  std::map<std::string, std::string> titles;
  if (const auto* o = memberCI(doc, "varadTitles").ifObject())
    for (const auto& kv : *o) titles[kv.K] = textOf(kv.V);

  std::map<std::string, std::string> display;
  std::vector<std::string> order;
  auto enter = [&](const std::string& k, TreeHit hit) { t->byVarad.try_emplace(treeNorm(k), std::move(hit)); };
  for (const auto& sec : listOf(memberCI(doc, "sections"))) {
    const std::string sname = textOf(memberCI(sec, "name"));
    for (const auto& grp : listOf(memberCI(sec, "groups"))) {
      const std::string gname = textOf(memberCI(grp, "name"));
      for (const auto& it : listOf(memberCI(grp, "items"))) {
        const std::string key = textOf(memberCI(it, "key"));
        const std::string iname = textOf(memberCI(it, "name"));
        if (!t->paths.count(key)) order.push_back(key);
        t->groups[key] = sname + " › " + gname;
        if (key.size() >= 4 && startsWith(key, "all:")) {
          t->paths[key] = sname + " › " + gname;
          t->items[key] = {sname, gname, gname};
          display[key] = gname;
        } else {
          t->paths[key] = sname + " › " + gname + " › " + iname;
          t->items[key] = {sname, gname, iname};
          display[key] = iname;
        }
        const json::Value& vv = memberCI(it, "varad");
        auto pairs = orderedObject(vv);
        if (pairs) {
          t->varad[key] = *pairs;
          for (const auto& [aud, code] : *pairs) {
            TreeHit hit{key, aud == "Все" ? std::nullopt : std::optional<std::string>(aud)};
            enter(code, hit);
            auto title = titles.find(code);
            if (title != titles.end() && !title->second.empty()) enter(title->second, hit);
          }
        } else {
          t->varad.erase(key);
          enter(key, TreeHit{key, std::nullopt});
          enter(iname, TreeHit{key, std::nullopt});
        }
      }
    }
  }
  for (const auto& key : order) {
    t->byName[treeNorm(display[key])].push_back(key);
    t->byPath[pathNorm(t->paths[key])] = key;
  }
  t->raw = std::move(raw);
  return t;
}

std::shared_ptr<const CatTree> treeAt(const std::string& installPath) {
  std::lock_guard lock(treeMu);
  auto& c = cache();
  if (auto it = c.find(installPath); it != c.end()) return it->second;
  const std::string file = treeFile(installPath);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("справочник категорий: не прочитан " + file);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("справочник категорий: не прочитан " + file);
  auto t = parseTree(ss.str());
  c[installPath] = t;
  return t;
}

std::shared_ptr<const CatTree> tree(Products& p) { return treeAt(p.installPath); }

std::optional<std::string> CatTree::varadCode(const json::Value& keyV, const json::Value& audienceV,
                                              const json::Value& kids, const json::Value& adults) const {
  if (!keyV.isString()) return std::nullopt;
  const std::string& key = keyV.asString();
  if (key.empty() || !paths.count(key) || startsWith(key, "all:") || startsWith(key, "tobacco:"))
    return std::nullopt;
  auto it = varad.find(key);
  if (it == varad.end()) return key;
  std::string aud = audienceV.isString() ? audienceV.asString() : std::string();
  bool has = audienceV.isString();
  if (aud == "Унисекс (дети)") {
    has = kids.isString();
    aud = has ? kids.asString() : std::string();
  }
  if (has && aud == "Унисекс (взрослые)") {
    has = adults.isString();
    aud = has ? adults.asString() : std::string();
  }
  if (has && !aud.empty()) {
    std::string code;
    for (const auto& [a, c] : it->second)
      if (a == aud) code = c;
    if (!code.empty()) return code;
  }
  std::string all;
  for (const auto& [a, c] : it->second)
    if (a == "Все") all = c;
  if (!all.empty()) return all;
  return std::nullopt;
}

std::optional<TreeHit> CatTree::resolve(std::string_view cell, bool* ambiguous) const {
  if (ambiguous) *ambiguous = false;
  const std::string text = jsTrim(cell);
  if (text.empty()) return std::nullopt;
  if (auto it = byPath.find(pathNorm(text)); it != byPath.end()) return TreeHit{it->second, std::nullopt};
  const std::string name = treeNorm(text);
  auto named = byName.find(name);
  if (named != byName.end() && named->second.size() == 1) return TreeHit{named->second.front(), std::nullopt};
  if (auto it = byVarad.find(name); it != byVarad.end()) return it->second;
  if (named != byName.end() && named->second.size() > 1) {
    if (ambiguous) *ambiguous = true;
    return std::nullopt;
  }
  if (paths.count(text)) return TreeHit{text, std::nullopt};
  return std::nullopt;
}

std::optional<std::string> CatTree::audienceOf(std::string_view cell) const {
  const std::string want = jsLower(jsTrim(cell));
  if (want.empty()) return std::nullopt;
  for (const auto& a : audiences)
    if (treeNorm(a) == want) return a;
  return std::nullopt;
}

}  // namespace catalog
