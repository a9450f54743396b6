/*
 * Runs the stock and money watchdog check and the per-product move history against the store
 * database, and serves both over HTTP. Run fills one Check through runStock, runProducts and
 * runMoney in that order, each appending to the same struct. It then stores the check in last_
 * under mu_ and writes it as JSON to file_ through a temp file and a rename. The constructor reads
 * that file back with parseCheck, so Last can answer before the first run. checkJSON and
 * parseCheck mirror each other over the same keys, and forBranch narrows a check to one branch
 * before it is answered.
 */
#include "ledger/ledger.h"

#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>

#include "legacy/legacy.h"
#include "legacy/staffcheck.h"
#include "mysqldb/ids.h"
#include "net/router.h"
#include "platform/log.h"

namespace ledger {

namespace {

// Built once on first call as a function-local static, so every lookup from concurrent History
// calls reads the same map.
const std::map<std::string, std::string>& labels() {
  static const std::map<std::string, std::string> m = {
      {"opening", "Остаток на начало журнала"},
      {"sale", "Продажа"},
      {"sale_cancel", "Отмена отложки"},
      {"return", "Возврат"},
      {"return_cancel", "Отмена возврата"},
      {"arrival", "Приёмка накладной"},
      {"arrival_cancel", "Отмена приёмки"},
      {"supply", "Поставка (заявка)"},
      {"inventory", "Инвентаризация"},
      {"inventory_revert", "Откат инвентаризации"},
      {"adjust", "Правка остатка"},
      {"expiry", "Списание по сроку"},
      {"supplier_return", "Возврат поставщику"},
      {"supplier_exchange", "Замена от поставщика"},
      {"card", "Заведение товара"},
      {"model", "Размеры и цвета (модель)"},
      {"import", "Импорт"},
      {"sync", "Обмен с облаком"},
  };
  return m;
}

// "varad" is not in the map because its label depends on the sign: a negative delta is a reserve
// taken, zero or positive a reserve released. Any reason missing from the map is shown as its own
// code.
std::string labelOf(const std::string& reason, int64_t delta) {
  if (reason == "varad") return delta < 0 ? "Varad: резерв заказа" : "Varad: резерв снят";
  auto it = labels().find(reason);
  return it == labels().end() ? reason : it->second;
}

// A column with no time value becomes the default Time{}, the clock's epoch, instead of failing
// the row.
Time timeOf(const sqlitedb::Value& v) {
  auto t = v.time();
  return t ? *t : Time{};
}

// ---- the JSON of a check ----

json::Value timeJSON(Time t) { return mysqldb::GoTime(t); }

// Maps each element through f into a new array, keeping the input order.
template <class T, class F>
json::Array listJSON(const std::vector<T>& xs, F f) {
  json::Array a;
  a.reserve(xs.size());
  for (const auto& x : xs) a.push_back(f(x));
  return a;
}

// A missing or non-string member reads as an empty string. num and real below read such a member
// as 0, so parseCheck never fails on a single field, only on the whole text.
std::string str(const json::Value& o, const char* k) {
  const json::Value* v = o.get(k);
  return v && v->isString() ? v->asString() : "";
}

// The cast truncates toward zero, e.g. 2.9 becomes 2.
int64_t num(const json::Value& o, const char* k) {
  const json::Value* v = o.get(k);
  return v && v->isNumber() ? static_cast<int64_t>(v->asDouble()) : 0;
}

double real(const json::Value& o, const char* k) {
  const json::Value* v = o.get(k);
  return v && v->isNumber() ? v->asDouble() : 0;
}

// t starts as the zero Time and the parse result is not checked, so a missing or malformed "at"
// leaves whatever ParseGoTime puts in t.
Time timeField(const json::Value& o, const char* k) {
  Time t{};
  mysqldb::ParseGoTime(str(o, k), t);
  return t;
}

// Array entries that are not objects are skipped, and a missing or non-array member gives an empty
// vector.
template <class T, class F>
std::vector<T> listOf(const json::Value& o, const char* k, F f) {
  std::vector<T> out;
  const json::Value* v = o.get(k);
  if (v && v->isArray())
    for (const auto& e : v->asArray())
      if (e.isAnyObject()) out.push_back(f(e));
  return out;
}

// Writes path.tmp and renames it over path, so a reader of path sees either the previous text or
// the complete new one. If the open or the flush fails, it returns quietly and the old file stays.
void writeFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    // The stream lives in this inner block so it is closed before chmod and rename touch the file.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return;
    f << text;
    if (!f.flush()) return;
  }
  ::chmod(tmp.c_str(), 0644);
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

// Key names here must match the ones parseCheck reads. A key renamed on one side only reads back
// as empty or zero without any error. "note" is written only when non-empty and "error" only for a
// failed run; parseCheck reads an absent one as empty, so the round trip keeps both.
json::Value checkJSON(const Check& c) {
  json::Object o;
  // Times are written in the mysqldb Go-style text that timeField parses back.
  o.append("at", timeJSON(c.At));
  o.append("products", c.Products);
  o.append("count", c.Count);
  o.append("mismatches", listJSON(c.Mismatches, [](const Mismatch& m) {
             return json::Object{{"productId", m.ProductID}, {"branchId", m.BranchID}, {"name", m.Name},
                                 {"qty", m.Qty},           {"sum", m.Sum},           {"diff", m.Diff}};
           }));
  o.append("dups", listJSON(c.Dups, [](const Dup& d) {
             return json::Object{{"branchId", d.BranchID}, {"code", d.Code}, {"names", d.Names}, {"count", d.Count}};
           }));
  o.append("zeroPrice", listJSON(c.ZeroPrice, [](const Item& i) {
             return json::Object{{"productId", i.ProductID}, {"branchId", i.BranchID}, {"name", i.Name}, {"qty", i.Qty}};
           }));
  o.append("batchOff", c.BatchOff);
  o.append("money", listJSON(c.Money, [](const MoneyIssue& m) {
             json::Object x{{"kind", m.Kind},   {"saleId", m.SaleID}, {"branchId", m.BranchID},
                            {"receiptNo", m.ReceiptNo}, {"total", m.Total}, {"paid", m.Paid}};
             if (!m.Note.empty()) x.append("note", m.Note);
             x.append("at", timeJSON(m.At));
             return x;
           }));
  if (!c.Error.empty()) o.append("error", c.Error);
  return o;
}

// Returns nullopt only when the text is not JSON or not an object. Any member that is missing or
// of the wrong type comes back as its zero value.
std::optional<Check> parseCheck(std::string_view text) {
  auto v = json::tryParse(text);
  if (!v || !v->isAnyObject()) return std::nullopt;
  const json::Value& o = *v;
  Check c;
  c.At = timeField(o, "at");
  c.Products = num(o, "products");
  c.Count = num(o, "count");
  // Braced initialisers follow the field order of each struct, so a field reordered in ledger.h
  // must be reordered here too.
  c.Mismatches = listOf<Mismatch>(o, "mismatches", [](const json::Value& e) {
    return Mismatch{str(e, "productId"), str(e, "branchId"), str(e, "name"), num(e, "qty"), num(e, "sum"),
                    num(e, "diff")};
  });
  c.Dups = listOf<Dup>(o, "dups", [](const json::Value& e) {
    return Dup{str(e, "branchId"), str(e, "code"), str(e, "names"), num(e, "count")};
  });
  c.ZeroPrice = listOf<Item>(o, "zeroPrice", [](const json::Value& e) {
    return Item{str(e, "productId"), str(e, "branchId"), str(e, "name"), num(e, "qty")};
  });
  c.BatchOff = num(o, "batchOff");
  c.Money = listOf<MoneyIssue>(o, "money", [](const json::Value& e) {
    return MoneyIssue{str(e, "kind"),  str(e, "saleId"), str(e, "branchId"), str(e, "receiptNo"),
                      real(e, "total"), real(e, "paid"),  str(e, "note"),     timeField(e, "at")};
  });
  c.Error = str(o, "error");
  return c;
}

// Products, Count and BatchOff stay whole-store figures while the four lists are filtered, so
// Count can be larger than the branch's Mismatches. term_dup entries are filtered by their
// branch_id like every other entry.
Check forBranch(const Check& c, const std::string& branch) {
  Check out;
  out.At = c.At;
  out.Products = c.Products;
  out.Count = c.Count;
  out.BatchOff = c.BatchOff;
  out.Error = c.Error;
  for (const auto& m : c.Mismatches)
    if (m.BranchID == branch) out.Mismatches.push_back(m);
  for (const auto& d : c.Dups)
    if (d.BranchID == branch) out.Dups.push_back(d);
  for (const auto& i : c.ZeroPrice)
    if (i.BranchID == branch) out.ZeroPrice.push_back(i);
  for (const auto& m : c.Money)
    if (m.BranchID == branch) out.Money.push_back(m);
  return out;
}

// Example: at 02:00 local time the 03:30 candidate for today is later than now and is returned. At
// 04:00 it is already past, so tm_mday is increased and mktime normalises the date, e.g. the 31st
// plus one becomes the 1st of the next month. Setting tm_isdst to -1 lets mktime choose daylight
// saving for the target day.
Time nextNight(Time now) {
  time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  tm.tm_hour = 3;
  tm.tm_min = 30;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  // mktime normalises its argument in place, so the first attempt uses a copy and tm keeps the
  // plain fields for the next-day attempt.
  std::tm day = tm;
  Time at = std::chrono::system_clock::from_time_t(::mktime(&day));
  // The test is strictly after now, so at exactly 03:30:00 the run is scheduled for the next day.
  if (at > now) return at;
  tm.tm_mday += 1;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(::mktime(&tm));
}

// ---- the ledger ----

Ledger::Ledger(sqlitedb::DB db, const std::string& dataDir, legacy::Client* legacy)
    : db_(std::move(db)), legacy_(legacy), file_(dataDir + "/ledger-check.json") {
  // A missing file leaves last_ empty, and so does one that does not parse, because parseCheck
  // returns nullopt.
  std::ifstream f(file_, std::ios::binary);
  if (f) {
    std::string text((std::istreambuf_iterator<char>(f)), {});
    last_ = parseCheck(text);
  }
}

// Returns a copy taken under mu_, so the caller holds a consistent check even while Run replaces
// last_.
std::optional<Check> Ledger::Last() const {
  std::lock_guard l(mu_);
  return last_;
}

// First confirms that the product exists in this branch, returning nullopt otherwise, then reads
// its moves newest first.
std::optional<json::Value> Ledger::History(const platform::Context& ctx, const std::string& branch,
                                           const std::string& product, int64_t limit) {
  auto p = db_.queryRow(ctx, "SELECT name, qty FROM products WHERE id = ? AND branch_id = ?", product, branch);
  if (!p) return std::nullopt;
  // The inner query computes after as a running SUM(delta) by seq over all of the product's moves
  // in the branch. The outer ORDER BY and LIMIT cut the rows only afterwards, so after stays
  // correct when older moves are not returned. Example: deltas +10, -3, -2 at seq 1..3 with limit
  // 2 give seq 3 after 5 and seq 2 after 7. doc uses the stored doc_no first and otherwise looks
  // up the document number by reason. who uses the move's user first and otherwise the sale or
  // return author. device is looked up only for sales.
  static const char* const kMoves =
      "SELECT m.seq, m.created_at, m.reason, m.delta, m.after, COALESCE(m.doc_id, '') AS doc_id, "
      "COALESCE(m.doc_no, CASE "
      " WHEN m.reason IN ('sale', 'sale_cancel') THEN (SELECT s.receipt_no FROM sales s WHERE s.id = m.doc_id)"
      " WHEN m.reason IN ('return', 'return_cancel') THEN (SELECT s.receipt_no FROM returns r"
      "  JOIN sales s ON s.id = r.sale_id WHERE r.id = m.doc_id)"
      " WHEN m.reason IN ('arrival', 'arrival_cancel') THEN (SELECT a.invoice_no FROM stock_arrivals a"
      "  WHERE a.id = m.doc_id)"
      " WHEN m.reason = 'supply' THEN (SELECT su.number FROM supplies su WHERE su.id = m.doc_id)"
      " WHEN m.reason IN ('inventory', 'inventory_revert') THEN (SELECT i.name FROM inventories i"
      "  WHERE i.id = m.doc_id)"
      " WHEN m.reason = 'varad' THEN m.doc_id END, '') AS doc, "
      "COALESCE((SELECT u.name FROM users u WHERE u.id = m.user_id), CASE"
      " WHEN m.reason IN ('sale', 'sale_cancel') THEN (SELECT u.name FROM sales s JOIN users u ON u.id = s.user_id"
      "  WHERE s.id = m.doc_id)"
      " WHEN m.reason IN ('return', 'return_cancel') THEN (SELECT u.name FROM returns r"
      "  JOIN users u ON u.id = r.user_id WHERE r.id = m.doc_id) END, '') AS who, "
      "COALESCE(CASE WHEN m.reason IN ('sale', 'sale_cancel') THEN (SELECT ps.device_name FROM sales s"
      "  JOIN pos_sessions ps ON ps.id = s.pos_session_id WHERE s.id = m.doc_id) END, '') AS device "
      "FROM (SELECT seq, created_at, reason, delta, doc_id, doc_no, user_id,"
      " SUM(delta) OVER (ORDER BY seq) AS after"
      " FROM stock_moves WHERE product_id = ? AND branch_id = ?) m "
      "ORDER BY m.seq DESC LIMIT ?";
  json::Array moves;
  int64_t sum = 0;
  bool firstRow = true;
  for (const auto& r : db_.query(ctx, kMoves, product, branch, limit)) {
    int64_t delta = r["delta"].asInt(), after = r["after"].asInt();
    // The first row is the newest, so its after is the current ledger balance. With no moves, sum
    // stays 0.
    if (firstRow) sum = after;
    firstRow = false;
    std::string reason = r["reason"].asText();
    moves.push_back(json::Object{{"seq", r["seq"].asInt()},
                                 {"at", timeJSON(timeOf(r["created_at"]))},
                                 {"reason", reason},
                                 {"label", labelOf(reason, delta)},
                                 {"delta", delta},
                                 {"after", after},
                                 {"docId", r["doc_id"].asText()},
                                 {"doc", r["doc"].asText()},
                                 {"who", r["who"].asText()},
                                 {"device", r["device"].asText()}});
  }
  // sum is the ledger balance and qty the stored product quantity; a difference between the two is
  // what runStock reports.
  return json::Value(json::Map{
      {"product", json::Map{{"id", product}, {"name", (*p)["name"].asText()}, {"qty", (*p)["qty"].asInt()}}},
      {"sum", sum},
      {"moves", std::move(moves)}});
}

// Products counts every product in the store. Moves are summed per product_id across all branches.
// Count is the full number of mismatches, while the list keeps at most 500, largest |qty - sum|
// first, with id as a stable tie-breaker.
void Ledger::runStock(const platform::Context& ctx, Check& c) {
  // COUNT(*) always yields exactly one row, so dereferencing the queryRow result is valid here.
  c.Products = db_.queryRow(ctx, "SELECT COUNT(*) AS n FROM products")->operator[]("n").asInt();
  static const char* const kFrom =
      " FROM products p LEFT JOIN (SELECT product_id, SUM(delta) AS s FROM stock_moves GROUP BY product_id) m"
      " ON m.product_id = p.id WHERE p.qty <> COALESCE(m.s, 0)";
  c.Count = db_.queryRow(ctx, std::string("SELECT COUNT(*) AS n") + kFrom)->operator[]("n").asInt();
  for (const auto& r : db_.query(ctx, std::string("SELECT p.id, p.branch_id, p.name, p.qty, COALESCE(m.s, 0) AS sum") +
                                          kFrom + " ORDER BY ABS(p.qty - COALESCE(m.s, 0)) DESC, p.id LIMIT 500")) {
    Mismatch m{r["id"].asText(), r["branch_id"].asText(), r["name"].asText(), r["qty"].asInt(),
               static_cast<int64_t>(std::llround(r["sum"].asDouble())), 0};
    // A positive Diff means the stored quantity is above the ledger, e.g. qty 12 and sum 9 give 3.
    m.Diff = m.Qty - m.Sum;
    c.Mismatches.push_back(std::move(m));
  }
}

void Ledger::runProducts(const platform::Context& ctx, Check& c) {
  // The names are joined by the data layer's own distinct aggregate, which
  // keeps a separator inside a name from splitting it.
  static const char* const kDups =
      "SELECT x.branch_id, x.code, GROUP_CONCAT(DISTINCT name ORDER BY name SEPARATOR ' / ') AS names,"
      " COUNT(DISTINCT x.pid) AS cnt FROM ("
      " SELECT p.branch_id, p.barcode AS code, p.id AS pid, p.name FROM products p"
      "  WHERE p.is_active = 1 AND p.barcode IS NOT NULL AND p.barcode <> ''"
      " UNION ALL"
      " SELECT p.branch_id, b.barcode AS code, p.id AS pid, p.name FROM product_barcodes b"
      "  JOIN products p ON p.id = b.product_id WHERE p.is_active = 1"
      ") x GROUP BY x.branch_id, x.code HAVING COUNT(DISTINCT x.pid) > 1 ORDER BY x.code LIMIT 200";
  // COUNT(DISTINCT pid) makes a product that has the same code as its main barcode and as an extra
  // one count once. A code is reported only when two distinct active products of one branch share
  // it.
  for (const auto& r : db_.query(ctx, kDups))
    c.Dups.push_back({r["branch_id"].asText(), r["code"].asText(), r["names"].asText(), r["cnt"].asInt()});
  // Kits are left out of both the zero-price list and the batch count below.
  for (const auto& r :
       db_.query(ctx,
                 "SELECT id, branch_id, name, qty FROM products WHERE is_active = 1 AND is_kit = 0 AND qty > 0"
                 " AND price_out <= 0 ORDER BY name LIMIT 200"))
    c.ZeroPrice.push_back({r["id"].asText(), r["branch_id"].asText(), r["name"].asText(), r["qty"].asInt()});
  // BatchOff is only a count: active non-kit products whose qty differs from the sum of
  // qty_remaining over their batches. A product with no batches is compared against 0.
  c.BatchOff = db_.queryRow(ctx,
                            "SELECT COUNT(*) AS n FROM products p LEFT JOIN (SELECT product_id, SUM(qty_remaining) AS s"
                            " FROM product_batches GROUP BY product_id) b ON b.product_id = p.id"
                            " WHERE p.is_active = 1 AND p.is_kit = 0 AND p.qty <> COALESCE(b.s, 0)")
                   ->operator[]("n")
                   .asInt();
}

// Every money query looks back seven days from schedule.now(), so a test clock moves the window
// too. Each of the six queries caps its own rows at 100, so Money holds at most 600 entries.
void Ledger::runMoney(const platform::Context& ctx, Check& c) {
  const Time now = schedule.now();
  const Time w = now - std::chrono::hours(24 * 7);
  // Note stays empty for these kinds; only term_dup sets one.
  auto add = [&](const char* kind, const sqlitedb::Result& rows) {
    for (const auto& r : rows)
      c.Money.push_back({kind, r["id"].asText(), r["branch_id"].asText(), r["receipt_no"].asText(),
                         r["total"].asDouble(), r["paid"].asDouble(), "", timeOf(r["at"])});
  };
  // Shared select list. paid is the sum from whichever subquery follows the LEFT JOIN, or 0 when
  // that subquery has no row. at is the completion time, or the creation time when there is none.
  const std::string head =
      "SELECT s.id, s.branch_id, s.receipt_no, s.total_net AS total, COALESCE(x.t, 0) AS paid,"
      " COALESCE(s.completed_at, s.created_at) AS at FROM sales s LEFT JOIN ";
  // "items": the receipt against its active lines.
  add("items", db_.query(ctx,
                         head + "(SELECT sale_id, SUM(total) AS t FROM sale_items WHERE status = 'active'"
                                " GROUP BY sale_id) x ON x.sale_id = s.id"
                                " WHERE s.status = 'completed' AND s.completed_at >= ?"
                                " AND ABS(s.total_net - COALESCE(x.t, 0)) > 0.5"
                                " ORDER BY s.completed_at DESC, s.id LIMIT 100",
                         w));
  // "underpaid" and "noncash_over": one shape, another sum and condition.
  auto payments = [&](const char* kind, const char* which, const char* cond) {
    add(kind, db_.query(ctx,
                        head + "(SELECT sale_id, SUM(amount) AS t FROM sale_payments" + which +
                            " GROUP BY sale_id) x ON x.sale_id = s.id"
                            " WHERE s.status = 'completed' AND s.completed_at >= ?"
                            " AND s.debt_write_off_at IS NULL AND s.compensation_return_id IS NULL AND " +
                            cond + " ORDER BY s.completed_at DESC, s.id LIMIT 100",
                        w));
  };
  // Differences up to 0.5 are tolerated: a total of 100 with payments of 99.6 is not underpaid,
  // with 99.4 it is. Sales with a debt write-off or a compensation return are excluded.
  payments("underpaid", "", "COALESCE(x.t, 0) + 0.5 < s.total_net");
  // Only non-cash payments are summed here, so cash handed over beyond the total never triggers
  // this kind.
  payments("noncash_over", " WHERE payment_type <> 'cash'", "COALESCE(x.t, 0) > s.total_net + 0.5");
  // The upper bound one hour before now gives a fresh sale time to be fiscalised before it is
  // reported. Returned and partly returned sales are included.
  add("no_fiscal",
      db_.query(ctx,
                head + "(SELECT sale_id, SUM(amount) AS t FROM sale_payments GROUP BY sale_id) x ON x.sale_id = s.id"
                       " WHERE s.status IN ('completed', 'returned', 'partial_returned')"
                       " AND s.completed_at >= ? AND s.completed_at < ?"
                       " AND s.is_fiscalized = 0 AND s.fiscal_skipped = 0"
                       " AND EXISTS (SELECT 1 FROM sale_payments np WHERE np.sale_id = s.id"
                       " AND np.payment_type <> 'cash')"
                       " ORDER BY s.completed_at DESC, s.id LIMIT 100",
                w, now - std::chrono::hours(1)));
  // An open sale whose latest payment is more than 15 minutes old. The inner JOIN drops open sales
  // that have no payments, and paid and at come from the payments.
  add("hanging",
      db_.query(ctx,
                "SELECT s.id, s.branch_id, s.receipt_no, s.total_net AS total, x.t AS paid, x.last AS at"
                " FROM sales s JOIN (SELECT sale_id, SUM(amount) AS t, MAX(created_at) AS last FROM sale_payments"
                " GROUP BY sale_id) x ON x.sale_id = s.id"
                " WHERE s.status = 'open' AND x.last < ? ORDER BY x.last, s.id LIMIT 100",
                now - std::chrono::minutes(15)));
  // "term_dup": one terminal transaction on several payments of a branch.
  // A stored answer that is not JSON has no mark (it would fail the query).
  static const char* const kTermDup =
      "SELECT MIN(s.branch_id) AS branch_id, t.mark, SUM(t.amount) AS paid, MAX(t.created_at) AS at,"
      " GROUP_CONCAT(DISTINCT s.receipt_no ORDER BY s.receipt_no SEPARATOR ', ') AS receipts"
      " FROM (SELECT p.sale_id, p.amount, p.created_at, CASE WHEN json_valid(p.terminal_response) THEN COALESCE("
      "  JSON_UNQUOTE(JSON_EXTRACT(p.terminal_response, '$.orderNumber')),"
      "  JSON_UNQUOTE(JSON_EXTRACT(p.terminal_response, '$.rrn')),"
      "  JSON_UNQUOTE(JSON_EXTRACT(p.terminal_response, '$.tagRRN')),"
      "  JSON_UNQUOTE(JSON_EXTRACT(p.terminal_response, '$.transactionId'))) END AS mark"
      "  FROM sale_payments p WHERE p.terminal_response IS NOT NULL AND p.created_at >= ?) t"
      " JOIN sales s ON s.id = t.sale_id"
      " WHERE t.mark IS NOT NULL AND t.mark <> '' AND t.mark <> 'null'"
      " GROUP BY s.branch_id, t.mark HAVING COUNT(*) > 1 ORDER BY at DESC LIMIT 100";
  // These entries have no sale id and a zero total. receiptNo carries the comma-joined receipts
  // and the note carries the terminal mark. MIN(branch_id) is simply the group's branch, because
  // the grouping is by branch.
  for (const auto& r : db_.query(ctx, kTermDup, w))
    c.Money.push_back({"term_dup", "", r["branch_id"].asText(), r["receipts"].asText(), 0, r["paid"].asDouble(),
                       "операция " + r["mark"].asText(), timeOf(r["at"])});
}

// running_ serialises whole runs, while mu_ guards only last_, so Last stays quick during a long
// run. The first failing step skips the remaining ones. The partial check, with Error set, still
// replaces the previous result and is saved.
Check Ledger::Run(const platform::Context& ctx) {
  std::lock_guard run(running_);
  Check c;
  c.At = schedule.now();
  try {
    runStock(ctx, c);
    runProducts(ctx, c);
    runMoney(ctx, c);
  } catch (const std::exception& e) {
    c.Error = e.what();
  }
  // A failed run logs only its error; a clean run logs only when it found something.
  if (!c.Error.empty()) {
    platform::logf("[ОСТАТКИ] сторож: {}", c.Error);
  } else if (c.Count > 0 || !c.Dups.empty() || !c.ZeroPrice.empty() || !c.Money.empty()) {
    platform::logf("[СТОРОЖ] остаток ≠ журнал — {}, двойных штрихкодов — {}, в наличии с ценой 0 — {}, по деньгам — {}",
                   c.Count, c.Dups.size(), c.ZeroPrice.size(), c.Money.size());
  }
  {
    // last_ is replaced before the file write, so a failed write still leaves the new check in
    // memory.
    std::lock_guard l(mu_);
    last_ = c;
  }
  try {
    writeFile(file_, json::marshal(checkJSON(c)));
  } catch (const std::exception&) {
    // The file is a convenience; the check is kept in memory.
  }
  return c;
}

// The first two-minute wait can be cancelled before any run happens. Each run gets a five-minute
// timeout derived from done. The next wait is computed from the clock after the run, so a run that
// ends after 03:30 targets the following night.
void Ledger::Watch(const platform::Context& done) {
  if (schedule.wait(done, std::chrono::minutes(2))) return;
  while (true) {
    Run(done.withTimeout(std::chrono::minutes(5)));
    Time now = schedule.now();
    auto until = std::chrono::duration_cast<std::chrono::milliseconds>(nextNight(now) - now);
    if (schedule.wait(done, until)) return;
  }
}

net::Handler Ledger::Handler() {
  auto mux = std::make_shared<net::ServeMux>();
  auto dbFail = [](net::ResponseWriter& w, const std::string& err) {
    platform::logf("[ОСТАТКИ] {}", err);
    legacy::writeAnswer(w, 502, json::Map{{"success", false}, {"message", "База кассы не ответила: " + err}});
  };
  auto branchData = [](const std::optional<Check>& c, const std::string& branch) {
    return c ? checkJSON(forBranch(*c, branch)) : json::Value();
  };
  // Requires "products.view". The branch comes from the signed-in user, not from the request.
  mux->handle("GET /api/ledger/moves", [this, dbFail](net::ResponseWriter& w, net::Request& r) {
    auto u = legacy::staffWithRight(*legacy_, w, r, "products.view");
    if (!u) return;
    // limit defaults to 200 and accepts only 1 to 1000. The checks before stoll mean it never
    // throws: at most nine characters, an optional sign and at least one digit. "50" gives 50 and
    // "+7" gives 7, while "-5", "5000" and "abc" keep 200.
    int64_t limit = 200;
    std::string l = r.query("limit");
    bool digits = !l.empty() && l.size() <= 9;
    size_t i = (digits && (l[0] == '+' || l[0] == '-')) ? 1 : 0;
    digits = digits && i < l.size();
    for (size_t k = i; digits && k < l.size(); ++k) digits = l[k] >= '0' && l[k] <= '9';
    if (digits) {
      int64_t n = std::stoll(l);
      if (n >= 1 && n <= 1000) limit = n;
    }
    std::optional<json::Value> h;
    try {
      // A database error from History is answered as 502 through dbFail; a product that is not
      // found is answered as 404.
      h = History(r.ctx, u->BranchID, r.query("productId"), limit);
    } catch (const std::exception& e) {
      return dbFail(w, e.what());
    }
    if (!h) return legacy::writeAnswer(w, 404, json::Map{{"success", false}, {"message", "Товар не найден"}});
    legacy::writeAnswer(w, 200, json::Map{{"success", true}, {"data", std::move(*h)}});
  });
  // Answers the stored check narrowed to the caller's branch, or null data when no check has been
  // run or loaded.
  mux->handle("GET /api/ledger/check", [this, branchData](net::ResponseWriter& w, net::Request& r) {
    auto u = legacy::staffWithRight(*legacy_, w, r, "settings.edit");
    if (!u) return;
    legacy::writeAnswer(w, 200, json::Map{{"success", true}, {"data", branchData(Last(), u->BranchID)}});
  });
  // Runs on the request context and waits on running_ if a scheduled run is in progress. A run
  // with Error answers 502 even though that failed check was still stored.
  mux->handle("POST /api/ledger/check", [this, dbFail, branchData](net::ResponseWriter& w, net::Request& r) {
    auto u = legacy::staffWithRight(*legacy_, w, r, "settings.edit");
    if (!u) return;
    Check c = Run(r.ctx);
    if (!c.Error.empty()) return dbFail(w, c.Error);
    legacy::writeAnswer(w, 200, json::Map{{"success", true}, {"data", branchData(c, u->BranchID)}});
  });
  // The shared mux is captured so the routes outlive this call. The routes capture this, so the
  // Ledger must outlive the returned handler.
  return [mux](net::ResponseWriter& w, net::Request& r) { mux->serve(w, r); };
}

}  // namespace ledger
