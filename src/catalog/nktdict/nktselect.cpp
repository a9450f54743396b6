/*
 * Keeps each branch's selected OKTRU and TNVED lists as settings arrays. It lists them against
 * `nkt_dict_items`, adds one code with a group and path built from the dictionary, replaces a
 * group's entries, and sets a group's keywords and TNVED code. Every change reads, edits and saves
 * the array while lockSelected holds the branch. OKTRU changes then ask the legacy side to drop
 * its group cache. A stored shape the code does not handle throws ErrUnsupported, which hands the
 * request to the fallback, or to the legacy server with its raw body.
 */
#include "catalog/nktdict/nktselect.h"

#include <map>
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/settings.h"
#include "catalog/nktdict/nktdicts.h"
#include "catalog/nktdict/nktlocalread.h"
#include "catalog/nktdict/nktvalues.h"
#include "catalog/nktdict/tnvedmemory.h"
#include "legacy/legacy.h"
#include "net/router.h"
#include "platform/log.h"

namespace catalog {

namespace {

// Either object form becomes a map and anything else an empty map, so a stored entry can be copied
// and edited.
json::Map asMap(const json::Value& v) {
  if (const json::Map* m = v.ifMap()) return *m;
  json::Map out;
  if (const json::Object* o = v.ifObject())
    for (const auto& kv : *o) out.set(kv.K, kv.V);
  return out;
}

// Takes the first `parts` hyphen-separated pieces of a code. Example: "01-02-03" gives "01" with 1
// and "01-02" with 2; with more parts than hyphens the whole code comes back.
std::string oktruPrefix(const std::string& code, size_t parts) {
  size_t pos = 0;
  for (size_t i = 0; i < parts; ++i) {
    pos = code.find('-', pos);
    if (pos == std::string::npos) return code;
    if (i + 1 < parts) ++pos;
  }
  return code.substr(0, pos);
}

}  // namespace

// Copies the group name, non-empty keywords and TNVED code from the first stored entry of the same
// group, so a new code shares its group's settings. It stops at that first match even when the
// entry holds none of them.
void inheritGroup(json::Map& entry, const json::Array& list, const std::string& groupCode) {
  for (const auto& el : list) {
    if (need(jsPropOr(el, "groupCode")) != groupCode) continue;
    const json::Value group = member(el, "group");
    if (truthy(group)) entry.set("group", group);
    const json::Value kw = member(el, "keywords");
    if (kw.isArray() && kw.size() > 0) entry.set("keywords", kw);
    const json::Value tn = member(el, "tnved");
    if (truthy(tn)) entry.set("tnved", need(jsToString(tn)));
    return;
  }
}

void nktGroupsInvalidate(Products& p, const platform::Context& ctx, const std::string& branch) {
  try {
    // A failure is only logged; the list stays saved and the answer goes on.
    p.lg().Bridge(ctx, "nkt-groups-invalidate", json::Map{{"branchId", branch}});
  } catch (const std::exception& e) {
    platform::logf("[НКТ] кэш групп кассы не сброшен: {}", e.what());
  }
}

std::optional<json::Map> selectedEntry(Products& p, const platform::Context& ctx, NktKind kind, const std::string& code,
                                       const json::Array& stored) {
  const bool oktru = kind == NktKind::Oktru;
  // The code must exist in the dictionary, retired or not; no row gives nullopt, which the caller
  // answers with 404.
  auto row = p.db().queryRow(ctx, "SELECT code, name FROM nkt_dict_items WHERE dict = ? AND code = ? LIMIT 1",
                             oktru ? "oktru" : "tnved", code);
  if (!row) return std::nullopt;
  const std::string rowCode = (*row)[0].asText(), rowName = (*row)[1].asText();
  json::Map entry;
  std::string groupCode;
  if (oktru) {
    const size_t parts = segmentCount(code);
    std::vector<std::string> ancestors;
    // Each shorter prefix is an ancestor, so "01-02-03" yields "01" and "01-02". The nearest one,
    // "01-02", becomes the group code.
    for (size_t n = 1; n < parts; ++n) ancestors.push_back(oktruPrefix(code, n));
    std::map<std::string, std::string> names;
    if (!ancestors.empty()) {
      sqlitedb::Args args;
      for (const auto& a : ancestors) args.push_back(sqlitedb::Arg(a));
      // One query fetches every ancestor name, and an ancestor missing from the table shows its
      // code in the path.
      for (const auto& r : p.db().queryv(
               ctx, "SELECT code, name FROM nkt_dict_items WHERE dict = 'oktru' AND code IN (" + marks(ancestors.size()) + ")",
               args))
        names[r[0].asText()] = r[1].asText();
    }
    auto nameOf = [&names](const std::string& c) {
      auto it = names.find(c);
      return it == names.end() ? std::string() : it->second;
    };
    std::string path;
    for (const auto& a : ancestors) {
      const std::string n = nameOf(a);
      path += (path.empty() ? "" : " \u203a ") + (n.empty() ? a : n);
    }
    // A code without ancestors is its own group, and the item's own name stands in when the group
    // has no name.
    groupCode = ancestors.empty() ? code : ancestors.back();
    const std::string sys = nameOf(groupCode);
    entry.set("code", rowCode);
    entry.set("name", rowName);
    entry.set("path", path);
    entry.set("groupCode", groupCode);
    entry.set("groupSystem", sys.empty() ? rowName : sys);
  } else {
    // A TNVED group is the code's first six characters, and the path shows how many live codes
    // share them.
    groupCode = code.substr(0, 6);
    auto n = p.db().queryRow(ctx,
                             "SELECT COUNT(*) FROM nkt_dict_items WHERE dict = 'tnved' AND retired_at IS NULL AND code LIKE "
                             "CONCAT(?, '%')",
                             groupCode);
    const int64_t count = n ? (*n)[0].asInt() : 0;
    entry.set("code", rowCode);
    entry.set("name", rowName);
    entry.set("path", "Коды " + groupCode + "\u2026 \u00b7 " + std::to_string(count));
    entry.set("groupCode", groupCode);
    entry.set("groupSystem", "Коды " + groupCode + "\u2026");
  }
  inheritGroup(entry, stored, groupCode);
  return entry;
}

handler selectedList(Products& p, std::string key, std::string dict) {
  return [&p, key, dict](net::ResponseWriter& w, net::Request& r, const User& u) {
    auto q = nktQuery(p, w, r);
    if (!q) return;
    try {
      const json::Array list = settingArray(p, r.ctx, u.BranchID, key);
      // An empty list answers [] without a query, which also keeps the IN list below from being
      // empty.
      if (list.empty()) return ok(w, 200, json::Array{});
      std::vector<std::string> codes;
      for (const auto& el : list) {
        // Every entry must be an object with a code; anything else sends the whole request to the
        // fallback.
        if (!el.isAnyObject()) throw ErrUnsupported();
        codes.push_back(need(jsProp(el, "code")));
      }
      sqlitedb::Args args{sqlitedb::Arg(dict)};
      for (const auto& c : codes) args.push_back(sqlitedb::Arg(c));
      struct found {
        std::string name;
        bool retired;
      };
      std::map<std::string, found> rows;
      for (const auto& row : p.db().queryv(
               r.ctx, "SELECT code, name, retired_at FROM nkt_dict_items WHERE dict = ? AND code IN (" + marks(codes.size()) + ")",
               args))
        rows[row[0].asText()] = found{row[1].asText(), !row[2].isNull()};
      json::Array out;
      // Stored order is kept. Each entry takes the dictionary's name when it has one, gains
      // retired when the item is retired, and gains missing when the code is absent from the
      // table.
      for (size_t i = 0; i < list.size(); ++i) {
        json::Map item = asMap(list[i]);
        auto it = rows.find(codes[i]);
        if (it != rows.end()) {
          if (!it->second.name.empty()) item.set("name", it->second.name);
          if (it->second.retired) item.set("retired", true);
        } else {
          item.set("missing", true);
        }
        out.push_back(std::move(item));
      }
      ok(w, 200, std::move(out));
    } catch (const ErrUnsupported&) {
      p.fallback(w, r);
    } catch (const std::exception& e) {
      fail(p, w, e);
    }
  };
}

handler nktAddSelected(Products& p, NktKind kind, std::string key) {
  return [&p, kind, key](net::ResponseWriter& w, net::Request& r, const User& u) {
    Body b = readBody(r);
    if (!b.ok || !b.obj.isAnyObject()) return toLegacy(p, w, r, b.raw);
    const bool oktru = kind == NktKind::Oktru;
    try {
      const std::string raw = need(jsOrString(member(b.obj, "code")));
      // An OKTRU code is only trimmed, while a TNVED code goes through asciiDigits.
      const std::string code = oktru ? jsTrim(raw) : asciiDigits(raw);
      if (code.empty()) return bad(w, 400, oktru ? "Не передан код категории" : "Не передан код ТНВЭД");
      json::Map entry;
      size_t total = 0;
      {
        // The lock is held from the read through the save, so the check and the append happen
        // under it; the cache drop below runs after it is released.
        auto lock = lockSelected(u.BranchID);
        json::Array stored = settingArray(p, r.ctx, u.BranchID, key);
        for (const auto& el : stored) {
          if (el.isNull()) throw ErrUnsupported();
          // A duplicate is a 200 with added false and reason "exists", and nothing is written.
          if (need(jsProp(el, "code")) == code)
            return ok(w, 200,
                      json::Map{{"added", false}, {"reason", "exists"}, {"total", static_cast<int64_t>(stored.size())}},
                      oktru ? "Категория уже в вашем списке" : "Код уже в вашем списке");
        }
        auto made = selectedEntry(p, r.ctx, kind, code, stored);
        if (!made)
          return bad(w, 404, oktru ? "Такой категории нет в справочнике Нацкаталога" : "Такого кода нет в справочнике ТНВЭД");
        entry = std::move(*made);
        stored.push_back(entry);
        saveSettingValue(p, r.ctx, u.BranchID, key, stored);
        total = stored.size();
      }
      // Only an OKTRU change drops the group cache, on a detached copy of the request's context.
      if (oktru) nktGroupsInvalidate(p, r.ctx.detached(), u.BranchID);
      ok(w, 200, json::Map{{"added", true}, {"item", std::move(entry)}, {"total", static_cast<int64_t>(total)}},
         oktru ? "Категория добавлена в ваши категории" : "Код добавлен в ваши коды ТНВЭД");
    } catch (const ErrUnsupported&) {
      toLegacy(p, w, r, b.raw);
    } catch (const std::exception& e) {
      fail(p, w, e);
    }
  };
}

handler nktSaveSelected(Products& p, NktKind kind, std::string key) {
  return [&p, kind, key](net::ResponseWriter& w, net::Request& r, const User& u) {
    Body b = readBody(r);
    if (!b.ok || !b.obj.isAnyObject()) return toLegacy(p, w, r, b.raw);
    const bool oktru = kind == NktKind::Oktru;
    try {
      const json::Value& body = b.obj;
      const std::string group = need(jsOrString(member(body, "group")));
      const std::string groupName = jsTrim(need(jsOrString(member(body, "groupName"))));
      const std::string groupSystem = jsTrim(need(jsOrString(member(body, "groupSystem"))));
      std::vector<const json::Value*> picked;
      const json::Value items = member(body, "items");
      // Items that are not objects or lack a truthy code are dropped without notice.
      if (items.isArray())
        for (const auto& it : items.asArray())
          if (it.isAnyObject() && truthy(member(it, "code"))) picked.push_back(&it);
      json::Array saved;
      {
        auto lock = lockSelected(u.BranchID);
        const json::Array stored = settingArray(p, r.ctx, u.BranchID, key);
        struct groupRec {
          json::Value keywords;
          std::string tnved;
        };
        std::map<std::string, groupRec> groups;
        // Group settings are gathered before any entry is dropped, so a group keeps its keywords
        // and TNVED when all its entries are replaced. The first non-empty value per group wins.
        if (oktru)
          for (const auto& el : stored) {
            if (el.isNull()) throw ErrUnsupported();
            const std::string gc = need(jsPropOr(el, "groupCode"));
            if (gc.empty()) continue;
            auto& g = groups[gc];
            const json::Value kw = member(el, "keywords");
            if (g.keywords.isNull() && kw.isArray() && kw.size() > 0) g.keywords = kw;
            const json::Value tn = member(el, "tnved");
            if (g.tnved.empty() && truthy(tn)) g.tnved = need(jsToString(tn));
          }
        // Without replace, entries under group are dropped and all others kept; with replace, the
        // list becomes just the picked items. Example: OKTRU group "01-02" drops "01-02-03" but
        // keeps "01-020" and "01-02" itself, because the prefix ends in a hyphen. TNVED group
        // "8471" drops every code starting with "8471". With an empty group, every entry is kept.
        if (!truthy(member(body, "replace"))) {
          const std::string prefix = oktru ? group + "-" : group;
          for (const auto& el : stored) {
            if (!group.empty()) {
              if (el.isNull()) throw ErrUnsupported();
              if (startsWith(need(jsPropOr(el, "code")), prefix)) continue;
            }
            saved.push_back(el);
          }
        }
        for (const json::Value* it : picked) {
          json::Map e;
          const std::string code = need(jsToString(member(*it, "code")));
          e.set("code", code);
          const json::Value nm = member(*it, "name");
          e.set("name", truthy(nm) ? need(jsToString(nm)) : code);
          const json::Value path = member(*it, "path");
          if (truthy(path)) e.set("path", need(jsToString(path)));
          if (!groupName.empty())
            e.set("group", groupName);
          else if (truthy(member(*it, "group")))
            e.set("group", need(jsOrString(member(*it, "group"))));
          if (!groupSystem.empty())
            e.set("groupSystem", groupSystem);
          else if (truthy(member(*it, "groupSystem")))
            e.set("groupSystem", need(jsToString(member(*it, "groupSystem"))));
          // The request's group wins over the item's groupCode, and an entry with neither gets no
          // groupCode.
          const std::string gc = !group.empty() ? group : need(jsOrString(member(*it, "groupCode")));
          if (!gc.empty()) e.set("groupCode", gc);
          if (oktru) {
            auto g = groups.find(gc);
            const json::Value kw = member(*it, "keywords");
            // The item's own non-empty keywords win; otherwise the values gathered for its group
            // fill in, and TNVED follows the same rule.
            if (kw.isArray() && kw.size() > 0)
              e.set("keywords", kw);
            else if (g != groups.end() && !g->second.keywords.isNull())
              e.set("keywords", g->second.keywords);
            const json::Value tn = member(*it, "tnved");
            const std::string t = truthy(tn) ? need(jsToString(tn)) : g != groups.end() ? g->second.tnved : std::string();
            if (!t.empty()) e.set("tnved", t);
          }
          saved.push_back(std::move(e));
        }
        // The list is saved even when nothing was picked, so replace with no items clears it.
        saveSettingValue(p, r.ctx, u.BranchID, key, saved);
      }
      if (oktru) nktGroupsInvalidate(p, r.ctx.detached(), u.BranchID);
      const std::string msg = (oktru ? "Отобрано категорий: " : "Отобрано кодов ТНВЭД: ") + std::to_string(saved.size());
      ok(w, 200, std::move(saved), msg);
    } catch (const ErrUnsupported&) {
      toLegacy(p, w, r, b.raw);
    } catch (const std::exception& e) {
      fail(p, w, e);
    }
  };
}

void nktGroupMeta(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok || !b.obj.isAnyObject()) return toLegacy(p, w, r, b.raw);
  try {
    const json::Value& body = b.obj;
    const std::string groupCode = need(jsOrString(member(body, "groupCode")));
    if (groupCode.empty()) return bad(w, 400, "Не указана группа");
    const json::Value kwIn = member(body, "keywords");
    json::Array keywords;
    // Keywords change only when an array is sent. Each word is trimmed and upper-cased, and blanks
    // and repeats are dropped, so ["milk ", "MILK", ""] becomes ["MILK"].
    const bool setKeywords = kwIn.isArray();
    if (setKeywords) {
      std::set<std::string> seen;
      for (const auto& k : kwIn.asArray()) {
        std::string word = jsUpper(jsTrim(need(jsToString(k))));
        if (word.empty() || !seen.insert(word).second) continue;
        keywords.push_back(word);
      }
      // A word holding the UTF-8 replacement character is refused with 400 before anything is
      // saved.
      for (const auto& k : keywords)
        if (k.asString().find("\xEF\xBF\xBD") != std::string::npos)
          return bad(w, 400, "Слова записались нечитаемо (потеряна кодировка) — наберите их заново русскими буквами");
    }
    // The presence of the key, not its value, decides whether tnved is set.
    const bool setTnved = body.get("tnved") != nullptr;
    const std::string tnved = setTnved ? need(jsOrString(member(body, "tnved"))) : std::string();
    json::Array saved;
    {
      auto lock = lockSelected(u.BranchID);
      const json::Array stored = settingArray(p, r.ctx, u.BranchID, kSelectedOktru);
      // Every entry of the group gets the same keywords and TNVED, and other entries are copied
      // unchanged. The list is saved even when no entry matched.
      for (const auto& el : stored) {
        if (el.isNull()) throw ErrUnsupported();
        if (need(jsPropOr(el, "groupCode")) != groupCode) {
          saved.push_back(el);
          continue;
        }
        json::Map copy = asMap(el);
        if (setKeywords) copy.set("keywords", keywords);
        if (setTnved) copy.set("tnved", tnved);
        saved.push_back(std::move(copy));
      }
      saveSettingValue(p, r.ctx, u.BranchID, kSelectedOktru, saved);
    }
    nktGroupsInvalidate(p, r.ctx.detached(), u.BranchID);
    try {
      // The sync runs after the save, and its failure is only logged; the answer still reports
      // success.
      tnvedSyncFromGroups(p, r.ctx, u.BranchID);
    } catch (const std::exception& e) {
      platform::logf("[НКТ] соответствия из групп не записаны: {}", e.what());
    }
    ok(w, 200, std::move(saved), "Настройки группы сохранены");
  } catch (const ErrUnsupported&) {
    toLegacy(p, w, r, b.raw);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

bool OwnsNktSelect(const net::Request& r) {
  // Owns only these six method-and-path pairs; the GET reads that routeNktSelect registers belong
  // to OwnsNktLocalRead.
  return requestIn(r, {"POST /api/nkt/oktru/tnved", "PUT /api/nkt/oktru/selected", "PUT /api/nkt/tnved/selected",
                       "PUT /api/nkt/oktru/group-meta", "POST /api/nkt/oktru/selected/add",
                       "POST /api/nkt/tnved/selected/add"});
}

void routeNktSelect(Products& p) {
  // Reads need products.view, and every change needs products.edit.
  p.mux->handle("GET /api/nkt/products/{id}/history", auth(p, "products.view", nktCodeHistory));
  p.mux->handle("GET /api/nkt/dict-items", auth(p, "products.view", nktDictItems));
  p.mux->handle("GET /api/nkt/dict-status", auth(p, "products.view", nktDictStatus));
  p.mux->handle("PUT /api/nkt/tnved/selected",
                auth(p, "products.edit", nktSaveSelected(p, NktKind::Tnved, std::string(kSelectedTnved))));
  p.mux->handle("PUT /api/nkt/oktru/selected",
                auth(p, "products.edit", nktSaveSelected(p, NktKind::Oktru, std::string(kSelectedOktru))));
  p.mux->handle("POST /api/nkt/tnved/selected/add",
                auth(p, "products.edit", nktAddSelected(p, NktKind::Tnved, std::string(kSelectedTnved))));
  p.mux->handle("POST /api/nkt/oktru/selected/add",
                auth(p, "products.edit", nktAddSelected(p, NktKind::Oktru, std::string(kSelectedOktru))));
  p.mux->handle("PUT /api/nkt/oktru/group-meta", auth(p, "products.edit", nktGroupMeta));
  p.mux->handle("POST /api/nkt/oktru/tnved", auth(p, "products.edit", nktRememberTnved));
}

}  // namespace catalog
