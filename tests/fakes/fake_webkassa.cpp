/*
 * Simulates the Webkassa v4 API: the constructor routes each POST path in kPaths to handle(),
 * which first consumes any failure scripted by failNext() and then calls answer(), a state machine
 * over tokens, the shift, cash and registered receipts. handle() releases mu_ before answer()
 * takes it again. A failure scripted with afterEffect therefore still changes state, and only its
 * reply is replaced. ok() and refuse() wrap results in the Data/Errors envelope with HTTP 200,
 * except for the 401 on a bad token. printForm() rebuilds a receipt's text from its stored request
 * body for the PrintFormat endpoint.
 */
#include "fakes/fake_webkassa.h"

#include <cmath>
#include <ctime>

namespace fakes {

namespace {

const char* const kPaths[] = {"/api/v4/Authorize",      "/api/v4/check",   "/api/v4/ZReport",
                              "/api/v4/MoneyOperation", "/api/v4/XReport", "/api/v4/Cashbox/ShiftHistory",
                              "/api/v4/Ticket/PrintFormat"};

// Local time as "dd.mm.yyyy hh:mm:ss", so the result depends on the process's TZ.
std::string nowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &tm);
  return buf;
}

// Comma decimals with space-grouped thousands: 1500 gives "1500.00", which becomes "1 500,00".
std::string money(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  std::string s = buf;
  auto dot = s.find('.');
  s[dot] = ',';
  std::string intPart = s.substr(0, dot), grouped;
  for (size_t i = 0; i < intPart.size(); ++i) {
    // A space goes before each digit that has a multiple of three digits left: in "1234567" that
    // happens at i=1 and i=4, giving "1 234 567".
    if (i && (intPart.size() - i) % 3 == 0) grouped += ' ';
    grouped += intPart[i];
  }
  return grouped + s.substr(dot);
}

}  // namespace

FakeWebkassa::FakeWebkassa(std::string l, std::string p, std::string c)
    : login(std::move(l)), password(std::move(p)), cashbox(std::move(c)) {
  for (const char* path : kPaths) {
    const std::string ps = path;
    // ps is captured by value because each handler needs its own path string after the loop moves
    // on.
    srv.on("POST " + ps, [this, ps](const Recorded& r) { return handle(ps, r); });
  }
}

void FakeWebkassa::expireTokens(Expiry how) {
  std::lock_guard l(mu_);
  // Dropping all tokens makes every later request except Authorize fail until the client signs in
  // again; expiry_ decides whether that failure is a 401 or code 2.
  tokens_.clear();
  expiry_ = how;
}

void FakeWebkassa::shiftOver24h() {
  std::lock_guard l(mu_);
  over24_ = true;
}

void FakeWebkassa::failNext(const std::string& path, Reply r, int n, bool afterEffect) {
  std::lock_guard l(mu_);
  // A second call for the same path replaces the remaining count and the reply instead of adding
  // to them.
  failures_[path] = Failure{std::move(r), n, afterEffect};
}

void FakeWebkassa::forgetPrintForms() {
  std::lock_guard l(mu_);
  forgetForms_ = true;
}

std::vector<FakeWebkassa::Receipt> FakeWebkassa::receipts() const {
  std::lock_guard l(mu_);
  return receipts_;
}
double FakeWebkassa::cash() const {
  std::lock_guard l(mu_);
  return cash_;
}
int FakeWebkassa::shiftNumber() const {
  std::lock_guard l(mu_);
  return shift_;
}
bool FakeWebkassa::shiftOpen() const {
  std::lock_guard l(mu_);
  return open_;
}
int FakeWebkassa::closedShifts() const {
  std::lock_guard l(mu_);
  return closed_;
}

std::vector<json::Value> FakeWebkassa::bodies(const std::string& path) const {
  std::vector<json::Value> out;
  // A body that is not JSON becomes an empty Value, so the result keeps one entry per recorded
  // request, in order.
  for (const auto& r : srv.requests("POST " + path)) out.push_back(json::tryParse(r.body).value_or(json::Value()));
  return out;
}

Reply FakeWebkassa::ok(json::Value data) {
  return Reply::json(200, json::marshal(json::Map{{"Data", std::move(data)}, {"Errors", json::Array{}}}));
}

Reply FakeWebkassa::refuse(int code, const std::string& text) {
  return Reply::json(200, json::marshal(json::Map{{"Data", nullptr},
                                                  {"Errors", json::Array{json::Map{{"Code", code}, {"Text", text}}}}}));
}

// With failNext(path, r, 1, false) the next request returns r and state is untouched; with
// afterEffect true, answer() runs first (a receipt is registered), and then its reply is swapped
// for r.
Reply FakeWebkassa::handle(const std::string& path, const Recorded& r) {
  std::optional<Failure> after;
  {
    std::lock_guard l(mu_);
    auto it = failures_.find(path);
    if (it != failures_.end() && it->second.left > 0) {
      Failure f = it->second;
      // f is a copy taken before the erase, so its reply is still valid once the entry is gone.
      if (--it->second.left == 0) failures_.erase(it);
      if (!f.afterEffect) return f.reply;
      after = f;
    }
  }
  json::Value body = json::tryParse(r.body).value_or(json::Value());
  Reply rep = answer(path, body);
  return after ? after->reply : rep;
}

// Rebuilds the receipt from its own request body. Each position's sum is Price*Count-Discount, so
// Price 500, Count 2, Discount 100 prints "2,00 x 500,00 = 900,00". An NTIN line is printed only
// when the position has one.
std::string FakeWebkassa::printForm(const Receipt& r) const {
  std::string t = "ТОО «Тестовый магазин»\n";
  t += (r.operation == 3 ? "Возврат продажи\n" : "Продажа\n");
  t += "Чек №" + r.checkNumber + "\n";
  t += "Время: " + r.dateTime + "\n";
  t += "РНМ: " + regNumber + "\n";
  double total = 0;
  int n = 0;
  for (const auto& p : r.body["Positions"].asArray()) {
    ++n;
    t += std::to_string(n) + ". " + p["PositionName"].asString() + "\n";
    if (p.get("NTIN")) t += "   NTIN: " + p["NTIN"].asString() + "\n";
    const double sum = p["Price"].asDouble() * p["Count"].asDouble() - p["Discount"].asDouble();
    total += sum;
    t += "   " + money(p["Count"].asDouble()) + " x " + money(p["Price"].asDouble()) + " = " + money(sum) + "\n";
  }
  t += "ИТОГО: " + money(total) + "\n";
  t += "http://fake-ofd.test/consumer?i=" + r.checkNumber + "&f=" + regNumber + "&s=" + money(total) + "\n";
  return t;
}

Reply FakeWebkassa::answer(const std::string& path, const json::Value& body) {
  std::lock_guard l(mu_);
  if (path == "/api/v4/Authorize") {
    // Authorize is the only path that needs no token.
    if (body["Login"].asString() != login || body["Password"].asString() != password)
      return refuse(1, "Invalid login or password");
    // Tokens are numbered wk-token-1, wk-token-2, … and never reissued, so a token cleared by
    // expireTokens stays invalid.
    const std::string tok = "wk-token-" + std::to_string(++tokenSeq_);
    tokens_.insert(tok);
    return ok(json::Map{{"Token", tok}});
  }
  if (!tokens_.count(body["Token"].asString())) {
    if (expiry_ == Expiry::Code2) return refuse(2, "Срок действия сессии истек");
    return Reply::json(401, R"({"Errors":[{"Code":3,"Text":"Unauthorized"}]})");
  }
  // ShiftHistory and PrintFormat skip the cashbox check; every other path must name this cashbox.
  if (path != "/api/v4/Cashbox/ShiftHistory" && path != "/api/v4/Ticket/PrintFormat" &&
      body["CashboxUniqueNumber"].asString() != cashbox)
    return refuse(6, "Cashbox not found");
  if (path == "/api/v4/check") {
    // The 24-hour refusal applies only while a shift is open, and the Z report clears it.
    if (over24_ && open_) return refuse(11, "Продолжительность смены превысила 24 часа");
    const std::string ext = body["ExternalCheckNumber"].asString();
    // Duplicates are checked before any state changes, so a refused repeat neither opens a shift
    // nor adds a receipt; empty external numbers never collide.
    if (!ext.empty())
      for (const auto& rc : receipts_)
        if (rc.external == ext) return refuse(14, "Чек с таким номером уже существует");
    // The first receipt after a Z report opens the next shift: shift_ starts at 100, so the first
    // shift is 101.
    if (!open_) {
      open_ = true;
      ++shift_;
    }
    // Check numbers start at 9000000001. Operation 3 is treated as a return everywhere else in
    // this class.
    Receipt rc{ext, std::to_string(++checkSeq_), nowText(), shift_, int(body["OperationType"].asDouble()), body};
    double paidCash = 0;
    for (const auto& p : body["Payments"].asArray())
      if (p["PaymentType"].asDouble() == 0) paidCash += p["Sum"].asDouble();
    // Only PaymentType 0 counts as cash. A sale paid 500 in cash and 1000 by another type adds
    // 500; a return subtracts its cash part.
    cash_ += rc.operation == 3 ? -paidCash : paidCash;
    receipts_.push_back(rc);
    return ok(json::Map{{"CheckNumber", rc.checkNumber},
                        {"DateTime", rc.dateTime},
                        {"OfflineMode", false},
                        {"Cashbox", json::Map{{"UniqueNumber", cashbox}, {"RegistrationNumber", regNumber}}},
                        {"TicketUrl", "http://fake-ofd.test/consumer?i=" + rc.checkNumber},
                        {"ShiftNumber", rc.shift}});
  }
  if (path == "/api/v4/ZReport") {
    if (!open_) return refuse(12, "Смена уже закрыта");
    open_ = false;
    over24_ = false;
    // Each Z report raises closed_, which is also the Total that ShiftHistory reports.
    ++closed_;
    return ok(json::Map{{"ShiftNumber", shift_}, {"SumInCashbox", cash_}});
  }
  if (path == "/api/v4/MoneyOperation") {
    if (over24_ && open_) return refuse(11, "Продолжительность смены превысила 24 часа");
    const double sum = body["sum"].asDouble();
    const bool out = body["operationType"].asDouble() == 1;
    // The 1e-9 margin lets a withdrawal of exactly the cash held pass despite floating-point
    // rounding. This endpoint reads the lowercase keys "sum" and "operationType", and only type 1
    // takes money out.
    if (out && sum > cash_ + 1e-9) return refuse(8, "Недостаточно наличных");
    if (!open_) {
      open_ = true;
      ++shift_;
    }
    cash_ += out ? -sum : sum;
    return ok(json::Map{{"OfflineMode", false}, {"Sum", cash_}, {"ShiftNumber", shift_}});
  }
  if (path == "/api/v4/XReport") {
    if (!open_) return refuse(13, "Открытая смена не найдена");
    // DocumentCount is the number of receipts held across all shifts.
    return ok(json::Map{{"ShiftNumber", shift_}, {"SumInCashbox", cash_}, {"DocumentCount", double(receipts_.size())}});
  }
  if (path == "/api/v4/Cashbox/ShiftHistory") {
    const int skip = int(body["Skip"].asDouble()), take = int(body["Take"].asDouble());
    json::Array rows;
    // Rows are numbered 101 + index, matching the first shift number: with 3 closed shifts, Skip 1
    // and Take 5 give shifts 102 and 103, with Total 3.
    for (int i = skip; i < skip + take && i < closed_; ++i) rows.push_back(json::Map{{"ShiftNumber", 101 + i}});
    return ok(json::Map{{"Total", closed_}, {"Skip", skip}, {"ShiftHistory", std::move(rows)}});
  }
  if (path == "/api/v4/Ticket/PrintFormat") {
    const std::string ext = body["ExternalCheckNumber"].asString();
    // With forgetForms_ set, every lookup ends in code 16 even though receipts_ still holds the
    // receipts.
    if (!forgetForms_)
      for (const auto& rc : receipts_)
        if (rc.external == ext) {
          json::Array lines;
          const std::string text = printForm(rc);
          size_t s = 0;
          // Splits the form into one line object per text line; because the form ends with '\n',
          // the loop stops without adding an empty last line.
          while (s < text.size()) {
            size_t e = text.find('\n', s);
            if (e == std::string::npos) e = text.size();
            lines.push_back(json::Map{{"Value", text.substr(s, e - s)}, {"Style", 0}});
            s = e + 1;
          }
          return ok(json::Map{{"Lines", std::move(lines)}});
        }
    return refuse(16, "Чек не найден");
  }
  return Reply::json(404, "{}");
}

}  // namespace fakes
