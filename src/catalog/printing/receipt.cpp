/*
 * Loads a sale for printing and lays it out as plain receipt text. loadReceipt reads the sale, its
 * items, payments and cashier into an RcptSale, and demoReceipt makes a one-item sale for test
 * prints. buildReceiptText turns an RcptSale into fixed-width lines using settings read through a
 * SettingsReader. It groups kit items with groupKitLines and formats amounts with money and ruNum.
 * PrintSettings is the caching settings source: branch fields first, then stored settings, with
 * read errors recorded instead of thrown.
 */
#include "catalog/printing/receipt.h"

#include <cmath>
#include <ctime>
#include <map>

#include "catalog/core/rowmaps.h"
#include "catalog/printing/printraw.h"
#include "catalog/product/stockdoc.h"
#include "json/utf8.h"

namespace catalog {

namespace {

// The thousands separator in ruNum.
const std::string kNbsp = "\u00A0";

std::string textOfValue(const json::Value& v) {
  // Template text first; values it refuses fall back to jsAnyString.
  if (auto t = jsTpl(v)) return *t;
  return jsAnyString(v);
}

}  // namespace

std::optional<LoadedReceipt> loadReceipt(Products& p, const platform::Context& ctx, const std::string& saleId,
                                         const std::string& branch) {
  // The branch condition makes another branch's sale look missing.
  std::optional<json::Value> row =
      one(ctx, p.db(), "SELECT * FROM sales WHERE id = ? AND branch_id = ? LIMIT 1", saleId, branch);
  if (!row) return std::nullopt;
  // The LEFT JOIN keeps items whose product is gone; their null name later prints as the default.
  const json::Array items = rowsAsMaps(ctx, p.db(),
                                       "SELECT si.status, si.qty, si.price_out_actual, si.total, si.kit_group_id, "
                                       "si.kit_name, si.kit_unit_qty, pr.name AS p_name\n FROM sale_items si LEFT JOIN "
                                       "products pr ON pr.id = si.product_id WHERE si.sale_id = ? ORDER BY si.id",
                                       saleId);
  const json::Array pays =
      rowsAsMaps(ctx, p.db(), "SELECT payment_type, amount FROM sale_payments WHERE sale_id = ? ORDER BY id", saleId);
  const std::optional<json::Value> user =
      one(ctx, p.db(), "SELECT name FROM users WHERE id = ? LIMIT 1", str((*row)["userId"]));

  LoadedReceipt out;
  RcptSale& s = out.sale;
  json::Value& r = *row;
  // Row members are read by camel-case names, such as pName for the p_name alias.
  s.receiptNo = str(r["receiptNo"]);
  s.totalNet = num(r["totalNet"]);
  s.discount = num(r["totalDiscount"]);
  s.loyalty = num(r["loyaltyDiscount"]);
  s.checkNo = r["webkassaCheckNo"];
  // cashGiven stays empty when the column is null, which changes how change is worked out.
  if (!r["cashGiven"].isNull()) s.cashGiven = num(r["cashGiven"]);
  if (user) {
    s.userName = (*user)["name"];
    s.hasUser = true;
  }
  // The completion time is used if set, else the creation time; an unreadable time leaves when at
  // its default.
  const json::Value& when = r["completedAt"].isNull() ? r["createdAt"] : r["completedAt"];
  if (auto t = jsTime(when)) s.when = *t;
  for (const auto& it : items) {
    RcptItem i;
    i.status = str(it["status"]);
    i.kitGroup = str(it["kitGroupId"]);
    i.qty = static_cast<double>(asInt(it["qty"]));
    i.kitUnitQty = static_cast<double>(asInt(it["kitUnitQty"]));
    i.price = num(it["priceOutActual"]);
    i.total = num(it["total"]);
    i.kitName = it["kitName"];
    i.name = it["pName"];
    s.items.push_back(std::move(i));
  }
  for (const auto& py : pays) s.payments.push_back(RcptPay{str(py["paymentType"]), num(py["amount"])});
  out.row = std::move(*row);
  return out;
}

RcptSale demoReceipt() {
  RcptSale s;
  s.receiptNo = "TEST-000";
  RcptItem it;
  it.status = "active";
  it.qty = 1;
  it.price = 1000;
  it.total = 1000;
  it.name = "Тестовый товар";
  s.items.push_back(it);
  s.payments.push_back(RcptPay{"cash", 1000});
  s.totalNet = 1000;
  s.userName = "Тест";
  s.hasUser = true;
  s.when = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return s;
}

// A zero unit quantity counts as 1.
double unitQty(const RcptItem& it) { return it.kitUnitQty == 0 ? 1 : it.kitUnitQty; }

std::vector<KitLine> groupKitLines(const std::vector<RcptItem>& items) {
  std::vector<KitLine> out;
  std::map<std::string, std::size_t> kits;
  for (const auto& it : items) {
    // Items of any status other than "active" are left off the receipt.
    if (it.status != "active") continue;
    if (it.kitGroup.empty()) {
      KitLine l;
      l.it = it;
      out.push_back(std::move(l));
      continue;
    }
    // Later members of a kit group join the line made for its first member, wherever they sit in
    // the list.
    auto found = kits.find(it.kitGroup);
    if (found != kits.end()) {
      out[found->second].members.push_back(it);
      continue;
    }
    KitLine k;
    k.kit = true;
    k.name = truthy(it.kitName) ? textOfValue(it.kitName) : "Набор";
    k.members.push_back(it);
    kits.emplace(it.kitGroup, out.size());
    out.push_back(std::move(k));
  }
  for (auto& k : out) {
    if (!k.kit) continue;
    const RcptItem& first = k.members.front();
    const double uq = std::max(1.0, unitQty(first));
    // The kit count is the first member's quantity over its unit quantity, rounded half up and at
    // least 1: 6 units at 2 per kit give 3 kits.
    k.qty = std::max(1.0, std::floor(first.qty / uq + 0.5));
    for (const auto& m : k.members) {
      k.total += m.total;
      // The price is per kit: members 2 × 100 and 1 × 50 give 250.
      k.price += unitQty(m) * m.price;
    }
  }
  return out;
}

std::string itemName(const json::Value& name) { return truthy(name) ? textOfValue(name) : "Товар"; }

std::string ruNum(double x) {
  // Negative zero keeps its sign, so it prints "-0".
  const bool neg = x < 0 || (x == 0 && std::signbit(x));
  const std::string d = decimalArg(std::fabs(x));
  const std::size_t dot = d.find('.');
  std::string ip = dot == std::string::npos ? d : d.substr(0, dot);
  std::string fp = dot == std::string::npos ? "" : d.substr(dot + 1);
  // Fractions are cut to three digits, rounding on the fourth digit only: 1.23449 gives 1.234.
  if (fp.size() > 3) {
    const bool up = fp[3] >= '5';
    fp.resize(3);
    if (up) {
      // The carry runs over all the digits: 9.9996 gives "9999", then "10000", so 10 with fraction
      // "000", trimmed to "10".
      std::string all = ip + fp;
      int i = static_cast<int>(all.size()) - 1;
      while (i >= 0 && all[i] == '9') all[i--] = '0';
      if (i < 0)
        all.insert(all.begin(), '1');
      else
        ++all[i];
      ip = all.substr(0, all.size() - 3);
      fp = all.substr(all.size() - 3);
    }
  }
  while (!fp.empty() && fp.back() == '0') fp.pop_back();
  std::string grouped;
  for (std::size_t i = 0; i < ip.size(); ++i) {
    // A no-break space comes before each group of three from the right: 1234567.5 gives "1 234
    // 567,5".
    if (i > 0 && (ip.size() - i) % 3 == 0) grouped += kNbsp;
    grouped += ip[i];
  }
  return (neg ? "-" : "") + grouped + (fp.empty() ? "" : "," + fp);
}

std::string payName(const std::string& code) {
  static const std::map<std::string, std::string> names = {
      {"cash", "Наличные"},          {"varad_qr", "Varad QR"},   {"varad_red", "Varad Red"},
      {"varad_credit", "Varad рассрочка"}, {"varad_card", "Varad Карта"}, {"multi_qr", "Единый QR"},
      {"halyk", "Halyk Карта"},      {"halyk_qr", "Halyk QR"},   {"halyk_instalment", "Halyk рассрочка"}};
  auto it = names.find(code);
  return it == names.end() ? code : it->second;
}

PrintSettings::PrintSettings(Products& p, const platform::Context& ctx, std::string branch)
    : p_(&p), ctx_(ctx), br_(std::move(branch)) {
  // The branch row is read once; if the branch is missing, store fields come from the settings.
  branch_ = one(ctx, p.db(), "SELECT name, address, phone, bin FROM branches WHERE id = ? LIMIT 1", br_);
}

json::Value PrintSettings::operator()(std::string_view key) {
  // Each key is read once; later reads, including failed reads that gave null, come from the
  // cache.
  if (auto it = seen_.find(key); it != seen_.end()) return it->second;
  json::Value v = read(key);
  seen_.emplace(std::string(key), v);
  return v;
}

json::Value PrintSettings::read(std::string_view key) {
  static const std::map<std::string_view, const char*> fromBranch = {
      {"store.name", "name"}, {"store.address", "address"}, {"store.phone", "phone"}, {"store.bin", "bin"}};
  // The branch row's value wins only when truthy.
  if (auto it = fromBranch.find(key); it != fromBranch.end() && branch_) {
    const json::Value* v = branch_->get(it->second);
    if (v && truthy(*v)) return *v;
  }
  try {
    return retSetting(*p_, ctx_, br_, key);
  } catch (const std::exception& e) {
    // The key reads as null and the error is kept for err(), which callers check after reading.
    err_ = e.what();
    return json::Value();
  }
}

// ---------------------------------------------------------------- text layout

std::size_t ulen(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    const std::size_t len = json::detail::utf8Len(s, i);
    if (len == 0) {
      ++n;
      ++i;
      continue;
    }
    // Counts UTF-16 units: a four-byte sequence counts two, any other sequence or invalid byte
    // counts one.
    n += len == 4 ? 2 : 1;
    i += len;
  }
  return n;
}

std::string rcptNum(double x) {
  if (auto t = jsNumToString(x)) return *t;
  return jsNumStr(x);
}

// NaN and zero print as "0 тг"; 1500.5 gives "1 500,5 тг".
std::string money(double x) { return (std::isnan(x) || x == 0 ? std::string("0") : ruNum(x)) + " тг"; }

std::optional<std::vector<std::string>> textLines(const json::Value& v) {
  if (!v.isString()) return std::nullopt;
  std::vector<std::string> out;
  const std::string& s = v.asString();
  std::size_t from = 0;
  while (true) {
    const std::size_t nl = s.find('\n', from);
    // Splits at each newline; a trailing newline adds an empty last line.
    out.push_back(s.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return out;
}

std::optional<std::string> buildReceiptText(const RcptSale& s, const SettingsReader& get, bool copy) {
  const JsNum wn = jsNum(get("receipt.width"));
  // 80 gives 48 columns; any other or unreadable width gives 32.
  const int W = wn.handled && wn.value == 80 ? 48 : 32;
  std::vector<std::string> lines;
  auto center = [&](const std::string& t) {
    // With W 32, a 13-unit text gets (32 − 13) / 2 = 9 spaces; text filling the line or wider gets
    // none.
    const long p = (static_cast<long>(W) - static_cast<long>(ulen(t))) / 2;
    lines.push_back(p < 1 ? t : std::string(static_cast<std::size_t>(p), ' ') + t);
  };
  auto pair = [&](const std::string& l, const std::string& r) {
    // At least one space between the sides, so long texts run past the line: with W 32, "Чек:" and
    // "A-17" get 24 spaces.
    const long n = std::max(1L, static_cast<long>(W) - static_cast<long>(ulen(l)) - static_cast<long>(ulen(r)));
    lines.push_back(l + std::string(static_cast<std::size_t>(n), ' ') + r);
  };
  const std::string rule(static_cast<std::size_t>(W), '-');

  if (copy) center("*** КОПИЯ ***");
  const json::Value name = get("store.name");
  if (truthy(get("receipt.show_logo")) && truthy(name)) center(textOfValue(name));
  const json::Value showPhone = get("receipt.show_phone");
  const json::Value phone = get("store.phone");
  // The phone is shown unless show_phone is explicitly false.
  if (!(showPhone.isBool() && !showPhone.asBool()) && truthy(phone)) center("Тел.: " + textOfValue(phone));
  const json::Value header = get("receipt.header_text");
  if (truthy(header)) {
    auto hl = textLines(header);
    if (!hl) return std::nullopt;
    for (const auto& l : *hl) center(l);
  }
  lines.push_back(rule);
  pair("Чек:", s.receiptNo);
  if (truthy(s.checkNo)) pair("ОФД:", textOfValue(s.checkNo));
  lines.push_back(rule);
  for (const auto& g : groupKitLines(s.items)) {
    if (!g.kit) {
      lines.push_back(itemName(g.it.name));
      pair("  " + rcptNum(g.it.qty) + " x " + money(g.it.price), money(g.it.total));
      continue;
    }
    lines.push_back("Набор: " + g.name);
    pair("  " + rcptNum(g.qty) + " x " + money(g.price), money(g.total));
    for (const auto& m : g.members) lines.push_back("    - " + itemName(m.name) + " x" + rcptNum(unitQty(m)));
  }
  lines.push_back(rule);
  if (s.discount > 0) pair("Скидка:", money(s.discount));
  if (s.loyalty > 0) pair("Лояльность:", money(s.loyalty));
  pair("ИТОГО:", money(s.totalNet));
  double cashPaid = 0, paid = 0;
  for (const auto& py : s.payments) {
    pair(payName(py.typ), money(py.amount));
    if (py.typ == "cash") cashPaid += py.amount;
    paid += py.amount;
  }
  double change;
  if (s.cashGiven) {
    // 5000 given against 4200 in cash payments gives 800 change.
    change = *s.cashGiven - cashPaid;
    if (change > 0.009) pair("Получено наличными:", money(*s.cashGiven));
  } else {
    // Without cashGiven, change is the overpayment of all payments over the net total.
    change = paid - s.totalNet;
  }
  if (change > 0.009) pair("Сдача:", money(change));
  lines.push_back(rule);
  if (truthy(get("receipt.show_cashier")) && s.hasUser) lines.push_back("Кассир: " + textOfValue(s.userName));
  {
    // Whole seconds since the epoch, shown in local time.
    const std::time_t t = static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(s.when.time_since_epoch()).count());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%d.%m.%Y, %H:%M:%S", &tm);
    lines.push_back(buf);
  }
  const json::Value footer = get("receipt.footer_text");
  if (truthy(footer)) {
    auto fl = textLines(footer);
    if (!fl) return std::nullopt;
    lines.push_back("");
    for (const auto& l : *fl) center(l);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace catalog
