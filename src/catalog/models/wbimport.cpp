/*
 * Imports a product card from the marketplace CDN. wbNmFromLink takes the item number from a link
 * or a bare number. wbCandidates orders the shard hosts to probe: the computed home shard and its
 * neighbours first, then shards 1 to 45. wbFetchCard probes those hosts six at a time in parallel
 * threads for card.json. wbPreview shapes the found card for the cabinet, and wbCreate inserts the
 * product, its primary barcode, a price history row, a varad link and up to five CDN photos. The
 * settings live in a mutex-guarded Config, and each setWbSettings rebuilds its photo pattern.
 */
#include "catalog/models/wbimport.h"

#include <re2/re2.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/dbtx.h"
#include "catalog/core/ecma.h"
#include "catalog/core/shortcode.h"
#include "catalog/models/modelcodes.h"
#include "catalog/photos/photos.h"
#include "catalog/product/productedit.h"
#include "catalog/product/productmove.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "net/client.h"
#include "platform/log.h"

namespace catalog {

namespace {

// The card volume thresholds of shards 1 to 25.
const int kBaskets[] = {143,  287,  431,  719,  1007, 1061, 1115, 1169, 1313, 1601, 1655, 1919, 2045,
                        2189, 2405, 2621, 2837, 3053, 3269, 3485, 3701, 3917, 4133, 4349, 4565};

// The link form captures the first run of 5 to 12 digits after "catalog/". numRe is used only as a
// full match, so it accepts a bare number and nothing more.
const re2::RE2& catalogRe() {
  static const re2::RE2 re("catalog/([0-9]{5,12})");
  return re;
}
const re2::RE2& numRe() {
  static const re2::RE2 re("[0-9]{5,12}");
  return re;
}

// mu guards s and photo. photo is a shared_ptr so that wbPhotoOk can match outside the lock while
// setWbSettings swaps in a new regex.
struct Config {
  std::mutex mu;
  WbSettings s;
  std::shared_ptr<re2::RE2> photo;
  // The literal text around "{nn}" is quoted and "{nn}" itself becomes two digits; a pattern
  // without "{nn}" is matched literally as a whole. setWbSettings calls this under mu.
  void build() {
    const std::string& p = s.shards;
    const size_t at = p.find("{nn}");
    std::string pat = at == std::string::npos ? re2::RE2::QuoteMeta(p)
                                              : re2::RE2::QuoteMeta(p.substr(0, at)) + "[0-9]{2}" +
                                                    re2::RE2::QuoteMeta(p.substr(at + 4));
    photo = std::make_shared<re2::RE2>(pat + "/vol[0-9]+/part[0-9]+/[0-9]+/images/big/[0-9]+\\.webp");
  }
};
Config& config() {
  // Created once on first use and never destroyed.
  static Config* c = [] {
    auto* x = new Config();
    x->build();
    return x;
  }();
  return *c;
}

// The marketplace client: follows redirects, reads answers up to 20 MiB.
const net::HttpClient& follow() {
  static const net::HttpClient* c = [] {
    net::ClientOptions o;
    o.followRedirects = true;
    o.maxBody = 20 * 1024 * 1024;
    return new net::HttpClient(o);
  }();
  return *c;
}

// One GET to the CDN with the marketplace's headers; nullopt when the
// exchange failed.
std::optional<net::ClientResponse> cdnGet(const platform::Context& ctx, const std::string& url,
                                          std::chrono::milliseconds timeout) {
  net::ClientRequest req("GET", url);
  req.ctx = ctx;
  req.timeout = timeout;
  req.headers.set("User-Agent",
                  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/128 Safari/537.36");
  req.headers.set("Accept", "application/json,image/*");
  req.headers.set("Accept-Language", "*");
  req.headers.set("Sec-Fetch-Mode", "cors");
  // Transport errors become nullopt. A non-2xx answer is still returned, and callers check its
  // status.
  try {
    return follow().send(req);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// String(v || "").
std::string kcStr(const json::Value& v) { return truthy(v) ? jsAnyString(v) : std::string(); }

// nm 123456789 gives "vol1234/part123456/123456789".
std::string cardPath(std::int64_t nm) {
  return "vol" + std::to_string(nm / 100000) + "/part" + std::to_string(nm / 1000) + "/" + std::to_string(nm);
}

// Returns the first shard whose threshold is at least vol. Past the last threshold, the shard
// number grows by one every 216 volumes. For example, vol 150 gives 2, and vol 5000 gives 25 +
// 435/216 + 1 = 28.
int homeShard(std::int64_t vol) {
  for (int i = 0; i < 25; ++i)
    if (kBaskets[i] >= vol) return i + 1;
  return static_cast<int>(25 + (vol - 4565) / 216 + 1);
}

json::Value truthyOr(const json::Value& v, json::Value other) { return truthy(v) ? v : std::move(other); }

}  // namespace

WbSettings wbSettings() {
  auto& c = config();
  std::lock_guard l(c.mu);
  return c.s;
}

void setWbSettings(const WbSettings& s) {
  auto& c = config();
  std::lock_guard l(c.mu);
  c.s = s;
  c.build();
}

// n is padded to two digits (5 gives "05") and replaces "{nn}". A pattern without "{nn}" yields
// the same host for every n.
std::string wbHost(int n) {
  const std::string p = wbSettings().shards;
  const std::string num = n < 10 ? "0" + std::to_string(n) : std::to_string(n);
  const size_t at = p.find("{nn}");
  return at == std::string::npos ? p : p.substr(0, at) + num + p.substr(at + 4);
}

// The whole URL must match, so an address on another host or path is rejected.
bool wbPhotoOk(const std::string& url) {
  std::shared_ptr<re2::RE2> re;
  {
    auto& c = config();
    std::lock_guard l(c.mu);
    re = c.photo;
  }
  return re2::RE2::FullMatch(url, *re);
}

// The link form is tried first: ".../catalog/12345678/detail" gives 12345678. Otherwise the
// trimmed text must consist of 5 to 12 digits only. Anything else, null included, gives 0, which
// callers treat as no number. Twelve digits fit an int64, so stoll does not overflow.
std::int64_t wbNmFromLink(const json::Value& v) {
  const std::string text = jsTrim(kcStr(v));
  std::string digits;
  if (!re2::RE2::PartialMatch(text, catalogRe(), &digits)) {
    if (!re2::RE2::FullMatch(text, numRe())) return 0;
    digits = text;
  }
  return std::stoll(digits);
}

// add drops numbers below 1 and duplicates. So home shard 1 yields 1, 2, 3 and then 4 to 45, each
// shard once with the neighbours first.
std::vector<int> wbCandidates(std::int64_t nm) {
  const int g = homeShard(nm / 100000);
  std::vector<int> out;
  auto add = [&](int n) {
    if (n < 1) return;
    for (int x : out)
      if (x == n) return;
    out.push_back(n);
  };
  for (int n : {g, g + 1, g - 1, g + 2, g - 2}) add(n);
  for (int n = 1; n <= 45; ++n) add(n);
  return out;
}

std::optional<WbCard> wbFetchCard(const platform::Context& ctx, std::int64_t nm) {
  const std::string path = cardPath(nm);
  const std::vector<int> shards = wbCandidates(nm);
  const auto timeout = wbSettings().probeTimeout;
  // Each batch's threads are all joined before its slots are read. The lowest-index hit wins, and
  // no later batch starts once a batch finds the card.
  for (size_t from = 0; from < shards.size(); from += 6) {
    const size_t n = std::min<size_t>(6, shards.size() - from);
    std::vector<std::optional<WbCard>> slots(n);
    std::vector<std::thread> probes;
    for (size_t i = 0; i < n; ++i)
      probes.emplace_back([&, i] {
        try {
          const std::string base = wbHost(shards[from + i]) + "/" + path;
          auto resp = cdnGet(ctx, base + "/info/ru/card.json", timeout);
          if (!resp || resp->status < 200 || resp->status > 299) return;
          auto card = json::tryParse(resp->body);
          if (!card || !card->isAnyObject()) return;
          slots[i] = WbCard{base, std::move(*card)};
        } catch (const std::exception& e) {
          platform::logf("[WB] проба карточки: {}", e.what());
        }
      });
    for (auto& t : probes) t.join();
    for (auto& s : slots)
      if (s) return std::move(s);
  }
  return std::nullopt;
}

// Drops every white-space character, stepping over multi-byte characters by their UTF-8 lead byte.
// It then turns the first comma into a dot and parses the result, so "1 250,50" gives 1250.5. A
// negative, NaN or infinite result gives null.
json::Value wbNum(const json::Value& v) {
  const std::string text = v.isNull() ? std::string() : jsAnyString(v);
  std::string clean;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    const std::string_view ch(text.data() + i, std::min(len, text.size() - i));
    if (jsTrim(ch).empty() && !ch.empty()) {  // one white-space character
      i += ch.size();
      continue;
    }
    clean.append(ch);
    i += ch.size();
  }
  if (const size_t comma = clean.find(','); comma != std::string::npos) clean[comma] = '.';
  const double n = jsNumberString(clean);
  if (std::isnan(n) || std::isinf(n) || n < 0) return json::Value();
  return json::Value(n);
}

json::Value wbPreview(const platform::Context& ctx, const json::Value& link) {
  const std::int64_t nm = wbNmFromLink(link);
  if (nm == 0) throw CabErr(400, "Вставьте ссылку на товар Wildberries (…/catalog/<номер>/…) или его номер");
  auto found = wbFetchCard(ctx, nm);
  if (!found) throw CabErr(404, "Товар " + std::to_string(nm) + " на Wildberries не найден — проверьте ссылку");
  const json::Value& c = found->card;
  json::Array options;
  if (const json::Value o = member(c, "options"); o.isArray())
    for (const auto& e : o.asArray()) {
      // Only the first 20 options are kept. A non-object entry gives an empty name and value.
      if (options.size() >= 20) break;
      const bool obj = e.isAnyObject();
      options.push_back(json::Map{{"name", obj ? kcStr(member(e, "name")) : std::string()},
                                  {"value", obj ? kcStr(member(e, "value")) : std::string()}});
    }
  // A missing or non-numeric photo_count counts as 0. The count is capped at 5 and truncated, so
  // 3.7 gives 3 photos and 9 gives 5.
  double count = jsNumOf(member(member(c, "media"), "photo_count"));
  if (std::isnan(count)) count = 0;
  count = std::trunc(std::min(5.0, count));
  json::Array photos;
  for (int k = 1; k <= count; ++k) photos.push_back(found->base + "/images/big/" + std::to_string(k) + ".webp");
  return json::Map{{"nm", nm},
                   {"name", jsTrim(kcStr(member(c, "imt_name")))},
                   {"subject", truthyOr(member(c, "subj_name"), json::Value(""))},
                   {"category", truthyOr(member(c, "subj_root_name"), json::Value(""))},
                   {"brand", truthyOr(member(member(c, "selling"), "brand_name"), json::Value())},
                   {"vendorCode", truthyOr(member(c, "vendor_code"), json::Value())},
                   {"description", jsSlice(jsTrim(kcStr(member(c, "description"))), 7000)},
                   {"options", std::move(options)},
                   {"photos", std::move(photos)}};
}

json::Value wbCreate(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& userId,
                     const json::Value& rawBody) {
  const json::Value body = rawBody.isAnyObject() ? rawBody : json::Value(json::Map{});
  const std::string name = jsSlice(jsTrim(kcStr(member(body, "name"))), 255);
  const json::Value priceIn = wbNum(member(body, "priceIn")), priceOut = wbNum(member(body, "priceOut"));
  const json::Value days = wbNum(member(body, "preorderDays"));
  double d = days.isNull() ? 0 : days.asDouble();
  if (d == 0) d = 14;
  // A missing or zero preorderDays means 14. Any other value is rounded half up and clamped to
  // 1..60, so 0.4 gives 1 and 90 gives 60.
  const std::int64_t preorder = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(d + 0.5)), 1, 60);
  if (name.empty()) throw CabErr(400, "Укажите название");
  // A negative price is already null from wbNum, so only a positive sale price passes.
  if (priceOut.isNull() || priceOut.asDouble() == 0) throw CabErr(400, "Укажите цену продажи");
  const double in = priceIn.isNull() ? 0 : priceIn.asDouble(), out = priceOut.asDouble();
  const json::Value brandV = member(body, "brand");
  const sqlitedb::Arg brand = truthy(brandV) ? sqlitedb::Arg(jsSlice(jsAnyString(brandV), 120)) : sqlitedb::Arg();

  // The free code is chosen inside the writing transaction, so two creates
  // at once cannot take one code.
  std::string id, barcode;
  // Up to four attempts are made. A duplicate short code retries with a fresh id, code and
  // barcode; any other error, or the fourth duplicate, propagates.
  for (int attempt = 1;; ++attempt) {
    id = mysqldb::NewID();
    try {
      inTx(p, ctx, [&](sqlitedb::Tx& tx) {
        barcode = freshInternalBarcode(p, ctx, dbtx(tx), branch);
        tx.exec(ctx,
                "INSERT INTO products (id, branch_id, short_code, name, brand, barcode, price_in, price_out, "
                "margin_percent, qty, qty_min, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, "
                "UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                id, branch, shortCode(), name, brand, barcode, decimalArg(in), decimalArg(out),
                decimalArg(calcMargin(in, out)));
        tx.exec(ctx, "INSERT INTO product_barcodes (id, product_id, barcode, type, is_primary) VALUES (?, ?, ?, ?, 1)",
                mysqldb::NewID(), id, barcode, detectBarcodeType(barcode));
      });
    } catch (const std::exception& e) {
      if (attempt < 4 && duplicateShortCode(e)) continue;
      throw;
    }
    break;
  }
  const std::string nm = kcStr(member(body, "nm"));
  // A price history row is written only when a user id is known. Its failure is logged and does
  // not undo the product.
  if (!userId.empty()) {
    try {
      p.db().exec(ctx,
                  "INSERT INTO product_price_history (id, product_id, price_in, price_out, changed_by_user_id, comment, "
                  "changed_at) VALUES (?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
                  mysqldb::NewID(), id, decimalArg(in), decimalArg(out), userId, "С Wildberries " + nm + " (предзаказ)");
    } catch (const std::exception& e) {
      platform::logf("[WB] история цены: {}", e.what());
    }
  }
  const json::Value descV = member(body, "description");
  // The link starts disabled in 'card' mode, with the barcode as varad_sku. Unlike the history
  // row, a failure here throws after the product already exists.
  p.db().exec(ctx,
              "INSERT INTO varad_product_links (id, branch_id, product_id, enabled, mode, varad_sku, preorder_days, "
              "description, created_at, updated_at) VALUES (?, ?, ?, 0, 'card', ?, ?, ?, UTC_TIMESTAMP(3), "
              "UTC_TIMESTAMP(3))",
              mysqldb::NewID(), branch, id, barcode, preorder,
              truthy(descV) ? sqlitedb::Arg(jsSlice(jsAnyString(descV), 7000)) : sqlitedb::Arg());

  std::int64_t saved = 0;
  if (const json::Value list = member(body, "photos"); list.isArray()) {
    const auto& items = list.asArray();
    // Only the first five entries are tried. A rejected or failed entry is skipped, and saved
    // counts only successes, so sort values stay 0, 1, 2… without gaps.
    for (size_t i = 0; i < items.size() && i < 5; ++i) {
      // Only the CDN's own photo addresses are fetched.
      const std::string url = jsAnyString(items[i]);
      if (!wbPhotoOk(url)) continue;
      try {
        auto resp = cdnGet(ctx, url, wbSettings().photoTimeout);
        if (!resp || resp->status < 200 || resp->status > 299) continue;
        SavedImage img = saveImage(p, ctx, resp->body, "products");
        if (!img.error.empty() || img.url.empty()) continue;
        p.db().exec(ctx, "INSERT INTO product_photos (id, product_id, url, sort, created_at) VALUES (?, ?, ?, ?, UTC_TIMESTAMP(3))",
                    mysqldb::NewID(), id, img.url, saved);
        // The first saved photo also becomes the product's photo_url and photo_path.
        if (saved == 0)
          p.db().exec(ctx, "UPDATE products SET photo_url = ?, photo_path = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
                      img.url, img.url, id);
        ++saved;
      } catch (const std::exception& e) {
        platform::logf("[WB] фото {}: {}", url, e.what());
      }
    }
  }
  // The audit user carries only the id and branch passed in.
  User u;
  u.ID = userId;
  u.BranchID = branch;
  audit(p, ctx, "product.create", "product", id, u,
        json::Value(json::Map{{"source", "wildberries"},
                              {"nm", truthyOr(member(body, "nm"), json::Value())},
                              {"photos", saved}}));
  // A wake-sync failure is only logged; the create still succeeds.
  try {
    p.lg().Bridge(ctx, "wake-sync", json::Map{{"reason", "товар с Wildberries"}});
  } catch (const std::exception& e) {
    platform::logf("[WB] wake-sync: {}", e.what());
  }
  return json::Map{{"productId", id}, {"barcode", barcode}, {"photos", saved}, {"preorderDays", preorder}};
}

}  // namespace catalog
