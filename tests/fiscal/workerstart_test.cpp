// Beside a legacy server the fiscal worker starts only when CORE_NATIVE
// names "ofd-worker" exactly ("*" does not count); offline it always does.
#include <gtest/gtest.h>
#include <signal.h>

#include "fakes/binary.h"
#include "fakes/fake_server.h"

namespace {

const char* const kStarted = "[INTEGRATIONS] воркер ОФД ядра запущен";

TEST(FiscalWorkerStart, ByTheExactName) {
  fakes::FakeServer legacy;
  struct Case {
    std::string legacy, native;
    bool starts;
  };
  for (const Case& c : std::vector<Case>{{legacy.url(), "ofd-worker", true},
                                         {legacy.url(), "jobs, ofd-worker ", true},
                                         {legacy.url(), "*", false},
                                         {"off", "", true}}) {
    std::map<std::string, std::string> env{{"CORE_LEGACY", c.legacy}};
    if (!c.native.empty()) env["CORE_NATIVE"] = c.native;
    fakes::ServingCore s = fakes::startServingStore(env);
    ASSERT_TRUE(fakes::waitServing(s)) << s.p->log();
    const std::string log = s.p->log();
    EXPECT_EQ(log.find(kStarted) != std::string::npos, c.starts) << c.legacy << " / " << c.native;
    s.p->signal(SIGTERM);
    s.p->wait();
  }
}

}  // namespace
