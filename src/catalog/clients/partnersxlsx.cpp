// The partner report as a workbook.
#include "catalog/clients/partnerreport.h"
#include "catalog/core/errors.h"

namespace catalog {

// The workbook download arrives with the shared spreadsheet helpers; until
// then the request is served by the fallback.
void sendPartnersXlsx(Products&, net::ResponseWriter&, const PartnersReport&, StatTime, StatTime, bool) {
  throw ErrUnsupported();
}

}  // namespace catalog
