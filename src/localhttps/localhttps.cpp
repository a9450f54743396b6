#include "localhttps/localhttps.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "net/server.h"
#include "net/tlscert.h"
#include "platform/log.h"

namespace localhttps {

namespace {

namespace fs = std::filesystem;

int portFromEnv() {
  const char* v = std::getenv("HTTPS_PORT");
  if (!v || !*v) return 3443;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n <= 0 || n > 65535) return 3443;
  return static_cast<int>(n);
}

bool readFile(const fs::path& p, std::string& out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

void writeFile(const fs::path& p, const std::string& text, fs::perms mode) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("open " + p.string() + ": не удалось записать");
  f << text;
  f.close();
  if (!f) throw std::runtime_error("write " + p.string() + ": не удалось записать");
  std::error_code ec;
  fs::permissions(p, mode, fs::perm_options::replace, ec);
}

std::string text(const json::Value& v) { return v.isString() ? v.asString() : json::marshal(v); }

}  // namespace

void harden(const std::string& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) platform::logf("[HTTPS-ЛОКАЛ] не удалось закрыть каталог ключей: {}", ec.message());
  fs::permissions(fs::path(dir) / "local-https.key", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace, ec);
}

Server::Server(const std::string& dataDir, net::Handler handler)
    : dir_((fs::path(dataDir) / "certs").string()), port_(portFromEnv()), handler_(std::move(handler)) {}

Server::~Server() { Close(); }

void Server::Start() {
  std::string crt, key, meta;
  if (!readFile(fs::path(dir_) / "local-https.crt", crt) || !readFile(fs::path(dir_) / "local-https.key", key) ||
      !readFile(fs::path(dir_) / "local-https.json", meta))
    return;
  std::shared_ptr<const net::TlsCert> cert;
  try {
    cert = net::TlsCert::fromPEM(crt, key);
  } catch (const std::exception&) {
    return;
  }
  auto m = json::tryParse(meta);
  if (!m || !m->isAnyObject()) return;
  std::lock_guard l(mu_);
  cert_ = cert;
  haveMeta_ = true;
  const json::Value* v = m->get("version");
  version_ = v ? *v : json::Value();
  const json::Value* z = m->get("zone");
  zone_ = z && z->isString() ? z->asString() : "";
  const json::Value* n = m->get("notAfter");
  notAfter_ = n ? *n : json::Value();
  listenLocked();
}

void Server::listenLocked() {
  if (srv_) return;
  net::ServerOptions o;
  o.readHeaderTimeout = std::chrono::seconds(30);
  auto srv = std::make_shared<net::Server>(handler_, o);
  try {
    srv->listenTLS(":" + std::to_string(port_), [this] {
      std::lock_guard l(mu_);
      return cert_;
    });
  } catch (const std::exception& e) {
    platform::logf("[HTTPS-ЛОКАЛ] порт {}: {}", port_, e.what());
    return;
  }
  srv_ = srv;
  platform::logf("[HTTPS-ЛОКАЛ] включён: порт {}, зона {}, до {}", port_, zone_, text(notAfter_));
  if (th_.joinable()) th_.detach();  // a serve that failed earlier has ended
  th_ = std::thread([this, srv] {
    try {
      srv->serve();
    } catch (const std::exception& e) {
      platform::logf("[HTTPS-ЛОКАЛ] порт {}: {}", port_, e.what());
      std::lock_guard l(mu_);
      if (srv_ == srv) srv_.reset();
    }
  });
}

void Server::Apply(const std::string& certPem, const std::string& keyPem, const json::Value& version,
                   const std::string& zone, const json::Value& notAfter) {
  auto cert = net::TlsCert::fromPEM(certPem, keyPem);
  fs::create_directories(dir_);
  std::error_code ec;
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace, ec);
  auto rw = fs::perms::owner_read | fs::perms::owner_write;
  writeFile(fs::path(dir_) / "local-https.crt", certPem, rw | fs::perms::group_read | fs::perms::others_read);
  writeFile(fs::path(dir_) / "local-https.key", keyPem, rw);
  harden(dir_);
  std::string meta = "{\n  \"version\": " + json::marshal(version) + ",\n  \"zone\": " + json::marshal(json::Value(zone)) +
                     ",\n  \"notAfter\": " + json::marshal(notAfter) + "\n}\n";
  writeFile(fs::path(dir_) / "local-https.json", meta, rw | fs::perms::group_read | fs::perms::others_read);
  std::lock_guard l(mu_);
  cert_ = cert;
  haveMeta_ = true;
  version_ = version;
  zone_ = zone;
  notAfter_ = notAfter;
  if (srv_) {
    platform::logf("[HTTPS-ЛОКАЛ] сертификат заменён: версия {}, до {}", text(version_), text(notAfter_));
    return;
  }
  listenLocked();
}

json::Value Server::Info() {
  std::lock_guard l(mu_);
  return json::Map{{"active", srv_ != nullptr},
                   {"port", port_},
                   {"version", haveMeta_ ? version_ : json::Value()},
                   {"zone", haveMeta_ && !zone_.empty() ? json::Value(zone_) : json::Value()},
                   {"notAfter", haveMeta_ ? notAfter_ : json::Value()}};
}

bool Server::IsLocalBase(const std::string& base) {
  std::string zone;
  {
    std::lock_guard l(mu_);
    if (!srv_ || !haveMeta_ || zone_.empty()) return false;
    zone = zone_;
  }
  const std::string scheme = "https://";
  if (base.rfind(scheme, 0) != 0) return false;
  size_t i = scheme.size();
  for (int g = 0; g < 4; ++g) {
    size_t s = i;
    while (i < base.size() && i - s < 3 && base[i] >= '0' && base[i] <= '9') ++i;
    if (i == s) return false;
    if (g < 3) {
      if (i >= base.size() || base[i] != '-') return false;
      ++i;
    }
  }
  if (i >= base.size() || base[i] != '.') return false;
  ++i;
  if (base.compare(i, zone.size(), zone) != 0) return false;
  i += zone.size();
  if (i == base.size()) return true;
  if (base[i] != ':' || i + 1 == base.size()) return false;
  for (size_t k = i + 1; k < base.size(); ++k)
    if (base[k] < '0' || base[k] > '9') return false;
  return true;
}

void Server::Close() {
  std::shared_ptr<net::Server> srv;
  {
    std::lock_guard l(mu_);
    srv.swap(srv_);
  }
  if (srv) srv->shutdown(std::chrono::milliseconds(0));
  if (th_.joinable()) th_.join();
}

}  // namespace localhttps
