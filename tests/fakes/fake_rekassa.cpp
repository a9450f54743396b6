/*
 * Simulates a cash-register partner API on a FakeServer. handle() turns each request into a route
 * key with routeOf, applies any failure set by failNext, and otherwise lets answer() run the
 * stateful logic under mu_. That state covers tokens, the shift (open, number, over-24h), the cash
 * balance, tickets with their X-Request-IDs, registered receipts, cash-operation ids, known XTINs
 * and the closed shifts. Except for login and the catalogue search, every route needs a Bearer
 * token issued by login and not cleared by expireTokens. Money travels as {"bills": text, "coins":
 * number} and is summed as a double.
 */
#include "fakes/fake_rekassa.h"

#include <cmath>
#include <cstdlib>

namespace fakes {

namespace {

Reply refuse(int status, const std::string& code, const std::string& message) {
  return Reply::json(status, json::marshal(json::Map{{"code", code}, {"message", message}}));
}

Reply ok(const json::Value& v) { return Reply::json(200, json::marshal(v)); }

// Coins are hundredths: {"bills": "150", "coins": 50} gives 150.5.
double moneyOf(const json::Value& m) {
  return std::atof(m["bills"].asString().c_str()) + m["coins"].asDouble() / 100;
}

json::Value money(double x) {
  // Rounds to whole coins: 150.5 gives c = 15050, so bills is "150" and coins is 50.
  const long long c = std::llround(x * 100);
  return json::Map{{"bills", std::to_string(c / 100)}, {"coins", double(std::llabs(c % 100))}};
}

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  // Starting at 1 skips the leading slash. Empty segments stay as "": "/api/crs/4242/tickets"
  // gives api, crs, 4242, tickets, and "" gives nothing.
  size_t s = 1;
  while (s <= path.size()) {
    size_t e = path.find('/', s);
    if (e == std::string::npos) e = path.size();
    out.push_back(path.substr(s, e - s));
    s = e + 1;
  }
  return out;
}

}  // namespace

FakeRekassa::FakeRekassa(std::string k, std::string n, std::string p, std::string pin)
    : apiKey(std::move(k)), number(std::move(n)), password(std::move(p)), pin(std::move(pin)) {
  srv.otherwise([this](const Recorded& r) { return handle(r); });
}

void FakeRekassa::expireTokens() {
  std::lock_guard l(mu_);
  // Later authenticated calls answer 401 until the client signs in again.
  tokens_.clear();
}
void FakeRekassa::shiftOver24h() {
  std::lock_guard l(mu_);
  over24_ = true;
}
void FakeRekassa::failNext(const std::string& route, Reply r, int n, bool afterEffect) {
  std::lock_guard l(mu_);
  // Replaces any earlier failure for the same route. n counts how many matching requests it
  // applies to.
  failures_[route] = Failure{std::move(r), n, afterEffect};
}
void FakeRekassa::knowXtin(const std::string& digits, const std::string& xtin) {
  std::lock_guard l(mu_);
  xtins_[digits] = xtin;
}
void FakeRekassa::setClosedShifts(json::Array rows, bool withPage) {
  std::lock_guard l(mu_);
  closed_ = std::move(rows);
  withPage_ = withPage;
}
std::vector<FakeRekassa::Ticket> FakeRekassa::tickets() const {
  std::lock_guard l(mu_);
  return tickets_;
}
std::vector<std::string> FakeRekassa::receiptsRegistered() const {
  std::lock_guard l(mu_);
  return receipts_;
}
double FakeRekassa::cash() const {
  std::lock_guard l(mu_);
  return cash_;
}
bool FakeRekassa::shiftOpen() const {
  std::lock_guard l(mu_);
  return open_;
}
int FakeRekassa::shiftNumber() const {
  std::lock_guard l(mu_);
  return shift_;
}
int FakeRekassa::closes() const {
  std::lock_guard l(mu_);
  return closes_;
}

std::string FakeRekassa::routeOf(const std::string& method, const std::string& path, std::vector<std::string>& parts) {
  std::string p = path;
  // Strips the eight characters of "/partner".
  if (p.rfind("/partner", 0) == 0) p = p.substr(8);
  parts = split(p);
  std::string route = method + " ";
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool variable = (parts.size() > 2 && parts[0] == "api" && parts[1] == "crs" && i == 2) ||
                          (i == 4 && parts.size() > 4 && (parts[3] == "tickets" || parts[3] == "shifts"));
    route += "/" + (variable ? std::string("*") : parts[i]);
  }
  return route;
}

std::vector<Recorded> FakeRekassa::requests(const std::string& route) const {
  std::vector<Recorded> out;
  for (const auto& r : srv.requests()) {
    std::vector<std::string> parts;
    // Applies the same mapping to the server log, so the route key matches whatever the register
    // id or number is.
    if (routeOf(r.method, r.path, parts) == route) out.push_back(r);
  }
  return out;
}

Reply FakeRekassa::handle(const Recorded& r) {
  std::vector<std::string> parts;
  const std::string route = routeOf(r.method, r.path, parts);
  std::optional<Failure> after;
  {
    std::lock_guard l(mu_);
    auto it = failures_.find(route);
    if (it != failures_.end() && it->second.left > 0) {
      Failure f = it->second;
      // f is copied before the entry is decremented, and the entry is erased once no uses are
      // left.
      if (--it->second.left == 0) failures_.erase(it);
      // A before-effect failure skips answer(), so no state changes. An after-effect failure runs
      // answer() and then returns the scripted reply. A ticket is stored, for example, yet the
      // client sees a failure, and a retry with the same X-Request-ID gets INVALID_RETRY_REQUEST.
      if (!f.afterEffect) return f.reply;
      after = f;
    }
  }
  Reply rep = answer(route, parts, r);
  return after ? after->reply : rep;
}

Reply FakeRekassa::answer(const std::string& route, const std::vector<std::string>& parts, const Recorded& r) {
  std::lock_guard l(mu_);
  // An unparsable body becomes a null value.
  const json::Value body = json::tryParse(r.body).value_or(json::Value());
  if (route == "GET /nct/search") {
    std::string code;
    for (auto& [k, v] : net::parseQuery(r.query))
      if (k == "code") code = v;
    auto it = xtins_.find(code);
    // The last "code" parameter wins. An unknown code answers xtin null.
    return ok(json::Map{{"xtin", it == xtins_.end() ? json::Value() : json::Value(it->second)}});
  }
  if (route == "POST /api/auth/login") {
    std::string key;
    for (auto& [k, v] : net::parseQuery(r.query))
      if (k == "apiKey") key = v;
    // A wrong partner key is refused with 403 before the number and password are checked. Tokens
    // count up as rk-token-1, rk-token-2, and so on, and all of them stay valid together.
    if (key != apiKey) return refuse(403, "ACCESS_DENIED", "bad key");
    if (body["number"].asString() != number || body["password"].asString() != password)
      return refuse(401, "INVALID_LOGIN_PASSWORD", "");
    const std::string tok = "rk-token-" + std::to_string(++tokenSeq_);
    tokens_.insert(tok);
    return ok(json::Map{{"token", tok}, {"id", std::atof(crsId.c_str())}});
  }
  const std::string auth = r.headers.get("Authorization");
  if (auth.rfind("Bearer ", 0) != 0 || !tokens_.count(auth.substr(7))) return Reply::json(401, "{}");
  // Any third path segment other than crsId answers 404, whatever the route.
  if (parts.size() > 2 && parts[2] != crsId) return refuse(404, "NOT_FOUND", "no register");
  if (route == "GET /api/crs") {
    json::Map reg{{"registrationNumber", regNumber}, {"shiftOpen", open_}, {"shiftNumber", shift_}};
    if (open_) reg.set("shiftOpenTime", "2026-12-15T03:00:00");
    return ok(json::Map{{"_embedded", json::Array{json::Map{{"cashRegister", json::Map{{"userCashRegisterRoles", reg}}}}}}});
  }
  if (route == "POST /api/crs/*/tickets") {
    const std::string rid = r.headers.get("X-Request-ID");
    for (const auto& t : tickets_)
      if (t.requestId == rid) return refuse(400, "INVALID_RETRY_REQUEST", "retry");
    // The over-24h refusal applies only while a shift is open. The first ticket after a close
    // opens the next shift: 41 becomes 42 at the start.
    if (over24_ && open_) return refuse(400, "OPEN_SHIFT_TIMEOUT_EXPIRED", "shift > 24h");
    if (!open_) {
      open_ = true;
      ++shift_;
    }
    // The first ticket has sequence 501, giving id "50100" and number "501".
    Ticket t{std::to_string(++ticketSeq_) + "00", rid, std::to_string(ticketSeq_), body};
    const bool ret = body["operation"].asString() == "OPERATION_SELL_RETURN";
    for (const auto& p : body["payments"].asArray())
      if (p["type"].asString() == "PAYMENT_CASH") cash_ += (ret ? -1 : 1) * moneyOf(p["sum"]);
    tickets_.push_back(t);
    return ok(json::Map{{"id", std::atof(t.id.c_str())},
                        {"ticketNumber", t.number},
                        {"offline", false},
                        {"messageTime", "2026-12-15T10:00:00"},
                        {"shiftNumber", shift_},
                        {"qrCode", "http://receipt-view.test/?i=" + t.number + "&f=" + regNumber + "&s=" +
                                       body["amounts"]["total"]["bills"].asString() + ".00&t=20261215T100000"},
                        {"fdo", json::Map{{"nameRu", "Тестовый ОФД"}, {"url", "https://ofd.test/"}}}});
  }
  if (route == "POST /api/crs/*/tickets/*/receipts") {
    // Records the ticket id from the path without checking that the ticket exists.
    receipts_.push_back(parts[4]);
    return ok(json::Map{{"ok", true}});
  }
  if (route == "GET /api/crs/*/tickets/*") {
    for (const auto& t : tickets_)
      if (t.id == parts[4])
        return ok(json::Map{{"ticketNumber", t.number},
                            {"offline", false},
                            {"data", json::Map{{"ticket", json::Map{{"amounts", t.body["amounts"]}}}}}});
    return refuse(404, "NOT_FOUND", "no ticket");
  }
  if (route == "POST /api/crs/*/shifts/*/close") {
    // The PIN header is checked before anything else. The path number must then equal the open
    // shift. shift_ is kept after closing, so the next ticket opens shift_ + 1.
    if (r.headers.get("cash-register-password") != pin) return refuse(400, "ACCESS_DENIED", "pin");
    if (!open_ || parts[4] != std::to_string(shift_)) return refuse(400, "CASH_REGISTER_SHOULD_HAVE_SHIFT_OPEN", "");
    open_ = false;
    over24_ = false;
    ++closes_;
    return ok(json::Map{{"shiftNumber", shift_}});
  }
  if (route == "POST /api/crs/*/cash") {
    const std::string rid = r.headers.get("X-Request-ID");
    // Cash operations use their own id set, separate from the ticket ids.
    if (cashIds_.count(rid)) return refuse(400, "INVALID_RETRY_REQUEST", "retry");
    const double sum = moneyOf(body["sum"]);
    const bool out = body["operation"].asString() == "MONEY_PLACEMENT_WITHDRAWAL";
    // Anything other than MONEY_PLACEMENT_WITHDRAWAL is a deposit. The 1e-9 margin lets a
    // withdrawal of the exact balance pass despite rounding.
    if (out && sum > cash_ + 1e-9) return refuse(400, "NOT_ENOUGH_CASH", "");
    cashIds_.insert(rid);
    cash_ += out ? -sum : sum;
    return ok(json::Map{{"cashSum", money(cash_)}});
  }
  if (route == "GET /api/crs/*/shifts/*/reports/x") {
    if (!open_) return refuse(400, "CASH_REGISTER_SHOULD_HAVE_SHIFT_OPEN", "");
    json::Array payments;
    double sold = 0;
    int count = 0;
    // Counts every stored OPERATION_SELL ticket, from any shift, and reports the total of their
    // amounts as a single cash payment. Returns are left out.
    for (const auto& t : tickets_)
      if (t.body["operation"].asString() == "OPERATION_SELL") {
        ++count;
        sold += moneyOf(t.body["amounts"]["total"]);
      }
    payments.push_back(json::Map{{"payment", "PAYMENT_CASH"}, {"sum", money(sold)}});
    return ok(json::Map{
        {"shiftNumber", shift_},
        {"data", json::Map{{"ticketOperations", json::Array{json::Map{{"operation", "OPERATION_SELL"},
                                                                      {"ticketsCount", count},
                                                                      {"payments", std::move(payments)}}}},
                           {"cashSum", money(cash_)}}}});
  }
  if (route == "GET /api/crs/*/shifts") {
    json::Map a{{"_embedded", json::Map{{"shifts", closed_}}}};
    // page.totalElements is added only when withPage_ is set.
    if (withPage_) a.set("page", json::Map{{"totalElements", double(closed_.size())}});
    return ok(a);
  }
  return Reply::json(404, "{}");
}

}  // namespace fakes
