// The request tests of the cloud-served screens.
#include <gtest/gtest.h>

#include <string>

#include "catalog/core/owns.h"
#include "net/http.h"

namespace {

// Each predicate decides, from method and path alone, whether a request belongs to a cloud-served
// screen.
TEST(CloudScreenPredicates, ClaimExactlyTheirRoutes) {
  // 64 characters is the longest id accepted; the case with one more character is refused.
  const std::string id64(64, 'a');
  // The cases show exact matching: the method must match (HEAD is not GET, GET does not stand for
  // POST), letter case matters, and an id segment takes letters, digits, underscore and hyphen,
  // one to 64 of them, with no dot, no percent-encoding, no trailing slash and no extra segment;
  // "/api/suggestions/" is claimed with its slash while "/api/suggestions/x" is not.
  struct Case {
    bool (*owns)(const net::Request&);
    std::string method, path;
    bool want;
  } cases[] = {
      {catalog::OwnsCloudInbox, "GET", "/api/integrations/cloud/inbox", true},
      {catalog::OwnsCloudInbox, "POST", "/api/integrations/cloud/inbox/seen", true},
      {catalog::OwnsCloudInbox, "GET", "/api/integrations/cloud/whats-new", true},
      {catalog::OwnsCloudInbox, "HEAD", "/api/integrations/cloud/inbox", false},
      {catalog::OwnsCloudInbox, "GET", "/api/integrations/cloud/inbox/seen", false},
      {catalog::OwnsCloudInbox, "GET", "/api/integrations/cloud/Inbox", false},
      {catalog::OwnsCloudProxy, "GET", "/api/integrations/cloud/bio", true},
      {catalog::OwnsCloudProxy, "PATCH", "/api/integrations/cloud/bio", false},
      {catalog::OwnsCloudProxy, "POST", "/api/integrations/platform/distributor-links", true},
      {catalog::OwnsCloudProxy, "POST", "/api/integrations/cloud/orders/A1_b-2/ack", true},
      {catalog::OwnsCloudProxy, "POST", "/api/integrations/cloud/orders/" + id64 + "/ack", true},
      {catalog::OwnsCloudProxy, "POST", "/api/integrations/cloud/orders/" + id64 + "a/ack", false},
      {catalog::OwnsCloudProxy, "POST", "/api/integrations/cloud/orders/a.b/ack", false},
      {catalog::OwnsCloudProxy, "POST", "/api/integrations/cloud/orders/A1_b-2/ack/", false},
      {catalog::OwnsCloudProxy, "POST", "/api/integrations/cloud/orders//ack", false},
      {catalog::OwnsCloudProxy, "POST", "/api/integrations/cloud/orders/A1", false},
      {catalog::OwnsCloudProxy, "GET", "/api/integrations/cloud/orders/A1_b-2/ack", false},
      {catalog::OwnsCloudProxy, "HEAD", "/api/integrations/cloud/orders/A1_b-2/ack", false},
      {catalog::OwnsCloudProxy, "PUT", "/api/integrations/cloud/post-addresses/x1", true},
      {catalog::OwnsCloudProxy, "DELETE", "/api/integrations/cloud/post-addresses/x1", true},
      {catalog::OwnsCloudProxy, "PUT", "/api/integrations/cloud/post-addresses/x1/y", false},
      {catalog::OwnsCloudProxy, "PUT", "/api/integrations/cloud/post-addresses/", false},
      {catalog::OwnsCloudProxy, "POST", "/api/integrations/cloud/post-addresses/x1", false},
      {catalog::OwnsCloudProxy, "DELETE", "/api/integrations/platform/distributor-links/d-1", true},
      {catalog::OwnsCloudProxy, "PUT", "/api/integrations/platform/distributor-links/d-1", false},
      {catalog::OwnsCloudProxy, "DELETE", "/api/integrations/platform/distributor-links/d%2F1", false},
      {catalog::OwnsVaradCloud, "POST", "/api/integrations/varad/connect", true},
      {catalog::OwnsVaradCloud, "GET", "/api/integrations/varad/connect", false},
      {catalog::OwnsVaradCloud, "GET", "/api/integrations/varad/catalog/attribute-values", true},
      {catalog::OwnsCloudAssist, "GET", "/api/suggestions/", true},
      {catalog::OwnsCloudAssist, "POST", "/api/suggestions/flush", true},
      {catalog::OwnsCloudAssist, "POST", "/api/suggestions/A1_b-2/vote", true},
      {catalog::OwnsCloudAssist, "POST", "/api/suggestions/" + id64 + "/vote", true},
      {catalog::OwnsCloudAssist, "POST", "/api/suggestions/" + id64 + "a/vote", false},
      {catalog::OwnsCloudAssist, "POST", "/api/suggestions/a.b/vote", false},
      {catalog::OwnsCloudAssist, "POST", "/api/suggestions/A1/vote/", false},
      {catalog::OwnsCloudAssist, "GET", "/api/suggestions/A1/vote", false},
      {catalog::OwnsCloudAssist, "GET", "/api/suggestions/x", false},
      {catalog::OwnsCloudAssist, "HEAD", "/api/support/thread", false},
      {catalog::OwnsCloudAssist, "POST", "/api/ai-pro/memory/delete", true},
      {catalog::OwnsCloudAssist, "GET", "/api/ai-pro/memory/delete", false},
  };
  // Only method and path are set on the request, so every case turns on those two fields.
  for (const auto& c : cases) {
    net::Request r;
    r.method = c.method;
    r.path = c.path;
    // Method and path are printed with each failure so the failing row can be found in the table.
    EXPECT_EQ(c.owns(r), c.want) << c.method << " " << c.path;
  }
}

}  // namespace
