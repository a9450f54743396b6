#pragma once
// The request predicates of the catalog features: each answers only whether
// its feature serves a request natively (by method, path and query) and
// changes nothing. The dispatcher of Products asks them in the fixed order
// of ownsChain(); the gateway looks them up by name for its module table.
//
// Each predicate is defined in its feature's own source file; those of
// features not built yet live in unbuilt.cpp (grouped by subsystem) and are
// left out of the chain and of the name lookup until the feature is built.
#include <string_view>
#include <vector>

#include "net/http.h"

namespace catalog {

using Predicate = bool (*)(const net::Request&);

// In dispatch order.
bool OwnsProduct(const net::Request& r);
bool OwnsArrivalWrite(const net::Request& r);
bool OwnsSupplierReturns(const net::Request& r);
bool OwnsReceivingRead(const net::Request& r);
bool OwnsReceivingScan(const net::Request& r);
bool OwnsReceivingSession(const net::Request& r);
bool OwnsSuppliesWrite(const net::Request& r);
bool OwnsPosTransfers(const net::Request& r);
bool OwnsProductTypes(const net::Request& r);
bool OwnsProductStock(const net::Request& r);
bool OwnsInventoryStaff(const net::Request& r);
bool OwnsPermissionsWrite(const net::Request& r);
bool OwnsUsersWrite(const net::Request& r);
bool OwnsSettingsExtra(const net::Request& r);
bool OwnsBranchWrite(const net::Request& r);
bool OwnsSettingsWrite(const net::Request& r);
bool OwnsSettingsUpdate(const net::Request& r);
bool OwnsAuthSession(const net::Request& r);
bool OwnsProductAbc(const net::Request& r);
bool OwnsClientImport(const net::Request& r);
bool OwnsDistributors(const net::Request& r);
bool OwnsB2B(const net::Request& r);
bool OwnsOnboarding(const net::Request& r);
bool OwnsVaradLinks(const net::Request& r);
bool OwnsVaradLinksWrite(const net::Request& r);
bool OwnsKazpostRead(const net::Request& r);
bool OwnsKazpost(const net::Request& r);
bool OwnsCatalogTree(const net::Request& r);
bool OwnsOfflineCatalog(const net::Request& r);
bool OwnsInventoryCycle(const net::Request& r);
bool OwnsNktLocalRead(const net::Request& r);
bool OwnsNktSelect(const net::Request& r);
bool OwnsNktSuggest(const net::Request& r);
bool OwnsArrivalMatch(const net::Request& r);
bool OwnsCloudInbox(const net::Request& r);
bool OwnsCloudProxy(const net::Request& r);
bool OwnsMarket(const net::Request& r);
bool OwnsVaradCloud(const net::Request& r);
bool OwnsCloudAssist(const net::Request& r);
bool OwnsVaradOrdersRead(const net::Request& r);
bool OwnsVaradOrders(const net::Request& r);
bool OwnsVaradEconomics(const net::Request& r);
bool OwnsAutoreply(const net::Request& r);
bool OwnsLoyaltyQr(const net::Request& r);
bool OwnsLocalExtras(const net::Request& r);
bool OwnsXlsxExports(const net::Request& r);
bool OwnsNktCatalog(const net::Request& r);
bool OwnsNktCodes(const net::Request& r);
bool OwnsPhotos(const net::Request& r);
bool OwnsCoreSwitch(const net::Request& r);
bool OwnsWebkassa(const net::Request& r);
bool OwnsPhoneLinks(const net::Request& r);
bool OwnsCloudAgent(const net::Request& r);
bool OwnsCloudSync(const net::Request& r);
bool OwnsNktOps(const net::Request& r);
bool OwnsVaradSend(const net::Request& r);
bool OwnsInvoiceParse(const net::Request& r);
bool OwnsAuthExtra(const net::Request& r);
bool OwnsKazpostPostkz(const net::Request& r);
bool OwnsVaradCabinet(const net::Request& r);
bool OwnsAuthMe(const net::Request& r);
bool OwnsProductEdit(const net::Request& r);
bool OwnsModelRead(const net::Request& r);
bool OwnsModelWrite(const net::Request& r);
bool OwnsImport(const net::Request& r);
bool OwnsNktDict(const net::Request& r);
bool OwnsClients(const net::Request& r);
bool OwnsClientEdit(const net::Request& r);
bool OwnsInventoryRead(const net::Request& r);
bool OwnsInventoryWrite(const net::Request& r);
bool OwnsProductExtras(const net::Request& r);
bool OwnsReports(const net::Request& r);
bool OwnsReportJournal(const net::Request& r);
bool OwnsPayrollRead(const net::Request& r);
bool OwnsAnalytics(const net::Request& r);
bool OwnsTimesheetRead(const net::Request& r);
bool OwnsPriceCheck(const net::Request& r);
bool OwnsSettingsRead(const net::Request& r);
bool OwnsInventoryClose(const net::Request& r);
bool OwnsPayrollWrite(const net::Request& r);
bool OwnsDebtLayaway(const net::Request& r);
bool OwnsDailyClose(const net::Request& r);
bool OwnsMoneyRead(const net::Request& r);
bool OwnsPosRead(const net::Request& r);
bool OwnsReturnsRead(const net::Request& r);
bool OwnsTimesheetWrite(const net::Request& r);
bool OwnsStockRead(const net::Request& r);
bool OwnsOrgRead(const net::Request& r);
bool OwnsSuppliesRead(const net::Request& r);
bool OwnsCatalogConfig(const net::Request& r);
bool OwnsStockWrite(const net::Request& r);
bool OwnsPosSessions(const net::Request& r);
bool OwnsShiftWrite(const net::Request& r);
bool OwnsSaleEdit(const net::Request& r);
bool OwnsSalePay(const net::Request& r);
bool OwnsReturnsWrite(const net::Request& r);
bool OwnsCashWrite(const net::Request& r);
bool OwnsSaleExtra(const net::Request& r);
bool OwnsTerminalPay(const net::Request& r);
bool OwnsPrintRaw(const net::Request& r);
bool OwnsPrintText(const net::Request& r);
bool OwnsCamera(const net::Request& r);
bool OwnsWholesale(const net::Request& r);
bool OwnsClientGroups(const net::Request& r);
bool OwnsWholesaleCatalog(const net::Request& r);
bool OwnsAssembly(const net::Request& r);
bool OwnsPhoneSend(const net::Request& r);
bool OwnsOwnerTasks(const net::Request& r);

struct PredicateEntry {
  const char* name;
  Predicate fn;
};

// Every predicate in dispatch order, whether its feature is built or not.
const std::vector<PredicateEntry>& allPredicates();
// The predicates the dispatcher consults, in order: those of built features.
const std::vector<PredicateEntry>& ownsChain();
// Asks a predicate about a request, a HEAD request read as its GET: the
// router serves HEAD by the GET pattern and the server sends no body, so a
// HEAD answers what its GET answers. The dispatcher and the gateway's
// module table ask through this.
bool owns(Predicate p, const net::Request& r);
// A predicate by name ("OwnsProduct"): the predicate of a built feature; one
// that answers false for a feature not built yet; nullptr for an unknown name.
Predicate predicateByName(std::string_view name);
// Whether the feature of a predicate is built (its routes are registered).
bool predicateBuilt(std::string_view name);
// The predicates whose features are not built yet (unbuilt.cpp).
const std::vector<std::string_view>& notBuiltPredicates();

// Called by the dispatcher after the route table answered a claimed request
// (the wholesale catalogue sync on client changes).
void wsKick(const net::Request& r);

}  // namespace catalog
