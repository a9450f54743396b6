// The request tests of the staff-device route groups.
#include <gtest/gtest.h>

#include "catalog/core/owns.h"
#include "net/http.h"

namespace {

// One table row: the route predicate under test, a request method and path, and whether that
// predicate must claim the request.
struct Case {
  bool (*owns)(const net::Request&);
  const char* method;
  const char* path;
  bool want;
};

}  // namespace

TEST(StaffDevicePredicates, ClaimExactlyTheirRoutes) {
  // Trailing slashes are accepted, but an empty or extra path segment, HEAD or another method is
  // refused. So GET under "enroll/" takes exactly one segment, and POST takes "start" or one id
  // followed by "choose" or "register".
  const Case cases[] = {
      {catalog::OwnsAuthExtra, "GET", "/api/auth/restore-status", true},
      {catalog::OwnsAuthExtra, "GET", "/api/auth/restore-status/", true},
      {catalog::OwnsAuthExtra, "GET", "/api/auth/enroll/start", true},  // a poll of the request "start"
      {catalog::OwnsAuthExtra, "GET", "/api/auth/enroll/", false},
      {catalog::OwnsAuthExtra, "GET", "/api/auth/enroll/a/b", false},
      {catalog::OwnsAuthExtra, "HEAD", "/api/auth/enroll/a", false},
      {catalog::OwnsAuthExtra, "POST", "/api/auth/enroll/start/", true},
      {catalog::OwnsAuthExtra, "POST", "/api/auth/enroll/e1/choose", true},
      {catalog::OwnsAuthExtra, "POST", "/api/auth/enroll/e1/register/", true},
      {catalog::OwnsAuthExtra, "POST", "/api/auth/enroll//choose", false},
      {catalog::OwnsAuthExtra, "POST", "/api/auth/enroll/a/b/choose", false},
      {catalog::OwnsAuthExtra, "POST", "/api/auth/enroll/e1", false},
      {catalog::OwnsAuthExtra, "POST", "/api/auth/mobile-code", true},
      {catalog::OwnsAuthExtra, "POST", "/api/auth/cloud-ticket", true},
      {catalog::OwnsAuthExtra, "POST", "/api/auth/demo-login", true},
      {catalog::OwnsAuthExtra, "GET", "/api/auth/mobile-code", false},
      {catalog::OwnsPhoneLinks, "POST", "/api/auth/phone-link/", true},
      {catalog::OwnsPhoneLinks, "GET", "/api/auth/phone-link", false},
      {catalog::OwnsPhoneLinks, "POST", "/api/inventory/x1/mobile-code", true},
      {catalog::OwnsPhoneLinks, "POST", "/api/inventory//mobile-code", false},
      {catalog::OwnsPhoneLinks, "POST", "/api/inventory/a/b/mobile-code", false},
      {catalog::OwnsPhoneLinks, "POST", "/api/integrations/rekassa/mobile-link", true},
      {catalog::OwnsPhoneSend, "DELETE", "/api/phones/anything", true},
      {catalog::OwnsPhoneSend, "GET", "/api/phones", false},
      {catalog::OwnsOnboarding, "GET", "/api/onboarding/factory-login/", true},
      {catalog::OwnsOnboarding, "POST", "/api/onboarding/status", false},
  };
  // Each row builds a bare request with only method and path set, so the predicates are exercised
  // on those two fields alone.
  for (const auto& c : cases) {
    net::Request r;
    r.method = c.method;
    r.path = c.path;
    // The streamed method and path name the failing row in the test output.
    EXPECT_EQ(c.owns(r), c.want) << c.method << " " << c.path;
  }
}
