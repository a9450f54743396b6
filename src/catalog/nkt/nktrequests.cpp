/*
 * Calls the portal API to create registration requests, send them to moderation and read them
 * back. Each write goes through nktSend, which turns a failed call into the store's failure record
 * instead of letting the exception escape. nktRequestDetails reads a request's details, picks its
 * codes from the attribute list with nktAttrValue, and searches several known places for the
 * moderator comment. nktErrText renders an error value the way the failure record keeps it.
 */
#include "catalog/nkt/nktrequests.h"

#include "catalog/core/ecma.h"
#include "catalog/core/jsjson.h"
#include "catalog/nkt/nktvals.h"

namespace catalog {

namespace {

using nktvals::at;

// Used only for request creation, where a 401 or 403 means the key should be renewed in the
// settings.
constexpr const char* kCreateKeyMessage =
    "Токен НКТ недействителен или истёк (401). Обновите токен в Настройках → Касса ОФД → НКТ.";

}  // namespace

std::string nktRequestPath(const json::Value& id, const std::string& tail) {
  return "/products/requests/" + jsEncodeURIComponent(jsAnyString(id)) + tail;
}

NktSent nktSend(const platform::Context& ctx, const NktConf& c, const std::string& method, const std::string& path,
                const json::Value& body, const std::string& keyMessage) {
  NktSent out;
  try {
    out.answer = nktDoRaw(ctx, method, whatwgURL(c.base + path), c.key, &body, std::chrono::seconds(20), false).value;
    return out;
  } catch (const NktCallErr& e) {
    // Status 0 means no portal answer came back, so the call's own message is the error and no
    // status is recorded.
    json::Value error = e.message;
    if (e.status != 0) {
      // The portal's own words, as it wrote them (key order, number forms).
      json::ParseOptions o;
      // Numbers are kept as text and objects keep their key order, so re-stringifying reproduces
      // the portal's own text. For example, 1.50 stays 1.50 instead of becoming 1.5.
      o.numbers = json::Numbers::Text;
      o.objects = json::Objects::Ordered;
      auto doc = json::tryParse(e.raw, o);
      if (doc && doc->isAnyObject()) {
        for (const char* k : {"errors", "message"}) {
          const json::Value& m = at(*doc, k);
          if (!truthy(m)) continue;
          // "errors" is checked before "message", and the first truthy one wins. A text stays
          // text; any other value is kept as raw JSON text.
          error = m.isString() ? m : json::Value::raw(json::stringify(m));
          break;
        }
      }
    }
    // An empty keyMessage disables the replacement, so moderation submits pass the portal's own
    // error through.
    const bool keyRefused = !keyMessage.empty() && (e.status == 401 || e.status == 403);
    json::Map f{{"success", false}, {"error", keyRefused ? json::Value(keyMessage) : error}};
    if (e.status != 0) f.set("status", double(e.status));
    out.failure = std::move(f);
    return out;
  }
}

json::Map nktCreateRequest(const platform::Context& ctx, const NktConf& c, const json::Value& oktru,
                           const json::Value& attributes, bool autoPublication) {
  json::Value body = json::Map{{"oktru", oktru}, {"attributes", attributes}, {"autoPublication", autoPublication}};
  NktSent s = nktSend(ctx, c, "POST", "/products/requests", body, kCreateKeyMessage);
  if (s.failure) return *s.failure;
  const json::Value& a = *s.answer;
  return json::Map{{"success", true}, {"requestId", a.isAnyObject() ? at(a, "id") : json::Value()}, {"raw", a}};
}

bool nktSubmitModeration(const platform::Context& ctx, const NktConf& c, const json::Value& requestID) {
  // Sends an empty object as the body; any failure counts as false.
  return !nktSend(ctx, c, "PUT", nktRequestPath(requestID, "/moderation"), json::Map{}, "").failure;
}

std::optional<json::Value> nktAttrValue(const json::Value& attrs, const std::string& code) {
  if (!attrs.isArray()) return std::nullopt;
  for (const json::Value& a : attrs.asArray()) {
    const json::Value& c = at(a, "code");
    // Only the first attribute with this code is looked at. If it has neither a value nor a values
    // code, the answer is none even when a later duplicate holds one.
    if (!a.isAnyObject() || !c.isString() || c.asString() != code) continue;
    const json::Value* v = a.get("value");
    if (v && !v->isNull()) return *v;
    const json::Value& vs = at(a, "values");
    const json::Value* vc = vs.isAnyObject() ? vs.get("code") : nullptr;
    if (vc && !vc->isNull()) return *vc;
    return std::nullopt;
  }
  return std::nullopt;
}

json::Map nktRequestDetails(const platform::Context& ctx, const NktConf& c, const std::string& requestID) {
  NktReply r = nktGet(ctx, c, nktRequestPath(requestID, "/details"), {}, false);
  const json::Value& d = r.value;
  // The order is the priority: the nested status comment and similar keys come first, then the
  // flat keys.
  static const std::vector<std::vector<const char*>> kCommentKeys = {
      {"status", "comment"}, {"status", "message"}, {"status", "reason"}, {"comment"}, {"moderationComment"},
      {"rejectReason"},      {"reason"},            {"decisionComment"},  {"remark"},  {"note"}};
  std::vector<json::Value> candidates;
  for (const auto& path : kCommentKeys) {
    const json::Value* v = &d;
    // Walks one path step by step. A missing member or a non-object anywhere along the way yields
    // null for that candidate.
    for (const char* k : path) v = v && v->isAnyObject() ? v->get(k) : nullptr;
    candidates.push_back(v ? *v : json::Value());
  }
  const json::Value& attrs = at(d, "attributes");
  // The attribute comments come last, after every key on the details object.
  for (const char* k : {"comment", "moderation_comment"}) candidates.push_back(nktAttrValue(attrs, k).value_or(nullptr));
  json::Value comment;
  // The first non-null candidate whose text is not blank after trimming wins. For example,
  // status.comment "  " with rejectReason "bad" gives "bad"; numbers count through their text
  // form.
  for (const json::Value& v : candidates) {
    if (v.isNull()) continue;
    std::string t = jsTrim(jsAnyString(v));
    if (!t.empty()) {
      comment = std::move(t);
      break;
    }
  }
  json::Map out{{"ntin", nktAttrValue(attrs, "ntin").value_or(nullptr)},
                {"xtin", nktAttrValue(attrs, "xtin").value_or(nullptr)},
                {"gtin", nktAttrValue(attrs, "gtin").value_or(nullptr)},
                {"comment", std::move(comment)},
                {"raw", d}};
  const json::Value& st = at(d, "status");
  // status and statusValue are set only when status is an object carrying a code. A plain text
  // status stays only in raw.
  if (st.isAnyObject() && st.get("code")) {
    out.set("status", *st.get("code"));
    out.set("statusValue", at(st, "value"));
  }
  return out;
}

std::string nktErrText(const json::Value* v) {
  if (!v) return "undefined";
  // A raw value is already JSON text from the portal, so it goes out unquoted.
  if (v->isRaw()) return std::string(v->text());
  if (v->isString()) {
    std::string out;
    // A text is quoted and escaped like a JavaScript string literal, e.g. a"b becomes "a\"b".
    writeJSString(out, v->asString());
    return out;
  }
  try {
    return json::marshal(*v);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace catalog
