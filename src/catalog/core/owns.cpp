#include "catalog/core/owns.h"

#include <algorithm>

namespace catalog {

namespace {

bool never(const net::Request&) { return false; }

}  // namespace

const std::vector<PredicateEntry>& allPredicates() {
  static const std::vector<PredicateEntry> all = {
      {"OwnsProduct", OwnsProduct},
      {"OwnsArrivalWrite", OwnsArrivalWrite},
      {"OwnsSupplierReturns", OwnsSupplierReturns},
      {"OwnsReceivingRead", OwnsReceivingRead},
      {"OwnsReceivingScan", OwnsReceivingScan},
      {"OwnsReceivingSession", OwnsReceivingSession},
      {"OwnsSuppliesWrite", OwnsSuppliesWrite},
      {"OwnsPosTransfers", OwnsPosTransfers},
      {"OwnsProductTypes", OwnsProductTypes},
      {"OwnsProductStock", OwnsProductStock},
      {"OwnsInventoryStaff", OwnsInventoryStaff},
      {"OwnsPermissionsWrite", OwnsPermissionsWrite},
      {"OwnsUsersWrite", OwnsUsersWrite},
      {"OwnsSettingsExtra", OwnsSettingsExtra},
      {"OwnsBranchWrite", OwnsBranchWrite},
      {"OwnsSettingsWrite", OwnsSettingsWrite},
      {"OwnsSettingsUpdate", OwnsSettingsUpdate},
      {"OwnsAuthSession", OwnsAuthSession},
      {"OwnsProductAbc", OwnsProductAbc},
      {"OwnsClientImport", OwnsClientImport},
      {"OwnsDistributors", OwnsDistributors},
      {"OwnsB2B", OwnsB2B},
      {"OwnsOnboarding", OwnsOnboarding},
      {"OwnsVaradLinks", OwnsVaradLinks},
      {"OwnsVaradLinksWrite", OwnsVaradLinksWrite},
      {"OwnsKazpostRead", OwnsKazpostRead},
      {"OwnsKazpost", OwnsKazpost},
      {"OwnsCatalogTree", OwnsCatalogTree},
      {"OwnsOfflineCatalog", OwnsOfflineCatalog},
      {"OwnsInventoryCycle", OwnsInventoryCycle},
      {"OwnsNktLocalRead", OwnsNktLocalRead},
      {"OwnsNktSelect", OwnsNktSelect},
      {"OwnsNktSuggest", OwnsNktSuggest},
      {"OwnsArrivalMatch", OwnsArrivalMatch},
      {"OwnsCloudInbox", OwnsCloudInbox},
      {"OwnsCloudProxy", OwnsCloudProxy},
      {"OwnsMarket", OwnsMarket},
      {"OwnsVaradCloud", OwnsVaradCloud},
      {"OwnsCloudAssist", OwnsCloudAssist},
      {"OwnsVaradOrdersRead", OwnsVaradOrdersRead},
      {"OwnsVaradOrders", OwnsVaradOrders},
      {"OwnsVaradEconomics", OwnsVaradEconomics},
      {"OwnsAutoreply", OwnsAutoreply},
      {"OwnsLoyaltyQr", OwnsLoyaltyQr},
      {"OwnsLocalExtras", OwnsLocalExtras},
      {"OwnsXlsxExports", OwnsXlsxExports},
      {"OwnsNktCatalog", OwnsNktCatalog},
      {"OwnsNktCodes", OwnsNktCodes},
      {"OwnsPhotos", OwnsPhotos},
      {"OwnsCoreSwitch", OwnsCoreSwitch},
      {"OwnsWebkassa", OwnsWebkassa},
      {"OwnsPhoneLinks", OwnsPhoneLinks},
      {"OwnsCloudAgent", OwnsCloudAgent},
      {"OwnsCloudSync", OwnsCloudSync},
      {"OwnsNktOps", OwnsNktOps},
      {"OwnsVaradSend", OwnsVaradSend},
      {"OwnsInvoiceParse", OwnsInvoiceParse},
      {"OwnsAuthExtra", OwnsAuthExtra},
      {"OwnsKazpostPostkz", OwnsKazpostPostkz},
      {"OwnsVaradCabinet", OwnsVaradCabinet},
      {"OwnsAuthMe", OwnsAuthMe},
      {"OwnsProductEdit", OwnsProductEdit},
      {"OwnsModelRead", OwnsModelRead},
      {"OwnsModelWrite", OwnsModelWrite},
      {"OwnsImport", OwnsImport},
      {"OwnsNktDict", OwnsNktDict},
      {"OwnsClients", OwnsClients},
      {"OwnsClientEdit", OwnsClientEdit},
      {"OwnsInventoryRead", OwnsInventoryRead},
      {"OwnsInventoryWrite", OwnsInventoryWrite},
      {"OwnsProductExtras", OwnsProductExtras},
      {"OwnsReports", OwnsReports},
      {"OwnsReportJournal", OwnsReportJournal},
      {"OwnsPayrollRead", OwnsPayrollRead},
      {"OwnsAnalytics", OwnsAnalytics},
      {"OwnsTimesheetRead", OwnsTimesheetRead},
      {"OwnsPriceCheck", OwnsPriceCheck},
      {"OwnsSettingsRead", OwnsSettingsRead},
      {"OwnsInventoryClose", OwnsInventoryClose},
      {"OwnsPayrollWrite", OwnsPayrollWrite},
      {"OwnsDebtLayaway", OwnsDebtLayaway},
      {"OwnsDailyClose", OwnsDailyClose},
      {"OwnsMoneyRead", OwnsMoneyRead},
      {"OwnsPosRead", OwnsPosRead},
      {"OwnsReturnsRead", OwnsReturnsRead},
      {"OwnsTimesheetWrite", OwnsTimesheetWrite},
      {"OwnsStockRead", OwnsStockRead},
      {"OwnsOrgRead", OwnsOrgRead},
      {"OwnsSuppliesRead", OwnsSuppliesRead},
      {"OwnsCatalogConfig", OwnsCatalogConfig},
      {"OwnsStockWrite", OwnsStockWrite},
      {"OwnsPosSessions", OwnsPosSessions},
      {"OwnsShiftWrite", OwnsShiftWrite},
      {"OwnsSaleEdit", OwnsSaleEdit},
      {"OwnsSalePay", OwnsSalePay},
      {"OwnsReturnsWrite", OwnsReturnsWrite},
      {"OwnsCashWrite", OwnsCashWrite},
      {"OwnsSaleExtra", OwnsSaleExtra},
      {"OwnsTerminalPay", OwnsTerminalPay},
      {"OwnsPrintRaw", OwnsPrintRaw},
      {"OwnsPrintText", OwnsPrintText},
      {"OwnsCamera", OwnsCamera},
      {"OwnsWholesale", OwnsWholesale},
      {"OwnsClientGroups", OwnsClientGroups},
      {"OwnsWholesaleCatalog", OwnsWholesaleCatalog},
      {"OwnsAssembly", OwnsAssembly},
      {"OwnsPhoneSend", OwnsPhoneSend},
      {"OwnsOwnerTasks", OwnsOwnerTasks},
  };
  return all;
}

bool predicateBuilt(std::string_view name) {
  const auto& nb = notBuiltPredicates();
  return std::find(nb.begin(), nb.end(), name) == nb.end();
}

bool owns(Predicate p, const net::Request& r) {
  if (r.method != "HEAD") return p(r);
  net::Request get = r;
  get.method = "GET";
  return p(get);
}

const std::vector<PredicateEntry>& ownsChain() {
  static const std::vector<PredicateEntry> chain = [] {
    std::vector<PredicateEntry> c;
    for (const auto& e : allPredicates())
      if (predicateBuilt(e.name)) c.push_back(e);
    return c;
  }();
  return chain;
}

Predicate predicateByName(std::string_view name) {
  for (const auto& e : allPredicates())
    if (name == e.name) return predicateBuilt(name) ? e.fn : &never;
  return nullptr;
}

// The wholesale catalogue sync arrives with the wholesale feature.
void wsKick(const net::Request&) {}

}  // namespace catalog
