// The gateway mounts the ledger (with the store database) and the journal
// on its route table: offline, their routes answer the sign-in refusal, not
// the offline back end's 404.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "gateway/served.h"

TEST(LedgerWiring, OfflineGatewayServesTheLedgerAndJournalRoutes) {
  unsetenv("DATABASE_URL");
  auto cfg = gwtest::cfgWith("off");
  gwtest::storeIn(cfg);
  gwtest::Served s(cfg);
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/api/ledger/check", 401},
      {"POST", "/api/ledger/check", 401},
      {"GET", "/api/ledger/moves?productId=x", 401},
      {"GET", "/api/ledger/nothing", 404},
      {"GET", "/api/journal", 401},
  };
  for (const auto& c : cases) {
    auto a = s.call(c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    if (c.status == 401) {
      EXPECT_NE(a.body.find("\"success\":false"), std::string::npos) << a.body;
    }
  }
}
