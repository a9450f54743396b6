// Local HTTPS: the server's TLS listener with a certificate made for the
// test, and the client trusting it through its CA file option.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "net/client.h"
#include "net/server.h"
#include "net/certs.h"
#include "net/testutil.h"
#include "net/tlscert.h"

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

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The identity comes from a source asked at every handshake: none fails the
// handshake, and a replaced one is used by the next connection while the
// listener keeps running.
TEST(NetTls, IdentityFromASourceChangesWhileServing) {
  fs::path dir = fs::temp_directory_path() / ("net-tls-src-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string c1 = (dir / "c1.pem").string(), k1 = (dir / "k1.pem").string();
  std::string c2 = (dir / "c2.pem").string(), k2 = (dir / "k2.pem").string();
  nettest::makeCertificate(c1, k1);
  nettest::makeCertificate(c2, k2);

  // Pairs that do not belong together, or texts that are no PEM, are refused.
  EXPECT_THROW(net::TlsCert::fromPEM(slurp(c1), slurp(k2)), std::runtime_error);
  EXPECT_THROW(net::TlsCert::fromPEM("not a certificate", slurp(k1)), std::runtime_error);
  EXPECT_THROW(net::TlsCert::fromPEM(slurp(c1), "not a key"), std::runtime_error);

  std::mutex mu;
  std::shared_ptr<const net::TlsCert> current;
  // Every answer ends its connection, so each call makes a new handshake.
  net::Server srv([](net::ResponseWriter& w, net::Request& r) {
    w.header().set("Connection", "close");
    w.write(r.tls ? "tls" : "plain");
  });
  srv.listenTLS("127.0.0.1:0", [&] {
    std::lock_guard l(mu);
    return current;
  });
  std::thread th([&] { srv.serve(); });
  std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/";
  auto trusting = [](const std::string& ca) {
    net::ClientOptions o;
    o.caFile = ca;
    return net::HttpClient(o);
  };

  EXPECT_THROW(trusting(c1).get(url), net::ClientError);  // no identity yet
  {
    std::lock_guard l(mu);
    current = net::TlsCert::fromPEM(slurp(c1), slurp(k1));
  }
  EXPECT_EQ(trusting(c1).get(url).body, "tls");
  EXPECT_THROW(trusting(c2).get(url), net::ClientError);
  {
    std::lock_guard l(mu);
    current = net::TlsCert::fromPEM(slurp(c2), slurp(k2));
  }
  EXPECT_EQ(trusting(c2).get(url).body, "tls");
  EXPECT_THROW(trusting(c1).get(url), net::ClientError);

  srv.shutdown(std::chrono::milliseconds(1000));
  th.join();
  fs::remove_all(dir);
}

}  // namespace
