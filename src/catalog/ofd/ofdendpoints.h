#pragma once
// The built-in addresses of the fiscal operator clients: the operators'
// test endpoints (used when a branch names no address), the reKassa
// national-catalogue search and the receipt-viewing host that reKassa's QR
// links name. Listed in the README; tests point them at the fakes.
#include <string>

namespace catalog {

struct OfdEndpoints {
  std::string webkassaTest;    // Webkassa API base when "webkassa.url" is empty
  std::string rekassaTest;     // reKassa partner API base (path "/partner")
  std::string nctSearch;       // reKassa national-catalogue search ("/nct/search")
  std::string receiptViewHost; // host of the receipt-viewing site in QR links
};

// The current addresses (a copy).
OfdEndpoints ofdEndpoints();
// Replaces them (tests); the built-in ones come back with resetOfdEndpoints.
void setOfdEndpoints(const OfdEndpoints& e);
void resetOfdEndpoints();

}  // namespace catalog
