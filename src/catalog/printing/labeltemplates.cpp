/*
 * Serves the label designer's templates from branch settings and brings old copies of built-in
 * presets up to date when they are read. labelTemplatesGet loads the branch's stored list and
 * active id and parses the built-in defaults. It then passes the stored list through
 * withShortCode, which matches stored templates to built-in ones by the text of their id. Any
 * shape these steps cannot read sends the request to toLegacy. labelTemplatesPut marks every
 * object template shortCodeOffered before storing it, so a later read returns those templates as
 * saved.
 */
#include "catalog/printing/labeltemplates.h"

#include <map>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/settings.h"
#include "catalog/printing/printraw.h"
#include "jsobj/jsobj.h"
#include "net/body.h"

namespace catalog {

namespace {

bool isText(const json::Value* v, std::string_view s) { return v && v->isString() && v->asString() == s; }

// The id text of a template: jsTpl of its id, "undefined" without one.
std::optional<std::string> idText(const json::Value& t) { return tplOf(t, "id"); }

// a === b for two members, either possibly missing (both missing: equal).
bool sameMember(const json::Value* a, const json::Value* b) {
  // A missing member equals only another missing member, so a present null and a missing member
  // count as different.
  if (!a || !b) return !a && !b;
  if (a->isNull() && b->isNull()) return true;
  return jsStrictEq(*a, *b);
}

const json::Value* firstOfType(const json::Array& elems, std::string_view type) {
  for (const auto& e : elems)
    if (e.isObject() && isText(e.get("type"), type)) return &e;
  return nullptr;
}

}  // namespace

// Indexes the built-in templates by id text first. A built-in that is not an object or has no id
// text makes the whole result nullopt. With duplicate ids the later built-in wins, because it
// overwrites the map entry.
std::optional<json::Array> withShortCode(const json::Array& stored, const json::Array& builtIn) {
  std::map<std::string, const json::Value*> index;
  for (const auto& b : builtIn) {
    if (!b.isObject()) return std::nullopt;
    auto id = idText(b);
    if (!id) return std::nullopt;
    index[*id] = &b;
  }
  json::Array out;
  out.reserve(stored.size());
  for (const auto& t : stored) {
    // A null stored template fails the whole list, while any other non-object value passes through
    // unchanged.
    if (t.isNull()) return std::nullopt;
    if (!t.isObject()) {
      out.push_back(t);
      continue;
    }
    auto id = idText(t);
    if (!id) return std::nullopt;
    const json::Value* offered = t.get("shortCodeOffered");
    const auto it = index.find(*id);
    // A template goes on to the upgrade only when all three hold: its id matches a built-in id, it
    // has no truthy shortCodeOffered, and its id starts with "preset_". For example, "custom_1" or
    // a flagged copy is kept exactly as stored.
    if (it == index.end() || (offered && truthy(*offered)) || id->rfind("preset_", 0) != 0) {
      out.push_back(t);
      continue;
    }
    const json::Value* own = t.get("elements");
    json::Array ownElems;
    if (own && truthy(*own)) {
      if (!own->isArray()) return std::nullopt;
      ownElems = own->asArray();
    }
    bool hasShort = false;
    for (const auto& e : ownElems) {
      if (e.isNull()) return std::nullopt;
      if (e.isObject() && isText(e.get("type"), "shortCode")) hasShort = true;
    }
    // A template that already has a shortCode element is left as is, so the upgrade never adds a
    // second one.
    if (hasShort) {
      out.push_back(t);
      continue;
    }
    const json::Value* pe = it->second->get("elements");
    const json::Array presetElems = pe && pe->isArray() ? pe->asArray() : json::Array{};
    const json::Value* S = firstOfType(presetElems, "shortCode");
    const json::Value* P = firstOfType(presetElems, "price");
    // When the matching preset has no shortCode element, the template stays unflagged and is
    // checked again on every read.
    if (!S) {
      out.push_back(t);
      continue;
    }
    json::Array elems;
    elems.reserve(ownElems.size() + 1);
    for (const auto& e : ownElems) {
      // A price element takes the preset's y and h only when its id strictly equals the id of the
      // preset's first price element, or when both lack an id. A y or h that the preset lacks is
      // removed from the copy rather than kept.
      if (P && e.isObject() && isText(e.get("type"), "price") && sameMember(e.get("id"), P->get("id"))) {
        json::Object copy = e.asObject();
        for (const char* k : {"y", "h"}) {
          if (const json::Value* pv = P->get(k))
            jsobj::Set(copy, k, *pv);
          else
            copy.erase(k);
        }
        elems.push_back(std::move(copy));
      } else {
        elems.push_back(e);
      }
    }
    // The preset's first shortCode element is appended after all of the template's own elements.
    // The entry is then flagged, so later reads skip it.
    elems.push_back(*S);
    json::Object entry = t.asObject();
    jsobj::Set(entry, "shortCodeOffered", true);
    jsobj::Set(entry, "elements", std::move(elems));
    out.push_back(std::move(entry));
  }
  return out;
}

// When nothing truthy is stored, templates is an empty list, and a falsy stored active id comes
// back as null. Any exception, a missing default list, or a list that cannot be read sends the
// request to toLegacy with an empty body.
void labelTemplatesGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  json::Object data;
  try {
    const SettingJS mineS = settingJS(p, r.ctx, u.BranchID, "label.templates");
    const SettingJS activeS = settingJS(p, r.ctx, u.BranchID, "label.active_id");
    const std::optional<json::Value> mine = mineS.found ? std::optional<json::Value>(mineS.value) : std::nullopt;
    const std::optional<json::Value> active = activeS.found ? std::optional<json::Value>(activeS.value) : std::nullopt;
    const auto defs = defaults(p, r.ctx);
    const auto dt = defs.find("label.templates");
    if (dt == defs.end()) return toLegacy(p, w, r, std::string());
    json::Value builtIn = jsobj::Parse(dt->second);
    json::Array templates;
    if (mine && truthy(*mine)) {
      if (!mine->isArray() || !builtIn.isArray()) return toLegacy(p, w, r, std::string());
      auto t = withShortCode(mine->asArray(), builtIn.asArray());
      if (!t) return toLegacy(p, w, r, std::string());
      templates = std::move(*t);
    }
    json::Object factory;
    // builtIn is moved only after withShortCode has finished, because that function's index points
    // into this value.
    factory.append("templates", std::move(builtIn));
    if (const auto da = defs.find("label.active_id"); da != defs.end()) factory.append("activeId", jsobj::Parse(da->second));
    data.append("templates", std::move(templates));
    data.append("activeId", active && truthy(*active) ? *active : json::Value());
    data.append("factory", std::move(factory));
  } catch (const std::exception&) {
    return toLegacy(p, w, r, std::string());
  }
  ok(w, 200, std::move(data));
}

// Text that does not parse becomes an empty value and gets the 400 for a missing templates array.
// An activeId given as null, or a template that is itself an array, goes to toLegacy with the raw
// body. Each object template is stored with shortCodeOffered set to true, so withShortCode never
// rewrites a template the user saved.
void labelTemplatesPut(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  json::Value body;
  try {
    body = jsobj::Parse(b.raw->text(r.ctx));
  } catch (const std::exception&) {
    body = json::Value();
  }
  const json::Value* list = body.isObject() ? body.get("templates") : nullptr;
  if (!list || !list->isArray()) return bad(w, 400, "templates должен быть массивом");
  const json::Value* activeId = body.get("activeId");
  if (activeId && activeId->isNull()) return toLegacy(p, w, r, b.raw);
  json::Array keep;
  keep.reserve(list->asArray().size());
  for (const auto& t : list->asArray()) {
    if (t.isArray()) return toLegacy(p, w, r, b.raw);
    if (t.isObject()) {
      json::Object copy = t.asObject();
      jsobj::Set(copy, "shortCodeOffered", true);
      keep.push_back(std::move(copy));
    } else {
      keep.push_back(t);
    }
  }
  json::Value stored(std::move(keep));
  try {
    upsertSettingJSON(p, r.ctx, u.BranchID, "label.templates", json::marshal(stored));
    // The active id is written only when the body has one, so leaving it out keeps the stored
    // value.
    if (activeId) upsertSettingJSON(p, r.ctx, u.BranchID, "label.active_id", json::marshal(*activeId));
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  json::Object data;
  data.append("templates", std::move(stored));
  if (activeId) data.append("activeId", *activeId);
  ok(w, 200, std::move(data), "Шаблоны этикеток сохранены");
}

}  // namespace catalog
