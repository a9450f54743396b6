// Local HTTPS: the server's TLS listener with a certificate made for the
// test, and the client trusting it through its CA file option.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "net/client.h"
#include "net/server.h"
#include "net/certs.h"
#include "net/testutil.h"

namespace {

namespace fs = std::filesystem;

TEST(NetTls, ServesHttpsToAClientTrustingTheCertificate) {
  fs::path dir = fs::temp_directory_path() / ("net-tls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  nettest::makeCertificate(cert, key);

  net::Server srv([](net::ResponseWriter& w, net::Request& r) {
    w.write(std::string(r.tls ? "tls " : "plain ") + r.method + " " + r.readBody());
  });
  srv.listenTLS("127.0.0.1:0", cert, key);
  std::thread th([&] { srv.serve(); });
  std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/x";

  net::ClientOptions o;
  o.caFile = cert;
  net::HttpClient c(o);
  EXPECT_EQ(c.get(url).body, "tls GET ");
  EXPECT_EQ(c.post(url, "text/plain", "secret").body, "tls POST secret");

  // Without the certificate's trust the client refuses the server.
  EXPECT_THROW(net::HttpClient().get(url), net::ClientError);

  // A plain-text client gets nowhere and the server goes on.
  {
    nettest::RawConn raw(srv.port());
    raw.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(raw.waitClosed());
  }
  EXPECT_EQ(c.get(url).body, "tls GET ");

  srv.shutdown(std::chrono::milliseconds(1000));
  th.join();
  fs::remove_all(dir);

  net::Server bad([](net::ResponseWriter&, net::Request&) {});
  EXPECT_THROW(bad.listenTLS("127.0.0.1:0", "/nonexistent/cert.pem", "/nonexistent/key.pem"), std::runtime_error);
}

}  // namespace
