/*
 * Serves a fake national-catalogue HTTP API on a FakeServer. Every request reaches route() through
 * the server's fallback script. route() first returns any reply set with fail() for "METHOD
 * /path", then sends the search POST to searchCall(), anything under portalPath() to portalCall(),
 * and answers 404 otherwise. Cards, scripted statuses, created bodies, the key and failures live
 * in members guarded by mu_, so a test can change them while the server thread answers. portalCall
 * checks the key before any portal route, and detailsOf either steps through a request's script or
 * builds a default answer.
 */
#include "fakes/fake_nkt.h"

#include <cctype>
#include <sstream>

namespace fakes {

namespace {

// Returns a shared static null value when v is not an object or lacks k, so chained lookups such
// as at(at(x, "a"), "b") never dereference a null pointer.
const json::Value& at(const json::Value& v, std::string_view k) {
  static const json::Value none;
  const json::Value* p = v.isAnyObject() ? v.get(k) : nullptr;
  return p ? *p : none;
}

// A code member as text (numbers without a fraction).
std::string codeText(const json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.isNumber()) {
    std::ostringstream o;
    // With 17 significant digits a numeric code keeps every digit: 4600000000013 prints as
    // "4600000000013" and compares equal to the same code given as text.
    o.precision(17);
    o << v.asDouble();
    return o.str();
  }
  // Null, missing, object and other values give "", which callers treat as "no code".
  return "";
}

// ASCII lower case plus the Russian capitals.
std::string lower(const std::string& s) {
  std::string out;
  // Bytes below 0x80 are lowered one at a time. A 0xD0 lead byte that has a following byte is
  // rewritten as a pair, and both bytes are consumed by the ++i below.
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += char(std::tolower(c));
    } else if (c == 0xD0 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      // For example, 0xD0 0x90 becomes 0xD0 0xB0, and 0xD0 0xA0 (next branch) becomes 0xD1 0x80.
      if (d >= 0x90 && d <= 0x9F) {
        out += char(0xD0);
        out += char(d + 0x20);
      } else if (d >= 0xA0 && d <= 0xAF) {
        out += char(0xD1);
        out += char(d - 0x20);
      } else if (d == 0x81) {
        out += "\xD1\x91";
      } else {
        // Any other 0xD0 pair is copied unchanged.
        out += char(c);
        out += char(d);
      }
      ++i;
    } else {
      // Every other byte is copied as is, including other lead bytes, continuation bytes and a
      // 0xD0 at the very end. Such text therefore still compares case-sensitively.
      out += char(c);
    }
  }
  return out;
}

// Splits on whitespace and lowers each word. Blank input gives no words, which searchCall treats
// as no name match.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(lower(w));
  return out;
}

Reply jsonReply(int status, const json::Value& v) { return Reply::json(status, json::marshal(v)); }

}  // namespace

FakeNkt::FakeNkt() {
  // Until this line runs, the server answers with its own default 404.
  srv_.otherwise([this](const Recorded& rec) { return route(rec); });
}

// srv_ is declared first, so it is destroyed last. Stopping it here keeps route() from running on
// mu_ and the maps after they are gone.
FakeNkt::~FakeNkt() { srv_.stop(); }

void FakeNkt::acceptKey(std::string key, std::string rejectText) {
  std::lock_guard l(mu_);
  key_ = std::move(key);
  rejectText_ = std::move(rejectText);
}

void FakeNkt::card(const std::string& itemJson) {
  std::lock_guard l(mu_);
  cards_.push_back(json::parse(itemJson));
}

void FakeNkt::clearCards() {
  std::lock_guard l(mu_);
  cards_.clear();
}

void FakeNkt::statuses(const std::string& requestId, std::vector<std::string> detailsJson) {
  std::lock_guard l(mu_);
  // operator[] lets a test script an id before it is created, and the existing body and published
  // flag are kept. Resetting step makes a re-scripted request start at its first answer.
  reqs_[requestId].script = std::move(detailsJson);
  reqs_[requestId].step = 0;
}

std::vector<json::Value> FakeNkt::created() const {
  std::lock_guard l(mu_);
  return created_;
}

void FakeNkt::fail(const std::string& methodPath, Reply r) {
  std::lock_guard l(mu_);
  // A later call for the same key replaces the reply. Nothing removes an entry, so the failure
  // applies to every later matching request.
  fails_[methodPath] = std::move(r);
}

Reply FakeNkt::plainText(int status, const std::string& text) {
  Reply r;
  r.status = status;
  r.body = text;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  return r;
}

// Status only: no body and no headers.
Reply FakeNkt::empty(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply FakeNkt::redirect(const std::string& location, int status) {
  Reply r;
  r.status = status;
  r.headers.set("Location", location);
  return r;
}

Reply FakeNkt::slow(std::chrono::milliseconds d, int status, const std::string& body) {
  Reply r = Reply::json(status, body);
  // FakeServer waits this long before answering, but stop() cuts the wait short.
  r.delay = d;
  return r;
}

Reply FakeNkt::route(const Recorded& rec) {
  {
    std::lock_guard l(mu_);
    // The key is method plus decoded path, so one failure covers every query string of that path.
    auto it = fails_.find(rec.method + " " + rec.path);
    if (it != fails_.end()) return it->second;
  }
  if (rec.method == "POST" && rec.path == searchPath()) return searchCall(rec);
  const std::string head = portalPath() + "/";
  // substr keeps the leading slash: "/gwp/portal/api/v1/products/123" becomes "/products/123". A
  // path equal to portalPath() with no slash falls to the 404.
  if (rec.path.rfind(head, 0) == 0) return portalCall(rec, rec.path.substr(head.size() - 1));
  return Reply::json(404, R"({"message":"Not Found"})");
}

// The caller holds mu_. operator[] creates an entry for unknown ids, so they get the default
// onModeration answer with null attributes.
json::Value FakeNkt::detailsOf(const std::string& id, bool advance) {
  Req& q = reqs_[id];
  if (!q.script.empty()) {
    // i clamps to the last answer. Only reads with advance set move the step, and it stops at the
    // end. A three-answer script read through details therefore gives 0, 1, 2, 2, and so on, while
    // status reads only look at the current step.
    size_t i = std::min(q.step, q.script.size() - 1);
    if (advance && q.step + 1 < q.script.size()) ++q.step;
    return json::parse(q.script[i]);
  }
  // published is set only by PUT .../publish, which switches the default status to completed.
  json::Value status = q.published ? json::Value(json::Map{{"code", "completed"}, {"value", "Выполнено"}})
                                   : json::Value(json::Map{{"code", "onModeration"}, {"value", "На модерации"}});
  return json::Map{{"id", id}, {"status", status}, {"attributes", at(q.body, "attributes")}};
}

Reply FakeNkt::portalCall(const Recorded& rec, const std::string& rest) {
  std::lock_guard l(mu_);
  // An empty key turns the check off, so any key or none is accepted.
  if (!key_.empty()) {
    const std::string sent = rec.headers.get("X-API-KEY");
    if (sent.empty()) return jsonReply(403, json::Map{{"message", "Forbidden"}});
    if (sent != key_) return jsonReply(401, json::Map{{"message", rejectText_}});
  }
  constexpr std::string_view req = "/products/requests";
  if (rec.method == "POST" && rest == req) {
    auto body = json::tryParse(rec.body);
    // An unparsable body is recorded as a null value but still gets an id. Ids count up from req-1
    // and are never reset.
    created_.push_back(body ? *body : json::Value());
    const std::string id = "req-" + std::to_string(++next_);
    reqs_[id].body = body ? *body : json::Value();
    return jsonReply(200, json::Map{{"id", id}});
  }
  if (rest.rfind(std::string(req) + "/", 0) == 0) {
    // "/products/requests/req-1/details" gives tail "req-1/details". The split is at the last
    // slash, so the id is everything before it.
    std::string tail = rest.substr(req.size() + 1);
    size_t slash = tail.rfind('/');
    if (slash != std::string::npos) {
      const std::string id = tail.substr(0, slash), op = tail.substr(slash + 1);
      // PUT moderation only answers {}. Only publish changes state.
      if (rec.method == "PUT" && (op == "moderation" || op == "publish")) {
        if (op == "publish") reqs_[id].published = true;
        return jsonReply(200, json::Map{});
      }
      if (rec.method == "GET" && op == "details") return jsonReply(200, detailsOf(id, true));
      if (rec.method == "GET" && op == "status") return jsonReply(200, at(detailsOf(id, false), "status"));
    }
  }
  constexpr std::string_view prod = "/products/";
  if (rec.method == "GET" && rest.rfind(prod, 0) == 0) {
    // The code is everything after "/products/", slashes included. A request path with no further
    // slash, such as "/products/requests/x", also lands here and gets the 404.
    const std::string code = rest.substr(prod.size());
    for (const json::Value& c : cards_)
      for (const char* k : {"gtin", "ntin", "kztin"})
        if (!code.empty() && codeText(at(c, k)) == code) return jsonReply(200, c);
    return jsonReply(404, json::Map{{"code", "NOT_FOUND"}, {"message", "Товар не найден"}});
  }
  return jsonReply(404, json::Map{{"message", "Not Found"}});
}

Reply FakeNkt::searchCall(const Recorded& rec) {
  auto body = json::tryParse(rec.body);
  const std::string query = body ? codeText(at(*body, "query")) : std::string();
  // A size that is missing or not a number defaults to 20.
  const size_t size = body && at(*body, "size").isNumber() ? size_t(at(*body, "size").asDouble()) : 20;
  const std::vector<std::string> ws = words(query);
  json::Array items;
  size_t total = 0;
  std::lock_guard l(mu_);
  for (const json::Value& c : cards_) {
    bool match = false;
    // An exact code match needs a non-empty query that equals the card's gtin, ntin or kztin as
    // text.
    for (const char* k : {"gtin", "ntin", "kztin"}) match = match || (!query.empty() && codeText(at(c, k)) == query);
    if (!match && !ws.empty()) {
      const std::string name = lower(codeText(at(c, "nameRu")));
      match = true;
      // Every query word must be a substring of the lowered nameRu. For example, "Summer DRESS"
      // matches "red dress, summer".
      for (const std::string& w : ws) match = match && name.find(w) != std::string::npos;
    }
    if (!match) continue;
    ++total;
    // total counts every match while items stops at size, so totalSize can exceed the number of
    // items. Size 0 gives no items but the full total.
    if (items.size() < size) items.push_back(c);
  }
  return jsonReply(200, json::Map{{"items", std::move(items)}, {"pageInfo", json::Map{{"totalSize", int64_t(total)}}}});
}

}  // namespace fakes
