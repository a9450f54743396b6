#include "catalog/refdata/catalogmisc.h"

#include <stdexcept>

#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/registrars.h"
#include "catalog/refdata/offlinecatalog.h"
#include "json/json.h"
#include "legacy/legacy.h"
#include "net/router.h"

namespace catalog {

void routeCatalogMisc(Products& p) {
  p.mux->handle("GET /api/products/offline-catalog", auth(p, "pos.sell", offlineCatalog));
}

std::vector<size_t> localeOrder(Products& p, const platform::Context& ctx, const std::vector<std::string>& texts,
                                const std::string& locale) {
  const size_t n = texts.size();
  std::vector<size_t> out;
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
    if (!e.isInt() && !(e.isDouble() && e.asDouble() == static_cast<double>(static_cast<int64_t>(e.asDouble()))))
      throw std::runtime_error("мост locale-sort: не тот ответ");
    const int64_t i = e.isInt() ? e.asInt() : static_cast<int64_t>(e.asDouble());
    if (i < 0 || i >= static_cast<int64_t>(n) || seen[static_cast<size_t>(i)])
      throw std::runtime_error("мост locale-sort: не перестановка");
    seen[static_cast<size_t>(i)] = true;
    out.push_back(static_cast<size_t>(i));
  }
  return out;
}

}  // namespace catalog
