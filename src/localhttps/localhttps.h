#pragma once
// Local HTTPS: the whole API over TLS on a second port (HTTPS_PORT, 3443 by
// default) with the certificate that the cloud issues for the store's LAN
// names. The certificate files live in "certs" of the data folder; a
// renewed certificate is swapped in without a restart.
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "json/json.h"
#include "net/http.h"

namespace net {
class Server;
class TlsCert;
}  // namespace net

namespace localhttps {

class Server {
 public:
  Server(const std::string& dataDir, net::Handler handler);
  ~Server();

  // Loads the files and listens; missing or broken files leave it off.
  void Start();
  // Installs a new certificate (PEM texts); throws std::runtime_error and
  // changes nothing when the pair does not parse or match.
  void Apply(const std::string& certPem, const std::string& keyPem, const json::Value& version,
             const std::string& zone, const json::Value& notAfter);
  // {"active", "port", "version", "zone", "notAfter"}.
  json::Value Info();
  // Whether the address is "https://a-b-c-d.<zone>[:port]" of this till
  // while it serves.
  bool IsLocalBase(const std::string& base);
  void Close();
  int Port() const { return port_; }

 private:
  void listenLocked();
  std::string dir_;
  int port_;
  net::Handler handler_;
  std::mutex mu_;
  std::shared_ptr<const net::TlsCert> cert_;
  bool haveMeta_ = false;
  json::Value version_, notAfter_;
  std::string zone_;
  std::shared_ptr<net::Server> srv_;
  std::thread th_;
};

// Locks the certificate folder to the server's own account: mode 0700 on
// the folder and 0600 on the key here (the Windows form with icacls is not
// available on this system).
void harden(const std::string& dir);

}  // namespace localhttps
