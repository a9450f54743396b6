/*
 * Serves the category-tree and catalogue-usage routes and registers two further routes beside
 * them, the catalogue-from-NKT one and the offline feed. packed builds the tree answer once per
 * install folder: it re-serialises the tree's raw JSON, gzips it and hashes it into an ETag.
 * categoryTree answers from that cached copy with 304, gzip or plain body. catalogUsage counts the
 * branch's active products per catalogue key. It orders the rows through localeOrder, which asks
 * the bridge for a locale sort and checks that the answer is a permutation.
 */
#include "catalog/refdata/catalogmisc.h"

#include <openssl/evp.h>
#include <re2/re2.h>
#include <zlib.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "catalog/core/answers.h"
#include "catalog/core/guard.h"
#include "catalog/core/jsjson.h"
#include "catalog/core/ownsutil.h"
#include "catalog/product/producttree.h"
#include "catalog/core/owns.h"
#include "catalog/core/registrars.h"
#include "catalog/nktdict/oktrumap.h"
#include "catalog/refdata/offlinecatalog.h"
#include "json/json.h"
#include "legacy/legacy.h"
#include "net/router.h"

namespace catalog {

namespace {

std::string gzipOf(const std::string& in) {
  z_stream z{};
  // A window value of 15 + 16 makes zlib write a gzip header and trailer instead of the zlib
  // wrapper.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("справочник категорий: gzip не начат");
  // The buffer is sized from deflateBound plus headroom so that a single Z_FINISH call can finish
  // the stream. If it cannot, rc is not Z_STREAM_END and the function throws.
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("справочник категорий: gzip не закончен");
  return out;
}

std::string sha1Hex(const std::string& in) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each digest byte becomes two hex digits, high nibble first; SHA-1's 20 bytes give 40 digits.
  for (unsigned int i = 0; i < n; ++i) out += hex[md[i] >> 4], out += hex[md[i] & 15];
  return out;
}

// The packed tree: only a success is kept, so a tree file put in place
// later is served without a restart.
struct PackedSlot {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const PackedTree>> byInstall;
};
PackedSlot& packedSlot() {
  static PackedSlot s;
  return s;
}

}  // namespace

std::shared_ptr<const PackedTree> packed(Products& p) {
  auto& s = packedSlot();
  // The lock is held through the whole build, so concurrent first callers wait and the tree for an
  // install path is built once.
  std::lock_guard l(s.mu);
  auto it = s.byInstall.find(p.installPath);
  if (it != s.byInstall.end()) return it->second;
  auto t = tree(p);
  auto body = jsJSON(t->raw);
  // Throwing here stores nothing, so the next request tries the build again.
  if (!body) throw std::runtime_error("справочник категорий: JSON, который ядро не повторяет");
  auto out = std::make_shared<PackedTree>();
  out->body = std::move(*body);
  out->gz = gzipOf(out->body);
  // The quotes make it a strong HTTP entity tag: "ct-" plus the first 16 of the 40 hex digits.
  out->etag = "\"ct-" + sha1Hex(out->body).substr(0, 16) + "\"";
  s.byInstall[p.installPath] = out;
  return out;
}

bool OwnsCatalogTree(const net::Request& r) {
  return requestIn(r, {"GET /api/products/category-tree", "GET /api/products/catalog-usage",
                       "POST /api/products/catalog-from-nkt"});
}

void routeCatalogMisc(Products& p) {
  p.mux->handle("GET /api/products/category-tree", auth(p, "products.view", categoryTree));
  p.mux->handle("GET /api/products/catalog-usage", auth(p, "products.view", catalogUsage));
  p.mux->handle("POST /api/products/catalog-from-nkt", auth(p, "products.edit", catalogFromNkt));
  p.mux->handle("GET /api/products/offline-catalog", auth(p, "pos.sell", offlineCatalog));
}

void categoryTree(Products& p, net::ResponseWriter& w, net::Request& r, const User&) {
  std::shared_ptr<const PackedTree> t;
  try {
    t = packed(p);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  w.header().set("ETag", t->etag);
  w.header().set("Cache-Control", "private, max-age=0");
  auto joined = [&r](const char* h) {
    std::string out;
    // Repeated header lines are joined with ", " so that both checks below see a single text.
    for (const auto& v : r.headers.values(h)) out += (out.empty() ? "" : ", ") + v;
    return out;
  };
  // Only an exact text match gives 304, e.g. a header holding just the one quoted tag.
  if (joined("If-None-Match") == t->etag) {
    w.writeHeader(304);
    return;
  }
  w.header().set("Content-Type", "application/json; charset=utf-8");
  static const RE2 gzipWord("\\bgzip\\b");
  // Any whole word "gzip" in the joined list selects the gzip copy. Vary is set only on that
  // answer.
  if (RE2::PartialMatch(joined("Accept-Encoding"), gzipWord)) {
    w.header().set("Content-Encoding", "gzip");
    w.header().set("Vary", "Accept-Encoding");
    w.writeHeader(200);
    w.write(t->gz);
    return;
  }
  w.writeHeader(200);
  w.write(t->body);
}

void catalogUsage(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto t = tree(p);
    auto rows = p.db().query(r.ctx,
                             "SELECT catalog_key, COUNT(*) n FROM products WHERE branch_id = ? AND is_active = 1 AND "
                             "catalog_key IS NOT NULL GROUP BY catalog_key ORDER BY catalog_key ASC",
                             u.BranchID);
    json::Array items;
    std::vector<std::string> sortTexts;
    for (const auto& row : rows) {
      auto it = t->items.find(row[0].asText());
      // Keys that are no longer in the tree are left out of the answer.
      if (it == t->items.end()) continue;
      const auto& [section, group, name] = it->second;
      items.push_back(json::Map{{"key", it->first},
                                {"section", section},
                                {"group", group},
                                {"name", name},
                                {"count", row[1].asInt()}});
      // sortTexts stays index-aligned with items, so each index returned by localeOrder picks the
      // matching item.
      sortTexts.push_back(section + " " + group + " " + name);
    }
    json::Array out;
    for (size_t i : localeOrder(p, r.ctx, sortTexts, "ru")) out.push_back(items[i]);
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

std::vector<size_t> localeOrder(Products& p, const platform::Context& ctx, const std::vector<std::string>& texts,
                                const std::string& locale) {
  const size_t n = texts.size();
  std::vector<size_t> out;
  // With zero or one text the identity order is returned without a bridge call.
  if (n < 2) {
    for (size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  json::Array keys;
  for (const auto& t : texts) keys.push_back(t);
  json::Map body{{"keys", std::move(keys)}};
  if (!locale.empty()) body.set("locale", locale);
  const std::string data = p.lg().BridgePost(ctx, "locale-sort", body);
  auto v = json::tryParse(data, {json::Numbers::IntOrDouble});
  if (!v || !v->isArray() || v->asArray().size() != n) throw std::runtime_error("мост locale-sort: не тот ответ");
  std::vector<bool> seen(n, false);
  for (const auto& e : v->asArray()) {
    // Integral doubles such as 2.0 are accepted as 2; 2.5 throws.
    if (!e.isInt() && !(e.isDouble() && e.asDouble() == static_cast<double>(static_cast<int64_t>(e.asDouble()))))
      throw std::runtime_error("мост locale-sort: не тот ответ");
    const int64_t i = e.isInt() ? e.asInt() : static_cast<int64_t>(e.asDouble());
    // n entries, each in range and none repeated, make a full permutation; e.g. for two texts [1,
    // 0] passes and [1, 1] throws.
    if (i < 0 || i >= static_cast<int64_t>(n) || seen[static_cast<size_t>(i)])
      throw std::runtime_error("мост locale-sort: не перестановка");
    seen[static_cast<size_t>(i)] = true;
    out.push_back(static_cast<size_t>(i));
  }
  return out;
}

}  // namespace catalog
