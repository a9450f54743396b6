#pragma once
// A TLS server identity held in memory: a certificate chain and its private
// key, parsed once from PEM texts. A listener that takes its identity from a
// source function asks for it at every handshake, so a renewed certificate
// is used by the next connection without a restart.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace net {

class TlsCert {
 public:
  // Parses the chain (leaf first) and the key. Throws std::runtime_error
  // when either does not parse or the key does not belong to the leaf.
  static std::shared_ptr<const TlsCert> fromPEM(std::string_view chainPem, std::string_view keyPem);
  ~TlsCert();
  TlsCert(const TlsCert&) = delete;
  TlsCert& operator=(const TlsCert&) = delete;

  // Installs the identity on one OpenSSL connection (an SSL*); false when
  // OpenSSL refused it.
  bool useOn(void* ssl) const;

 private:
  TlsCert();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Gives the identity for the next handshake; nullptr fails the handshake.
using TlsCertSource = std::function<std::shared_ptr<const TlsCert>()>;

}  // namespace net
