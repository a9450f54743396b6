// The module table: every feature area of the API that is switched between
// the native handlers and the back end, in its fixed order. The order
// matters: modules are built, logged and listed in it, and of several
// modules claiming one pattern the first whose predicate accepts wins.
#include "gateway/modules.h"

namespace gateway {

// Returns the whole module table by const reference. The vector is a function-local static, so it
// is built once, on the first call; since C++11 that first build is thread-safe. The reference
// then stays valid until the process ends, so callers can keep it without copying. Each row gives
// a module name, then a second text that is empty in four rows (receiving, catalog,
// terminal-device, whatsapp), then two flags, then the route patterns the module claims. Position
// carries meaning, so inserting a row mid-table changes which module wins a shared pattern and
// shifts the index in every later row's comment.
const std::vector<ModuleRow>& knownModules() {
  // The table has 112 rows, indexed 0 to 111 in their comments. A pattern either starts with a
  // method, as in "GET /api/products", or has none, as in "/api/wa/". Segments may be {name}
  // wildcards, {$} or {rest...}, and many routes come as a pair, bare and with "/{$}". One pattern
  // can sit in two rows: "GET /api/products/{id}/{sub}" is in product-extras (4) and varad-links
  // (49), and "GET /api/inventory/{id}/{sub}" is in inventory-cycle (55) and inventory (109). The
  // lower index is asked first for such a request. Row 24, terminal-device, claims no pattern at
  // all.
  static const std::vector<ModuleRow> rows = {
      // 0, subsystem 16
      {"receiving", "", false, false, {
          "/api/receiving/draft",
          "/api/receiving/draft/",
      }},
      // 1, subsystem 7
      {"catalog", "", false, false, {
          "/api/categories",
          "/api/categories/",
          "/api/product-attributes",
          "/api/product-attributes/",
      }},
      // 2, subsystem 3
      {"products", "OwnsProduct", true, false, {
          "GET /api/products",
          "GET /api/products/{$}",
          "GET /api/products/{id}",
          "GET /api/products/barcode/{code}",
      }},
      // 3, subsystem 6, 19
      {"product-edit", "OwnsProductEdit", false, false, {
          "POST /api/products",
          "POST /api/products/{$}",
          "PUT /api/products/{id}",
          "DELETE /api/products/{id}",
          "POST /api/products/{id}/restore",
          "POST /api/products/{id}/purge",
          "POST /api/products/{id}/barcodes",
          "DELETE /api/products/{id}/barcodes/{barcodeId}",
          "PUT /api/products/{id}/barcodes/{barcodeId}/primary",
          "POST /api/products/{id}/copy",
          "PUT /api/products/bulk-category",
          "PUT /api/products/bulk-shop-visible",
          "PUT /api/products/bulk-attributes",
      }},
      // 4, subsystem 7
      {"product-extras", "OwnsProductExtras", true, false, {
          "GET /api/products/dictionaries",
          "GET /api/products/suppliers",
          "GET /api/products/card-layout",
          "GET /api/products/shop-readiness",
          "GET /api/products/{id}/{sub}",
      }},
      // 5, subsystem 38
      {"reports", "OwnsReports", true, false, {
          "GET /api/reports/sales",
          "GET /api/reports/daily",
          "GET /api/reports/products",
          "GET /api/reports/staff",
          "GET /api/reports/comparison",
          "GET /api/reports/cash-flow",
      }},
      // 6, subsystem 38, 39
      {"report-journal", "OwnsReportJournal", true, false, {
          "GET /api/reports/journal",
          "GET /api/reports/daily-closes",
      }},
      // 7, subsystem 39
      {"daily-close", "OwnsDailyClose", false, false, {
          "POST /api/reports/daily-close",
          "PUT /api/reports/daily-closes/{id}",
          "DELETE /api/reports/daily-closes/{id}",
      }},
      // 8, subsystem 40
      {"payroll-read", "OwnsPayrollRead", true, false, {
          "GET /api/reports/payroll",
          "GET /api/reports/payroll-detailed",
          "GET /api/reports/financial",
          "GET /api/payroll",
          "GET /api/payroll/{$}",
          "GET /api/payroll/my",
          "GET /api/payroll/slip",
      }},
      // 9, subsystem 40
      {"payroll-write", "OwnsPayrollWrite", false, false, {
          "POST /api/payroll",
          "POST /api/payroll/{$}",
          "POST /api/payroll/{id}/pay",
          "DELETE /api/payroll/{id}",
      }},
      // 10, subsystem 38
      {"analytics", "OwnsAnalytics", true, false, {
          "GET /api/reports/analytics",
          "GET /api/reports/forecast",
      }},
      // 11, subsystem 40
      {"timesheet-read", "OwnsTimesheetRead", true, false, {
          "GET /api/timesheet/me",
          "GET /api/timesheet/month",
          "GET /api/reports/offline-work",
      }},
      // 12, subsystem 40
      {"timesheet-write", "OwnsTimesheetWrite", false, false, {
          "POST /api/timesheet/check-in",
          "POST /api/timesheet/check-out",
          "PUT /api/timesheet/schedule",
          "PUT /api/timesheet/day",
          "POST /api/timesheet/recalc",
          "GET /api/timesheet/qr",
          "PUT /api/timesheet/qr",
          "GET /api/crew",
          "GET /api/crew/",
          "POST /api/crew/",
      }},
      // 13, subsystem 16
      {"stock-read", "OwnsStockRead", true, false, {
          "GET /api/stock/arrivals",
          "GET /api/stock/arrivals/{$}",
          "GET /api/stock/arrivals/next-number",
          "GET /api/stock/arrivals/next-number/{$}",
          "GET /api/stock/arrivals/{id}",
          "GET /api/stock/expiring",
          "GET /api/stock/expiring/{$}",
          "GET /api/stock/product-history/{productId}",
          "GET /api/stock/debts",
          "GET /api/stock/debts/{$}",
          "GET /api/stock/supplier-payments",
          "GET /api/stock/supplier-payments/{$}",
      }},
      // 14, subsystem 16
      {"stock-write", "OwnsStockWrite", true, false, {
          "GET /api/stock/arrivals/draft",
          "PUT /api/stock/arrivals/draft",
          "DELETE /api/stock/arrivals/draft",
          "POST /api/stock/batches/{id}/write-off",
          "PUT /api/stock/product-expiry/{id}",
      }},
      // 15, subsystem 9
      {"pos-sessions", "OwnsPosSessions", false, false, {
          "POST /api/pos/sessions",
          "POST /api/pos/sessions/{$}",
          "PUT /api/pos/sessions/{id}",
          "DELETE /api/pos/sessions/{id}",
          "POST /api/pos/remote-scan",
          "POST /api/pos/helper-unknown",
          "POST /api/pos/current-sale",
          "POST /api/pos/item-check",
      }},
      // 16, subsystem 9
      {"shift-write", "OwnsShiftWrite", false, false, {
          "POST /api/shifts/open",
          "POST /api/shifts/open/{$}",
          "PUT /api/shifts/{id}/close",
      }},
      // 17, subsystem 8
      {"sale-edit", "OwnsSaleEdit", false, false, {
          "POST /api/sales",
          "POST /api/sales/{$}",
          "DELETE /api/sales/{id}",
          "POST /api/sales/{id}/items",
          "PUT /api/sales/{id}/items/{itemId}",
          "DELETE /api/sales/{id}/items/{itemId}",
          "PUT /api/sales/{id}/discount",
          "PUT /api/sales/{id}/client",
          "PUT /api/sales/{id}/seller",
          "PUT /api/sales/{id}/price-mode",
          "POST /api/sales/{id}/surcharge",
          "POST /api/sales/{id}/reprice",
          "POST /api/sales/{id}/transfer-items",
      }},
      // 18, subsystem 8
      {"sale-pay", "OwnsSalePay", false, false, {
          "POST /api/payments",
          "POST /api/payments/{$}",
          "DELETE /api/payments/{id}",
          "PUT /api/payments/{id}/terminal-response",
          "PUT /api/sales/{id}/payments/{paymentId}",
          "PUT /api/sales/{id}/complete",
          "PUT /api/sales/{id}/fiscalize",
      }},
      // 19, subsystem 14
      {"returns-write", "OwnsReturnsWrite", false, false, {
          "POST /api/returns",
          "POST /api/returns/{$}",
          "DELETE /api/returns/{id}",
      }},
      // 20, subsystem 9
      {"cash-write", "OwnsCashWrite", false, false, {
          "POST /api/cash-book",
          "POST /api/cash-book/{$}",
          "POST /api/encashments",
          "POST /api/encashments/{$}",
          "PUT /api/pos/cash/opening",
          "POST /api/pos/cash/handovers",
          "POST /api/pos/cash/handovers/{id}/accept",
          "POST /api/pos/cash/handovers/{id}/reject",
          "POST /api/pos/cash/handovers/{id}/cancel",
          "POST /api/pos/cash/close",
      }},
      // 21, subsystem 8
      {"sale-extra", "OwnsSaleExtra", false, false, {
          "POST /api/sales/compensate",
          "POST /api/sales/offline-batch",
      }},
      // 22, subsystem 13
      {"terminal-pay", "OwnsTerminalPay", false, false, {
          "POST /api/payments/terminal",
          "POST /api/payments/terminal/resolve",
          "GET /api/payments/terminal/pending",
          "POST /api/payments/terminal/register",
          "GET /api/payments/terminal/info",
          "POST /api/payments/terminal/settle",
          "GET /api/payments/terminal/free-ips",
      }},
      // 23, subsystem 12
      {"print-raw", "OwnsPrintRaw", false, false, {
          "GET /api/print/printers",
          "POST /api/print/receipt-raster",
          "POST /api/print/drawer",
          "POST /api/print/barcodes/test",
          "POST /api/print/barcodes",
          "GET /api/print/label-templates",
          "PUT /api/print/label-templates",
          "POST /api/print/labels",
      }},
      // 24, subsystem 13
      {"terminal-device", "", false, false, {
      }},
      // 25, subsystem 12
      {"print-text", "OwnsPrintText", false, false, {
          "POST /api/print/receipt/{saleId}",
          "POST /api/print/test",
          "POST /api/print/charset-probe",
      }},
      // 26, subsystem 16
      {"arrival-write", "OwnsArrivalWrite", false, false, {
          "POST /api/stock/arrivals",
          "DELETE /api/stock/arrivals/{id}",
          "POST /api/stock/debts/pay",
      }},
      // 27, subsystem 16
      {"supplier-returns", "OwnsSupplierReturns", false, true, {
          "POST /api/stock/supplier-returns",
          "GET /api/stock/supplier-returns",
          "GET /api/stock/supplier-returns/{$}",
          "GET /api/stock/supplier-returns/{id}",
          "GET /api/stock/last-price/{productId}",
          "GET /api/stock/supplier-balance/{supplierId}",
      }},
      // 28, subsystem 41
      {"camera", "OwnsCamera", false, true, {
          "GET /api/sales/{id}/video",
          "GET /api/camera/status",
          "GET /api/camera/snapshot",
          "GET /api/camera/find",
          "POST /api/camera/probe",
          "GET /api/sales/{id}/video/timeline",
          "GET /api/camera/moments",
          "GET /api/camera/moments/{id}/video",
      }},
      // 29, subsystem 17
      {"receiving-read", "OwnsReceivingRead", true, false, {
          "GET /api/receiving/search",
          "GET /api/receiving/my",
          "GET /api/receiving/suppliers",
          "GET /api/receiving/phones",
      }},
      // 30, subsystem 17
      {"receiving-scan", "OwnsReceivingScan", false, false, {
          "GET /api/receiving/lookup",
          "DELETE /api/receiving/phones/{id}",
      }},
      // 31, subsystem 17
      {"receiving-session", "OwnsReceivingSession", false, false, {
          "GET /api/receiving/session",
          "POST /api/receiving/session",
          "PATCH /api/receiving/session",
          "POST /api/receiving/session/scan",
          "POST /api/receiving/session/item",
          "PATCH /api/receiving/session/item/{id}",
          "DELETE /api/receiving/session/item/{id}",
          "POST /api/receiving/session/submit",
          "POST /api/receiving/session/cancel",
      }},
      // 32, subsystem 17
      {"supplies-write", "OwnsSuppliesWrite", false, false, {
          "POST /api/supplies",
          "POST /api/supplies/{$}",
          "PUT /api/supplies/{id}/items",
          "POST /api/supplies/{id}/approve",
          "POST /api/supplies/{id}/reject",
          "POST /api/supplies/{id}/reopen",
          "POST /api/receiving/submit",
      }},
      // 33, subsystem 8
      {"pos-transfers", "OwnsPosTransfers", false, false, {
          "GET /api/pos/transfers",
          "POST /api/pos/transfers",
          "POST /api/pos/transfers/{id}/accept",
          "POST /api/pos/transfers/{id}/reject",
          "POST /api/pos/transfers/{id}/cancel",
      }},
      // 34, subsystem 7
      {"product-types", "OwnsProductTypes", true, false, {
          "GET /api/products/product-types",
          "GET /api/products/industry-profiles",
          "GET /api/products/xtin-expiring",
          "POST /api/products/types",
          "PUT /api/products/types/{key}",
          "DELETE /api/products/types/{key}",
      }},
      // 35, subsystem 19
      {"product-stock", "OwnsProductStock", false, false, {
          "POST /api/products/{id}/adjust-qty",
          "POST /api/products/suppliers",
          "POST /api/products/short-codes/digitize",
      }},
      // 36, subsystem 18
      {"inventory-staff", "OwnsInventoryStaff", true, false, {
          "GET /api/inventory/staff",
      }},
      // 37, subsystem 5
      {"permissions-write", "OwnsPermissionsWrite", false, false, {
          "PUT /api/users/{id}/permissions",
          "PUT /api/roles/{key}/permissions",
      }},
      // 38, subsystem 5
      {"users-write", "OwnsUsersWrite", false, false, {
          "POST /api/users",
          "POST /api/users/varad-assembler",
          "PUT /api/users/{id}",
          "DELETE /api/users/{id}",
          "POST /api/users/{id}/reset-password",
          "POST /api/users/{id}/access-code",
      }},
      // 39, subsystem 5
      {"settings-extra", "OwnsSettingsExtra", true, false, {
          "GET /api/settings/audit-log",
          "GET /api/settings/permissions-catalog",
          "GET /api/settings/varad-commission-defaults",
      }},
      // 40, subsystem 5
      {"branch-write", "OwnsBranchWrite", false, false, {
          "PUT /api/branches/current",
      }},
      // 41, subsystem 5
      {"settings-write", "OwnsSettingsWrite", false, false, {
          "DELETE /api/settings/devices/{id}",
          "PUT /api/settings/devices/{id}",
          "POST /api/settings/list/{key}/add",
          "DELETE /api/settings/list/{key}/{id}",
          "PUT /api/settings/loyalty-tiers",
          "PUT /api/settings/expenses-config",
      }},
      // 42, subsystem 5
      {"settings-update", "OwnsSettingsUpdate", false, false, {
          "PUT /api/settings",
          "PUT /api/settings/{$}",
      }},
      // 43, subsystem 4
      {"auth-session", "OwnsAuthSession", false, false, {
          "POST /api/auth/login",
          "POST /api/auth/refresh",
          "POST /api/auth/logout",
          "POST /api/auth/forgot",
          "GET /api/auth/login-users",
          "POST /api/auth/elevate",
          "PUT /api/auth/me/ui",
          "POST /api/auth/change-password",
          "POST /api/auth/pin",
          "POST /api/auth/pin/verify",
      }},
      // 44, subsystem 38
      {"product-abc", "OwnsProductAbc", true, false, {
          "GET /api/products/abc",
          "GET /api/products/abc/{$}",
      }},
      // 45, subsystem 22
      {"client-import", "OwnsClientImport", false, false, {
          "POST /api/clients/import",
          "POST /api/clients/import/{$}",
      }},
      // 46, subsystem 36
      {"distributors", "OwnsDistributors", false, false, {
          "GET /api/distributors",
          "POST /api/distributors",
          "GET /api/distributors/{id}",
          "PUT /api/distributors/{id}",
          "DELETE /api/distributors/{id}",
          "GET /api/distributors/{id}/api-keys",
          "POST /api/distributors/{id}/api-keys",
          "DELETE /api/distributors/{id}/api-keys/{keyId}",
          "POST /api/distributors/{id}/qr",
          "GET /api/distributors/{id}/reps",
          "POST /api/distributors/{id}/reps",
          "PUT /api/distributors/{id}/reps/{repId}",
          "DELETE /api/distributors/{id}/reps/{repId}",
          "GET /api/distributors/{id}/products",
          "POST /api/distributors/{id}/products",
          "PUT /api/distributors/{id}/products/{dpId}",
          "DELETE /api/distributors/{id}/products/{dpId}",
      }},
      // 47, subsystem 36
      {"b2b-api", "OwnsB2B", false, false, {
          "GET /api/v1/b2b/me",
          "POST /api/v1/b2b/invoices",
          "GET /api/v1/b2b/stock",
          "GET /api/v1/b2b/products",
          "POST /api/v1/b2b/products",
          "PUT /api/v1/b2b/products/{id}",
          "DELETE /api/v1/b2b/products/{id}",
          "GET /api/v1/b2b/reps",
          "POST /api/v1/b2b/reps",
          "PUT /api/v1/b2b/reps/{id}",
          "DELETE /api/v1/b2b/reps/{id}",
          "GET /api/v1/b2b/vitrine/{token}",
          "POST /api/v1/b2b/vitrine/{token}",
          "POST /api/v1/b2b/vitrine/{token}/login",
          "GET /api/v1/b2b/vitrine/{token}/supplies",
      }},
      // 48, subsystem 4
      {"onboarding", "OwnsOnboarding", true, false, {
          "GET /api/onboarding/status",
          "GET /api/onboarding/status/{$}",
          "GET /api/onboarding/factory-login",
          "GET /api/onboarding/factory-login/{$}",
      }},
      // 49, subsystem 32, 7
      {"varad-links", "OwnsVaradLinks", true, false, {
          "GET /api/products/varad/links",
          "GET /api/products/varad/recommend",
          "GET /api/products/{id}/{sub}",
      }},
      // 50, subsystem 32
      {"varad-links-write", "OwnsVaradLinksWrite", false, false, {
          "PUT /api/products/{id}/{sub}",
          "DELETE /api/products/{id}/{sub}",
          "POST /api/products/varad/links/bot-bulk",
      }},
      // 51, subsystem 35
      {"kazpost-read", "OwnsKazpostRead", true, false, {
          "GET /api/kazpost/print-settings",
          "GET /api/kazpost/shipments",
          "GET /api/kazpost/sale-candidates",
          "GET /api/kazpost/deps",
          "GET /api/kazpost/booking",
      }},
      // 52, subsystem 35
      {"kazpost", "OwnsKazpost", false, false, {
          "GET /api/kazpost/senders",
          "POST /api/kazpost/senders",
          "PUT /api/kazpost/senders/{id}",
          "DELETE /api/kazpost/senders/{id}",
          "POST /api/kazpost/shipments/scan",
          "PATCH /api/kazpost/shipments/{id}",
          "POST /api/kazpost/shipments/{id}/sales",
          "DELETE /api/kazpost/shipments/{id}/sales/{saleId}",
          "PUT /api/kazpost/deps",
          "POST /api/kazpost/shipments/{id}/track-sent",
          "POST /api/kazpost/shipments/{id}/track-wa",
      }},
      // 53, subsystem 7
      {"catalog-tree", "OwnsCatalogTree", true, false, {
          "GET /api/products/category-tree",
          "GET /api/products/catalog-usage",
          "POST /api/products/catalog-from-nkt",
      }},
      // 54, subsystem 7
      {"offline-catalog", "OwnsOfflineCatalog", false, false, {
          "GET /api/products/offline-catalog",
      }},
      // 55, subsystem 18
      {"inventory-cycle", "OwnsInventoryCycle", true, false, {
          "GET /api/inventory/{id}/{sub}",
      }},
      // 56, subsystem 29
      {"nkt-local-read", "OwnsNktLocalRead", true, false, {
          "GET /api/nkt/products/{id}/history",
          "GET /api/nkt/dict-items",
          "GET /api/nkt/dict-status",
      }},
      // 57, subsystem 29
      {"nkt-select", "OwnsNktSelect", false, false, {
          "PUT /api/nkt/tnved/selected",
          "POST /api/nkt/tnved/selected/add",
          "PUT /api/nkt/oktru/selected",
          "POST /api/nkt/oktru/selected/add",
          "PUT /api/nkt/oktru/group-meta",
          "POST /api/nkt/oktru/tnved",
      }},
      // 58, subsystem 29
      {"nkt-suggest", "OwnsNktSuggest", true, false, {
          "GET /api/nkt/oktru/suggest",
          "GET /api/nkt/oktru/by-type",
          "GET /api/nkt/oktru/tnved",
      }},
      // 59, subsystem 16
      {"arrival-match", "OwnsArrivalMatch", false, false, {
          "POST /api/stock/arrivals/match-rows",
      }},
      // 60, subsystem 26
      {"cloud-inbox", "OwnsCloudInbox", false, false, {
          "GET /api/integrations/cloud/inbox",
          "POST /api/integrations/cloud/inbox/seen",
          "GET /api/integrations/cloud/whats-new",
      }},
      // 61, subsystem 26
      {"cloud-proxy", "OwnsCloudProxy", false, false, {
          "GET /api/integrations/cloud/bio",
          "PUT /api/integrations/cloud/bio",
          "GET /api/integrations/cloud/orders",
          "POST /api/integrations/cloud/orders/{id}/ack",
          "GET /api/integrations/cloud/shop-stats",
          "GET /api/integrations/cloud/post-addresses",
          "POST /api/integrations/cloud/post-addresses",
          "PUT /api/integrations/cloud/post-addresses/{id}",
          "DELETE /api/integrations/cloud/post-addresses/{id}",
          "GET /api/integrations/cloud/post-link",
          "GET /api/integrations/cloud/post-points",
          "POST /api/integrations/platform/distributor-invite",
          "GET /api/integrations/platform/distributor-search",
          "GET /api/integrations/platform/distributor-links",
          "POST /api/integrations/platform/distributor-links",
          "DELETE /api/integrations/platform/distributor-links/{distributorId}",
      }},
      // 62, subsystem 41
      {"assembly", "OwnsAssembly", false, true, {
          "GET /api/assembly/settings",
          "PUT /api/assembly/settings",
          "GET /api/assembly",
          "GET /api/assembly/{saleId}",
          "PUT /api/assembly/{saleId}",
          "GET /api/assembly/{saleId}/video",
      }},
      // 63, subsystem 4
      {"phone-send", "OwnsPhoneSend", false, true, {
          "GET /api/phones/inbox",
          "GET /api/phones/online",
          "POST /api/phones/send",
          "GET /api/phones/send/{id}",
      }},
      // 64, subsystem 5
      {"owner-tasks", "OwnsOwnerTasks", false, true, {
          "GET /api/owner-tasks",
          "GET /api/owner-tasks/history",
          "POST /api/owner-tasks",
          "POST /api/owner-tasks/check",
          "POST /api/owner-tasks/seen",
          "POST /api/owner-tasks/printed",
          "PUT /api/owner-tasks/voice",
          "PUT /api/owner-tasks/{id}",
          "DELETE /api/owner-tasks/{id}",
      }},
      // 65, subsystem 22
      {"client-groups", "OwnsClientGroups", false, true, {
          "GET /api/client-groups",
          "POST /api/client-groups",
          "PUT /api/client-groups/{id}",
          "DELETE /api/client-groups/{id}",
          "POST /api/client-groups/order",
          "POST /api/client-groups/move",
          "POST /api/client-groups/keep",
          "GET /api/client-groups/hints",
          "GET /api/client-groups/purchases/{id}",
          "GET /api/client-groups/report",
          "GET /api/client-groups/report.xlsx",
      }},
      // 66, subsystem 37
      {"wholesale-catalog", "OwnsWholesaleCatalog", false, true, {
          "GET /api/wholesale-catalog/settings",
          "PUT /api/wholesale-catalog/settings",
          "GET /api/wholesale-catalog/products",
          "POST /api/wholesale-catalog/mark",
          "GET /api/wholesale-catalog/categories",
          "PUT /api/wholesale-catalog/categories/{id}",
          "GET /api/wholesale-catalog/rules",
          "POST /api/wholesale-catalog/rules",
          "PUT /api/wholesale-catalog/rules/{id}",
          "DELETE /api/wholesale-catalog/rules/{id}",
          "POST /api/wholesale-catalog/group-link",
      }},
      // 67, subsystem 37
      {"wholesale", "OwnsWholesale", false, true, {
          "POST /api/integrations/wholesale/check",
          "POST /api/integrations/wholesale/link",
          "POST /api/integrations/wholesale/refresh",
          "POST /api/integrations/wholesale/invite",
          "POST /api/integrations/wholesale/extras/{invoiceId}",
          "GET /api/integrations/wholesale/referral",
          "POST /api/integrations/wholesale/cargo",
          "GET /api/integrations/wholesale/cargo/{invoiceId}",
          "GET /api/integrations/wholesale/invoice/{saleId}",
          "GET /api/integrations/wholesale/shortages",
          "POST /api/integrations/wholesale/shortages/{id}/resolve",
          "GET /api/integrations/wholesale/payments",
          "POST /api/integrations/wholesale/payments/{id}/seen",
          "GET /api/integrations/wholesale/requests",
          "POST /api/integrations/wholesale/requests/{id}",
          "GET /api/integrations/wholesale/orders",
          "POST /api/integrations/wholesale/orders/{id}",
          "GET /api/integrations/wholesale/partner-code",
          "POST /api/integrations/wholesale/partner-lookup",
          "POST /api/integrations/wholesale/partner-link",
          "GET /api/integrations/wholesale/role",
          "POST /api/integrations/wholesale/role",
          "POST /api/integrations/wholesale/role/visit",
          "POST /api/integrations/wholesale/partner-pin",
          "GET /api/integrations/wholesale/partner-joins",
          "POST /api/integrations/wholesale/partner-joins/{id}",
          "POST /api/integrations/wholesale/partner-off/{id}",
          "GET /api/integrations/wholesale/suppliers",
          "POST /api/integrations/wholesale/supplier-find",
          "POST /api/integrations/wholesale/supplier-join",
      }},
      // 68, subsystem 36, 7
      {"market", "OwnsMarket", false, true, {
          "GET /api/integrations/market/home",
          "GET /api/integrations/market/search",
          "POST /api/integrations/market/offers",
          "GET /api/integrations/market/suggest",
          "POST /api/integrations/market/distributors/{id}/request",
          "GET /api/integrations/market/orders",
          "POST /api/integrations/market/orders",
          "GET /api/integrations/market/orders/{id}",
          "POST /api/integrations/market/orders/{id}/cancel",
          "POST /api/integrations/market/pull-supplies",
          "GET /api/integrations/market/ads",
          "GET /api/integrations/market/ads/media/{sha}",
          "POST /api/integrations/market/ads/events",
          "GET /catalog",
          "GET /catalog/",
          "GET /api/integrations/market/{rest...}",
          "POST /api/integrations/market/{rest...}",
      }},
      // 69, subsystem 26
      {"varad-cloud", "OwnsVaradCloud", false, false, {
          "POST /api/integrations/varad/connect",
          "DELETE /api/integrations/varad/connect",
          "POST /api/integrations/varad/settings",
          "POST /api/integrations/varad/panic",
          "POST /api/integrations/varad/resume",
          "POST /api/integrations/varad/feed-token/rotate",
          "GET /api/integrations/varad/log",
          "GET /api/integrations/varad/catalog/categories",
          "GET /api/integrations/varad/catalog/attributes",
          "GET /api/integrations/varad/catalog/attribute-values",
      }},
      // 70, subsystem 26
      {"cloud-assist", "OwnsCloudAssist", false, false, {
          "GET /api/support/thread",
          "POST /api/support/messages",
          "GET /api/guide/status",
          "POST /api/guide/ask",
          "POST /api/guide/feedback",
          "POST /api/guide/handoff",
          "GET /api/ai-pro/status",
          "POST /api/ai-pro/ask",
          "POST /api/ai-pro/feedback",
          "POST /api/ai-pro/action",
          "GET /api/ai-pro/memory",
          "POST /api/ai-pro/memory",
          "POST /api/ai-pro/memory/delete",
          "GET /api/suggestions",
          "GET /api/suggestions/{$}",
          "POST /api/suggestions",
          "POST /api/suggestions/{$}",
          "POST /api/suggestions/flush",
          "POST /api/suggestions/{id}/vote",
      }},
      // 71, subsystem 30
      {"varad-orders-read", "OwnsVaradOrdersRead", true, false, {
          "GET /api/integrations/varad/orders",
          "GET /api/integrations/varad/orders/attention",
          "GET /api/integrations/varad/health",
          "GET /api/integrations/varad/assembly/nda",
          "GET /api/integrations/varad/assembly/active",
          "GET /api/integrations/varad/catalog",
          "GET /api/integrations/varad/mapping",
      }},
      // 72, subsystem 30
      {"varad-orders", "OwnsVaradOrders", false, false, {
          "POST /api/integrations/varad/orders/{id}/{action}",
          "GET /api/integrations/varad/orders/{id}/waybill",
          "POST /api/integrations/varad/orders/assemble-all",
          "POST /api/integrations/varad/assembly/{userId}/kick",
          "POST /api/integrations/varad/assembly/nda-accept",
          "POST /api/integrations/varad/sales/reassign",
          "POST /api/integrations/varad/catalog/link",
      }},
      // 73, subsystem 30
      {"varad-economics", "OwnsVaradEconomics", true, false, {
          "GET /api/integrations/varad/economics",
          "POST /api/integrations/varad/economics/reapply",
      }},
      // 74, subsystem 34
      {"autoreply", "OwnsAutoreply", false, false, {
          "GET /api/autoreply/catalog",
          "GET /api/autoreply/settings",
          "POST /api/autoreply/settings/rotate",
          "GET /api/autoreply/settings/check",
          "GET /api/autoreply/loyalty-settings",
          "PUT /api/autoreply/loyalty-settings",
      }},
      // 75, subsystem 34
      {"loyalty-qr", "OwnsLoyaltyQr", false, false, {
          "POST /api/sales/{id}/loyalty-qr",
          "POST /api/autoreply/loyalty",
      }},
      // 76, subsystem 42
      {"local-extras", "OwnsLocalExtras", false, false, {
          "GET /api/products/generate-barcode",
          "GET /api/products/generate-barcode/{$}",
          "GET /api/receiving/generate-barcode",
          "GET /api/receiving/generate-barcode/{$}",
          "GET /api/v1/b2b/openapi.json",
          "GET /api/v1/b2b/openapi.json/{$}",
          "GET /api/v1/b2b/docs",
          "GET /api/v1/b2b/docs/{$}",
          "GET /api/onboarding/content",
          "GET /api/onboarding/content/{$}",
          "GET /api/onboarding/instruction/{topic}",
          "GET /api/onboarding/instruction/{topic}/{$}",
          "GET /api/settings/connect-info",
          "GET /api/settings/connect-info/{$}",
          "GET /api/print/drivers",
          "GET /api/print/drivers/{$}",
          "GET /api/help-points",
          "GET /api/help-points/{$}",
          "POST /api/help-points",
          "POST /api/help-points/{$}",
      }},
      // 77, subsystem 21
      {"xlsx-exports", "OwnsXlsxExports", false, false, {
          "GET /api/products/template",
          "GET /api/products/export",
          "GET /api/inventory/{id}/export",
          "GET /api/reports/offline-work/act.xlsx",
          "GET /api/integrations/varad/economics.xlsx",
          "GET /api/products/varad/links/bot-params.xlsx",
      }},
      // 78, subsystem 27
      {"nkt-catalog", "OwnsNktCatalog", false, false, {
          "GET /api/nkt/connection",
          "GET /api/nkt/connection/{$}",
          "GET /api/nkt/dictionaries",
          "GET /api/nkt/dictionaries/{$}",
          "GET /api/nkt/dictionaries/{code}/roots",
          "GET /api/nkt/dictionaries/{code}/roots/{$}",
          "GET /api/nkt/dictionaries/{code}/children/{parentId}",
          "GET /api/nkt/dictionaries/{code}/children/{parentId}/{$}",
          "GET /api/nkt/dictionaries/{code}/items",
          "GET /api/nkt/dictionaries/{code}/items/{$}",
          "GET /api/nkt/attributes",
          "GET /api/nkt/attributes/{$}",
          "GET /api/nkt/requests/{id}/status",
          "GET /api/nkt/requests/{id}/status/{$}",
          "GET /api/nkt/search",
          "GET /api/nkt/search/{$}",
          "GET /api/nkt/catalog-search",
          "GET /api/nkt/catalog-search/{$}",
          "GET /api/nkt/by-name",
          "GET /api/nkt/by-name/{$}",
          "GET /api/nkt/similar-requests",
          "GET /api/nkt/similar-requests/{$}",
          "GET /api/nkt/supplier",
          "GET /api/nkt/supplier/{$}",
      }},
      // 79, subsystem 27
      {"nkt-codes", "OwnsNktCodes", false, false, {
          "GET /api/nkt/lookup",
          "GET /api/nkt/lookup/{$}",
          "POST /api/nkt/apply-code",
          "POST /api/nkt/apply-code/{$}",
          "POST /api/nkt/apply-supplier",
          "POST /api/nkt/apply-supplier/{$}",
          "POST /api/nkt/register",
          "POST /api/nkt/register/{$}",
          "POST /api/nkt/cards",
          "POST /api/nkt/cards/{$}",
          "POST /api/nkt/requests/{id}/sync",
          "POST /api/nkt/requests/{id}/sync/{$}",
          "POST /api/nkt/requests/{id}/publish",
          "POST /api/nkt/requests/{id}/publish/{$}",
          "POST /api/integrations/nkt/test-connection",
          "POST /api/integrations/nkt/test-connection/{$}",
      }},
      // 80, subsystem 42
      {"photos", "OwnsPhotos", false, false, {
          "POST /api/products/{id}/photo",
          "POST /api/products/{id}/photo/{$}",
          "POST /api/products/{id}/photos",
          "POST /api/products/{id}/photos/{$}",
          "PUT /api/products/{id}/photos/order",
          "PUT /api/products/{id}/photos/order/{$}",
          "DELETE /api/products/{id}/photos/{photoId}",
          "DELETE /api/products/{id}/photos/{photoId}/{$}",
          "POST /api/product-models/{id}/photo",
          "POST /api/product-models/{id}/photo/{$}",
          "POST /api/users/{id}/photo",
          "POST /api/users/{id}/photo/{$}",
          "PUT /api/settings/logo",
          "PUT /api/settings/logo/{$}",
      }},
      // 81, subsystem 3
      {"core-switch", "OwnsCoreSwitch", false, false, {
          "GET /api/core-modules",
          "PUT /api/core-modules",
      }},
      // 82, subsystem 33
      {"whatsapp", "", false, true, {
          "/api/wa/",
      }},
      // 83, subsystem 10
      {"webkassa", "OwnsWebkassa", false, false, {
          "GET /api/integrations/status",
          "GET /api/integrations/status/{$}",
          "POST /api/integrations/webkassa/flush",
          "POST /api/integrations/webkassa/flush/{$}",
          "GET /api/integrations/webkassa/queue",
          "GET /api/integrations/webkassa/queue/{$}",
          "DELETE /api/integrations/webkassa/queue/{id}",
          "DELETE /api/integrations/webkassa/queue/{id}/{$}",
          "GET /api/integrations/webkassa/reconcile",
          "GET /api/integrations/webkassa/reconcile/{$}",
          "GET /api/integrations/webkassa/reconcile-detailed",
          "GET /api/integrations/webkassa/reconcile-detailed/{$}",
          "GET /api/integrations/webkassa/verify-check/{saleId}",
          "GET /api/integrations/webkassa/verify-check/{saleId}/{$}",
          "GET /api/integrations/webkassa/xreport",
          "GET /api/integrations/webkassa/xreport/{$}",
          "GET /api/integrations/webkassa/last-zreport",
          "GET /api/integrations/webkassa/last-zreport/{$}",
          "POST /api/integrations/webkassa/close-shift",
          "POST /api/integrations/webkassa/close-shift/{$}",
          "POST /api/integrations/webkassa/money-operation",
          "POST /api/integrations/webkassa/money-operation/{$}",
          "POST /api/integrations/webkassa/test-connection",
          "POST /api/integrations/webkassa/test-connection/{$}",
          "GET /api/print/format/{saleId}",
          "GET /api/print/format/{saleId}/{$}",
      }},
      // 84, subsystem 4
      {"phone-links", "OwnsPhoneLinks", false, false, {
          "POST /api/auth/mobile-home-link",
          "POST /api/auth/phone-link",
          "POST /api/receiving/mobile-link",
          "POST /api/inventory/{id}/mobile-code",
          "POST /api/integrations/varad/mobile-link",
          "POST /api/integrations/varad/assembly-link",
          "POST /api/integrations/rekassa/mobile-link",
      }},
      // 85, subsystem 23
      {"cloud-agent", "OwnsCloudAgent", false, false, {
          "POST /api/integrations/cloud/register",
          "POST /api/integrations/cloud/register/{$}",
          "GET /api/integrations/cloud/status",
          "GET /api/integrations/cloud/status/{$}",
          "POST /api/integrations/cloud/heartbeat",
          "POST /api/integrations/cloud/heartbeat/{$}",
          "GET /api/integrations/cloud/auto-update",
          "GET /api/integrations/cloud/auto-update/{$}",
          "POST /api/integrations/cloud/auto-update",
          "POST /api/integrations/cloud/auto-update/{$}",
          "POST /api/integrations/cloud/update-now",
          "POST /api/integrations/cloud/update-now/{$}",
          "POST /api/integrations/cloud/snapshot-now",
          "POST /api/integrations/cloud/snapshot-now/{$}",
          "POST /api/integrations/cloud/restart",
          "POST /api/integrations/cloud/restart/{$}",
          "POST /api/integrations/cloud/phone-pass",
          "POST /api/integrations/cloud/phone-pass/{$}",
          "POST /api/integrations/cloud/push-token",
          "POST /api/integrations/cloud/push-token/{$}",
      }},
      // 86, subsystem 24
      {"cloud-sync", "OwnsCloudSync", false, false, {
          "GET /api/sync/status",
          "GET /api/sync/queue",
          "POST /api/sync/run",
          "POST /api/sync/pull-catalog",
          "POST /api/sync/reconcile",
          "POST /api/sync/push",
          "GET /api/sync/pull",
      }},
      // 87, subsystem 28
      {"nkt-ops", "OwnsNktOps", false, false, {
          "POST /api/nkt/submit/{productId}",
          "POST /api/nkt/bulk-submit",
          "POST /api/nkt/bulk-check",
          "POST /api/nkt/bulk-lookup",
          "POST /api/nkt/lookup-one/{productId}",
          "POST /api/nkt/bulk-publish",
          "GET /api/nkt/bulk-status",
          "POST /api/nkt/bulk-cancel",
          "POST /api/nkt/bulk-fill",
          "POST /api/nkt/ai-suggest",
          "POST /api/nkt/ai-apply",
          "POST /api/nkt/bulk-ready",
          "GET /api/nkt/manufacturers",
          "GET /api/nkt/card-fields",
          "PUT /api/nkt/card-fields",
          "GET /api/nkt/dict-export",
          "POST /api/nkt/dict-sync",
          "POST /api/product-models/{id}/nkt/submit",
          "POST /api/product-models/{id}/nkt/sync",
          "POST /api/product-models/{id}/nkt/publish",
          "POST /api/integrations/nkt/sync-pending",
          "POST /api/receiving/assign-nkt",
      }},
      // 88, subsystem 32
      {"varad-send", "OwnsVaradSend", false, false, {
          "POST /api/products/varad/send",
          "POST /api/products/varad/poll",
          "POST /api/products/varad/links/bot-params/import",
      }},
      // 89, subsystem 16
      {"invoice-parse", "OwnsInvoiceParse", false, false, {
          "POST /api/stock/arrivals/parse-invoice",
          "POST /api/stock/arrivals/parse-invoice/{$}",
          "POST /api/stock/arrivals/parse-photo",
          "POST /api/stock/arrivals/parse-photo/{$}",
      }},
      // 90, subsystem 4
      {"auth-extra", "OwnsAuthExtra", false, false, {
          "POST /api/auth/mobile-code",
          "POST /api/auth/cloud-ticket",
          "POST /api/auth/enroll/start",
          "GET /api/auth/enroll/{id}",
          "POST /api/auth/enroll/apply",
          "POST /api/auth/enroll/{id}/choose",
          "POST /api/auth/enroll/{id}/register",
          "GET /api/auth/restore-status",
          "POST /api/auth/restore-retry",
          "POST /api/auth/demo-login",
      }},
      // 91, subsystem 35
      {"kazpost-postkz", "OwnsKazpostPostkz", false, false, {
          "POST /api/kazpost/shipments",
          "GET /api/kazpost/postkz-account",
          "POST /api/kazpost/postkz-account",
          "POST /api/kazpost/postkz-account/check",
          "DELETE /api/kazpost/postkz-account",
          "GET /api/kazpost/deps/search",
          "GET /api/kazpost/deps/{depId}/services",
          "POST /api/kazpost/booking",
          "DELETE /api/kazpost/booking",
          "GET /api/kazpost/shipments/{id}/track",
          "POST /api/kazpost/shipments/{id}/postkz",
          "GET /api/kazpost/address-search",
      }},
      // 92, subsystem 31
      {"varad-cabinet", "OwnsVaradCabinet", false, false, {
          "GET /api/integrations/varad/status",
          "POST /api/integrations/varad/cabinet/login-phone",
          "POST /api/integrations/varad/cabinet/login-password",
          "POST /api/integrations/varad/cabinet/login-email",
          "POST /api/integrations/varad/cabinet/login-code",
          "POST /api/integrations/varad/cabinet/disconnect",
          "GET /api/integrations/varad/cabinet/offers",
          "GET /api/integrations/varad/cabinet/lowest",
          "POST /api/integrations/varad/cabinet/list",
          "POST /api/integrations/varad/cabinet/delist",
          "GET /api/integrations/varad/cabinet-local/status",
          "POST /api/integrations/varad/cabinet-local/login-password",
          "POST /api/integrations/varad/cabinet-local/login-email",
          "POST /api/integrations/varad/cabinet-local/login-code",
          "POST /api/integrations/varad/cabinet-local/disconnect",
          "GET /api/integrations/varad/cabinet-local/chat/groups",
          "GET /api/integrations/varad/cabinet-local/chat/messages",
          "POST /api/integrations/varad/cabinet-local/chat/send",
          "POST /api/integrations/varad/cabinet-local/chat/read",
          "POST /api/integrations/varad/cabinet-local/delist",
          "GET /api/integrations/varad/cabinet/catalog",
          "POST /api/integrations/varad/cabinet/link-card",
          "POST /api/integrations/varad/cabinet/unlink",
          "GET /api/integrations/varad/cabinet/import/preview",
          "POST /api/integrations/varad/cabinet/import/run",
          "GET /api/integrations/varad/cabinet/import/progress",
          "GET /api/integrations/varad/cabinet/offer-status",
          "GET /api/integrations/varad/cabinet/health-full",
          "GET /api/integrations/varad/cabinet/marketing-full",
          "GET /api/integrations/varad/cabinet/marketing-campaign",
          "GET /api/integrations/varad/chat/groups",
          "GET /api/integrations/varad/chat/messages",
          "POST /api/integrations/varad/chat/send",
          "POST /api/integrations/varad/chat/read",
          "POST /api/integrations/varad/chat/start",
          "GET /api/integrations/varad/wb/preview",
          "POST /api/integrations/varad/wb/create",
          "GET /api/integrations/varad/automsg",
          "POST /api/integrations/varad/automsg/test",
          "POST /api/integrations/varad/cabinet/bot-dryrun",
          "POST /api/integrations/varad/catalog/import",
      }},
      // 93, subsystem 4
      {"auth-me", "OwnsAuthMe", false, false, {
          "GET /api/auth/me",
      }},
      // 94, subsystem 5
      {"org-read", "OwnsOrgRead", true, false, {
          "GET /api/users",
          "GET /api/users/{$}",
          "GET /api/users/reset-requests",
          "GET /api/users/reset-requests/{$}",
          "GET /api/users/sellers",
          "GET /api/users/sellers/{$}",
          "GET /api/users/{id}",
          "GET /api/users/{id}/{$}",
          "GET /api/users/{id}/permissions",
          "GET /api/users/{id}/permissions/{$}",
          "GET /api/roles",
          "GET /api/roles/{$}",
          "GET /api/roles/{key}/permissions",
          "GET /api/roles/{key}/permissions/{$}",
          "GET /api/branches/current",
          "GET /api/branches/current/{$}",
      }},
      // 95, subsystem 17
      {"supplies-read", "OwnsSuppliesRead", true, false, {
          "GET /api/supplies",
          "GET /api/supplies/{$}",
          "GET /api/supplies/pending/count",
          "GET /api/supplies/pending/count/{$}",
          "GET /api/supplies/{id}",
          "GET /api/supplies/{id}/{$}",
          "GET /api/supplies/{id}/history",
          "GET /api/supplies/{id}/history/{$}",
      }},
      // 96, subsystem 7
      {"catalog-config", "OwnsCatalogConfig", false, false, {
          "PUT /api/products/dictionaries",
          "PUT /api/products/card-layout",
          "POST /api/products/dictionaries/brands",
          "POST /api/products/dictionaries/sizes",
          "POST /api/products/dictionaries/colors",
          "POST /api/products/dictionaries/seasons",
          "POST /api/products/dictionaries/suppliers",
          "POST /api/products/dictionaries/countries",
          "DELETE /api/products/dictionaries/brands",
          "DELETE /api/products/dictionaries/sizes",
          "DELETE /api/products/dictionaries/colors",
          "DELETE /api/products/dictionaries/seasons",
          "DELETE /api/products/dictionaries/suppliers",
          "DELETE /api/products/dictionaries/countries",
      }},
      // 97, subsystem 8
      {"price-check", "OwnsPriceCheck", true, false, {
          "GET /api/products/price-check/{code}",
      }},
      // 98, subsystem 5
      {"settings-read", "OwnsSettingsRead", true, false, {
          "GET /api/settings",
          "GET /api/settings/{$}",
          "GET /api/settings/loyalty-tiers",
          "GET /api/settings/expenses-config",
      }},
      // 99, subsystem 9
      {"money-read", "OwnsMoneyRead", true, false, {
          "GET /api/cash-book",
          "GET /api/cash-book/{$}",
          "GET /api/cash-book/balance",
          "GET /api/shifts",
          "GET /api/shifts/{$}",
          "GET /api/shifts/current",
          "GET /api/encashments",
          "GET /api/encashments/{$}",
          "GET /api/sales",
          "GET /api/sales/{$}",
          "GET /api/sales/{id}",
          "GET /api/sales/layaway/list",
          "GET /api/sales/layaway/history",
          "GET /api/sales/debt/list",
          "GET /api/sales/debt/by-client",
          "GET /api/sales/debt/history",
      }},
      // 100, subsystem 9
      {"pos-read", "OwnsPosRead", true, false, {
          "GET /api/pos/sessions",
          "GET /api/pos/cash/summary",
          "GET /api/pos/cash/reports",
      }},
      // 101, subsystem 14
      {"returns-read", "OwnsReturnsRead", true, false, {
          "GET /api/returns",
          "GET /api/returns/{$}",
          "GET /api/returns/{id}",
      }},
      // 102, subsystem 20
      {"models", "OwnsModelRead", true, false, {
          "GET /api/product-models",
          "GET /api/product-models/{$}",
          "GET /api/product-models/{id}",
          "GET /api/product-models/{id}/variants",
      }},
      // 103, subsystem 20
      {"model-edit", "OwnsModelWrite", false, false, {
          "POST /api/product-models",
          "POST /api/product-models/{$}",
          "PUT /api/product-models/{id}",
          "DELETE /api/product-models/{id}",
          "POST /api/product-models/{id}/{action}",
      }},
      // 104, subsystem 19
      {"product-import", "OwnsImport", false, false, {
          "POST /api/products/import",
      }},
      // 105, subsystem 29
      {"nkt-dicts", "OwnsNktDict", true, false, {
          "GET /api/nkt/local-dict/{type}",
          "GET /api/nkt/local-dict/{type}/resolve",
          "GET /api/nkt/oktru/{what}",
          "GET /api/nkt/tnved/{what}",
      }},
      // 106, subsystem 22
      {"clients", "OwnsClients", true, false, {
          "GET /api/clients",
          "GET /api/clients/{$}",
          "GET /api/clients/{id}/history",
      }},
      // 107, subsystem 22
      {"client-edit", "OwnsClientEdit", false, false, {
          "POST /api/clients",
          "POST /api/clients/{$}",
          "PUT /api/clients/{id}",
          "DELETE /api/clients/{id}",
          "POST /api/clients/{id}/reset-spent",
          "POST /api/clients/{action}",
      }},
      // 108, subsystem 15
      {"debt-layaway", "OwnsDebtLayaway", false, false, {
          "POST /api/sales/{id}/layaway",
          "POST /api/sales/{id}/layaway/{action}",
          "POST /api/sales/{id}/to-layaway",
          "DELETE /api/sales/{id}/layaway",
          "POST /api/sales/{id}/debt",
          "POST /api/sales/{id}/debt/{action}",
          "POST /api/sales/{id}/to-debt",
      }},
      // 109, subsystem 18
      {"inventory", "OwnsInventoryRead", true, false, {
          "GET /api/inventory",
          "GET /api/inventory/{$}",
          "GET /api/inventory/{id}",
          "GET /api/inventory/{id}/{sub}",
      }},
      // 110, subsystem 18
      {"inventory-edit", "OwnsInventoryWrite", false, false, {
          "POST /api/inventory",
          "POST /api/inventory/{$}",
          "POST /api/inventory/{id}/{action}",
          "DELETE /api/inventory/{id}",
          "DELETE /api/inventory/{id}/{sub}",
          "DELETE /api/inventory/{id}/{sub}/{x}",
          "DELETE /api/inventory/{id}/{sub}/{x}/{y}",
          "GET /api/inventory/{id}/pass",
          "POST /api/inventory/{id}/{sub}/{x}",
          "PATCH /api/inventory/{id}/pass/{lineId}",
          "POST /api/inventory/{id}",
      }},
      // 111, subsystem 18
      {"inventory-close", "OwnsInventoryClose", false, false, {
          "POST /api/inventory/{id}/confirm",
          "POST /api/inventory/{id}/revert",
      }},
  };
  // Every call returns a reference to this one object, so iteration always runs in the declaration
  // order above, index 0 first. The rows are const, so nothing can edit the table at run time, and
  // any change to module membership or order means editing this list.
  return rows;
}

}  // namespace gateway
