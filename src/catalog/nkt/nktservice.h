#pragma once
// The national-catalogue side a service carries (Products::nkt): the code
// writer the product card and the fiscal capture call, the OKTRU-to-catalogue
// map, and the built-in catalogue addresses of this service.
#include "catalog/nkt/nktclient.h"
#include "catalog/product/cardseams.h"

namespace catalog {

class NktService : public NktCodes {
 public:
  void applyCodes(Products& p, const platform::Context& ctx, const std::string& productID, const json::Map& codes,
                  const CodeOpts& opts) override;
  // The jobs' quiet add to the selected categories comes with the catalogue
  // jobs; until then this refuses, and the card goes on without it.
  void addSelectedOktruQuiet(Products& p, const platform::Context& ctx, const std::string& branch,
                             const std::string& code) override;
  std::string catalogKeyForOktru(Products& p, const json::Value& code) override;
  void autoCatalogFromNkt(Products& p, const platform::Context& ctx, sqlitedb::Tx* tx, const std::string& productID,
                          const json::Value& oktru) override;

  NktHosts hosts;
};

// The service's NktService, made on first use.
NktService& nktService(Products& p);

}  // namespace catalog
