#pragma once
// The route registrars of the catalog features, called once each, in this
// order, by NewProducts. A registrar adds its feature's routes to the
// route table (through the guard) and dispatches nothing. Each is defined
// in its feature's own source file; those of features not built yet are
// empty and live in unbuilt.cpp.

namespace catalog {

class Products;

void routeEdit(Products& p);  // product card
void routeBulk(Products& p);  // product import and bulk edits
void routeModels(Products& p);  // product models
void routeModelWrite(Products& p);  // product models
void routeImport(Products& p);  // product import and bulk edits
void routeNktDicts(Products& p);  // national catalogue dictionaries
void routeClients(Products& p);  // clients
void routeWholesale(Products& p);  // wholesale
void routeClientGroups(Products& p);  // clients
void routeWholesaleCatalog(Products& p);  // wholesale
void routeAssembly(Products& p);  // video
void routePhoneSend(Products& p);  // sign-in and staff devices
void routeOwnerTasks(Products& p);  // store administration
void routeInventoryRead(Products& p);  // inventory counts
void routeInventoryWrite(Products& p);  // inventory counts
void routeProductExtras(Products& p);  // catalogue reference data
void routeReports(Products& p);  // reports and analytics
void routePayrollRead(Products& p);  // staff time and pay
void routeAnalytics(Products& p);  // reports and analytics
void routeTimesheetRead(Products& p);  // staff time and pay
void routePriceCheck(Products& p);  // sales
void routeSettingsRead(Products& p);  // store administration
void routeInventoryClose(Products& p);  // inventory counts
void routePayrollWrite(Products& p);  // staff time and pay
void routeDebtLayaway(Products& p);  // debts and layaway
void routeDailyClose(Products& p);  // day journal and daily close
void routeMoneyRead(Products& p);  // shifts and cash
void routePosRead(Products& p);  // shifts and cash
void routeReturnsRead(Products& p);  // returns
void routeTimesheetWrite(Products& p);  // staff time and pay
void routeStockRead(Products& p);  // goods arrivals
void routeOrgRead(Products& p);  // store administration
void routeSuppliesRead(Products& p);  // supplies
void routeCatalogConfig(Products& p);  // catalogue reference data
void routeStockWrite(Products& p);  // goods arrivals
void routePosSessions(Products& p);  // shifts and cash
void routeShiftWrite(Products& p);  // shifts and cash
void routeSaleEdit(Products& p);  // sales
void routeSalePay(Products& p);  // sales
void routeReturnsWrite(Products& p);  // returns
void routeCashWrite(Products& p);  // shifts and cash
void routeSaleExtra(Products& p);  // sales
void routeTerminalPay(Products& p);  // payment terminals
void routePrintRaw(Products& p);  // printing
void routePrintText(Products& p);  // printing
void routeArrivalWrite(Products& p);  // goods arrivals
void routeSupplierReturns(Products& p);  // goods arrivals
void routeCamera(Products& p);  // video
void routeReceivingRead(Products& p);  // supplies
void routeReceivingSession(Products& p);  // supplies
void routeSuppliesWrite(Products& p);  // supplies
void routePosTransfers(Products& p);  // sales
void routeProductTypes(Products& p);  // catalogue reference data
void routeProductStock(Products& p);  // product import and bulk edits
void routeInventoryStaff(Products& p);  // inventory counts
void routePermissionsWrite(Products& p);  // store administration
void routeUsersWrite(Products& p);  // store administration
void routeSettingsExtra(Products& p);  // store administration
void routeSettingsWrite(Products& p);  // store administration
void routeSettingsUpdate(Products& p);  // store administration
void routeAuthSession(Products& p);  // sign-in and staff devices
void routeProductAbc(Products& p);  // reports and analytics
void routeClientImport(Products& p);  // clients
void routeDistributors(Products& p);  // suppliers and marketplace buying
void routeB2B(Products& p);  // suppliers and marketplace buying
void routeOnboarding(Products& p);  // sign-in and staff devices
void routeVaradLinks(Products& p);  // marketplace price bot and links
void routeKazpost(Products& p);  // parcels
void routeCatalogMisc(Products& p);  // catalogue reference data
void routeNktSelect(Products& p);  // national catalogue dictionaries
void routeNktSuggest(Products& p);  // national catalogue dictionaries
void routeArrivalMatch(Products& p);  // goods arrivals
void routeCloudProxy(Products& p);  // cloud-served features
void routeMarket(Products& p);  // suppliers and marketplace buying
void routeCloudAssist(Products& p);  // cloud-served features
void routeVaradOrdersRead(Products& p);  // marketplace orders
void routeVaradOrders(Products& p);  // marketplace orders
void routeVaradEconomics(Products& p);  // marketplace orders
void routeAutoreply(Products& p);  // customer bot and loyalty
void routeLoyaltyQr(Products& p);  // customer bot and loyalty
void routeLocalExtras(Products& p);  // photos and local extras
void routeXlsxExports(Products& p);  // spreadsheet exports
void routeNktCatalog(Products& p);  // national catalogue client
void routeNktCodes(Products& p);  // national catalogue client
void routePhotos(Products& p);  // photos and local extras
void routeCoreSwitch(Products& p);  // core
void routeWebkassa(Products& p);  // fiscal service
void routePhoneLinks(Products& p);  // sign-in and staff devices
void routeCloudAgent(Products& p);  // cloud link
void routeCloudSync(Products& p);  // cloud sync
void routeNktOps(Products& p);  // national catalogue jobs
void routeVaradSend(Products& p);  // marketplace price bot and links
void routeInvoiceParse(Products& p);  // goods arrivals
void routeAuthExtra(Products& p);  // sign-in and staff devices
void routeKazpostPostkz(Products& p);  // parcels
void routeVaradCabinet(Products& p);  // marketplace seller cabinet
void routeAuthMe(Products& p);  // sign-in and staff devices

// All of them in the fixed order.
void registerAll(Products& p);

}  // namespace catalog
