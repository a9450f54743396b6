// The receiving draft routes: the guard, reads and edits, closing, the
// journal, posting (exactly once) and the supply reconciliation scope.
#include "receiving/handler.h"

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "net/router.h"
#include "platform/log.h"

namespace receiving {

namespace {

const char* const kJSONType = "application/json; charset=utf-8";
// Body limits in bytes. A body longer than the limit is treated as unreadable.
const size_t kOpsLimit = 2162688;
const size_t kPostLimit = 4096;

// One posting at a time in the whole process; one supply opening at a time.
std::mutex postMu;
// Held around openSupply. A second request for the same supply waits, then finds the draft the
// first one stored.
std::mutex openMu;

// Absent members resolve to this null value, so calls to member can be chained without checks.
const json::Value kNull;
const json::Value& member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.get(key);
  return v ? *v : kNull;
}

void writeJSON(net::ResponseWriter& w, int status, const json::Value& v) {
  w.header().set("Content-Type", kJSONType);
  w.writeHeader(status);
  w.write(json::marshalLine(v));
}

void bad(net::ResponseWriter& w, int status, const std::string& message, const std::string& code = "") {
  // Error answers have the shape {"success":false,"message":...}, with "code" added only when one
  // is given.
  json::Map m{{"success", false}, {"message", message}};
  if (!code.empty()) m.set("code", code);
  writeJSON(w, status, m);
}

void okData(net::ResponseWriter& w, json::Value data) {
  writeJSON(w, 200, json::Map{{"success", true}, {"data", std::move(data)}});
}

// Passes a legacy server body through unchanged, with its status.
void relay(net::ResponseWriter& w, int status, const std::string& body) {
  w.header().set("Content-Type", kJSONType);
  w.writeHeader(status);
  w.write(body);
}

bool isSupplyScope(const std::string& scope) { return scope.rfind("supply:", 0) == 0; }

// The part after "supply:" must be 8 to 40 lowercase letters or digits.
bool validSupplyId(std::string_view id) {
  if (id.size() < 8 || id.size() > 40) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

bool blank(const std::string& s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// The branch comes from the user. A supply scope is kept as given. "mobile" becomes
// "mobile:<session>", or "mobile:user:<id>" when there is no session. Any other scope value,
// including none, falls back to "invoice".
Key keyFor(const legacy::User& u, const std::string& scope) {
  Key k{u.BranchID, "invoice"};
  if (isSupplyScope(scope))
    k.Scope = scope;
  else if (scope == "mobile")
    k.Scope = (u.mobile && !u.mobile->Session.empty()) ? "mobile:" + u.mobile->Session : "mobile:user:" + u.ID;
  return k;
}

Actor actorOf(const legacy::User& u, const std::string& device) {
  // When the name is empty or whitespace, the actor is shown by login.
  return Actor{u.ID, blank(u.Name) ? u.Login : u.Name, device};
}

// The answered JSON of one line: its data with "key" and "_v".
std::string lineJSON(const Line& l) {
  // Data that is not a map is replaced by an empty map. "key" and "_v" overwrite data fields with
  // the same names.
  json::Value x = l.Data.isMap() ? l.Data : json::Value(json::Map{});
  x.ifMap()->set("key", l.Key);
  x.ifMap()->set("_v", l.Version);
  return json::marshal(x);
}

// Every call answers the whole draft while a client changes one line: the
// answered JSON of the lines read from the store is kept by key, version
// and stored text, so an unchanged line is not written again. Bounded:
// emptied when it grows past the limit.
class LineTexts {
 public:
  std::string get(const Line& l) {
    // Lines without stored text are encoded each time and never cached.
    if (l.Text.empty()) return lineJSON(l);
    std::string id = l.Key;
    // The NUL separators keep parts apart: key "a" with version 12 and key "a1" with version 2
    // give different ids.
    id += '\0';
    id += std::to_string(l.Version);
    id += '\0';
    id += l.Text;
    {
      std::lock_guard g(mu_);
      if (auto it = texts_.find(id); it != texts_.end()) return it->second;
    }
    // Encoding happens outside the lock. Two threads may both encode the same line, and emplace
    // keeps the first entry.
    std::string out = lineJSON(l);
    std::lock_guard g(mu_);
    // At the limit the whole cache is emptied at once rather than trimmed.
    if (texts_.size() >= kLimit) texts_.clear();
    texts_.emplace(std::move(id), out);
    return out;
  }

 private:
  static constexpr size_t kLimit = 20000;
  std::mutex mu_;
  std::unordered_map<std::string, std::string> texts_;
};

LineTexts& lineTexts() {
  static LineTexts t;
  return t;
}

json::Value view(const std::optional<Doc>& d, const std::vector<std::string>& conflicts = {}) {
  json::Array cs(conflicts.begin(), conflicts.end());
  // With no draft the answer carries null data, version 0 and no "id".
  if (!d) return json::Map{{"conflicts", std::move(cs)}, {"data", json::Value()}, {"updatedAt", json::Value()}, {"version", 0}};
  json::Value data = d->Header.isMap() ? d->Header : json::Value(json::Map{});
  json::Array lines;
  lines.reserve(d->Lines.size());
  // Cached line JSON is embedded raw, so it is not parsed or encoded again.
  for (const Line& l : d->Lines) lines.push_back(json::Value::raw(lineTexts().get(l)));
  data.ifMap()->set("lines", std::move(lines));
  return json::Map{{"conflicts", std::move(cs)},
                   {"data", std::move(data)},
                   {"id", d->ID},
                   {"updatedAt", d->UpdatedAt},
                   {"version", d->Version}};
}

// ErrTooBig maps to 413 and ErrBadOp to 400. Anything else is logged and answered as 500 with its
// text.
void fail(net::ResponseWriter& w, const std::exception& e) {
  if (dynamic_cast<const ErrTooBig*>(&e)) return bad(w, 413, e.what());
  if (dynamic_cast<const ErrBadOp*>(&e)) return bad(w, 400, e.what());
  platform::logf("[ПРИЁМКА] {}", e.what());
  bad(w, 500, std::string("Черновик накладной не сохранился на кассе: ") + e.what());
}

// A body read as JSON within a limit; none when longer or unreadable.
std::optional<json::Value> readJSON(net::Request& r, size_t limit) {
  std::string b;
  try {
    // Reading one byte past the limit shows an over-limit body: exactly limit bytes pass, limit+1
    // bytes are refused.
    b = r.readBody(limit + 1);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (b.size() > limit) return std::nullopt;
  return json::tryParse(b);
}

// A 64-bit integer member as a typed decoder takes it: absent or null is 0;
// a number with a fraction, or any other kind, fails.
bool readInt(const json::Value& v, std::int64_t& out) {
  if (v.isNull()) return out = 0, true;
  if (!v.isNumber()) return false;
  double d = v.asDouble();
  // 3.0 gives 3 and 3.5 fails. The 9.2e18 bound stays below the int64 maximum of about 9.22e18, so
  // the cast cannot overflow.
  if (d != std::trunc(d) || std::fabs(d) > 9.2e18) return false;
  out = static_cast<std::int64_t>(d);
  return true;
}

bool readText(const json::Value& v, std::string& out) {
  // Null or absent clears the output and is accepted.
  if (v.isNull()) return out.clear(), true;
  if (!v.isString()) return false;
  out = v.asString();
  return true;
}

std::optional<std::vector<Op>> readOps(const json::Value& body, std::string& clientId) {
  if (!body.isMap() || !readText(member(body, "clientId"), clientId)) return std::nullopt;
  const json::Value& list = member(body, "ops");
  // A missing or null "ops" gives an empty list, which applyOps then refuses.
  if (!list.isNull() && !list.isArray()) return std::nullopt;
  std::vector<Op> ops;
  for (const auto& o : list.asArray()) {
    // A null element becomes a default Op. Any other non-map element fails the whole body.
    if (o.isNull()) {
      ops.emplace_back();
      continue;
    }
    if (!o.isMap()) return std::nullopt;
    Op op;
    if (!readText(member(o, "op"), op.Op) || !readText(member(o, "key"), op.Key) ||
        !readInt(member(o, "version"), op.Version))
      return std::nullopt;
    const json::Value& d = member(o, "data");
    if (!d.isNull() && !d.isMap()) return std::nullopt;
    if (d.isMap()) op.Data = d;
    ops.push_back(std::move(op));
  }
  return ops;
}

}  // namespace

// A lenient number: true and false give 1 and 0, and non-finite values give 0. A string is trimmed
// and must parse completely, so " 12.5 " gives 12.5 while "12abc", "" and "inf" give 0. Any other
// kind gives 0.
double num(const json::Value& v) {
  if (v.isBool()) return v.asBool() ? 1 : 0;
  if (v.isNumber()) {
    double d = v.asDouble();
    return std::isfinite(d) ? d : 0;
  }
  if (v.isString()) {
    std::string s = v.asString();
    size_t a = s.find_first_not_of(" \t\n\r\f\v");
    if (a == std::string::npos) return 0;
    s = s.substr(a, s.find_last_not_of(" \t\n\r\f\v") - a + 1);
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(d)) return 0;
    return d;
  }
  return 0;
}

json::Value BuildArrival(const std::optional<Doc>& d) {
  if (!d || d->Lines.empty()) throw ErrInvalid("Добавьте хотя бы один товар");
  json::Array items;
  for (const Line& l : d->Lines) {
    const json::Value& x = l.Data;
    // The quantity is truncated: "2.9" gives 2, while 0.5 truncates to 0 and is refused.
    double qty = std::trunc(num(member(x, "qty")));
    if (!(qty > 0)) throw ErrInvalid("Количество должно быть больше 0");
    double in = num(member(x, "priceIn")), out = num(member(x, "priceOut"));
    if (in < 0 || out < 0) {
      const json::Value& name = member(x, "name");
      throw ErrInvalid("«" + (name.isString() ? name.asString() : std::string()) + "»: цена не может быть отрицательной");
    }
    json::Value q(static_cast<std::int64_t>(qty));
    // Lines with kind "existing" reference a product. An empty or non-string expiresAt is sent as
    // null. Any other kind creates a product from "body", with both prices overwritten by the
    // checked ones.
    if (member(x, "kind") == json::Value("existing")) {
      const json::Value& pid = member(x, "productId");
      const json::Value& exp = member(x, "expiresAt");
      items.push_back(json::Map{{"productId", pid.isString() ? pid.asString() : std::string()},
                                {"qty", q},
                                {"priceIn", in},
                                {"priceOut", out},
                                {"expiresAt", exp.isString() && !exp.asString().empty() ? exp : json::Value()}});
    } else {
      const json::Value& body = member(x, "body");
      json::Value product = body.isMap() ? body : json::Value(json::Map{});
      product.ifMap()->set("priceIn", in);
      product.ifMap()->set("priceOut", out);
      items.push_back(json::Map{{"product", std::move(product)}, {"qty", q}});
    }
  }
  const json::Value& exp = member(d->Header, "exp");
  json::Map expenses;
  // Missing expense fields count as 0. A negative one refuses the whole arrival.
  for (const char* k : {"logistics", "customs", "loaders", "other"}) {
    double v = num(member(exp, k));
    if (v < 0) throw ErrInvalid("Накладные расходы не могут быть отрицательными");
    expenses.set(k, v);
  }
  const json::Value& sup = member(d->Header, "supplierId");
  const json::Value& inv = member(d->Header, "invoiceNo");
  // A missing or non-string supplier or invoice number is sent as "".
  return json::Map{{"supplierId", sup.isString() ? sup : json::Value("")},
                   {"invoiceNo", inv.isString() ? inv : json::Value("")},
                   {"expenses", std::move(expenses)},
                   {"items", std::move(items)}};
}

json::Value SupplyItems(const Doc& d) {
  static const char* const kept[] = {"name",    "barcode", "externalCode", "productId",   "priceIn",  "priceOut",
                                     "markupPercent", "gtin", "ntin",      "nktCategory", "cardData", "photoUrl"};
  json::Array out;
  for (const Line& l : d.Lines) {
    double q = std::trunc(num(member(l.Data, "qty")));
    // Lines whose truncated quantity is not positive are skipped here, not refused.
    if (!(q > 0)) continue;
    json::Map item{{"qty", static_cast<std::int64_t>(q)}};
    for (const char* k : kept)
      if (const json::Value* v = l.Data.get(k)) item.set(k, *v);
    out.push_back(std::move(item));
  }
  return out;
}

// ---------------------------------------------------------------- handler

struct Handler::State : std::enable_shared_from_this<Handler::State> {
  std::shared_ptr<Store> store;
  std::shared_ptr<Legacy> lg;
  net::ServeMux mux;
  std::mutex mu;
  std::condition_variable cv;
  // The number of event emits still running. wait and the destructor block on it.
  int running = 0;

  using Route = void (State::*)(net::ResponseWriter&, net::Request&, const legacy::User&);
  net::Handler guarded(Route fn);

  void notify(const Key& key, const std::optional<Doc>& d, const std::string& clientId);
  void getDraft(net::ResponseWriter& w, net::Request& r, const legacy::User& u);
  void applyOps(net::ResponseWriter& w, net::Request& r, const legacy::User& u);
  void closeDraft(net::ResponseWriter& w, net::Request& r, const legacy::User& u);
  void journal(net::ResponseWriter& w, net::Request& r, const legacy::User& u);
  void post(net::ResponseWriter& w, net::Request& r, const legacy::User& u);

  // Supply reconciliation.
  std::optional<Doc> openSupply(net::ResponseWriter& w, net::Request& r, const Key& key, const legacy::User& u);
  std::optional<json::Value> fetchSupply(net::ResponseWriter& w, net::Request& r, const std::string& id);
  void postSupply(net::ResponseWriter& w, net::Request& r, const Key& key, const Doc& d, const Actor& a);
  std::optional<legacy::ActResult> callLegacy(net::ResponseWriter& w, net::Request& r, const Doc& d,
                                              const std::string& method, const std::string& path, const Actor& a,
                                              const json::Value& body, const std::string& idemKey);
};

net::Handler Handler::State::guarded(Route fn) {
  // Checks run in order: identity through the legacy server (an auth error gives its own status,
  // any other failure gives 502), then the phone's route allowance, then either arrival
  // permission. Supply scopes also need a valid id, a non-phone user and full stock.arrival.
  return [this, fn](net::ResponseWriter& w, net::Request& r) {
    legacy::User u;
    try {
      u = lg->Me(r.ctx, r);
    } catch (const legacy::AuthError& e) {
      return bad(w, legacy::AuthStatus(e), legacy::AuthMessage(e));
    } catch (const std::exception& e) {
      platform::logf("[ПРИЁМКА] вход через старый сервер: {}", e.what());
      return bad(w, 502, "Касса перезапускается — подождите несколько секунд", "legacy_unavailable");
    }
    if (!u.MobileAllows(r.method, r.path)) return bad(w, 403, "Этот экран телефону недоступен");
    if (!u.Can({"stock.arrival", "stock.quick_arrival"})) return bad(w, 403, "Недостаточно прав для этой операции");
    std::string scope = r.query("scope");
    if (isSupplyScope(scope)) {
      if (!validSupplyId(std::string_view(scope).substr(7))) return bad(w, 400, "Неверный номер поставки");
      if (u.mobile) return bad(w, 403, "Этот экран телефону недоступен");
      if (!u.Can({"stock.arrival"})) return bad(w, 403, "Недостаточно прав для этой операции");
    }
    try {
      (this->*fn)(w, r, u);
    } catch (const std::exception& e) {
      // Once a status is sent, an exception can only be logged.
      if (!w.wroteHeader()) fail(w, e);
      else platform::logf("[ПРИЁМКА] {}", e.what());
    }
  };
}

void Handler::State::notify(const Key& key, const std::optional<Doc>& d, const std::string& clientId) {
  // Only invoice drafts are announced. Mobile and supply scopes change silently.
  if (key.scope() != "invoice") return;
  json::Map payload{{"updatedAt", d ? json::Value(d->UpdatedAt) : json::Value()},
                    {"clientId", clientId.empty() ? json::Value() : json::Value(clientId)},
                    {"version", d ? d->Version : 0}};
  {
    // running is raised before the thread starts, so wait cannot miss the emit.
    std::lock_guard l(mu);
    ++running;
  }
  std::string room = "branch:" + key.Branch;
  // The emit runs detached with a 3-second timeout, so the request does not wait for the screens.
  // Failures are only logged.
  std::thread([self = shared_from_this(), room, payload = json::Value(std::move(payload))] {
    State* s = self.get();
    try {
      platform::Context ctx = platform::Context::background().withTimeout(std::chrono::seconds(3));
      s->lg->Emit(ctx, room, "arrival-draft:changed", payload);
    } catch (const std::exception& e) {
      platform::logf("[ПРИЁМКА] событие экранам не ушло: {}", e.what());
    } catch (...) {
      platform::logf("[ПРИЁМКА] событие экранам не ушло: неизвестная ошибка");
    }
    std::lock_guard l(s->mu);
    --s->running;
    s->cv.notify_all();
  }).detach();
}

void Handler::State::getDraft(net::ResponseWriter& w, net::Request& r, const legacy::User& u) {
  Key key = keyFor(u, r.query("scope"));
  std::optional<Doc> d;
  if (isSupplyScope(key.Scope)) {
    bool answered = false;
    {
      std::lock_guard l(openMu);
      // openSupply writes its own error answer before returning nullopt, so nullopt here means the
      // response is already out.
      d = openSupply(w, r, key, u);
      answered = !d;
    }
    if (answered) return;
  } else {
    d = store->Get(r.ctx, key);
  }
  okData(w, view(d));
}

void Handler::State::applyOps(net::ResponseWriter& w, net::Request& r, const legacy::User& u) {
  auto body = readJSON(r, kOpsLimit);
  std::string clientId;
  std::optional<std::vector<Op>> ops;
  if (body) ops = readOps(*body, clientId);
  // An unreadable body, malformed ops and an empty list all get the same 400.
  if (!ops || ops->empty()) return bad(w, 400, "Нет операций черновика");
  Key key = keyFor(u, r.query("scope"));
  // Ops do not recreate a supply draft. Once it is gone, the client must reopen the supply.
  if (isSupplyScope(key.Scope) && !store->Get(r.ctx, key))
    return bad(w, 409, "Сверки этой поставки уже нет — откройте поставку заново", "draft.gone");
  Result res = store->Apply(r.ctx, key, actorOf(u, clientId), *ops);
  notify(key, res.Doc, clientId);
  // Conflicts from Apply are returned alongside the resulting draft.
  okData(w, view(res.Doc, res.Conflicts));
}

void Handler::State::closeDraft(net::ResponseWriter& w, net::Request& r, const legacy::User& u) {
  // A missing or empty reason becomes "discarded".
  std::string reason = r.hasQuery("reason") ? r.query("reason") : "discarded";
  if (reason.empty()) reason = "discarded";
  std::string clientId = r.query("clientId");
  Key key = keyFor(u, r.query("scope"));
  bool closed = false;
  try {
    closed = store->Finish(r.ctx, key, reason, actorOf(u, clientId), r.query("arrivalId"));
  } catch (const std::invalid_argument& e) {
    return bad(w, 400, e.what());
  }
  if (closed) notify(key, std::nullopt, clientId);
  // The answer reports whether something was closed. A closed draft has version 0.
  okData(w, json::Map{{"closed", closed}, {"updatedAt", json::Value()}, {"version", 0}});
}

void Handler::State::journal(net::ResponseWriter& w, net::Request& r, const legacy::User& u) {
  okData(w, store->Journal(r.ctx, keyFor(u, r.query("scope"))));
}

std::optional<legacy::ActResult> Handler::State::callLegacy(net::ResponseWriter& w, net::Request& r, const Doc& d,
                                                            const std::string& method, const std::string& path,
                                                            const Actor& a, const json::Value& body,
                                                            const std::string& idemKey) {
  // Returns the result only for status below 300. On transport failure (recorded with status 0,
  // answered 502) or a legacy error (recorded with the body's message, body relayed) the response
  // is written and nullopt returned.
  legacy::ActResult res;
  try {
    res = lg->Act(r.ctx, r, method, path, body, idemKey);
  } catch (const std::exception& e) {
    // Failures are recorded on a background context so the record survives a cancelled request.
    store->PostFailed(platform::Context::background(), d.ID, 0, e.what(), a);
    platform::logf("[ПРИЁМКА] проведение {}: {}", d.ID, e.what());
    bad(w, 502, "Касса не ответила — ничего не проведено, документ на месте. Повторите через несколько секунд.",
        "legacy_unavailable");
    return std::nullopt;
  }
  if (res.status < 300) return res;
  std::string message;
  if (auto v = json::tryParse(res.body); v && v->isMap() && member(*v, "message").isString())
    message = member(*v, "message").asString();
  store->PostFailed(platform::Context::background(), d.ID, res.status, message, a);
  relay(w, res.status, res.body);
  return std::nullopt;
}

void Handler::State::post(net::ResponseWriter& w, net::Request& r, const legacy::User& u) {
  auto body = readJSON(r, kPostLimit);
  std::string docId, clientId;
  std::int64_t version = 0;
  // docId is required. Version and clientId may be absent, and the version then counts as 0.
  if (!body || !body->isMap() || !readText(member(*body, "docId"), docId) ||
      !readInt(member(*body, "version"), version) || !readText(member(*body, "clientId"), clientId) || docId.empty())
    return bad(w, 400, "Не указано, какую накладную проводить");
  // postMu makes the check, the legacy call and MarkPosted one step across the process, so two
  // requests for one draft cannot both post it.
  std::lock_guard l(postMu);
  Key key = keyFor(u, r.query("scope"));
  const bool supply = isSupplyScope(key.Scope);
  const std::string gone = std::string(supply ? "Этой сверки" : "Этой накладной") +
                           " уже нет на кассе — её провели или очистили с другого устройства. Обновите экран.";
  // An already posted document replays its recorded answer, marked with Idempotent-Replayed, but
  // only for the branch it was posted in.
  if (auto rec = store->Posted(r.ctx, docId)) {
    // The record answers only the branch it was posted for.
    if (rec->Branch != u.BranchID) return bad(w, 409, gone, "draft.gone");
    w.header().set("Idempotent-Replayed", "true");
    return relay(w, 200, rec->Response);
  }
  std::optional<Doc> d = store->Get(r.ctx, key);
  if (!d || d->ID != docId) return bad(w, 409, gone, "draft.gone");
  // The client must post the version it has seen. Any later change gets 409 draft.changed.
  if (d->Version != version)
    return bad(w, 409,
               std::string("Строки только что изменили с другого устройства — проверьте их и нажмите ") +
                   (supply ? "«Провести»" : "«Сохранить поступление»") + " ещё раз.",
               "draft.changed");
  Actor a = actorOf(u, clientId);
  if (supply) return postSupply(w, r, key, *d, a);
  json::Value arrival;
  try {
    arrival = BuildArrival(d);
  } catch (const ErrInvalid& e) {
    return bad(w, 400, e.Msg);
  }
  // The idempotency key is the draft id and version, for example "abc-v7".
  auto res = callLegacy(w, r, *d, "POST", "/api/stock/arrivals", a, arrival, d->ID + "-v" + std::to_string(d->Version));
  if (!res) return;
  std::string arrivalId;
  if (auto v = json::tryParse(res->body); v && v->isMap()) {
    const json::Value& id = member(member(*v, "data"), "id");
    if (id.isString()) arrivalId = id.asString();
  }
  // The arrival already exists on the legacy server, so a failure to mark the draft is only logged
  // and the success is still relayed.
  try {
    store->MarkPosted(platform::Context::background(), key, d->ID, arrivalId, res->body);
  } catch (const std::exception& e) {
    platform::logf("[ПРИЁМКА] накладная {} проведена (поступление {}), но черновик не закрыт: {}", d->ID, arrivalId,
                   e.what());
  }
  notify(key, std::nullopt, clientId);
  relay(w, res->status, res->body);
}

// ------------------------------------------------------- supply reconciliation

std::optional<json::Value> Handler::State::fetchSupply(net::ResponseWriter& w, net::Request& r, const std::string& id) {
  legacy::ActResult res;
  try {
    // A GET with no body and no idempotency key.
    res = lg->Act(r.ctx, r, "GET", "/api/supplies/" + id, std::nullopt, "");
  } catch (const std::exception& e) {
    platform::logf("[ПРИЁМКА] поставка {}: {}", id, e.what());
    bad(w, 502, "Касса не ответила — повторите через несколько секунд", "legacy_unavailable");
    return std::nullopt;
  }
  if (res.status >= 300) {
    relay(w, res.status, res.body);
    return std::nullopt;
  }
  auto v = json::tryParse(res.body);
  // Anything but {"data":{...}} counts as an unreadable answer.
  if (!v || !v->isMap() || !member(*v, "data").isMap()) {
    bad(w, 502, "Касса ответила непонятно — поставка не открыта");
    return std::nullopt;
  }
  return member(*v, "data");
}

std::optional<Doc> Handler::State::openSupply(net::ResponseWriter& w, net::Request& r, const Key& key,
                                              const legacy::User& u) {
  // An existing draft is returned without asking the legacy server.
  if (auto d = store->Get(r.ctx, key)) return d;
  const std::string id = key.Scope.substr(7);
  auto sup = fetchSupply(w, r, id);
  if (!sup) return std::nullopt;
  if (member(*sup, "status") != json::Value("pending")) {
    bad(w, 409, "Поставка уже обработана — сверять нечего", "supply.closed");
    return std::nullopt;
  }
  std::vector<Op> ops;
  json::Map header{{"supplyId", id}};
  // Header fields missing from the supply are stored as null.
  for (const char* k : {"number", "distributorName", "source", "mode", "markupPercent", "repName", "createdAt"})
    header.set(k, member(*sup, k));
  ops.push_back(Op{"header", "", 0, json::Value(std::move(header))});
  for (const auto& it : member(*sup, "items").asArray()) {
    if (!it.isMap()) continue;
    const json::Value& lid = member(it, "id");
    if (!lid.isString() || lid.asString().empty()) continue;
    json::Map data;
    for (const auto& kv : it.asMap())
      if (kv.K != "id" && kv.K != "createdProductId") data.set(kv.K, kv.V);
    data.set("expected", member(it, "qty"));
    if (member(it, "priceOut").isNull()) data.set("priceOut", member(it, "currentPriceOut"));
    ops.push_back(Op{"line", lid.asString(), 0, json::Value(std::move(data))});
  }
  return store->Apply(r.ctx, key, actorOf(u, r.query("clientId")), ops).Doc;
}

void Handler::State::postSupply(net::ResponseWriter& w, net::Request& r, const Key& key, const Doc& d, const Actor& a) {
  const std::string id = key.Scope.substr(7);
  // The status is read again at posting time, because another device may have handled the supply.
  auto sup = fetchSupply(w, r, id);
  if (!sup) return;
  const json::Value& status = member(*sup, "status");
  if (status == json::Value("pending")) {
    // Items are written before approval. If either call fails, callLegacy has already answered.
    if (!callLegacy(w, r, d, "PUT", "/api/supplies/" + id + "/items", a, json::Map{{"items", SupplyItems(d)}}, ""))
      return;
    auto approved = callLegacy(w, r, d, "POST", "/api/supplies/" + id + "/approve", a, json::Map{}, "");
    if (!approved) return;
    try {
      store->MarkPosted(platform::Context::background(), key, d.ID, id, approved->body);
    } catch (const std::exception& e) {
      platform::logf("[ПРИЁМКА] поставка {} проведена, но сверка не закрыта: {}", id, e.what());
    }
    return relay(w, 200, approved->body);
  }
  // Already approved elsewhere: the reconciliation is closed with a fixed success answer.
  if (status == json::Value("approved")) {
    const std::string answer = R"({"message":"Поставка уже проведена","success":true})";
    try {
      store->MarkPosted(platform::Context::background(), key, d.ID, id, answer);
    } catch (const std::exception& e) {
      platform::logf("[ПРИЁМКА] сверка {} не закрыта: {}", d.ID, e.what());
    }
    return relay(w, 200, answer);
  }
  // Any other status discards the draft, and the answer is 409.
  try {
    store->Finish(r.ctx, key, "discarded", a, "");
  } catch (const std::exception& e) {
    platform::logf("[ПРИЁМКА] {}", e.what());
  }
  bad(w, 409, "Поставку отклонили — сверка закрыта", "supply.closed");
}

Handler::Handler(std::shared_ptr<Store> store, std::shared_ptr<Legacy> lg) : st_(std::make_shared<State>()) {
  st_->store = std::move(store);
  st_->lg = std::move(lg);
  // The routes capture the raw State pointer. State lives as long as st_, and notify threads keep
  // their own reference.
  State* s = st_.get();
  s->mux.handle("GET /api/receiving/draft", s->guarded(&State::getDraft));
  s->mux.handle("POST /api/receiving/draft/ops", s->guarded(&State::applyOps));
  s->mux.handle("DELETE /api/receiving/draft", s->guarded(&State::closeDraft));
  s->mux.handle("GET /api/receiving/draft/journal", s->guarded(&State::journal));
  s->mux.handle("POST /api/receiving/draft/post", s->guarded(&State::post));
}

// Waits up to 5 seconds for emits. Threads still running after that keep State alive through their
// own reference.
Handler::~Handler() { wait(std::chrono::seconds(5)); }

void Handler::serve(net::ResponseWriter& w, net::Request& r) { st_->mux.serve(w, r); }

void Handler::wait(std::chrono::milliseconds limit) {
  std::unique_lock l(st_->mu);
  st_->cv.wait_for(l, limit, [&] { return st_->running == 0; });
}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Store> store, std::shared_ptr<Legacy> lg) {
  return std::make_shared<Handler>(std::move(store), std::move(lg));
}

// ---------------------------------------------------------------- legacy

namespace {

class ClientLegacy : public Legacy {
 public:
  // The client is held by reference and must outlive this adapter.
  explicit ClientLegacy(legacy::Client& c) : c_(c) {}
  legacy::User Me(const platform::Context& ctx, const net::Request& in) override { return c_.Me(ctx, in); }
  legacy::ActResult Act(const platform::Context& ctx, const net::Request& in, const std::string& method,
                        const std::string& path, const std::optional<json::Value>& body,
                        const std::string& idemKey) override {
    return c_.Act(ctx, in, method, path, body, idemKey);
  }
  void Emit(const platform::Context& ctx, const std::string& room, const std::string& event,
            const json::Value& payload) override {
    c_.Emit(ctx, room, event, payload);
  }

 private:
  legacy::Client& c_;
};

}  // namespace

std::shared_ptr<Legacy> clientLegacy(legacy::Client& c) { return std::make_shared<ClientLegacy>(c); }

}  // namespace receiving
