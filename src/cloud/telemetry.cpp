// The heartbeat's telemetry blocks: resource figures, tills, integrations,
// expiring batches, device and auto-reply token digests, the last backup.
// Figures that cost a full scan are measured at most every six hours.
#include <malloc.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include "catalog/admin/secrets.h"
#include "catalog/cloud/ax.h"
#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "catalog/fiscal/wkfront.h"
#include "cloud/native.h"
#include "platform/crypto.h"
#include "sqlitedb/changecount.h"
#include "sqlitedb/tools.h"

namespace cloud {

namespace {

// The time between full measurements, shared by the cached database figures and the uploads scan.
constexpr auto kHeavyEvery = std::chrono::hours(6);
constexpr double kMiB = 1048576.0;

// Lowercase hexadecimal, two characters per byte, so a 32-byte digest becomes 64 characters.
std::string hex(std::string_view bytes) {
  static const char* const d = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

// (VmRSS bytes, bytes in use by live heap blocks).
std::pair<double, double> processMemory() {
  double rss = 0;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) * 1024.0;
  struct mallinfo2 mi = mallinfo2();
  return {rss, double(mi.uordblks + mi.hblkhd)};
}

// Rounds down to a multiple of 25 MiB, so 130 MiB is reported as 125.
double floor25(double bytes) { return std::floor(bytes / kMiB / 25) * 25; }

}  // namespace

// Works on a copy of the cache taken under the lock. It returns the copy if it is under six hours
// old, measures outside the lock, and writes the result back. A part that fails keeps its previous
// value. Two callers past the limit at once both measure, and the last write is kept.
CloudNative::HeavyTele CloudNative::heavyTelemetry(const platform::Context& ctx) {
  HeavyTele h;
  {
    std::lock_guard l(mu_);
    h = heavy_;
  }
  TimePoint t = now();
  if (h.at != TimePoint{} && t - h.at < kHeavyEvery) return h;
  h.at = t;
  int failures = 0;
  try {
    h.dbMb = sqlitedb::SizeMB(ctx, p_->db());
  } catch (const std::exception&) {
    ++failures;
  }
  try {
    auto row = p_->db().queryRow(ctx, "SELECT COUNT(*) FROM sales");
    if (row) h.sales = (*row)[0].asInt();
  } catch (const std::exception&) {
    ++failures;
  }
  try {
    json::Object d;
    for (const auto& r : p_->db().query(ctx, "SELECT dict, COUNT(*) AS n FROM nkt_dict_items GROUP BY dict ORDER BY dict"))
      d.append(r[0].asText(), r[1].asInt());
    h.dicts = std::move(d);
  } catch (const std::exception&) {
    // the old counts stay
  }
  // When both the size and the sales count fail, the timestamp is backdated to 5 h 50 min. The
  // next attempt then comes about ten minutes later instead of six hours. A failure of the
  // dictionary counts alone does not do this.
  if (failures == 2) h.at = t - std::chrono::hours(5) - std::chrono::minutes(50);
  std::lock_guard l(mu_);
  heavy_ = h;
  return h;
}

json::Value CloudNative::collectResources(const platform::Context& ctx) {
  HeavyTele h = heavyTelemetry(ctx);
  // An injected `memorySource` replaces the /proc and mallinfo2 reading when set.
  auto [rss, heap] = memorySource ? memorySource() : processMemory();
  json::Object o;
  o.append("rssMb", floor25(rss));
  o.append("heapMb", floor25(heap));
  auto up = std::chrono::duration_cast<std::chrono::seconds>(now() - startedAt).count();
  // Uptime is cut to whole hours and reported in minutes, so 7,500 s gives 2 h, reported as 120.
  o.append("uptimeMin", int64_t(up / 3600) * 60);
  o.append("node", std::string("g++ ") + __VERSION__);
  o.append("dbMb", h.dbMb);
  o.append("sales", h.sales);
  try {
    // The count is taken again only when a write may have changed it.
    const std::optional<std::int64_t> version = sqlitedb::changeCount(ctx, p_->db(), "products.active");
    std::optional<std::int64_t> n;
    {
      std::lock_guard l(mu_);
      if (version && productsAt_ == version) n = products_;
    }
    if (!n) {
      auto row = p_->db().queryRow(ctx, "SELECT COUNT(*) FROM products WHERE is_active = 1");
      if (row) n = (*row)[0].asInt();
      if (n && version) {
        std::lock_guard l(mu_);
        productsAt_ = version, products_ = *n;
      }
    }
    if (n) o.append("products", *n);
  } catch (const std::exception&) {
    // left out
  }
  bool due;
  TimePoint t = now();
  {
    std::lock_guard l(mu_);
    // The uploads tree is walked at most every six hours. An iteration error ends the walk early,
    // and the partial total is still stored.
    due = uploadsAt_ == TimePoint{} || t - uploadsAt_ > kHeavyEvery;
  }
  if (due) {
    double total = 0;
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::path(cfg_.InstallPath) / "server" / "uploads";
    for (std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied,
                                                         ec),
         end;
         !ec && it != end; it.increment(ec)) {
      std::error_code fe;
      if (it->is_regular_file(fe)) {
        auto n = it->file_size(fe);
        if (!fe) total += double(n);
      }
    }
    std::lock_guard l(mu_);
    uploadsAt_ = t;
    // Stored in MiB rounded to one decimal place.
    uploadsMb_ = std::floor(total / kMiB * 10 + 0.5) / 10;
  }
  double mb;
  {
    std::lock_guard l(mu_);
    mb = uploadsMb_;
  }
  o.append("uploadsMb", mb);
  return o;
}

// A non-empty global "devices.list" is reported directly, up to 50 entries, with entries that are
// not objects giving null key and label. Otherwise the sessions of the open shift are listed. With
// no open shift, the result is an empty list.
json::Value CloudNative::collectCashboxes(const platform::Context& ctx) {
  json::Value list = settingAny(ctx, "", "devices.list");
  json::Array out;
  if (list.isArray() && list.size() > 0) {
    for (const auto& e : list.asArray()) {
      if (out.size() >= 50) break;
      json::Object o;
      if (!e.isAnyObject()) {
        o.append("key", nullptr);
        o.append("label", nullptr);
      } else {
        o.append("key", e["id"]);
        o.append("label", catalog::truthy(e["name"]) ? e["name"] : e["id"]);
      }
      out.push_back(std::move(o));
    }
    return out;
  }
  try {
    auto shift = p_->db().queryRow(ctx, "SELECT id FROM shifts WHERE status = 'open' ORDER BY id LIMIT 1");
    if (!shift) return out;
    auto rows = p_->db().query(
        ctx, "SELECT id, label, device_id, device_name FROM pos_sessions WHERE shift_id = ? ORDER BY id LIMIT 50",
        (*shift)[0].asText());
    std::set<std::string> seen;
    for (const auto& r : rows) {
      std::string key = r[2].isText() && !r[2].asText().empty() ? r[2].asText()
                                                               : "label:" + (r[1].isNull() ? std::string("null") : r[1].asText());
      if (!seen.insert(key).second) continue;
      json::Object o;
      o.append("key", key);
      bool nameOK = r[3].isText() && !r[3].asText().empty();
      o.append("label", nameOK ? json::Value(r[3].asText())
                               : r[1].isNull() ? json::Value() : json::Value(r[1].asText()));
      out.push_back(std::move(o));
    }
  } catch (const std::exception&) {
    // Any database error discards the sessions already collected and returns an empty list.
    return json::Array{};
  }
  return out;
}

// A thrown state call is rethrown, while a failed queue count reports 0. The dictionary counts
// come from the cached heavy telemetry.
json::Value CloudNative::collectIntegrations(const platform::Context& ctx) {
  catalog::OfdAnswer st = catalog::ofdCall(*p_, ctx, "state");
  if (st.thrown) throw std::runtime_error(st.thrownMessage);
  int64_t queued = 0;
  try {
    auto row = p_->db().queryRow(ctx,
                                 "SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL AND table_name IN "
                                 "('webkassa_fiscalize', 'webkassa_return')");
    if (row) queued = (*row)[0].asInt();
  } catch (const std::exception&) {
    queued = 0;
  }
  HeavyTele h = heavyTelemetry(ctx);
  // Provider "none" marks the fiscal integration disabled, and then both mock and configured
  // report false.
  bool off = st.provider == "none";
  const json::Value& r = st.r;
  json::Object wk;
  wk.append("mock", !off && st.isMock);
  wk.append("configured", !off && !st.isMock);
  wk.append("provider", st.provider);
  wk.append("disabled", off);
  wk.append("queuePending", queued);
  json::Object nkt;
  const json::Value* nm = r.isAnyObject() ? r.get("nktMock") : nullptr;
  nkt.append("mock", nm ? *nm : json::Value());
  // Configured means `nktMock` is absent or falsy.
  nkt.append("configured", !(nm && catalog::truthy(*nm)));
  const json::Value* terms = r.isAnyObject() ? r.get("terminals") : nullptr;
  json::Object o;
  o.append("webkassa", std::move(wk));
  o.append("nkt", std::move(nkt));
  o.append("terminals", terms ? *terms : json::Value());
  o.append("dicts", h.dicts);
  return o;
}

// Counts active batches with stock left that expire by the limit. For example, with a local date
// of 30 January and days = 3, the day field becomes 33. The first `timegm` call normalises that to
// 2 February, and the limit is 2 February 00:00 UTC.
int64_t CloudNative::expiringCount(const platform::Context& ctx, const std::string& branch, int days) {
  // 00:00 UTC of the local calendar date `days` after today.
  std::time_t tt = std::chrono::system_clock::to_time_t(now());
  std::tm local{};
  localtime_r(&tt, &local);
  std::tm day{};
  day.tm_year = local.tm_year;
  day.tm_mon = local.tm_mon;
  day.tm_mday = local.tm_mday + days;
  day.tm_hour = 12;
  timegm(&day);  // normalises the date
  day.tm_hour = 0;
  TimePoint limit = std::chrono::system_clock::from_time_t(timegm(&day));
  std::string sql =
      "SELECT COUNT(*) FROM product_batches b JOIN products p ON p.id = b.product_id WHERE b.qty_remaining > 0 AND "
      "b.expires_at IS NOT NULL AND b.expires_at <= ? AND p.is_active = 1";
  std::optional<sqlitedb::Row> row;
  // An empty branch counts batches across all branches.
  if (branch.empty()) {
    row = p_->db().queryRow(ctx, sql, limit);
  } else {
    row = p_->db().queryRow(ctx, sql + " AND b.branch_id = ?", limit, branch);
  }
  return row ? (*row)[0].asInt() : 0;
}

// At most 50 entries are emitted. Entries with no token, or a token that does not decrypt to a
// non-empty value, are skipped without counting. Only the SHA-256 of each token leaves, with the
// name cut to 80 characters.
json::Value CloudNative::deviceHashes(const platform::Context& ctx, const std::string& branch) {
  if (branch.empty()) throw std::runtime_error("нет филиала");
  json::Value list = settingAny(ctx, branch, "devices.list");
  json::Array out;
  if (!list.isArray()) return out;
  for (const auto& e : list.asArray()) {
    if (out.size() >= 50) break;
    if (!e.isAnyObject() || !e["tokenEnc"].isString() || e["tokenEnc"].asString().empty()) continue;
    auto plain = catalog::decryptSecret(*p_, e["tokenEnc"].asString());
    if (!plain || plain->empty()) continue;
    json::Object o;
    o.append("id", e["id"]);
    o.append("name", catalog::jsSlice(catalog::jsAnyString(catalog::truthy(e["name"]) ? e["name"] : e["id"]), 80));
    o.append("tokenHash", hex(platform::sha256(*plain)));
    out.push_back(std::move(o));
  }
  return out;
}

json::Value CloudNative::autoreplyTokenHash(const platform::Context& ctx, const std::string& branch) {
  std::string br = branch;
  // An empty branch means the lowest branch id. A failed lookup, a missing token or a failed
  // decryption all return null.
  if (br.empty()) {
    try {
      auto row = p_->db().queryRow(ctx, "SELECT id FROM branches ORDER BY id LIMIT 1");
      if (row) br = (*row)[0].asText();
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  if (br.empty()) return nullptr;
  json::Value v = settingAny(ctx, br, "autoreply.catalog_token");
  if (!v.isString() || v.asString().empty()) return nullptr;
  auto plain = catalog::decryptSecret(*p_, v.asString());
  if (!plain || plain->empty()) return nullptr;
  return hex(platform::sha256(*plain));
}

// An empty branch means the first branch. The stored value is parsed only when it is a string, and
// in every other case no time is returned.
std::optional<TimePoint> CloudNative::lastSnapshotAt(const platform::Context& ctx, const std::string& branch) {
  std::string br = branch.empty() ? firstBranch(ctx) : branch;
  if (br.empty()) return std::nullopt;
  json::Value v = settingAny(ctx, br, "sync.last_snapshot_at");
  if (!v.isString()) return std::nullopt;
  return catalog::jsDate(v);
}

}  // namespace cloud
