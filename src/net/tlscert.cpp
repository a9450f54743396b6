#include "net/tlscert.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace net {

struct TlsCert::Impl {
  X509* leaf = nullptr;
  STACK_OF(X509)* chain = nullptr;
  EVP_PKEY* key = nullptr;
  ~Impl() {
    if (leaf) X509_free(leaf);
    if (chain) sk_X509_pop_free(chain, X509_free);
    if (key) EVP_PKEY_free(key);
  }
};

TlsCert::TlsCert() : impl_(std::make_unique<Impl>()) {}
TlsCert::~TlsCert() = default;

namespace {

std::string sslError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

struct Bio {
  explicit Bio(std::string_view s) : b(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))) {
    if (!b) throw std::runtime_error("tls: out of memory");
  }
  ~Bio() { BIO_free(b); }
  BIO* b;
};

}  // namespace

std::shared_ptr<const TlsCert> TlsCert::fromPEM(std::string_view chainPem, std::string_view keyPem) {
  ERR_clear_error();
  std::shared_ptr<TlsCert> c(new TlsCert());
  {
    Bio bio(chainPem);
    c->impl_->leaf = PEM_read_bio_X509(bio.b, nullptr, nullptr, nullptr);
    if (!c->impl_->leaf) throw std::runtime_error(sslError("tls: no certificate in the PEM text"));
    c->impl_->chain = sk_X509_new_null();
    if (!c->impl_->chain) throw std::runtime_error("tls: out of memory");
    while (X509* x = PEM_read_bio_X509(bio.b, nullptr, nullptr, nullptr)) sk_X509_push(c->impl_->chain, x);
    ERR_clear_error();  // the end of the text reads as an error
  }
  {
    Bio bio(keyPem);
    c->impl_->key = PEM_read_bio_PrivateKey(bio.b, nullptr, nullptr, nullptr);
    if (!c->impl_->key) throw std::runtime_error(sslError("tls: no private key in the PEM text"));
  }
  if (X509_check_private_key(c->impl_->leaf, c->impl_->key) != 1)
    throw std::runtime_error(sslError("tls: private key does not match public key"));
  return c;
}

bool TlsCert::useOn(void* ssl) const {
  return SSL_use_cert_and_key(static_cast<SSL*>(ssl), impl_->leaf, impl_->key, impl_->chain, 1) == 1;
}

}  // namespace net
