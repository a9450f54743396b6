/*
 * Serves browsing and search of the OKTRU and TNVED dictionaries held in nkt_dict_items. OKTRU
 * codes are dash-separated, and codes whose segmentCount is 4 count as leaves. oktruTree lists one
 * level by code pattern, oktruGroups lists three-segment codes, and oktruFind returns hits with
 * the names of their ancestor codes, read in a second query. TNVED codes are grouped by their
 * first 2, 4, 6 and 10 digits, and those groups have no names of their own. So tnvedTree and
 * tnvedFind build a label from the shared start of the member names through commonPrefix and
 * nodeLabel, and fall back to nodeCaption. Each handler answers through ok and sends exceptions to
 * fail.
 */
#include "catalog/nktdict/nkttrees.h"

#include <algorithm>
#include <map>
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/ecmautf8.h"
#include "catalog/nktdict/nktdicts.h"
#include "catalog/nktdict/nktvalues.h"

namespace catalog {

namespace {

// Converts to UTF-16 units so that the count i in commonPrefix is in the same units it hands to
// jsSlice. Code points above U+FFFF become surrogate pairs: U+1F600 gives 0xF600 after the
// subtraction, so 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
std::u16string units16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t c = ecmautf8::decode(s, i, len);
    i += len;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// The characters of a text with their byte offsets.
struct Chars {
  std::vector<char32_t> c;
  std::vector<size_t> at;  // byte offset of each character; at.back() == size
};
// The extra final offset lets at[n] serve as the cut position for "the whole text".
Chars charsOf(std::string_view s) {
  Chars out;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    out.c.push_back(ecmautf8::decode(s, i, len));
    out.at.push_back(i);
    i += len;
  }
  out.at.push_back(s.size());
  return out;
}

bool isSep(char32_t c) { return c == ',' || c == '(' || json::isJSSpace(c); }

// Removes the leftmost run of white space, "," or "(" that, with the
// non-white-space characters after it, reaches the end of the text.
std::string dropLastWord(const std::string& s) {
  // "Shirts, cotton" has its last space at index 7. The walk back over ',' moves start to 6, so
  // the result is "Shirts". "Shirts(x" has no space, so it cuts at the first '(' and gives
  // "Shirts". A text with no separator comes back unchanged.
  Chars ch = charsOf(s);
  const size_t n = ch.c.size();
  size_t lastSpace = n;
  for (size_t i = n; i-- > 0;)
    if (json::isJSSpace(ch.c[i])) {
      lastSpace = i;
      break;
    }
  size_t start = n;
  if (lastSpace < n) {
    start = lastSpace;
    while (start > 0 && isSep(ch.c[start - 1])) --start;
  } else {
    for (size_t i = 0; i < n; ++i)
      if (isSep(ch.c[i])) {
        start = i;
        break;
      }
  }
  if (start == n) return s;
  return s.substr(0, ch.at[start]);
}

// A NULL or other non-text column becomes "" rather than JSON null.
json::Value textOrEmpty(const sqlitedb::Value& v) { return v.isText() ? json::Value(v.str()) : json::Value(std::string()); }

// "12-34-56-78" gives "12", "12-34" and "12-34-56". The code itself is not included, and a code
// with no dash gives an empty list.
std::vector<std::string> prefixesOf(const std::string& code) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t dash = code.find('-', pos);
    if (dash == std::string::npos) break;
    out.push_back(code.substr(0, dash));
    pos = dash + 1;
  }
  return out;
}

// A LIKE pattern matching the texts that begin with s ("%", "_" and "\\"
// of s taken literally).
std::string likePrefix(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

std::string nodeCaption(const std::string& code) { return "Коды " + code + "\u2026"; }

// A tree level reads every live item of the dictionary and sorts the few it
// keeps by name: read in the order of the (dict, retired_at) index, the rows
// come in storage order, while the engine's own choice, the name index,
// visits the whole dictionary in name order and reads its rows at random.
#define NKT_LIVE_ROWS "INDEXED BY nkt_dict_items_dict_retired_at_idx"

}  // namespace

std::string onlyDigits(std::string_view s) { return asciiDigits(s); }

std::string commonPrefix(std::string_view a, std::string_view b) {
  const std::u16string ua = units16(a), ub = units16(b);
  size_t i = 0;
  while (i < ua.size() && i < ub.size() && ua[i] == ub[i]) ++i;
  // i counts the UTF-16 units the two texts share.
  std::string prefix = jsSlice(a, i);
  // When the texts differ, the partly shared last word is cut off so the label ends at a word
  // boundary. "Shirts, cotton" and "Shirts, linen" share "Shirts, ", which drops to "Shirts".
  if (i < ua.size() || i < ub.size()) prefix = dropLastWord(prefix);
  return jsTrim(prefix);
}

std::string nodeLabel(const std::vector<std::string>& names) {
  if (names.empty()) return std::string();
  // Folds commonPrefix over every name. An empty result ends the fold early.
  std::string label = names[0];
  for (const auto& n : names) {
    label = commonPrefix(label, n);
    if (label.empty()) break;
  }
  // A shared prefix of at least six characters is the label. Otherwise the label is built from the
  // first words of the names: each is cut at a separator or ';', and words shorter than 3 are
  // skipped.
  if (jsLength(label) >= 6) return label;
  std::vector<std::string> order;
  std::map<std::string, int> count;
  for (const auto& n : names) {
    Chars ch = charsOf(n);
    size_t end = ch.c.size();
    for (size_t i = 0; i < ch.c.size(); ++i)
      if (isSep(ch.c[i]) || ch.c[i] == ';') {
        end = i;
        break;
      }
    std::string word = n.substr(0, ch.at[end]);
    if (jsLength(word) < 3) continue;
    if (!count.count(word)) order.push_back(word);
    ++count[word];
  }
  // Object key order: array indexes ascending, then first appearance.
  std::stable_partition(order.begin(), order.end(), [](const std::string& w) { return arrayIndex(w).has_value(); });
  auto idxEnd = std::find_if(order.begin(), order.end(), [](const std::string& w) { return !arrayIndex(w); });
  std::sort(order.begin(), idxEnd, [](const std::string& x, const std::string& y) { return *arrayIndex(x) < *arrayIndex(y); });
  // Sorts by count, descending. Because the sort is stable, ties keep the key order set above.
  // "Coats; wool", "Coats, cotton" and "Hats" share only "Coats" (5 characters), then nothing, so
  // the label becomes "Coats, Hats".
  std::stable_sort(order.begin(), order.end(),
                   [&](const std::string& x, const std::string& y) { return count[x] > count[y]; });
  std::string out;
  for (size_t i = 0; i < order.size() && i < 3; ++i) out += (i ? ", " : "") + order[i];
  return out;
}

void oktruTree(Products& p, net::ResponseWriter& w, net::Request& r, const User&) {
  auto q = nktQuery(p, w, r);
  if (!q) return;
  try {
    auto n = p.db().queryRow(r.ctx, "SELECT COUNT(*) FROM nkt_dict_items WHERE dict = 'oktru'");
    // An OKTRU dictionary with no rows at all, live or retired, sends the request to the fallback.
    if (!n || (*n)[0].asInt() == 0) return p.fallback(w, r);
    const std::string parent = jsTrim(qv(*q, "parent"));
    sqlitedb::Result rows;
    size_t depth = 1;
    if (!parent.empty()) {
      // The two patterns keep exactly one more segment: parent "01-02" matches "01-02-03" but not
      // "01-02-03-04". The parent text goes into LIKE as given.
      rows = p.db().query(r.ctx,
                          "SELECT code, name, has_child FROM nkt_dict_items " NKT_LIVE_ROWS " WHERE dict = 'oktru' "
                          "AND retired_at IS NULL AND code LIKE ? AND code NOT LIKE ? ORDER BY name, id LIMIT 3000",
                          parent + "-%", parent + "-%-%");
      depth = segmentCount(parent) + 1;
    } else {
      rows = p.db().query(r.ctx,
                          "SELECT code, name, has_child FROM nkt_dict_items " NKT_LIVE_ROWS " WHERE dict = 'oktru' "
                          "AND retired_at IS NULL AND code NOT LIKE '%-%' ORDER BY name, id LIMIT 3000");
    }
    json::Array out;
    for (const auto& row : rows)
      out.push_back(json::Map{{"code", row[0].asText()},
                              {"name", row[1].asText()},
                              {"hasChild", row[2].asBool() || depth < 4}});
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void oktruGroups(Products& p, net::ResponseWriter& w, net::Request& r, const User&) {
  auto q = nktQuery(p, w, r);
  if (!q) return;
  const std::string text = jsTrim(qv(*q, "q"));
  try {
    std::string sql = "SELECT code, name FROM nkt_dict_items WHERE dict = 'oktru' AND retired_at IS NULL";
    sqlitedb::Args args;
    if (!text.empty()) {
      sql += " AND name LIKE ?";
      args.push_back(sqlitedb::Arg("%" + text + "%"));
    }
    sql += " ORDER BY name ASC, id ASC LIMIT 4000";
    json::Array out;
    for (const auto& row : p.db().queryv(r.ctx, sql, args)) {
      // Rows come in name order and the segmentCount filter runs on the rows returned, stopping at
      // 400 kept groups.
      if (out.size() >= 400) break;
      std::string code = row[0].asText();
      if (segmentCount(code) == 3) out.push_back(json::Map{{"code", code}, {"name", row[1].asText()}});
    }
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void oktruFind(Products& p, net::ResponseWriter& w, net::Request& r, const User&) {
  auto q = nktQuery(p, w, r);
  if (!q) return;
  const std::string text = jsTrim(qv(*q, "q"));
  // Texts shorter than two characters answer an empty list without a query.
  if (jsLength(text) < 2) return ok(w, 200, json::Array{});
  try {
    auto rows = p.db().query(r.ctx,
                             "SELECT code, name FROM nkt_dict_items WHERE dict = 'oktru' AND retired_at IS NULL "
                             "AND name LIKE ? ORDER BY name ASC, id ASC LIMIT 200",
                             "%" + text + "%");
    std::vector<const sqlitedb::Row*> hits;
    // Pass 0 takes leaves and pass 1 the rest, both in name order. With 30 leaves and 20 other
    // rows among the hits, the answer holds the 30 leaves, then 10 others.
    for (int pass = 0; pass < 2 && hits.size() < 40; ++pass)
      for (const auto& row : rows) {
        if (hits.size() >= 40) break;
        const bool leaf = row[0].isText() && segmentCount(row[0].str()) == 4;
        if (leaf == (pass == 0)) hits.push_back(&row);
      }
    std::vector<std::string> prefixes;
    std::set<std::string> seen;
    for (const auto* h : hits)
      for (auto& pre : prefixesOf((*h)[0].isText() ? (*h)[0].str() : std::string()))
        if (seen.insert(pre).second) prefixes.push_back(pre);
    std::map<std::string, std::string> names;
    if (!prefixes.empty()) {
      sqlitedb::Args args;
      for (const auto& pre : prefixes) args.push_back(sqlitedb::Arg(pre));
      // One IN query reads the names of every distinct ancestor code of the hits. It does not
      // filter on retired_at, so retired ancestors still lend their names.
      for (const auto& row : p.db().queryv(
               r.ctx, "SELECT code, name FROM nkt_dict_items WHERE dict = 'oktru' AND code IN (" + marks(prefixes.size()) + ")",
               args))
        names[row[0].asText()] = row[1].asText();
    }
    json::Array out;
    for (const auto* h : hits) {
      const std::string code = (*h)[0].isText() ? (*h)[0].str() : std::string();
      json::Array path;
      for (const auto& pre : prefixesOf(code)) {
        auto it = names.find(pre);
        // A prefix with no row, or with an empty name, is shown by its code.
        path.push_back(json::Map{{"code", pre}, {"name", it == names.end() || it->second.empty() ? pre : it->second}});
      }
      // A non-text code becomes null here, and its path is empty.
      out.push_back(json::Map{{"code", (*h)[0].isText() ? json::Value(code) : json::Value()},
                              {"name", textOrEmpty((*h)[1])},
                              {"isLeaf", segmentCount(code) == 4},
                              {"path", std::move(path)}});
    }
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void tnvedTree(Products& p, net::ResponseWriter& w, net::Request& r, const User&) {
  auto q = nktQuery(p, w, r);
  if (!q) return;
  const std::string parent = onlyDigits(qv(*q, "parent"));
  size_t level = 10;
  // The level is the first of 2, 4, 6 and 10 longer than the parent's digits. "" gives 2, "01"
  // gives 4, "01012" gives 6. A parent of 10 or more digits stays at 10.
  for (size_t l : {2, 4, 6, 10})
    if (l > parent.size()) {
      level = l;
      break;
    }
  try {
    json::Array out;
    // At the deepest level the items are listed themselves, with no children.
    if (level == 10) {
      for (const auto& row : p.db().query(r.ctx,
                                          "SELECT code, name FROM nkt_dict_items WHERE dict = 'tnved' AND retired_at IS NULL "
                                          "AND code LIKE ? ORDER BY code ASC LIMIT 2000",
                                          parent + "%"))
        out.push_back(json::Map{{"code", row[0].asText()}, {"name", row[1].asText()}, {"hasChild", false}});
      return ok(w, 200, std::move(out));
    }
    // L comes only from the fixed level list, so it is written into the SQL text; the parent goes
    // in as a parameter.
    const std::string L = std::to_string(level);
    const std::string sql = "SELECT node, cnt, name FROM (SELECT LEFT(code, " + L + ") node, name, COUNT(*) OVER (PARTITION BY LEFT(code, " + L +
                            ")) cnt, ROW_NUMBER() OVER (PARTITION BY LEFT(code, " + L +
                            ") ORDER BY code) rn FROM nkt_dict_items WHERE dict='tnved' AND retired_at IS NULL AND code LIKE ?) t "
                            "WHERE rn <= 25 ORDER BY node, rn";
    struct node {
      std::string code;
      int64_t cnt = 0;
      std::vector<std::string> names;
    };
    std::vector<node> nodes;
    for (const auto& row : p.db().query(r.ctx, sql, parent + "%")) {
      std::string code = row[0].asText();
      // Rows are ordered by node, so a node's rows are contiguous and a new node starts when the
      // code changes. cnt is the window count of all live items under the node, while names holds
      // at most 25 of them, taken in code order.
      if (nodes.empty() || nodes.back().code != code) nodes.push_back(node{code, row[1].asInt(), {}});
      nodes.back().names.push_back(row[2].isText() ? row[2].str() : std::string());
    }
    for (const auto& n : nodes) {
      std::string label = nodeLabel(n.names);
      if (label.empty()) label = nodeCaption(n.code);
      // The label is followed by a middle dot and the node's item count.
      out.push_back(json::Map{{"code", n.code}, {"name", label + " \u00b7 " + std::to_string(n.cnt)}, {"hasChild", true}});
    }
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void tnvedFind(Products& p, net::ResponseWriter& w, net::Request& r, const User&) {
  auto q = nktQuery(p, w, r);
  if (!q) return;
  const std::string text = jsTrim(qv(*q, "q"));
  if (jsLength(text) < 2) return ok(w, 200, json::Array{});
  const std::string digits = onlyDigits(text);
  try {
    sqlitedb::Result rows;
    // A text made only of digits, at least two of them, is searched as a code prefix. Anything
    // else is searched as a name substring. Both searches return up to 40 rows in code order.
    if (digits.size() >= 2 && digits.size() == jsLength(text))
      rows = p.db().query(r.ctx,
                          "SELECT code, name FROM nkt_dict_items WHERE dict = 'tnved' AND retired_at IS NULL "
                          "AND code LIKE ? ORDER BY code ASC LIMIT 40",
                          digits + "%");
    else
      rows = p.db().query(r.ctx,
                          "SELECT code, name FROM nkt_dict_items WHERE dict = 'tnved' AND retired_at IS NULL "
                          "AND name LIKE ? ORDER BY code ASC LIMIT 40",
                          "%" + text + "%");
    // Takes the first n characters of the code; a shorter code comes back whole.
    auto cut = [](const std::string& code, size_t n) { return jsSlice(code, n); };
    std::set<std::string> keys;
    for (const auto& row : rows)
      for (size_t n : {2, 4, 6}) keys.insert(cut(row[0].asText(), n));
    std::map<std::string, std::string> labels;
    if (!keys.empty()) {
      // Only groups under the hits' chapters can label a hit (every key's
      // first two digits are a key too), so the other chapters are not read.
      std::string sql =
          "SELECT LEFT(code, 2) n2, LEFT(code, 4) n4, LEFT(code, 6) n6, MIN(name) mn, MAX(name) mx\n"
          "        FROM nkt_dict_items WHERE dict='tnved' AND (";
      sqlitedb::Args args;
      for (const auto& k : keys)
        if (jsLength(k) <= 2) {
          sql += std::string(args.empty() ? "" : " OR ") + "code LIKE ?";
          args.push_back(sqlitedb::Arg(likePrefix(k)));
        }
      sql += ") GROUP BY n2, n4, n6";
      // Each (n2, n4, n6) group gives the prefix shared by its smallest and largest name. A key
      // folds together the shared texts of every group under it, so "0101" ends with what all its
      // six-digit groups have in common. This query does not filter out retired rows.
      for (const auto& g : p.db().queryv(r.ctx, sql, args)) {
        const std::string shared = commonPrefix(g[3].asText(), g[4].asText());
        for (int k = 0; k < 3; ++k) {
          const std::string key = g[k].asText();
          if (!keys.count(key)) continue;
          auto& label = labels[key];
          label = label.empty() ? shared : commonPrefix(label, shared);
        }
      }
    }
    json::Array out;
    for (const auto& row : rows) {
      const std::string code = row[0].asText();
      json::Array path;
      for (size_t n : {2, 4, 6}) {
        const std::string key = cut(code, n);
        auto it = labels.find(key);
        // A key with no label, or an empty one, falls back to nodeCaption.
        const std::string label = it == labels.end() || it->second.empty() ? nodeCaption(key) : it->second;
        json::Map step;
        step.set("code", key);
        step.set("name", label);
        path.push_back(std::move(step));
      }
      out.push_back(json::Map{{"code", code}, {"name", row[1].asText()}, {"isLeaf", true}, {"path", std::move(path)}});
    }
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
