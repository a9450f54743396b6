#pragma once
// Receipts for printing: a sale read from the store as a receipt, the
// printer test's demonstration receipt, kit lines grouped, the money text,
// the receipt labels of payment codes, the settings a receipt layout reads,
// and the text layout the till shows as the receipt's preview.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "json/json.h"

namespace catalog {

struct RcptItem {
  std::string status;
  std::string kitGroup;
  json::Value kitName;
  double qty = 0;
  double price = 0;
  double total = 0;
  double kitUnitQty = 0;
  json::Value name;
};

struct RcptPay {
  std::string typ;
  double amount = 0;
};

struct RcptSale {
  std::string receiptNo;
  json::Value checkNo;  // null when NULL
  std::vector<RcptItem> items;
  std::vector<RcptPay> payments;
  double totalNet = 0;
  double discount = 0;
  double loyalty = 0;
  std::optional<double> cashGiven;
  json::Value userName;
  bool hasUser = false;
  JsTime when{};  // the zero time when unknown
};

// One printed line group: a plain line (it) or a kit with its members.
struct KitLine {
  bool kit = false;
  RcptItem it;
  std::string name;
  std::vector<RcptItem> members;
  double qty = 0, total = 0, price = 0;
};

// The sale of the branch as a receipt and its full row map; nullopt when
// the branch has no such sale. Database failures propagate.
struct LoadedReceipt {
  RcptSale sale;
  json::Value row;
};
std::optional<LoadedReceipt> loadReceipt(Products& p, const platform::Context& ctx, const std::string& saleId,
                                         const std::string& branch);

// "TEST-000": one "Тестовый товар" at 1000, paid 1000 cash, cashier "Тест",
// now.
RcptSale demoReceipt();

// The active lines, each kit gathered at the place of its first member.
std::vector<KitLine> groupKitLines(const std::vector<RcptItem>& items);
double unitQty(const RcptItem& it);
// The text of a truthy name, else "Товар".
std::string itemName(const json::Value& name);
// Money in the Russian form: no-break space between thousands, "," before
// at most three fraction digits (the fourth rounds half up).
std::string ruNum(double x);
// The receipt label of a payment code (the code itself when unknown).
std::string payName(const std::string& code);

// The settings a receipt layout reads, for one request: the shop's name,
// address, phone and BIN from the branch row when set there, everything else
// (and those when empty) from the branch settings over the built-in
// defaults.
class PrintSettings {
 public:
  // Reads the branch row; database failures propagate.
  PrintSettings(Products& p, const platform::Context& ctx, std::string branch);
  // One setting; a failed read gives null and is kept in err(). Each key
  // is read once per request (a layout asks for some several times).
  json::Value operator()(std::string_view key);
  const std::optional<std::string>& err() const { return err_; }

 private:
  json::Value read(std::string_view key);

  Products* p_;
  platform::Context ctx_;
  std::string br_;
  std::optional<json::Value> branch_;
  std::optional<std::string> err_;
  std::map<std::string, json::Value, std::less<>> seen_;
};

// The layouts read settings through this (a PrintSettings, or a table in
// the tests).
using SettingsReader = std::function<json::Value(std::string_view key)>;

// The receipt as text lines for 32 or 48 columns (48 when "receipt.width"
// is 80). nullopt when the header or footer setting is truthy but not a
// text.
std::optional<std::string> buildReceiptText(const RcptSale& s, const SettingsReader& get, bool copy);

// The text split at every "\n"; nullopt for a value that is not a text.
std::optional<std::vector<std::string>> textLines(const json::Value& v);
// Length in UTF-16 code units.
std::size_t ulen(std::string_view s);
// A quantity as ECMAScript writes the number.
std::string rcptNum(double x);
// ruNum + " тг" (NaN and 0 as "0 тг").
std::string money(double x);

}  // namespace catalog
