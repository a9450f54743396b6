/*
 * Holds the pure helpers of a restore. They cover the fixed kind order, the view-only and
 * skipped-setting filters, turning a JSON row into column and value lists for a model, and
 * number-exact text of values. They also produce a first-line error snippet and the Asia/Almaty
 * time. The zone table is parsed once from the system TZif file, and both time functions read that
 * cached table.
 */
#include "catalog/cloudbackup/restoredelta.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "catalog/core/ecma.h"
#include "catalog/core/prismarows.h"

namespace catalog {

const std::vector<std::string>& restoreMirrorOrder() {
  // Built once on first call; callers write kinds in exactly this sequence.
  static const std::vector<std::string> kinds = {
      "branch",        "cashbox",          "role",         "user",          "role_permission",      "user_permission",
      "client",        "distributor",      "product_type", "category",      "product_attribute",    "loyalty_tier",
      "expense_config", "setting",         "shift",        "cash_book",     "encashment",           "daily_report",
      "cash_register_report", "cash_handover", "payroll",  "product_batch", "stock_arrival",        "supplier_payment",
      "supply",        "inventory",        "price_history", "varad_link"};
  return kinds;
}

bool mirrorViewOnly(std::string_view kind) {
  static const char* const kinds[] = {"supplier_return", "timesheet",    "owner_task",       "client_group",
                                      "post_shipment",   "channel_order", "inventory_result", "batch_stock"};
  // Linear scan of eight fixed names. Any other kind, the empty one included, gives false.
  for (const char* k : kinds)
    if (kind == k) return true;
  return false;
}

bool restoreSettingSkip(std::string_view key) {
  // substr(0, 5) is safe on shorter keys. "sync" without the dot is not skipped, but "sync.x" is.
  return key == "cloud.api_url" || key == "cloud.store_key" || key == "cloud.store_id" || key.substr(0, 5) == "sync.";
}

RestoreCols restoreCols(std::string_view model, const json::Value& row) {
  RestoreCols out;
  out.model = &prismaModel(model);
  // Walks the model's fields rather than the row's members, so row members unknown to the model
  // are dropped and the order follows the model.
  for (const auto& f : out.model->fields) {
    const json::Value* v = row.get(f.name);
    if (!v) continue;
    // A list or object for a field whose kind is not 'j' is skipped entirely: no column and no
    // value, so cols and vals stay the same length.
    if (v->isArray() || v->isAnyObject()) {
      if (f.kind != 'j') continue;
      out.cols.push_back("`" + f.col + "`");
      out.vals.emplace_back(json::marshal(*v));
      continue;
    }
    out.cols.push_back("`" + f.col + "`");
    if (v->isNull())
      out.vals.emplace_back();
    else if (f.kind == 'j')
      out.vals.emplace_back(json::marshal(*v));
    else if (v->isBool())
      out.vals.emplace_back(v->asBool());
    else if (v->isInt())
      out.vals.emplace_back(v->asInt());
    else if (v->isNumber())
      out.vals.emplace_back(v->asDouble());
    else
      out.vals.emplace_back(std::string(v->text()));
  }
  return out;
}

std::string valueText(const json::Value& v) {
  // Integers are printed from their exact value. For example, 9007199254740993 keeps its last
  // digit, which a double would round away.
  if (v.isInt()) return std::to_string(v.asInt());
  if (v.isUint()) return std::to_string(v.asUint());
  return jsAnyString(v);
}

std::string firstLine(std::string_view text) {
  // With no line break, npos makes substr keep the whole text before the 120-byte cap.
  const size_t nl = text.find_first_of("\r\n");
  std::string_view line = text.substr(0, nl);
  if (line.size() > 120) line = line.substr(0, 120);
  return std::string(line);
}

namespace {

struct ZoneTable {
  // Sorted ascending as in the file, which almatyOffset's binary search relies on.
  std::vector<int64_t> at;     // transition times (Unix seconds)
  std::vector<int32_t> offAt;  // the offset from each transition on
  // The offset used before the first transition and for the fallback table.
  int32_t before = 5 * 3600;   // the offset before the first
  bool ok = false;
};

// Big-endian read of n bytes. Four-byte values are sign-extended so negative offsets and times
// before 1970 come out negative.
int64_t be(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | p[i];
  if (n == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

// Reads a TZif file (the 64-bit section when there is one).
ZoneTable readZone(const std::string& path) {
  ZoneTable z;
  std::ifstream in(path, std::ios::binary);
  std::string d((std::istreambuf_iterator<char>(in)), {});
  auto u = reinterpret_cast<const unsigned char*>(d.data());
  size_t off = 0;
  // Pass 0 reads the 32-bit header. For version '2' or later it skips the 32-bit data block and
  // reads the second header with 8-byte times.
  for (int pass = 0; pass < 2; pass++) {
    if (d.size() < off + 44 || d.compare(off, 4, "TZif") != 0) return z;
    const int version = d[off + 4];
    // The six counts sit at header offsets 20 to 43 in the order isut, isstd, leap, time, type,
    // char.
    const int64_t isut = be(u + off + 20, 4), isstd = be(u + off + 24, 4), leap = be(u + off + 28, 4),
                  timecnt = be(u + off + 32, 4), typecnt = be(u + off + 36, 4), charcnt = be(u + off + 40, 4);
    const int tsize = pass == 0 ? 4 : 8;
    const size_t body = off + 44;
    // Size of the data block: times, type indices, 6-byte type records, zone abbreviations, leap
    // records and the two indicator arrays. A file shorter than that leaves ok false.
    const size_t need = timecnt * tsize + timecnt + typecnt * 6 + charcnt + leap * (tsize + 4) + isstd + isut;
    if (d.size() < body + need || typecnt <= 0) return z;
    if (pass == 0 && version >= '2') {
      off = body + need;
      continue;
    }
    std::vector<int32_t> types;
    const size_t ti = body + timecnt * tsize + timecnt;
    for (int64_t i = 0; i < typecnt; i++) types.push_back(static_cast<int32_t>(be(u + ti + i * 6, 4)));
    // The offset before the first transition is taken from the first type whose DST byte is 0, or
    // from type 0 when every type is DST.
    z.before = types[0];
    for (int64_t i = 0; i < typecnt; i++)
      if (u[ti + i * 6 + 4] == 0) {
        z.before = types[i];
        break;
      }
    for (int64_t i = 0; i < timecnt; i++) {
      z.at.push_back(be(u + body + i * tsize, tsize));
      const unsigned idx = u[body + timecnt * tsize + i];
      // A type index past the table falls back to the default offset instead of reading outside
      // it.
      z.offAt.push_back(idx < types.size() ? types[idx] : z.before);
    }
    z.ok = true;
    return z;
  }
  return z;
}

const ZoneTable& almaty() {
  static const ZoneTable z = [] {
    ZoneTable t = readZone("/usr/share/zoneinfo/Asia/Almaty");
    // A failed read resets to the default table, which has ok false and 5 hours, so almatyOffset
    // always answers +05.
    if (!t.ok) t = ZoneTable{};  // the fixed "+05"
    return t;
  }();
  return z;
}

}  // namespace

std::chrono::seconds almatyOffset(std::chrono::system_clock::time_point t) {
  const ZoneTable& z = almaty();
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (!z.ok || z.at.empty() || s < z.at.front()) return std::chrono::seconds(z.before);
  // upper_bound finds the first transition after s; one before it is the last transition at or
  // before s. For example, with transitions at 100 and 200, s = 150 gives index 0, and s = 200
  // gives index 1.
  const size_t i = static_cast<size_t>(std::upper_bound(z.at.begin(), z.at.end(), s) - z.at.begin()) - 1;
  return std::chrono::seconds(z.offAt[i]);
}

std::string almatyText(std::chrono::system_clock::time_point t) {
  // Shifts the UTC time by the zone offset and then splits it as if it were UTC, giving local
  // calendar fields.
  const auto local = t + almatyOffset(t);
  const auto days = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd(days);
  // Minutes since local midnight; 605 minutes prints as "10:05".
  const auto tod = std::chrono::duration_cast<std::chrono::minutes>(local - days);
  return fmt::format("{:02}.{:02}.{:04}, {:02}:{:02}", static_cast<unsigned>(ymd.day()),
                     static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()), tod.count() / 60,
                     tod.count() % 60);
}

}  // namespace catalog
