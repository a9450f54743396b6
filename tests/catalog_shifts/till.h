#pragma once
// The shift tests' store: the fiscal tests' store (the Webkassa fake as the
// operator, the sales shop's staff, tills and products) with its open shift
// closed, so that each test opens its own.
#include <string>

#include "catalog/auth/perms.h"
#include "fiscal/store.h"

namespace shifttest {

using saletest::Answer;
using saletest::bg;

class Till : public fiscaltest::Store {
 public:
  explicit Till(bool operatorOn = true) : fiscaltest::Store(operatorOn) {
    db().exec(bg(), "UPDATE shifts SET status = 'closed', closed_at = UTC_TIMESTAMP(3) WHERE id = ?", saletest::kShift);
  }
  saletest::Shop& shop() { return *Store::shop; }
  Answer call(const std::string& method, const std::string& path, const std::string& token,
              const std::string& body = "", net::Headers h = {}) {
    return shop().call(method, path, token, body, std::move(h));
  }
  // Opens the branch's shift as the owner; its id.
  std::string openShift(const std::string& body = "{}") {
    Answer a = call("POST", "/api/shifts/open", shop().owner, body);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.v["data"]["id"].asString();
  }
  // A till session of the shift written directly; its id.
  std::string session(const std::string& shift, const std::string& user = "") {
    const std::string id = mysqldb::NewID();
    zktest::insert(db(), "pos_sessions",
                   {{"id", id}, {"shift_id", shift}, {"user_id", user.empty() ? shop().st.owner.id : user}});
    return id;
  }
  // Allows or forbids a permission of a role and forgets the cached rights.
  void allow(const std::string& role, const std::string& key, bool on) {
    db().exec(bg(),
              "UPDATE role_permissions SET is_allowed = ? WHERE permission_key = ? AND role_id IN (SELECT id FROM "
              "roles WHERE `key` = ?)",
              on ? 1 : 0, key, role);
    catalog::resetPermsCache();
  }
};

}  // namespace shifttest
