#pragma once
// The kinds of store records the cloud keeps a copy of, in the order of
// every mirror pass, and the rules that pick their rows and fields.
#include <string>
#include <string_view>
#include <vector>

namespace catalog {

struct MirrorEntry {
  std::string kind;       // the name on the wire and in the settings keys
  std::string model;      // the data model (prismarows.h)
  std::string strategy;   // "appendOnly", "updatedAt" or "hash"
  std::string timeField;  // the model field of the cursor; "" for "hash"
  std::string childModel, childFK;  // rows sent inside each row
  bool skipDraft = false, noBranch = false, selfBranch = false, orNull = false;
  std::vector<std::string> omit;      // model fields left out
  std::vector<std::string> skipKeys;  // regular expressions on a row's "key"
  std::string where;                  // an extra fixed SQL condition
};

// The 37 kinds in pass order.
const std::vector<MirrorEntry>& mirrorRegistry();

// Whether a settings key holds a secret sealed before it leaves the store.
bool secretSettingKey(std::string_view key);

// The hash kinds' models whose table's updated_at joins the signature.
bool hashHasUpdatedAt(std::string_view model);

}  // namespace catalog
