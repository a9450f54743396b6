#pragma once
// Modules: the feature areas of the API, each switched between its native
// handler and the back end (the legacy server or the offline back end).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http.h"

namespace gateway {

// One row of the fixed module table.
struct ModuleRow {
  const char* name;
  const char* predicate;  // name of the catalog's request predicate, "" for none
  bool shadowed;          // GET answers are compared between both sides
  bool coreOnly;          // always answers natively when its handler exists
  std::vector<const char*> prefixes;  // route patterns claimed
};

// The 112 rows, in table order.
const std::vector<ModuleRow>& knownModules();

// Comparisons that may run at once, over all modules; a GET that finds them
// all busy is answered as usual and its comparison is skipped.
constexpr size_t kShadowWorkers = 4;

// Snapshot of a module's comparison counters.
struct Shadow {
  int64_t Compared = 0, Mismatched = 0, Raced = 0, Skipped = 0;
  std::vector<std::string> Last;
};

// One entry of the module listing.
struct Module {
  std::string Name;
  std::vector<std::string> Prefixes;
  bool Enabled = false;
  std::string Source;
  std::string Error;
  std::optional<Shadow> ShadowView;
};

using Predicate = bool (*)(const net::Request&);

// The comparison counters of one module.
struct ShadowState {
  std::atomic<int64_t> compared{0}, mismatched{0}, raced{0};
  std::atomic<int64_t> skipped{0};  // not compared: every comparison worker was busy
  std::mutex mu;
  std::vector<std::string> last;
  Shadow view();
};

// A module's run-time state, one per table row.
struct ModState {
  const ModuleRow* row = nullptr;
  std::string error;          // why building the handler failed
  net::Handler handler;       // empty when building failed
  Predicate match = nullptr;  // none: every request on the patterns belongs here
  std::atomic<bool> on{false};
  ShadowState shadow;

  bool hasHandler() const { return static_cast<bool>(handler); }
};

// Looks up a catalog request predicate by name. Predicates of features that
// are not built answer false, so their requests reach the back end.
Predicate predicateFor(const std::string& name);

// Compares two answers of a GET ("" when they agree).
std::string respDiff(int status, const std::string& body, int status2, const std::string& body2);
std::string jsonDiff(const std::string& a, const std::string& b);

}  // namespace gateway
