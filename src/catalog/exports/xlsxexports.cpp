// The downloads' request test, their route table and the header row of the
// product sheets.
#include "catalog/exports/xlsxexports.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/exports/exportsources.h"
#include "net/router.h"

namespace catalog {

// Only GET requests match, and the path is normalised by oneSlash first. Example:
// "/api/inventory/42/export" matches; "/api/inventory//export" fails the size check;
// "/api/inventory/a/b/export" fails because the id holds a slash.
bool OwnsXlsxExports(const net::Request& r) {
  if (r.method != "GET") return false;
  const std::string_view path = oneSlash(r.path);
  if (oneOf(path, {"/api/products/template", "/api/products/export", "/api/reports/offline-work/act.xlsx",
                   "/api/integrations/varad/economics.xlsx", "/api/products/varad/links/bot-params.xlsx"}))
    return true;
  constexpr std::string_view head = "/api/inventory/", tail = "/export";
  if (!startsWith(path, head) || path.size() <= head.size() + tail.size()) return false;
  if (path.substr(path.size() - tail.size()) != tail) return false;
  const std::string_view id = path.substr(head.size(), path.size() - head.size() - tail.size());
  return !id.empty() && id.find('/') == std::string_view::npos;
}

namespace {

// The sources of each live service, found by the service's address and
// checked against its handler, so that a later service at the same address
// never sees an earlier one's sources.
struct SourcesEntry {
  // Compared by owner, never locked, so a dead handler can be detected without keeping it alive.
  std::weak_ptr<Handler> handler;
  std::shared_ptr<ExportSources> sources;
};
std::mutex sourcesMu;
std::map<const Products*, SourcesEntry>& sourcesTable() {
  static std::map<const Products*, SourcesEntry> t;
  return t;
}

}  // namespace

ExportSources& exportSources(Products& p) {
  std::lock_guard lock(sourcesMu);
  auto& t = sourcesTable();
  // Each call drops the entries whose handler has expired.
  for (auto it = t.begin(); it != t.end();) it = it->second.handler.expired() ? t.erase(it) : std::next(it);
  auto& e = t[&p];
  // When neither pointer is owner_before the other, they share an owner, so the entry still
  // belongs to this service's handler.
  const bool same = e.sources && !e.handler.owner_before(p.Handler) && !p.Handler.owner_before(e.handler);
  // A missing entry, or one left from another handler, is replaced with fresh, empty sources.
  if (!same) e = SourcesEntry{p.Handler, std::make_shared<ExportSources>()};
  return *e.sources;
}

void installInventoryDocs(Products& p);  // inventoryxlsx.cpp

void routeXlsxExports(Products& p) {
  // The sources entry is created before installInventoryDocs runs.
  exportSources(p);
  installInventoryDocs(p);
  struct Route {
    const char* path;
    const char* key;
    RouteFn fn;
  };
  const Route routes[] = {
      {"/api/products/template", "products.view", productsTemplate},
      {"/api/products/export", "products.view", productsExport},
      {"/api/inventory/{id}/export", "stock.inventory", inventoryExport},
      {"/api/reports/offline-work/act.xlsx", "reports.daily", offlineWorkAct},
      {"/api/integrations/varad/economics.xlsx", "reports.view", varadEconomicsXlsx},
      {"/api/products/varad/links/bot-params.xlsx", "products.view", botParamsXlsx},
  };
  for (const auto& rt : routes) {
    // Each route is registered twice, under its path and under the path plus "/{$}", both wrapped
    // by auth with the route's key.
    p.mux->handle(std::string("GET ") + rt.path, auth(p, rt.key, rt.fn));
    p.mux->handle(std::string("GET ") + rt.path + "/{$}", auth(p, rt.key, rt.fn));
  }
}

void styleHeader(xlSheet& sh, const std::vector<xlCol>& cols) {
  xlRow& row = sh.row(1);
  // Row 1 is written directly through row(1), so last is raised to at least 1.
  sh.last = std::max<int64_t>(sh.last, 1);
  auto plain = std::make_shared<xlFont>(xlFont{true, false, 0, "FF1F2937"});
  auto needed = std::make_shared<xlFont>(xlFont{true, false, 0, "FF7A4D00"});
  int64_t c = 0;
  for (const auto& col : cols) {
    ++c;
    xlCell& cell = row.cell(c);
    cell.value = col.required ? col.label + " *" : col.label;
    xlStyle& st = cell.style();
    st.Font = col.required ? needed : plain;
    st.Fill = col.required ? "FFFFE39A" : "FFEFF2F7";
    st.VAlign = "middle";
    st.HAlign = "center";
    st.Wrap = true;
    st.BorderBot = "FFB0B7C3";
    // The width is jsLength(label) + 4, clamped to 12..28. For example, "GTIN" gives 8, which
    // becomes 12.
    sh.column(c).width = double(std::clamp<size_t>(jsLength(col.label) + 4, 12, 28));
  }
  row.height = 22;
  sh.frozenY = 1;
  // The filter spans A1 to the last header cell. It is skipped when there are no columns.
  if (c > 0) sh.autoFilter = "A1:" + xlAddr(1, c);
}

}  // namespace catalog
