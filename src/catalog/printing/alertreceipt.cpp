/*
 * Renders a sale as a gray JPEG receipt. alertReceiptJPEG reads the sale header, its active lines
 * and its payments from the database into an ArSale. alertReceiptImage turns that into a list of
 * rows: title, time and cashier, wrapped item names with quantity and price, the reasons for
 * changed prices, discounts, the total and the payments. It then sums the row heights to size the
 * canvas and draws each row at a running y. The faces are built once on first use and shared by
 * every call, and any failure in the fetch-and-draw path ends in an empty string.
 */
#include "catalog/printing/alertreceipt.h"

#include <cmath>
#include <ctime>

#include "catalog/core/rowmaps.h"
#include "catalog/printing/receipt.h"
#include "imagepipe/text.h"

namespace catalog {

namespace {

// The faces at 150 dots per inch.
constexpr double kDpi = 150;
// kRight is kWidth minus kMargin (720 - 28 = 692), where right-aligned texts end; kWrap is kRight
// minus kMargin (692 - 28 = 664), the width that item names and payments wrap to.
constexpr int kWidth = 720, kMargin = 28, kRight = 692, kWrap = 664;

enum class FaceKind { Regular, Bold, Small, Title };

// One drawn row: a line row draws only a rule and ignores its texts, and a gray row uses level 90
// instead of black.
struct ArRow {
  FaceKind face = FaceKind::Regular;
  std::string left, right;
  bool gray = false, line = false;
};

// Point sizes become pixel sizes at kDpi: 11 pt gives 11 * 150 / 72 ≈ 22.9 px, 9 pt gives 18.75 px
// and 14 pt about 29.2 px.
struct Faces {
  imagepipe::Face regular, bold, small, title;
  Faces()
      : regular(imagepipe::docFonts().reg, 11 * kDpi / 72),
        bold(imagepipe::docFonts().bold, 11 * kDpi / 72),
        small(imagepipe::docFonts().reg, 9 * kDpi / 72),
        title(imagepipe::docFonts().bold, 14 * kDpi / 72) {}
  // Any kind not listed falls to the regular face.
  const imagepipe::Face& of(FaceKind k) const {
    switch (k) {
      case FaceKind::Bold: return bold;
      case FaceKind::Small: return small;
      case FaceKind::Title: return title;
      default: return regular;
    }
  }
};

// The function-local static builds the faces, and with them the document fonts, on the first call
// only; later calls reuse them.
const Faces& faces() {
  static const Faces f;
  return f;
}

// Uses the text from jsNumToString when it gives one, and falls back to decimalArg otherwise.
std::string shortest(double x) {
  if (auto t = jsNumToString(x)) return *t;
  return decimalArg(x);
}

}  // namespace

// With tenge false, a trailing " ₸" from ruMoney is cut before " тг" is appended, so a value
// ending in " ₸" comes out with " тг" instead and is never doubled.
std::string arMoney(double amount, bool tenge) {
  std::string s = ruMoney(amount);
  if (tenge) return s;
  const std::string sign = " ₸";
  if (s.size() >= sign.size() && s.compare(s.size() - sign.size(), sign.size(), sign) == 0)
    s.resize(s.size() - sign.size());
  return s + " тг";
}

// The choice depends on whether the loaded document fonts carry a tenge glyph.
std::string arMoney(double amount) { return arMoney(amount, imagepipe::docFonts().tenge); }

std::string alertReceiptImage(const ArSale& s) {
  const Faces& f = faces();
  std::vector<ArRow> rows;
  rows.push_back(ArRow{FaceKind::Title, "Чек " + s.no, ""});
  {
    // The time is floored to whole seconds and shown in the local time zone as dd.mm.yyyy HH:MM.
    const std::time_t t =
        static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(s.at.time_since_epoch()).count());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M", &tm);
    std::string when = buf;
    if (!s.user.empty()) when += " · " + s.user;
    rows.push_back(ArRow{FaceKind::Small, when, "", true});
  }
  // An empty row with line set draws the rule between the header and the items.
  rows.push_back(ArRow{FaceKind::Regular, "", "", false, true});
  for (const auto& it : s.items) {
    std::vector<std::string> reasons;
    // A line gets reasons when its price differs from its base price, or when it has its own
    // discount that differs from the whole-check percent, so the check discount is not repeated on
    // every line; any reason makes the name bold.
    if (it.price != it.base) reasons.push_back("цена была " + arMoney(it.base));
    if (it.disc > 0 && it.disc != s.checkPct) reasons.push_back("скидка на позицию " + shortest(it.disc) + "%");
    const FaceKind nameFace = reasons.empty() ? FaceKind::Regular : FaceKind::Bold;
    for (auto& l : imagepipe::wrap(f.of(nameFace), it.name, kWrap)) rows.push_back(ArRow{nameFace, l, ""});
    rows.push_back(ArRow{FaceKind::Regular, "   " + shortest(it.qty) + " × " + arMoney(it.price), arMoney(it.total)});
    if (!reasons.empty()) {
      std::string joined;
      for (const auto& r : reasons) joined += (joined.empty() ? "" : ", ") + r;
      rows.push_back(ArRow{FaceKind::Small, "   " + joined, "", true});
    }
  }
  rows.push_back(ArRow{FaceKind::Regular, "", "", false, true});
  if (s.checkPct > 0) rows.push_back(ArRow{FaceKind::Bold, "Скидка на весь чек " + shortest(s.checkPct) + "%", ""});
  if (s.discount > 0) rows.push_back(ArRow{FaceKind::Regular, "Скидка всего", "−" + arMoney(s.discount)});
  rows.push_back(ArRow{FaceKind::Title, "ИТОГО", arMoney(s.total)});
  if (!s.pays.empty())
    for (auto& l : imagepipe::wrap(f.small, s.pays, kWrap)) rows.push_back(ArRow{FaceKind::Small, l, "", true});

  // The same height function sizes the canvas and advances y, so the rows fill it exactly: 14 px
  // for a rule, otherwise the face's line height plus 6 px.
  auto height = [&](const ArRow& r) { return r.line ? 14 : f.of(r.face).lineHeight() + 6; };
  int h = 2 * kMargin;
  for (const auto& r : rows) h += height(r);
  imagepipe::Image c = imagepipe::grayCanvas(kWidth, h);
  int y = kMargin;
  for (const auto& r : rows) {
    if (r.line) {
      // The rule is a 2 px band from y+6 to y+8 in gray level 160, inside its 14 px slot.
      imagepipe::fillRect(c, kMargin, y + 6, kRight, y + 8, 160);
    } else {
      const imagepipe::Face& face = f.of(r.face);
      const std::uint8_t level = r.gray ? 90 : 0;
      // The baseline is the row top plus the ascent; the right text starts at kRight minus its
      // width rounded up, so it ends at kRight.
      const int base = y + face.ascent();
      face.draw(c, kMargin, base, r.left, level);
      if (!r.right.empty())
        face.draw(c, kRight - static_cast<int>(std::ceil(face.measure(r.right))), base, r.right, level);
    }
    y += height(r);
  }
  return imagepipe::encodeJPEG(c, 85);
}

std::string alertReceiptJPEG(Products& p, const platform::Context& ctx, const std::string& branch,
                             const std::string& saleId) {
  try {
    // Loads the fonts before any query, so a font failure lands in the catch below and gives an
    // empty result.
    imagepipe::docFonts();
    const std::optional<json::Value> sale = one(ctx, p.db(),
                                                "SELECT s.receipt_no, s.created_at, s.completed_at, s.discount_percent, "
                                                "s.total_discount, s.total_net, u.name AS u_name, u.login AS u_login "
                                                "FROM sales s LEFT JOIN users u ON u.id = s.user_id "
                                                "WHERE s.id = ? AND s.branch_id = ? LIMIT 1",
                                                saleId, branch);
    if (!sale) return {};
    const json::Array lines = rowsAsMaps(ctx, p.db(),
                                         "SELECT COALESCE(pr.name, '') AS p_name, si.qty, si.price_out_base, "
                                         "si.price_out_actual, si.discount_actual, si.total FROM sale_items si "
                                         "LEFT JOIN products pr ON pr.id = si.product_id "
                                         "WHERE si.sale_id = ? AND si.status = 'active' ORDER BY si.id",
                                         saleId);
    if (lines.empty()) return {};
    const json::Array pays =
        rowsAsMaps(ctx, p.db(), "SELECT payment_type, amount FROM sale_payments WHERE sale_id = ? ORDER BY id", saleId);
    ArSale s;
    const json::Value& r = *sale;
    s.no = str(r["receiptNo"]);
    // The cashier is the user's name, or the login when the name is empty.
    for (const char* k : {"uName", "uLogin"})
      if (s.user.empty()) s.user = str(r[k]);
    s.checkPct = num(r["discountPercent"]);
    s.discount = num(r["totalDiscount"]);
    s.total = num(r["totalNet"]);
    // The completion time is preferred and the creation time is used when it is null; if jsTime
    // gives nothing, at keeps its default value.
    if (auto t = jsTime(r["completedAt"].isNull() ? r["createdAt"] : r["completedAt"])) s.at = *t;
    for (const auto& l : lines)
      s.items.push_back(ArItem{str(l["pName"]), num(l["qty"]), num(l["priceOutBase"]), num(l["priceOutActual"]),
                               num(l["total"]), num(l["discountActual"])});
    for (const auto& py : pays) {
      if (!s.pays.empty()) s.pays += ", ";
      s.pays += payName(str(py["paymentType"])) + " " + arMoney(num(py["amount"]));
    }
    return alertReceiptImage(s);
  } catch (...) {
    return {};
  }
}

}  // namespace catalog
