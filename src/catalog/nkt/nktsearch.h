#pragma once
// The national catalogue's keyless public search: one normalised card per
// hit, the cloud's barcode answer tried first for a bare barcode, and the
// process-wide outage window that makes name searches fail at once for 30 s
// after the catalogue did not answer. Also the plain cloud GET of the
// by-name and supplier look-ups.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "catalog/nkt/nktclient.h"
#include "json/json.h"
#include "platform/context.h"

namespace platform {
class Clock;
}

namespace catalog {

class Products;

// One search hit as the till sees it.
struct NktItem {
  json::Map m;          // the lookup-shaped card
  std::string name;     // String(m.name): "null" without a name
  json::Value ntin, gtin;
  json::Map category, card, raw;
};

// The outage window (30 s) and the reason of the last failed search.
bool nktPublicDown();
void nktPublicFailed();
void nktSetFail(const std::string& reason);
std::string nktFailReason();
// Tests: the clock of the window (nullptr: the system's) and a fresh state.
void setNktOutageClock(platform::Clock* c);
void resetNktOutage();

// "nkt.search_timeout" of the first branch, 1 to 30 s; else 3 s.
std::chrono::milliseconds nktSearchTimeout(Products& p, const platform::Context& ctx);
// NKT_SEARCH_URL, else the built-in search address; one trailing "/" cut.
std::string nktSearchURL(Products& p);

json::Map searchAttrs(const json::Value& attrs);
NktItem normalizeSearchItem(const json::Value& it);

struct NktSearch {
  std::vector<NktItem> items;
  json::Value total = 0.0;
  bool failed = false;
};
// page and size: absent (nullptr), a text or a number.
NktSearch nktSearchByName(Products& p, const platform::Context& ctx, const std::string& query,
                          const json::Value* page, const json::Value* size);

// The cloud's card for a barcode (answer.data.data), or none.
std::optional<json::Value> nktFromCloud(Products& p, const platform::Context& ctx, const std::string& code,
                                        std::chrono::milliseconds timeout);

// A GET of the branch's cloud (8 s, store key): the 2xx answer decoded (or
// its text). Throws the settings' errors, "облако не подключено", the
// transport's error or "status <n>".
json::Value cloudGetParams(Products& p, const platform::Context& ctx, const std::string& branch,
                           const std::string& path, const NktParams& params);

}  // namespace catalog
