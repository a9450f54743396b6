/*
 * Proposes OKTRU categories for a product name and lists a product type's categories, with the
 * word matching that the name comparisons use. suggestWords keeps up to four significant words of
 * the name. oktruSuggest then asks its sources in a fixed order: the branch's active products with
 * a similar name, the keyword groups of the selected list, the product type's bound category, and
 * the selected entries themselves. Only when none of these proposes anything does it read leaf
 * rows from the local dictionary. A value the code cannot handle raises ErrUnsupported, which the
 * handlers turn into p.fallback; any other exception goes to fail.
 */
#include "catalog/nktdict/nktsuggest.h"

#include <algorithm>
#include <map>
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/ecmautf8.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/nktdict/nktdicts.h"
#include "catalog/nktdict/nktvalues.h"
#include "catalog/nktdict/tnvedmemory.h"
#include "catalog/refdata/producttypes.h"
#include "net/router.h"

namespace catalog {

namespace {

// Words that suggestWords drops; they are compared after wordParts has lower-cased the text. The
// set is built once on first use.
const std::set<std::string>& suggestStop() {
  static const std::set<std::string> s = {"ассортименте", "ассортимент", "детская", "детские", "детский",
                                          "детское",      "арт",         "артикул", "набор",   "новый",
                                          "новая",        "штука",       "упаковка", "размер", "цвет"};
  return s;
}

// ecmautf8::decode reports each character's byte length in len, and that length advances i to the
// next character.
std::u32string chars(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    out += ecmautf8::decode(s, i, len);
    i += len;
  }
  return out;
}

std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) ecmautf8::append(out, c);
  return out;
}

// Only ASCII digits and letters and the code points 0x401, 0x410–0x44F and 0x451 form words; every
// other character ends the current word.
bool wordChar(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == 0x401 ||
         (c >= 0x410 && c <= 0x44F) || c == 0x451;
}

// The first max(n − 2, 4) characters of a word, or the whole word.
std::string stemOf(const std::string& word) {
  std::u32string c = chars(word);
  // The c.size() >= 2 test keeps the unsigned subtraction from wrapping. A 9-character word keeps
  // 7 characters; a 5-character word keeps max(3, 4) = 4; a 3-character word gives keep = 4, which
  // is more than its size, so it stays whole.
  const size_t keep = std::max<size_t>(c.size() >= 2 ? c.size() - 2 : 0, 4);
  if (c.size() > keep) c.resize(keep);
  return utf8(c);
}

}  // namespace

std::optional<std::vector<std::string>> wordParts(std::string_view text) {
  // The whole text is lower-cased before splitting, so every word comes out lower-case.
  std::u32string c = chars(jsLower(text));
  std::vector<std::string> out;
  std::u32string cur;
  for (char32_t ch : c) {
    // One such character rejects the whole text, even if earlier words were already collected.
    if (ch >= 0x1C80 && ch <= 0x1C8F) return std::nullopt;
    if (wordChar(ch)) {
      cur += ch;
    } else if (!cur.empty()) {
      out.push_back(utf8(cur));
      cur.clear();
    }
  }
  // Flushes the last word, which has no separator after it.
  if (!cur.empty()) out.push_back(utf8(cur));
  return out;
}

std::optional<std::vector<std::string>> suggestWords(std::string_view name) {
  auto parts = wordParts(name);
  if (!parts) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& w : *parts) {
    if (out.size() >= 4) break;
    // Length is counted in code points, not bytes, so a four-letter Cyrillic word (eight bytes)
    // passes like a four-letter ASCII one.
    if (chars(w).size() < 4) continue;
    if (std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (suggestStop().count(w)) continue;
    out.push_back(w);
  }
  return out;
}

// A two-row dynamic table: prev holds row i − 1 and cur row i. After the final swap, prev holds
// the last computed row, which is why the result is read from prev. Memory grows with b only.
size_t levenshtein(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

bool closeWords(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::u32string ca = chars(a), cb = chars(b);
  const size_t s = std::min(ca.size(), cb.size());
  const size_t diff = ca.size() > cb.size() ? ca.size() - cb.size() : cb.size() - ca.size();
  // Words shorter than six characters match only by equality. The length gap check is a shortcut,
  // since the distance is at least that gap.
  if (s < 6 || diff > 3) return false;
  // A shorter word of exactly 6 characters allows one edit; longer words allow two. "market" (6)
  // against "markets" (7) is one insertion, so they match.
  return levenshtein(ca, cb) <= (s == 6 ? 1u : 2u);
}

bool nameMatches(const json::Value& name, const std::vector<std::string>& words) {
  // need(jsOrString(...)) throws for a value it cannot turn into text. A name that wordParts
  // refuses also throws, so both cases reach the handler's fallback.
  auto parts = wordParts(need(jsOrString(name)));
  if (!parts) throw ErrUnsupported();
  for (const auto& w : words)
    for (const auto& part : *parts)
      if (closeWords(part, w)) return true;
  return false;
}

// Groups are keyed by groupCode, else by path, else by "other". A non-object entry is read through
// an empty value, so it falls into "other". Each group keeps the order in which its key first
// appeared.
std::vector<nktGroup> nktGroupsOf(const json::Array& selected) {
  std::vector<nktGroup> groups;
  std::map<std::string, size_t> byKey;
  for (const auto& raw : selected) {
    static const json::Value none;
    const json::Value& e = raw.isAnyObject() ? raw : none;
    auto field = [&e](const char* k) -> json::Value { return member(e, k); };
    std::string key;
    json::Value gc = field("groupCode"), path = field("path");
    if (truthy(gc))
      key = need(jsToString(gc));
    else if (truthy(path))
      key = need(jsToString(path));
    else
      key = "other";
    auto it = byKey.find(key);
    if (it == byKey.end()) {
      nktGroup g;
      json::Value label = field("group"), sys = field("groupSystem");
      // The name comes only from the entry that opens the group; labels on later entries of the
      // same group are ignored.
      g.name = truthy(label) ? label : truthy(sys) ? sys : json::Value("Категории");
      it = byKey.emplace(key, groups.size()).first;
      groups.push_back(std::move(g));
    }
    nktGroup& g = groups[it->second];
    json::Value kw = field("keywords");
    // Keywords and tnved come from the first entry of the group that has them, which need not be
    // the first entry. The isNull and empty checks keep later entries from overwriting them.
    if (kw.isArray() && kw.size() > 0 && g.keywords.isNull()) g.keywords = kw;
    json::Value tn = field("tnved");
    if (truthy(tn) && g.tnved.empty()) g.tnved = jsAnyString(tn);
    g.items.push_back(json::Map{{"code", field("code")}, {"name", field("name")}});
  }
  return groups;
}

const nktGroup* classifyGroup(const std::vector<nktGroup>& groups, std::string_view name) {
  // Matching is substring containment on upper-cased text. A keyword "coat" matches the name
  // "Winter coats". Groups are tried in list order and the first hit wins.
  const std::string upper = jsUpper(name);
  if (upper.empty()) return nullptr;
  for (const auto& g : groups) {
    if (!g.keywords.isArray()) continue;
    for (const auto& kw : g.keywords.asArray())
      if (upper.find(jsUpper(need(jsToString(kw)))) != std::string::npos) return &g;
  }
  return nullptr;
}

std::optional<json::Map> typeByKey(Products& p, const platform::Context& ctx, const std::string& branch,
                                   const std::string& key) {
  // An empty key returns before any database read.
  if (key.empty()) return std::nullopt;
  for (const auto& row : typesOf(p, ctx, branch, false)) {
    const json::Value* k = row.get("key");
    if (k && k->isString() && k->asString() == key) return typePub(row);
  }
  return std::nullopt;
}

json::Map oktruSuggest(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& name,
                       const std::string& typeKey) {
  auto words = suggestWords(name);
  if (!words) throw ErrUnsupported();
  // With no usable words, the answer has no "catalog" member and no database is read.
  if (words->empty()) return json::Map{{"best", json::Value()}, {"options", json::Array{}}};
  const json::Array selected = settingArray(p, ctx, branch, kSelectedOktru);
  std::map<std::string, const json::Value*> byCode;
  // A null entry throws. When two entries share a code, the later one wins in byCode.
  for (const auto& e : selected) {
    if (e.isNull()) throw ErrUnsupported();
    byCode[need(jsProp(e, "code"))] = &e;
  }
  json::Array options;
  std::set<std::string> added;
  // add skips empty codes and codes already proposed. The name falls back from the given one to
  // the selected entry's name, then to the code. The group falls back from the given one to the
  // entry's group, then groupSystem, then "".
  auto add = [&](const json::Value& codeV, const json::Value& nm, const std::string& why, const json::Value& group) {
    const std::string code = need(jsOrString(codeV));
    if (code.empty() || added.count(code)) return;
    added.insert(code);
    auto it = byCode.find(code);
    const json::Value entry = it == byCode.end() ? json::Value() : *it->second;
    json::Value optName = truthy(nm) ? nm : truthy(member(entry, "name")) ? member(entry, "name") : json::Value(code);
    json::Value optGroup = truthy(group)                          ? group
                           : truthy(member(entry, "group"))       ? member(entry, "group")
                           : truthy(member(entry, "groupSystem")) ? member(entry, "groupSystem")
                                                                  : json::Value("");
    options.push_back(json::Map{{"code", code}, {"name", optName}, {"why", why}, {"group", optGroup}});
  };

  // The store's own products with a similar name.
  {
    // Each word adds one OR-ed LIKE on its stem, so a product name with another ending of the same
    // word still reaches the closer nameMatches test below. The args follow the placeholders: the
    // branch first, then the stems in word order.
    std::string sql = "SELECT name, nkt_fields FROM products WHERE branch_id = ? AND is_active = 1 AND (";
    sqlitedb::Args args{sqlitedb::Arg(branch)};
    for (size_t i = 0; i < words->size(); ++i) {
      sql += (i ? " OR " : "") + std::string("name LIKE CONCAT('%', ?, '%')");
      args.push_back(sqlitedb::Arg(stemOf((*words)[i])));
    }
    sql += ")\n ORDER BY updated_at DESC, id ASC LIMIT 40";
    json::Array rows;
    try {
      rows = rowsAsMapsv(ctx, p.db(), sql, args);
    } catch (const std::exception&) {
      rows.clear();
    }
    for (const auto& row : rows) {
      json::Value fields = jsonField(member(row, "nktFields"));
      const json::Value oktru = member(fields, "oktru");
      // The stem LIKE only narrows the candidates. A row counts only if nkt_fields is an object
      // with an oktru code and the product's name passes nameMatches.
      if (fields.isAnyObject() && truthy(oktru) && nameMatches(member(row, "name"), *words)) {
        const std::string code = need(jsToString(oktru));
        auto it = byCode.find(code);
        const json::Value entryName = it == byCode.end() ? json::Value() : member(*it->second, "name");
        add(json::Value(code), entryName, "так заведён товар «" + textOf(row, "name") + "»", json::Value());
      }
      // Six options is the cap. Each later source checks the same bound before it runs.
      if (options.size() >= 6) break;
    }
  }
  // The keywords of the store's groups.
  if (options.size() < 6) {
    auto groups = nktGroupsOf(selected);
    const nktGroup* g = classifyGroup(groups, name);
    if (g && !g->items.empty()) {
      const std::string label = need(jsToString(g->name));
      // Only the first item of the matched group is proposed, with the group's name as its group.
      add(member(g->items[0], "code"), member(g->items[0], "name"), "подходит по словам группы «" + label + "»", g->name);
    }
  }
  // The category of the product type.
  if (options.size() < 6 && !typeKey.empty()) {
    auto t = typeByKey(p, ctx, branch, typeKey);
    if (t && truthy(member(json::Value(*t), "code"))) {
      const json::Value tv(*t);
      // The reason text shows the type's name, or the key when the type has none.
      const std::string label = need(jsOrString(truthy(tv["name"]) ? tv["name"] : json::Value(typeKey)));
      add(tv["code"], tv["oktruName"], "категория вида «" + label + "»", json::Value());
    }
  }
  // The store's selected categories with a similar name.
  if (options.size() < 6) {
    for (const auto& e : selected) {
      if (nameMatches(member(e, "name"), *words)) add(member(e, "code"), member(e, "name"), "есть в ваших категориях", json::Value());
      if (options.size() >= 6) break;
    }
  }
  // The local dictionary, only when nothing else proposed anything.
  json::Array catalogList;
  // This runs only when every earlier source proposed nothing. It searches by the stem of the
  // first word and keeps up to six distinct four-segment codes whose name is close to that word. A
  // failing query leaves rows empty.
  if (options.empty()) {
    sqlitedb::Result rows;
    try {
      rows = p.db().query(ctx,
                          "SELECT code, name FROM nkt_dict_items WHERE dict = 'oktru' AND retired_at IS NULL AND name "
                          "LIKE CONCAT('%', ?, '%') ORDER BY id ASC LIMIT 60",
                          stemOf((*words)[0]));
    } catch (const std::exception&) {
    }
    std::set<std::string> seen;
    const std::vector<std::string> first{(*words)[0]};
    for (const auto& row : rows) {
      if (catalogList.size() >= 6) break;
      const std::string code = row[0].asText();
      if (segmentCount(code) != 4 || seen.count(code)) continue;
      if (!nameMatches(json::Value(row[1].asText()), first)) continue;
      seen.insert(code);
      catalogList.push_back(json::Map{{"code", code}, {"name", row[1].asText()}});
    }
  }
  // best is the first option, so it comes from the earliest source that produced anything.
  json::Value best = options.empty() ? json::Value() : options[0];
  if (options.size() > 6) options.resize(6);
  return json::Map{{"best", std::move(best)}, {"options", std::move(options)}, {"catalog", std::move(catalogList)}};
}

void nktOktruSuggest(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = nktQuery(p, w, r);
  // When nktQuery yields nothing, the handler returns without writing anything itself.
  if (!q) return;
  try {
    ok(w, 200, oktruSuggest(p, r.ctx, u.BranchID, qv(*q, "name"), qv(*q, "type")));
  } catch (const ErrUnsupported&) {
    p.fallback(w, r);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void nktOktruByType(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = nktQuery(p, w, r);
  if (!q) return;
  try {
    auto t = typeByKey(p, r.ctx, u.BranchID, qv(*q, "type"));
    const json::Value tv = t ? json::Value(*t) : json::Value();
    // A type counts as bound only when its answer form has a truthy code.
    const bool bound = t && truthy(tv["code"]);
    // With no bound code or no branch, the answer lists no items. default carries the code if the
    // type is bound.
    if (!bound || !truthy(tv["branch"]))
      return ok(w, 200,
                json::Map{{"branch", json::Value()}, {"items", json::Array{}}, {"default", bound ? tv["code"] : json::Value()}});
    const std::string br = need(jsToString(tv["branch"]));
    const std::string text = jsTrim(qv(*q, "q"));
    std::string sql =
        "SELECT code, name FROM nkt_dict_items WHERE dict = 'oktru' AND retired_at IS NULL AND code LIKE CONCAT(?, '%') "
        "AND code LIKE '%-%'";
    // The trailing dash anchors the prefix: branch "12" matches "12-…" but not "123-…". The code
    // LIKE '%-%' clause and the four-segment filter keep only leaves.
    sqlitedb::Args args{sqlitedb::Arg(br + "-")};
    if (!text.empty()) {
      sql += " AND name LIKE CONCAT('%', ?, '%')";
      args.push_back(sqlitedb::Arg(text));
    }
    sql += " ORDER BY name ASC, id ASC LIMIT 500";
    json::Array items;
    for (const auto& row : p.db().queryv(r.ctx, sql, args))
      if (segmentCount(row[0].asText()) == 4) items.push_back(json::Map{{"code", row[0].asText()}, {"name", row[1].asText()}});
    ok(w, 200,
       json::Map{{"items", std::move(items)}, {"branch", tv["branch"]}, {"default", tv["code"]}, {"defaultName", tv["oktruName"]}});
  } catch (const ErrUnsupported&) {
    p.fallback(w, r);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Matches the GET forms of exactly the three paths that routeNktSuggest registers.
bool OwnsNktSuggest(const net::Request& r) {
  return r.method == "GET" &&
         oneOf(r.path, {"/api/nkt/oktru/tnved", "/api/nkt/oktru/by-type", "/api/nkt/oktru/suggest"});
}

void routeNktSuggest(Products& p) {
  // Each of the three routes needs the "products.view" permission.
  p.mux->handle("GET /api/nkt/oktru/suggest", auth(p, "products.view", nktOktruSuggest));
  p.mux->handle("GET /api/nkt/oktru/by-type", auth(p, "products.view", nktOktruByType));
  p.mux->handle("GET /api/nkt/oktru/tnved", auth(p, "products.view", nktTnvedForOktru));
}

}  // namespace catalog
