// Confirm and revert: a draft count settled into stock and FIFO batches (a
// manager PIN asked above the write-off limit), and the owner's undo of its
// adjustments. The claim, the reads of units since each count began and the
// whole settlement are one transaction, so a failure leaves the draft as it
// was and nothing settled.
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/core/settings.h"
#include "catalog/core/stockops.h"
#include "catalog/inventory/inventory.h"
#include "catalog/sales/salewrite.h"
#include "mysqldb/ids.h"
#include "sqlitedb/rewrite.h"

namespace catalog {

// Reads the since-statement without an upper time bound. Each sum is cut toward zero: 2.9 gives 2
// and -2.9 gives -2. A sum that comes back as text is converted through num first.
std::map<std::string, std::int64_t> sinceMap(const platform::Context& ctx, const dbtx& q, Since kind,
                                             std::string_view invId, std::string_view branch,
                                             const std::vector<std::string>* products) {
  auto sq = sinceQuery(kind, invId, branch, json::Value(), products);
  std::map<std::string, std::int64_t> out;
  for (const auto& row : q.queryv(ctx, sq.sql, sq.args)) {
    const auto& v = row[1];
    const double n = v.isNumber() ? v.asDouble() : num(json::Value(v.asText()));
    out[row[0].asText()] = static_cast<std::int64_t>(std::trunc(n));
  }
  return out;
}

namespace {

// A product absent from the map counts as 0.
std::int64_t at(const std::map<std::string, std::int64_t>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

// Produces a list of {id, took} entries, one per batch the draw took from. This is the shape
// refill reads back when a count is reverted.
json::Value takesJSON(const std::vector<FifoTake>& takes) {
  json::Array out;
  for (const auto& t : takes) out.push_back(json::Map{{"id", t.id}, {"took", t.took}});
  return out;
}

struct Totals {
  std::int64_t counted = 0, surplusQty = 0, shortageQty = 0, adjusted = 0, soldOver = 0, zeroed = 0, zeroedQty = 0;
  double surplusValue = 0, shortageValue = 0, zeroedValue = 0;
};

// Rounds with jsRound and turns a negative zero into 0, so the text never reads "-0".
std::string roundText(double x) {
  const double r = jsRound(x);
  return std::to_string(static_cast<long long>(r == 0 ? 0 : r));
}

// The gate's answer: empty to go on; otherwise the request was answered.
enum class Gate { Pass, Answered };

// Values the shortage of this request using live since-sums and each product's current purchase
// price, then compares it with the branch's write-off limit. The limit defaults to 50000 when
// unset or unreadable. Example: with fact 5, sold 1, received 0 and system 10, the base is 6,
// leaving 4 short. At price 20000 that is 80000, which exceeds 50000, so a PIN is required.
Gate writeOffGate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, const Body& b,
                  const json::Array& lines, bool zero) {
  const std::string id = r.pathValue("id");
  auto sold = sinceMap(r.ctx, p.db(), Since::Sold, id, u.BranchID);
  auto received = sinceMap(r.ctx, p.db(), Since::Received, id, u.BranchID);
  double limit = 50000;
  std::optional<std::string> raw;
  try {
    // Any exception while reading the setting leaves the default limit in place.
    raw = settingValue(p, r.ctx, u.BranchID, "inventory.write_off_limit");
  } catch (const std::exception&) {
    raw.reset();
  }
  if (raw) {
    auto v = json::tryParse(*raw);
    // A setting that is not valid JSON, or that parses to an object or a list, is handed to
    // toLegacy and the request counts as answered.
    if (!v || v->isAnyObject() || v->isArray()) {
      toLegacy(p, w, r, b.raw);
      return Gate::Answered;
    }
    JsNumOk n = jsPlus(*v);
    // A value that converts to NaN becomes a limit of 0. The gate then lets the request through.
    limit = std::isnan(n.value) ? 0 : n.value;
  }
  double value = 0;
  for (const auto& l : lines) {
    const std::string product = textOf(l, "productId");
    const double price = num(member(l, "productPriceIn"));
    if (truthy(member(l, "counted"))) {
      // The counted quantity plus sales since the count began, minus receipts since then, is set
      // against the system snapshot. Only a shortfall adds value.
      const std::int64_t base = asInt(member(l, "qtyFact")) + at(sold, product) - at(received, product);
      const std::int64_t system = asInt(member(l, "qtySystem"));
      if (base < system) value += static_cast<double>(system - base) * price;
    } else if (zero) {
      // Zeroing writes off every unit still on hand of a line nobody counted.
      const std::int64_t onHand = asInt(member(l, "productQty"));
      if (onHand >= 1) value += static_cast<double>(onHand) * price;
    }
  }
  // A limit of 0 or below always lets the request through. A value exactly equal to the limit also
  // passes.
  if (!(limit > 0 && value > limit)) return Gate::Pass;
  const json::Value pin = b.obj["pin"];
  if (truthy(pin)) {
    // A pc.ok of false hands the request to toLegacy. A check that is ok but not valid answers 403
    // with its reason.
    PinCheck pc = consumePin(p, r.ctx, pin, u.BranchID);
    if (!pc.ok) {
      toLegacy(p, w, r, b.raw);
      return Gate::Answered;
    }
    if (pc.valid) return Gate::Pass;
    bad(w, 403, pc.reason);
    return Gate::Answered;
  }
  // When the limit cannot be formatted as text, the request goes to toLegacy rather than the 403
  // message.
  auto limitText = jsNumText(limit);
  if (!limitText) {
    toLegacy(p, w, r, b.raw);
    return Gate::Answered;
  }
  bad(w, 403, "Недостача " + roundText(value) + " ₸ больше " + *limitText + " ₸ — нужен PIN менеджера");
  return Gate::Answered;
}

// What the settlement read of a line's product before anything wrote it:
// the rows of its open batches (in openBatches order), the purchase price of
// its latest batch (0 for none) and its stock (none when the product is
// gone).
struct Known {
  std::vector<BatchRow> batches;
  double latest = 0;
  // nullopt when no product row was found for the line.
  std::optional<std::int64_t> qty;
};

// The line updates and adjustment rows of a settlement, written in a few
// statements at its end (nothing in the settlement reads them back).
struct Pending {
  json::Array lines;        // [id, sold, received, diff]
  json::Array adjustments;  // [id, product, before, after, batch ops text, created]
  json::Array draws;        // [batch id, qty_remaining after]
  json::Array batches;      // [id, product, qty, price_in]: new batches
};

// Each adjustment row gets a new id and the current time. The batch operations are stored as JSON
// text.
void addAdjustment(Pending& w, const std::string& product, std::int64_t before, std::int64_t after,
                   const json::Value& ops) {
  w.adjustments.push_back(json::Array{mysqldb::NewID(), product, before, after, json::marshal(ops),
                                      mysqldb::DBTime(std::chrono::system_clock::now())});
}

// Uses the stock read in advance when a Known is given, even when it is nullopt. Otherwise it
// reads the products row now. nullopt means no product row exists.
std::optional<std::int64_t> stockOf(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& product,
                                    const Known* k) {
  if (k) return k->qty;
  if (auto row = tx.queryRow(ctx, "SELECT qty FROM products WHERE id = ?", product)) return (*row)[0].asInt();
  return std::nullopt;
}

// F is the counted figure and S the units sold since the count began, so N = max(0, F−S) is the
// stock now. B0 is the total left in open batches. When N is below B0, B0−N units are drawn
// oldest-first; above B0, a new batch of N−B0 is created at price P. D = F+S−R−Q is the same
// difference lineDiff gives. Example: F 10, S 3, R 0, Q 12 give N 7; with 9 units in batches, 2
// are drawn, and D = 1.
void settleCounted(const platform::Context& ctx, sqlitedb::Tx& tx, const json::Value& l, std::int64_t S, std::int64_t R,
                   const std::string& invId, const User& u, const sqlitedb::Arg& now, Known* k, Pending& w,
                   Totals& t) {
  const std::string lineId = textOf(l, "id"), product = textOf(l, "productId");
  const std::int64_t F = asInt(member(l, "qtyFact")), Q = asInt(member(l, "qtySystem"));
  ++t.counted;
  // Counts a line whose sales since the count began exceed the figure counted.
  if (F - S < 0) ++t.soldOver;
  // The pre-read batches are moved out of the Known. Each Known belongs to one line and is used
  // once.
  std::vector<BatchRow> open = k ? std::move(k->batches) : openBatches(ctx, tx, product);
  std::int64_t B0 = 0;
  for (const auto& bt : open) B0 += bt.remaining;
  double P = 0;
  if (k) {
    P = k->latest;
  } else {
    auto latest = tx.queryRow(
        ctx, "SELECT price_in FROM product_batches WHERE product_id = ? ORDER BY received_at DESC, id DESC LIMIT 1",
        product);
    if (latest && !(*latest)[0].isNull()) P = (*latest)[0].asDouble();
  }
  // When no latest batch price is found, or it is 0, the product's own purchase price is used.
  if (P == 0) P = num(member(l, "productPriceIn"));
  const std::int64_t N = std::max<std::int64_t>(0, F - S);
  json::Array ops;
  double C = P;
  if (N < B0) {
    const std::int64_t U = B0 - N;
    FifoResult f = planFifo(std::move(open), U);
    // Each draw records the absolute qty_remaining the batch will have. The flush writes that
    // value directly.
    for (const auto& d : f.takes) w.draws.push_back(json::Array{d.id, d.left});
    // The record lists the batches the draw took from, so a revert refills
    // exactly those.
    ops = takesJSON(f.takes).asArray();
    // A shortage is valued at the average cost of the drawn units. When the draw cost is 0, P is
    // kept.
    if (f.cost > 0) C = f.cost / static_cast<double>(U);
  } else if (N > B0) {
    const std::string batch = mysqldb::NewID();
    w.batches.push_back(json::Array{batch, product, N - B0, P});
    ops.push_back(json::Map{{"created", batch}, {"qty", N - B0}});
  }
  const std::int64_t D = F + S - R - Q;
  if (D > 0) t.surplusQty += D, t.surplusValue += P * static_cast<double>(D);
  if (D < 0) t.shortageQty += -D, t.shortageValue += C * static_cast<double>(-D);
  w.lines.push_back(json::Array{lineId, S, R, D});
  const std::optional<std::int64_t> stock = stockOf(ctx, tx, product, k);
  // When the product row is missing, Qb equals N. Stock is then left alone, but an adjustment is
  // still recorded if batches changed.
  const std::int64_t Qb = stock ? *stock : N;
  if (stock && N != Qb) {
    setStock(ctx, tx, product, N, "inventory", invId, u.ID);
    ++t.adjusted;
  }
  // An adjustment row is written when the stock changes or any batch was touched. It records
  // qty_before Qb and qty_after N, which revert uses to restore the stock.
  if (N != Qb || !ops.empty()) addAdjustment(w, product, Qb, N, json::Value(std::move(ops)));
}

// In zero mode, an uncounted line's whole stock H is drawn by FIFO, and the stock is set to 0. A
// stock below 1, or a missing product, leaves everything unchanged.
void settleZeroed(const platform::Context& ctx, sqlitedb::Tx& tx, const json::Value& l, const std::string& invId,
                  const User& u, Known* k, Pending& w, Totals& t) {
  const std::string product = textOf(l, "productId");
  const std::optional<std::int64_t> stock = stockOf(ctx, tx, product, k);
  const std::int64_t H = stock ? *stock : 0;
  if (H < 1) return;
  FifoResult f = k ? consumeFifoFrom(ctx, tx, std::move(k->batches), H) : consumeFifo(ctx, tx, product, H);
  setStock(ctx, tx, product, 0, "inventory", invId, u.ID);
  // The line is written at once rather than through Pending. It becomes counted with qty_fact 0
  // and a diff of -H.
  tx.exec(ctx, "UPDATE inventory_items SET qty_fact = 0, counted = 1, diff = ? WHERE id = ?", -H, textOf(l, "id"));
  // The zeroing keeps the batches it drew, so a revert puts them back.
  addAdjustment(w, product, H, 0, json::Map{{"batches", takesJSON(f.takes)}, {"cogs", f.cost}, {"zeroed", true}});
  // Zeroed units and their FIFO cost also count toward the shortage totals.
  ++t.zeroed, t.zeroedQty += H, t.zeroedValue += f.cost, t.shortageQty += H, t.shortageValue += f.cost, ++t.adjusted;
}

// Writes the gathered line updates and adjustment rows, a few thousand a
// statement.
void flush(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& invId, const User& u,
           const sqlitedb::Arg& now, Pending& w) {
  // Each statement carries at most 2000 rows, bound as a single JSON array that json_each expands.
  constexpr size_t kChunk = 2000;
  // Every chunk binds the fixed head arguments first, then its JSON text. The list is emptied
  // after writing, so a later flush in the same confirm does not write these rows a second time.
  auto chunks = [&](json::Array& rows, const std::string& sql, sqlitedb::Args head) {
    for (size_t i = 0; i < rows.size(); i += kChunk) {
      json::Array part(rows.begin() + static_cast<std::ptrdiff_t>(i),
                       rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), i + kChunk)));
      sqlitedb::Args args = head;
      args.emplace_back(json::marshal(json::Value(std::move(part))));
      tx.execv(ctx, sql, args);
    }
    rows = json::Array{};
  };
  // A new batch gets the user's branch and the confirm time as received_at. It starts with
  // qty_remaining equal to qty_received.
  chunks(w.batches,
         "INSERT INTO product_batches (id, branch_id, product_id, qty_received, qty_remaining, price_in, received_at) "
         "SELECT json_extract(j.value, '$[0]'), ?, json_extract(j.value, '$[1]'), json_extract(j.value, '$[2]'), "
         "json_extract(j.value, '$[2]'), json_extract(j.value, '$[3]'), ? FROM json_each(?) j ORDER BY j.key",
         {sqlitedb::Arg(u.BranchID), now});
  chunks(w.draws,
         "UPDATE product_batches SET qty_remaining = json_extract(j.value, '$[1]') FROM json_each(?) j WHERE "
         "product_batches.id = json_extract(j.value, '$[0]')",
         {});
  chunks(w.lines,
         "UPDATE inventory_items SET qty_sold = json_extract(j.value, '$[1]'), qty_received = json_extract(j.value, "
         "'$[2]'), diff = json_extract(j.value, '$[3]') FROM json_each(?) j WHERE inventory_items.id = "
         "json_extract(j.value, '$[0]')",
         {});
  // ORDER BY j.key inserts the adjustments in the order they were gathered.
  chunks(w.adjustments,
         "INSERT INTO inventory_adjustments (id, inventory_id, product_id, qty_before, qty_after, batch_ops, "
         "created_at) SELECT json_extract(j.value, '$[0]'), ?, json_extract(j.value, '$[1]'), json_extract(j.value, "
         "'$[2]'), json_extract(j.value, '$[3]'), json_extract(j.value, '$[4]'), json_extract(j.value, '$[5]') FROM "
         "json_each(?) j ORDER BY j.key",
         {sqlitedb::Arg(invId)});
}

// The lines with the product's current purchase price and stock, read before the transaction for
// the write-off gate.
const char* const kLines =
    "SELECT ii.*, p.price_in product_price_in, p.qty product_qty FROM inventory_items ii LEFT JOIN products p ON "
    "p.id = ii.product_id WHERE ii.inventory_id = ? ORDER BY ii.id";

// The settlement's reads: each line with what its settlement reads of its
// product (found or not, stock, the purchase price of its latest batch), and
// each line's open batches (what openBatches gives for its product), in two
// statements instead of several per line.
const char* const kSettleLines =
    "SELECT ii.id, ii.product_id, ii.qty_fact, ii.qty_system, ii.counted, p.price_in product_price_in, p.qty "
    "product_qty, p.id IS NOT NULL product_found, (SELECT b.price_in FROM product_batches b WHERE b.product_id = "
    "ii.product_id ORDER BY b.received_at DESC, b.id DESC LIMIT 1) latest_price_in FROM inventory_items ii LEFT JOIN "
    "products p ON p.id = ii.product_id WHERE ii.inventory_id = ? ORDER BY ii.id";
// The open batches of each line's product, ordered by line, then oldest received, then id. This is
// the FIFO order the draw takes from.
const char* const kSettleBatches =
    "SELECT ii.id, b.id, b.qty_remaining, b.price_in, b.received_at, b.expires_at FROM inventory_items ii JOIN "
    "product_batches b ON b.product_id = ii.product_id AND b.qty_remaining > 0 WHERE ii.inventory_id = ? ORDER BY "
    "ii.id, b.received_at ASC, b.id ASC";

// The line's product as those reads give them (`batches` keyed by line id).
Known known(const json::Value& l, std::map<std::string, std::vector<BatchRow>>& batches) {
  // The batches are moved out of the map under the line's id. qty is set only when the product row
  // was found.
  Known k;
  if (auto it = batches.find(textOf(l, "id")); it != batches.end()) k.batches = std::move(it->second);
  k.latest = num(member(l, "latestPriceIn"));
  if (truthy(member(l, "productFound"))) k.qty = asInt(member(l, "productQty"));
  return k;
}

}  // namespace

// Non-owners pass the write-off gate first, using reads taken before the transaction. Inside the
// transaction, the conditional UPDATE claims the draft, then the lines, batches and since-sums are
// read again. Each counted line, and each uncounted line in zero mode, is settled in line-id
// order, and the pending writes are flushed. Any exception rolls everything back and is answered
// by fail.
void invConfirm(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const auto& ctx = r.ctx;
  const std::string id = r.pathValue("id");
  Totals t;
  try {
    auto inv = invRow(p, ctx, id, u.BranchID);
    if (!inv) return bad(w, 404, "Инвентаризация не найдена");
    // A status other than "confirmed" or "draft" passes this check. It is then refused with 409 by
    // the claim below.
    if (textOf(*inv, "status") == "confirmed") return bad(w, 400, "Уже закрыта");
    const sqlitedb::Arg now(std::chrono::system_clock::now());
    const json::Value& unc = b.obj["uncounted"];
    // Only the exact string "zero" zeroes uncounted lines. Any other value, or none, keeps them as
    // they are.
    const bool zero = unc.isString() && unc.asString() == "zero";
    if (!u.IsOwner() && writeOffGate(p, w, r, u, b, rowsAsMaps(ctx, p.db(), kLines, id), zero) == Gate::Answered)
      return;
    inTx(p, ctx, [&](sqlitedb::Tx& tx) {
      // No affected row means the count is no longer a draft, for example after a concurrent
      // confirm, so the request gets 409 and nothing is settled.
      if (tx.exec(ctx,
                  "UPDATE inventories SET status = 'confirmed', confirmed_at = ?, uncounted_mode = ? WHERE id = ? AND "
                  "status = 'draft'",
                  now, zero ? "zero" : "keep", id)
              .rowsAffected == 0)
        throw HttpError(409, "Инвентаризация уже закрыта");
      // Read again under the write lock: what was counted up to the claim.
      const json::Array settled = rowsAsMaps(ctx, tx, kSettleLines, id);
      auto batches = openBatchesOf(ctx, tx, kSettleBatches, sqlitedb::Args{id});
      // These sums have no upper bound, so they cover everything sold or received up to this
      // moment inside the transaction.
      auto sold = sinceMap(ctx, tx, Since::Sold, id, u.BranchID);
      auto received = sinceMap(ctx, tx, Since::Received, id, u.BranchID);
      Pending pending;
      // Products an earlier line of this count settled: their later lines
      // read them again.
      std::set<std::string> settledProducts;
      for (const auto& l : settled) {
        const bool counted = truthy(member(l, "counted"));
        // In keep mode, uncounted lines are skipped entirely.
        if (!counted && !zero) continue;
        const std::string product = textOf(l, "productId");
        std::optional<Known> k;
        // Only the first line of a product uses the pre-read values. A later line of the same
        // product flushes the pending writes first. It then settles with an empty Known, so
        // openBatches and stockOf read the state the earlier line left behind.
        if (settledProducts.insert(product).second) {
          k = known(l, batches);
        } else {
          flush(ctx, tx, id, u, now, pending);  // its own reads see the earlier line's writes
        }
        Known* kp = k ? &*k : nullptr;
        if (counted) {
          settleCounted(ctx, tx, l, at(sold, product), at(received, product), id, u, now, kp, pending, t);
        } else {
          settleZeroed(ctx, tx, l, id, u, kp, pending, t);
        }
      }
      // Writes everything still pending before the transaction ends.
      flush(ctx, tx, id, u, now, pending);
    });
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // Money totals are rounded with jsRound, and a negative zero is reported as 0.
  json::Map data{{"counted", t.counted},
                 {"surplusQty", t.surplusQty},
                 {"surplusValue", jsRound(t.surplusValue) == 0 ? 0.0 : jsRound(t.surplusValue)},
                 {"shortageQty", t.shortageQty},
                 {"shortageValue", jsRound(t.shortageValue) == 0 ? 0.0 : jsRound(t.shortageValue)},
                 {"adjusted", t.adjusted},
                 {"soldOver", t.soldOver},
                 {"zeroed", t.zeroed},
                 {"zeroedQty", t.zeroedQty},
                 {"zeroedValue", jsRound(t.zeroedValue) == 0 ? 0.0 : jsRound(t.zeroedValue)}};
  audit(p, ctx, "inventory.confirm", "inventory", id, u, json::Value(data));
  emit(p, u.BranchID, "inventory:closed", json::Map{{"inventoryId", id}});
  std::string msg = "Инвентаризация закрыта. Посчитано " + std::to_string(t.counted);
  if (t.zeroed > 0)
    msg += ", обнулено необойдённых " + std::to_string(t.zeroed) + " (" + std::to_string(t.zeroedQty) + " шт)";
  msg += ", остатки обновлены (" + std::to_string(t.adjusted) + ")";
  if (t.soldOver > 0) msg += ", ⚠ по " + std::to_string(t.soldOver) + " позициям продали больше, чем нашли";
  ok(w, 200, std::move(data), msg);
}

namespace {

// A number member cut toward zero (0 when it is not one).
std::int64_t whole(const json::Value& v) {
  // jsNumOf's result is cut toward zero. NaN and infinities give 0.
  const double n = jsNumOf(v);
  return std::isfinite(n) ? static_cast<std::int64_t>(std::trunc(n)) : 0;
}

// A {id, took} entry adds the taken units back to its batch. For a {created, qty} entry, the batch
// is deleted when it still holds at least qty; otherwise it is emptied to 0. A created batch that
// no longer exists is skipped, and non-object entries are ignored.
void refill(const platform::Context& ctx, sqlitedb::Tx& tx, const json::Array& ops) {
  for (const auto& op : ops) {
    const json::Value e = op.isAnyObject() ? op : json::Value(json::Map{});
    if (truthy(e["id"]) && truthy(e["took"])) {
      tx.exec(ctx, "UPDATE product_batches SET qty_remaining = qty_remaining + ? WHERE id = ?", whole(e["took"]),
              jsAnyString(e["id"]));
    } else if (truthy(e["created"])) {
      const std::string batch = jsAnyString(e["created"]);
      auto row = tx.queryRow(ctx, "SELECT qty_remaining FROM product_batches WHERE id = ?", batch);
      if (!row) continue;
      if ((*row)[0].asInt() < whole(e["qty"]))
        tx.exec(ctx, "UPDATE product_batches SET qty_remaining = 0 WHERE id = ?", batch);
      else
        tx.exec(ctx, "DELETE FROM product_batches WHERE id = ?", batch);
    }
  }
}

}  // namespace

// Only the owner can revert, and only a confirmed count. The optional "ids" list selects
// adjustments: falsy entries are skipped, and a non-string entry goes to toLegacy. Each unreverted
// adjustment has its batches refilled and its stock shifted back by before−after, then it is
// stamped reverted. The count's status is left unchanged.
void invRevert(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const auto& ctx = r.ctx;
  const std::string id = r.pathValue("id");
  std::vector<std::string> chosen;
  std::int64_t reverted = 0;
  try {
    auto inv = invRow(p, ctx, id, u.BranchID);
    if (!inv) return bad(w, 404, "Инвентаризация не найдена");
    if (textOf(*inv, "status") != "confirmed") return bad(w, 400, "Инвентаризация ещё не закрыта — откатывать нечего");
    if (!u.IsOwner()) return bad(w, 403, "Возвращать остатки может только владелец");
    if (const json::Array* ids = b.obj["ids"].ifArray()) {
      for (const auto& v : *ids) {
        if (!truthy(v)) continue;
        if (!v.isString()) return toLegacy(p, w, r, b.raw);
        chosen.push_back(v.asString());
      }
    }
    inTx(p, ctx, [&](sqlitedb::Tx& tx) {
      std::string sql = "SELECT * FROM inventory_adjustments WHERE inventory_id = ? AND reverted_at IS NULL";
      sqlitedb::Args args{id};
      if (!chosen.empty()) {
        sql += " AND id IN (" + marks(chosen.size()) + ")";
        args.insert(args.end(), chosen.begin(), chosen.end());
      }
      sql += " ORDER BY id";
      auto adjs = rowsAsMapsv(ctx, tx, sql, args);
      // When no unreverted adjustment matches, the request gets 400 and nothing is changed.
      if (adjs.empty()) throw HttpError(400, "Нечего возвращать: эти позиции уже возвращены или не менялись");
      for (const auto& a : adjs) {
        const json::Value ops = jsonField(member(a, "batchOps"));
        // Counted lines store a plain list of operations. Zeroed lines store an object whose
        // "batches" list is refilled.
        if (ops.isArray()) refill(ctx, tx, ops.asArray());
        else if (ops.isAnyObject() && ops["batches"].isArray()) refill(ctx, tx, ops["batches"].asArray());
        const std::int64_t before = asInt(member(a, "qtyBefore")), after = asInt(member(a, "qtyAfter"));
        const std::string product = textOf(a, "productId");
        // Example: before 10 and after 7 add 3 units back to stock. When changeStockReason gives a
        // negative result, the stock is set to 0.
        if (before != after &&
            changeStockReason(ctx, tx, product, before - after, "inventory_revert", id, u.ID) < 0)
          setStock(ctx, tx, product, 0, "inventory_revert", id, u.ID);
        // Setting reverted_at removes the row from later reverts, so repeating a revert finds
        // nothing left to undo.
        tx.exec(ctx, "UPDATE inventory_adjustments SET reverted_at = UTC_TIMESTAMP(3), reverted_by = ? WHERE id = ?",
                u.ID, textOf(a, "id"));
        ++reverted;
      }
    });
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  audit(p, ctx, "inventory.revert", "inventory", id, u,
        json::Value(json::Map{{"positions", reverted}, {"partial", !chosen.empty()}}));
  ok(w, 200, json::Map{{"reverted", reverted}},
     "Остатки возвращены к состоянию до инвентаризации: " + std::to_string(reverted) + " поз.");
}

}  // namespace catalog
