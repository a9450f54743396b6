/*
 * Keeps a per-branch memory of which TNVED codes go with which OKTRU categories and answers
 * questions from it. remember checks a pair and upserts it, counting repeats in hits; the manual
 * route, tnvedRemember and tnvedSyncFromGroups all write through it. tnvedFor walks the OKTRU code
 * and its dash-shortened ancestors to choose a live remembered code. tnvedCandidates lists
 * remembered codes, then dictionary codes found by key words of the category name. The routes turn
 * ErrUnsupported into a hand-over of the request, through toLegacy or p.fallback.
 */
#include "catalog/nktdict/tnvedmemory.h"

#include <re2/re2.h>

#include <map>
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/ecmautf8.h"
#include "catalog/nktdict/nktdicts.h"
#include "catalog/nktdict/nktsuggest.h"
#include "catalog/nktdict/nktvalues.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace catalog {

namespace {

// A failed write of a pair, for the caller that must tell it from bad input.
struct WriteFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws ErrUnsupported when either value cannot become text. It returns nullopt for an empty
// branch or a code that fails its format; for example, tnved " 8471 30 000 0" becomes "8471300000"
// and passes. When the insert meets an existing key, hits grows by one and source is replaced. The
// row is then read back, so the caller sees the current hits. A write failure is logged, then
// rethrown as WriteFailed with the original nested, or reported as nullopt, as throwOnWrite
// chooses.
std::optional<json::Value> remember(Products& p, const platform::Context& ctx, const std::string& branch,
                                    const json::Value& oktruV, const json::Value& tnvedV, const std::string& source,
                                    bool throwOnWrite) {
  auto okt = jsOrString(oktruV);
  auto tn = jsOrString(tnvedV);
  if (!okt || !tn) throw ErrUnsupported();
  const std::string code = jsTrim(*okt);
  const std::string digits = asciiDigits(*tn);
  if (branch.empty() || !okOktruCode(code) || !okTnvedCode(digits)) return std::nullopt;
  try {
    p.db().exec(ctx,
                "INSERT INTO nkt_oktru_tnved (id, branch_id, oktru_code, tnved, source, hits, updated_at) "
                "VALUES (?, ?, ?, ?, ?, 1, UTC_TIMESTAMP(3)) "
                "ON DUPLICATE KEY UPDATE hits = hits + 1, source = VALUES(source), updated_at = UTC_TIMESTAMP(3)",
                mysqldb::NewID(), branch, code, digits, source);
  } catch (const std::exception& e) {
    platform::logf("[NKT] соответствие {}→{} не сохранено: {}", code, digits, e.what());
    if (throwOnWrite) std::throw_with_nested(WriteFailed(e.what()));
    return std::nullopt;
  }
  return one(ctx, p.db(),
             "SELECT id, branch_id, oktru_code, tnved, source, hits, updated_at FROM nkt_oktru_tnved "
             "WHERE branch_id = ? AND oktru_code = ? AND tnved = ? LIMIT 1",
             branch, code, digits);
}

// Words that are never used as search key words; they are matched exactly against the words
// wordParts yields.
const std::set<std::string>& tnvedStop() {
  static const std::set<std::string> s = {
      "прочие",    "прочая",      "прочий",      "прочее",        "детские",       "детская",  "детский",
      "детское",   "изделия",     "изделий",     "аналогичные",   "включая",       "товарной", "позиции",
      "кроме",     "материалов",  "материала",   "пряжи",         "нитей",         "прочих",   "использования",
      "повседневного", "принадлежности", "товары", "готовые"};
  return s;
}

// Counts decoded characters, advancing by the length decode reports for each one.
size_t charCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    ecmautf8::decode(s, i, len);
    i += len;
    ++n;
  }
  return n;
}

// Cuts after n decoded characters, so the cut never falls inside a multi-byte sequence; a shorter
// text comes back whole.
std::string firstChars(std::string_view s, size_t n) {
  size_t i = 0, k = 0;
  while (i < s.size() && k < n) {
    size_t len;
    ecmautf8::decode(s, i, len);
    i += len;
    ++k;
  }
  return std::string(s.substr(0, i));
}

// An empty first is left out, so argsOf("", codes) binds only the codes.
sqlitedb::Args argsOf(const std::string& first, const std::vector<std::string>& rest) {
  sqlitedb::Args a;
  if (!first.empty()) a.push_back(sqlitedb::Arg(first));
  for (const auto& s : rest) a.push_back(sqlitedb::Arg(s));
  return a;
}

}  // namespace

bool okOktruCode(std::string_view code) {
  // Three or four digits, any number of dash groups of three or four digits, then an optional last
  // group of any length. "1234-567-89" matches; "12-345" does not.
  static const RE2 re(R"(\d{3,4}(-\d{3,4})*(-\d+)?)");
  return RE2::FullMatch(code, re);
}

bool okTnvedCode(std::string_view code) {
  // Six to ten digits and nothing else; remember strips non-digits before this check.
  static const RE2 re(R"(\d{6,10})");
  return RE2::FullMatch(code, re);
}

std::optional<json::Value> tnvedRemember(Products& p, const platform::Context& ctx, const std::string& branch,
                                         const json::Value& oktru, const json::Value& tnved, const std::string& source) {
  return remember(p, ctx, branch, oktru, tnved, source, false);
}

// The first pass records, for each groupCode, the tnved of the first listed entry that has a
// truthy one. The second pass remembers each entry's code with its own tnved, or failing that its
// group's, with source "group". A null entry aborts the sync before any write. Pairs that fail the
// checks are skipped by remember without error.
void tnvedSyncFromGroups(Products& p, const platform::Context& ctx, const std::string& branch) {
  const json::Array list = settingArray(p, ctx, branch, kSelectedOktru);
  std::map<std::string, std::string> groupTnved;
  for (const auto& e : list) {
    if (e.isNull()) throw std::runtime_error("null в списке категорий");
    const std::string gc = need(jsPropOr(e, "groupCode"));
    const json::Value tn = member(e, "tnved");
    if (!gc.empty() && truthy(tn) && !groupTnved.count(gc)) groupTnved[gc] = need(jsToString(tn));
  }
  for (const auto& e : list) {
    json::Value tn = member(e, "tnved");
    if (!truthy(tn)) {
      auto it = groupTnved.find(need(jsPropOr(e, "groupCode")));
      if (it == groupTnved.end()) continue;
      tn = json::Value(it->second);
    }
    tnvedRemember(p, ctx, branch, member(e, "code"), tn, "group");
  }
}

// Returns the code first, then each prefix before a dash, longest first: "1234-567-8" gives
// "1234-567-8", "1234-567" and "1234". Stopping at dash 0 keeps dash - 1 from wrapping to npos,
// which would make rfind find the same dash forever.
std::vector<std::string> oktruChain(const std::string& code) {
  std::vector<std::string> out{code};
  for (size_t dash = code.rfind('-'); dash != std::string::npos; dash = code.rfind('-', dash - 1)) {
    out.push_back(code.substr(0, dash));
    if (dash == 0) break;
  }
  return out;
}

std::optional<json::Map> tnvedFor(Products& p, const platform::Context& ctx, const std::string& branch,
                                  const std::string& oktru) {
  const auto chain = oktruChain(oktru);
  auto pairs = p.db().queryv(ctx,
                             "SELECT oktru_code, tnved, source FROM nkt_oktru_tnved WHERE branch_id = ? AND oktru_code IN (" +
                                 marks(chain.size()) + ") ORDER BY hits DESC, updated_at DESC, id ASC",
                             argsOf(branch, chain));
  // No remembered pair at any level means no answer at all.
  if (pairs.empty()) return std::nullopt;
  std::vector<std::string> codes;
  std::set<std::string> seen;
  for (const auto& row : pairs)
    if (seen.insert(row[1].asText()).second) codes.push_back(row[1].asText());
  // A code counts as live only when the dictionary holds it with a null retired_at, so a code
  // missing from the dictionary also lands in retired.
  std::set<std::string> live;
  for (const auto& row : p.db().queryv(
           ctx, "SELECT code, retired_at FROM nkt_dict_items WHERE dict = 'tnved' AND code IN (" + marks(codes.size()) + ")",
           argsOf("", codes)))
    if (row[1].isNull()) live.insert(row[0].asText());
  // Retired codes follow the pair order and may repeat a code that was remembered at several
  // levels.
  json::Array retired;
  for (const auto& row : pairs)
    if (!live.count(row[1].asText())) retired.push_back(row[1].asText());
  // Levels run from the exact code to the shortest prefix, and the first level with a live pair
  // wins. Within that level, the best-ranked manual or group pair is taken, else any pair not from
  // cloud, else the top cloud pair. For example, cloud with 9 hits and manual with 2 hits gives
  // manual. exact is true only at level 0.
  for (size_t level = 0; level < chain.size(); ++level) {
    std::vector<const sqlitedb::Row*> usable;
    for (const auto& row : pairs)
      if (row[0].asText() == chain[level] && live.count(row[1].asText())) usable.push_back(&row);
    if (usable.empty()) continue;
    const sqlitedb::Row* pick = nullptr;
    for (auto* row : usable)
      if ((*row)[2].asText() == "manual" || (*row)[2].asText() == "group") {
        pick = row;
        break;
      }
    if (!pick)
      for (auto* row : usable)
        if ((*row)[2].asText() != "cloud") {
          pick = row;
          break;
        }
    if (!pick) pick = usable.front();
    return json::Map{{"tnved", (*pick)[1].asText()}, {"source", (*pick)[2].asText()}, {"exact", level == 0}};
  }
  if (retired.empty()) return std::nullopt;
  return json::Map{{"tnved", json::Value()}, {"retired", std::move(retired)}};
}

// Keeps up to four distinct words in name order, each over three characters and not a stop word;
// nullopt when wordParts gives nothing.
std::optional<std::vector<std::string>> tnvedKeyWords(std::string_view name) {
  auto parts = wordParts(name);
  if (!parts) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& w : *parts) {
    if (out.size() >= 4) break;
    if (charCount(w) <= 3 || tnvedStop().count(w)) continue;
    if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
  }
  return out;
}

json::Array tnvedCandidates(Products& p, const platform::Context& ctx, const std::string& branch,
                            const std::string& oktru) {
  // A category missing from the dictionary yields an empty name.
  auto nameRow = p.db().queryRow(ctx, "SELECT name FROM nkt_dict_items WHERE dict = 'oktru' AND code = ? LIMIT 1", oktru);
  const std::string name = nameRow ? (*nameRow)[0].asText() : std::string();
  auto keys = tnvedKeyWords(name);
  if (!keys) throw ErrUnsupported();
  const auto chain = oktruChain(oktru);
  // Fetches at most 8 remembered pairs across the chain, best first. A tnved remembered at two
  // levels is listed once, because of the check on listed.
  auto pairs = p.db().queryv(ctx,
                             "SELECT tnved, source, hits FROM nkt_oktru_tnved WHERE branch_id = ? AND oktru_code IN (" +
                                 marks(chain.size()) + ") ORDER BY hits DESC, updated_at DESC, id ASC LIMIT 8",
                             argsOf(branch, chain));
  std::map<std::string, std::string> names;
  if (!pairs.empty()) {
    std::vector<std::string> codes;
    for (const auto& row : pairs) codes.push_back(row[0].asText());
    for (const auto& row : p.db().queryv(
             ctx, "SELECT code, name FROM nkt_dict_items WHERE dict = 'tnved' AND code IN (" + marks(codes.size()) + ")",
             argsOf("", codes)))
      names[row[0].asText()] = row[1].asText();
  }
  json::Array out;
  std::set<std::string> listed;
  for (const auto& row : pairs) {
    const std::string code = row[0].asText();
    if (!listed.insert(code).second) continue;
    auto it = names.find(code);
    const std::string nm = it == names.end() || it->second.empty() ? code : it->second;
    // Cloud pairs are shown as unused, with the hits column under "stores"; the others are shown
    // as used, with it under "hits".
    if (row[1].asText() == "cloud")
      out.push_back(json::Map{{"code", code}, {"name", nm}, {"used", false}, {"stores", row[2].asInt()}});
    else
      out.push_back(json::Map{{"code", code}, {"name", nm}, {"used", true}, {"hits", row[2].asInt()}});
  }
  bool refused = false;
  for (const auto& kw : *keys) {
    // Dictionary matches fill the list, key word by key word, until it holds 20 entries in all.
    if (out.size() >= 20) break;
    const size_t n = charCount(kw);
    auto search = [&](const std::string& text) {
      size_t added = 0;
      sqlitedb::Result rows;
      try {
        rows = p.db().query(ctx,
                            "SELECT code, name FROM nkt_dict_items WHERE dict = 'tnved' AND retired_at IS NULL AND name "
                            "LIKE CONCAT('%', ?, '%') ORDER BY code ASC, id ASC LIMIT 200",
                            text);
      } catch (const std::exception&) {
        // A failed search counts as adding nothing, so the shorter retry still runs.
        return added;
      }
      for (const auto& row : rows) {
        if (out.size() >= 20) break;
        const std::string code = row[0].asText();
        // Only codes of at least 10 units that are not yet listed are offered. Each LIKE hit is
        // checked again with nameMatches against the whole key word.
        if (jsLength(code) < 10 || listed.count(code)) continue;
        bool match = false;
        try {
          match = nameMatches(json::Value(row[1].asText()), {kw});
        } catch (const ErrUnsupported&) {
          // A name nameMatches refuses only skips its row here; once the loop ends, the whole
          // answer becomes ErrUnsupported.
          refused = true;
          continue;
        }
        if (!match) continue;
        listed.insert(code);
        out.push_back(json::Map{{"code", code}, {"name", row[1].asText()}, {"used", false}});
        ++added;
      }
      return added;
    };
    // The search text is the key word without its last two characters, but never under 5
    // characters. A 9-character word is searched by its first 7, a 6-character word by its first
    // 5, and words of 5 or fewer whole. When nothing is added and the word is longer than 5, the
    // search is retried with its first 5.
    const size_t keep = std::max<size_t>(n >= 2 ? n - 2 : 0, 5);
    const size_t added = search(n > keep ? firstChars(kw, keep) : kw);
    if (added == 0 && n > 5) search(firstChars(kw, 5));
  }
  if (refused) throw ErrUnsupported();
  return out;
}

void nktRememberTnved(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  // A body that is not a JSON object goes to the old server unchanged.
  if (!b.ok || !b.obj.isAnyObject()) return toLegacy(p, w, r, b.raw);
  try {
    // Bad input gets a 400, while a write failure comes up as WriteFailed and is answered through
    // fail.
    auto row = remember(p, r.ctx, u.BranchID, member(b.obj, "oktru"), member(b.obj, "tnved"), "manual", true);
    if (!row) return bad(w, 400, "Не удалось запомнить: проверьте категорию и код");
    ok(w, 200, std::move(*row), "Код запомнен для этой категории");
  } catch (const ErrUnsupported&) {
    toLegacy(p, w, r, b.raw);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Without a valid OKTRU code, the answer still carries the branch's pair and category counts, with
// tnved null and no candidates. Otherwise the fields from tnvedFor (tnved with source and exact,
// or retired) replace the null tnved.
void nktTnvedForOktru(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = nktQuery(p, w, r);
  if (!q) return;
  const std::string code = jsTrim(qv(*q, "oktru"));
  try {
    json::Map out{{"tnved", json::Value()}};
    json::Array candidates;
    if (okOktruCode(code)) {
      if (auto t = tnvedFor(p, r.ctx, u.BranchID, code))
        for (const auto& kv : *t) out.set(kv.K, kv.V);
      candidates = tnvedCandidates(p, r.ctx, u.BranchID, code);
    }
    auto counts = p.db().queryRow(r.ctx, "SELECT COUNT(*), COUNT(DISTINCT oktru_code) FROM nkt_oktru_tnved WHERE branch_id = ?",
                                  u.BranchID);
    out.set("candidates", std::move(candidates));
    out.set("pairs", counts ? (*counts)[0].asInt() : 0);
    out.set("categories", counts ? (*counts)[1].asInt() : 0);
    ok(w, 200, std::move(out));
  } catch (const ErrUnsupported&) {
    p.fallback(w, r);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog
