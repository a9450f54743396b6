// Shadow comparison: a GET of a compared module is answered by the primary
// side and asked again, in the background, of the other side; differences
// are counted, kept and logged.
#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include "gateway/gateway.h"
#include "gateway/modules.h"
#include "json/json.h"
#include "platform/log.h"
#include "platform/pool.h"

namespace gateway {

namespace {

// A primary body larger than 4 MiB is not copied, and such a request is not compared.
constexpr size_t kCaptureLimit = 4 * 1024 * 1024;

// Passes the primary's answer to the client and keeps a copy of its body.
class Capture : public net::PassWriter {
 public:
  using PassWriter::PassWriter;
  // Records the status the primary sends; a body written without one counts as 200.
  void writeHeader(int s) override {
    status_ = s;
    PassWriter::writeHeader(s);
  }
  bool write(std::string_view d) override {
    if (status_ == 0) status_ = 200;
    // Once a chunk would pass the limit, copying stops for good, so a partial copy never stands
    // for the whole body; the client still gets every byte.
    if (!big_ && buf_.size() + d.size() <= kCaptureLimit)
      buf_.append(d);
    else
      big_ = true;
    return PassWriter::write(d);
  }

  int status_ = 0;
  std::string buf_;
  bool big_ = false;
};

bool isObj(const json::Value& v) { return v.isAnyObject(); }

std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> ks;
  if (v.isMap())
    for (const auto& kv : v.asMap()) ks.push_back(kv.K);
  else
    for (const auto& kv : v.asObject()) ks.push_back(kv.K);
  return ks;
}

// Numbers compare as doubles, so 1 and 1.0 are equal; objects are equal when their key counts
// match and each key of a has an equal value in b, in any order.
bool deepEqual(const json::Value& a, const json::Value& b) {
  if (a.isNumber() && b.isNumber()) return a.asDouble() == b.asDouble();
  if (isObj(a) && isObj(b)) {
    if (a.size() != b.size()) return false;
    for (const auto& k : keysOf(a)) {
      const json::Value* x = a.get(k);
      const json::Value* y = b.get(k);
      if (!y || !deepEqual(*x, *y)) return false;
    }
    return true;
  }
  if (a.isArray() && b.isArray()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!deepEqual(a[i], b[i])) return false;
    return true;
  }
  if (a.kind() != b.kind()) return false;
  return a == b;
}

// Returns the first difference only; keys of both sides are merged into a sorted set, so objects
// are walked in key order, with paths like "items[2].price".
std::string firstDiff(const std::string& path, const json::Value& x, const json::Value& y) {
  if (deepEqual(x, y)) return "";
  std::string label = path.empty() ? "(весь ответ)" : path;
  if (isObj(x)) {
    if (!isObj(y)) return "поле " + label + ": разный тип";
    std::set<std::string> keys;
    for (auto& k : keysOf(x)) keys.insert(k);
    for (auto& k : keysOf(y)) keys.insert(k);
    for (const auto& k : keys) {
      std::string sub = path.empty() ? k : path + "." + k;
      const json::Value* a = x.get(k);
      const json::Value* b = y.get(k);
      if (!a || !b) return "поле " + sub + ": есть только в одном ответе";
      std::string d = firstDiff(sub, *a, *b);
      if (!d.empty()) return d;
    }
    return "";
  }
  if (x.isArray()) {
    if (!y.isArray() || x.size() != y.size()) return "поле " + label + ": разная длина списка";
    for (size_t i = 0; i < x.size(); ++i) {
      std::string d = firstDiff(path + "[" + std::to_string(i) + "]", x[i], y[i]);
      if (!d.empty()) return d;
    }
    return "";
  }
  return "поле " + label + ": разные значения";
}

// The copy gets a background context so the comparison outlives the client request, and an empty
// body; validators are dropped so the secondary cannot answer 304, and Accept-Encoding so re-asked
// answers come uncompressed.
net::Request copyForCompare(const net::Request& r) {
  net::Request c = r;
  c.ctx = platform::Context::background();
  c.body = std::make_shared<net::StringBody>("");
  c.contentLength = 0;
  c.headers.del("If-None-Match");
  c.headers.del("If-Modified-Since");
  c.headers.del("Accept-Encoding");
  c.pathValues.clear();
  c.pattern.clear();
  return c;
}

}  // namespace

// Both sides are parsed with plain doubles and map objects; if either is not JSON, only identical
// text counts as the same.
std::string jsonDiff(const std::string& a, const std::string& b) {
  json::ParseOptions o;
  o.numbers = json::Numbers::Double;
  o.objects = json::Objects::Map;
  auto x = json::tryParse(a, o);
  auto y = json::tryParse(b, o);
  if (x && y) return firstDiff("", *x, *y);
  if (a == b) return "";
  return "ответ не JSON и отличается";
}

std::string respDiff(int status, const std::string& body, int status2, const std::string& body2) {
  if (status != status2) return "код ответа " + std::to_string(status) + " ≠ " + std::to_string(status2);
  return jsonDiff(body, body2);
}

void Gateway::serveShadowed(ModState* m, const net::Handler& primary, const net::Handler& secondary,
                            net::ResponseWriter& w, net::Request& r) {
  Capture cap(w);
  primary(cap, r);
  // Nothing is compared when the copy was cut, the primary answered 304 or 5xx, or its body is
  // compressed, since such bytes cannot be matched against a recorded plain answer.
  if (cap.big_ || cap.status_ == 304 || cap.status_ >= 500 || w.header().has("Content-Encoding")) return;
  auto prepared = std::make_shared<net::Request>(copyForCompare(r));
  std::string body = std::move(cap.buf_);
  int status = cap.status_;
  net::Handler p = primary, s = secondary;
  // The task holds its own copies of body, status, handlers and request; m is a plain pointer, so
  // the module state must outlive the pool's tasks.
  bool taken = shadowPool_->tryRun([m, prepared, body = std::move(body), status, p, s] {
    try {
      net::Request c1 = *prepared;
      net::ResponseRecorder rec;
      s(rec, c1);
      m->shadow.compared.fetch_add(1);
      std::string d = respDiff(status, body, rec.code, rec.body);
      if (d.empty()) return;
      // On a difference both sides are asked again, each with a fresh copy of the request; if they
      // now agree, the case is counted as raced rather than mismatched.
      net::Request c2 = *prepared, c3 = *prepared;
      net::ResponseRecorder again1, again2;
      p(again1, c2);
      s(again2, c3);
      if (respDiff(again1.code, again1.body, again2.code, again2.body).empty()) {
        m->shadow.raced.fetch_add(1);
        return;
      }
      m->shadow.mismatched.fetch_add(1);
      std::string q = prepared->rawQuery.empty() ? "" : "?" + prepared->rawQuery;
      std::string text = prepared->method + " " + prepared->path + q + ": " + d;
      platform::logf("[ПЕРЕЕЗД] {} расходится с ответом второго поколения — {}", m->row->name,
                     platform::clientText(text, 2048));
      std::lock_guard l(m->shadow.mu);
      m->shadow.last.push_back(text);
      // Keeps only the newest 10 texts.
      if (m->shadow.last.size() > 10) m->shadow.last.erase(m->shadow.last.begin(), m->shadow.last.end() - 10);
    } catch (const std::exception& e) {
      platform::logf("[ПЕРЕЕЗД] сверка {}: сбой {}", platform::clientText(prepared->path), e.what());
    } catch (...) {
      platform::logf("[ПЕРЕЕЗД] сверка {}: сбой {}", platform::clientText(prepared->path), "неизвестное исключение");
    }
  });
  // When the pool takes no more work the comparison is dropped and counted as skipped; the
  // client's answer has already passed through either way.
  if (!taken) m->shadow.skipped.fetch_add(1);
}

}  // namespace gateway
