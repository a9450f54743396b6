#include "catalog/core/products.h"

#include <algorithm>

#include "catalog/core/answers.h"
#include "catalog/core/events.h"
#include "catalog/core/owns.h"
#include "catalog/core/productread.h"
#include "catalog/core/registrars.h"
#include "net/router.h"
#include "platform/log.h"

namespace catalog {

Handler::Handler(sqlitedb::DB d, ::legacy::Client* lg)
    : db(std::move(d)), legacy(lg), life(std::make_shared<Life>()) {}

Handler::~Handler() {
  if (life) life->close();
}

Products::Products() = default;
Products::~Products() = default;

std::shared_ptr<Products> NewProducts(const sqlitedb::DB& db, ::legacy::Client* lg, net::Handler fallback,
                                      std::string installPath) {
  std::shared_ptr<Products> p(new Products());
  p->Handler = std::make_shared<catalog::Handler>(db, lg);
  p->fallback = std::move(fallback);
  p->mux = std::make_unique<net::ServeMux>();
  p->installPath = std::move(installPath);
  routeProductRead(*p);
  registerAll(*p);
  return p;
}

namespace {

// Keeps what the handlers read of the body, so that a request they declare
// unsupported (ErrUnsupported) can still reach the fallback whole. Keeping
// stops past the body limit; such a request cannot be handed on.
class KeptBody : public net::BodyReader {
 public:
  explicit KeptBody(std::shared_ptr<net::BodyReader> in) : in_(std::move(in)) {}
  size_t read(char* buf, size_t n) override {
    size_t k = in_->read(buf, n);
    if (whole_) {
      if (kept_.size() + k > kBodyLimit + 1)
        whole_ = false, kept_.clear();
      else
        kept_.append(buf, k);
    }
    return k;
  }
  bool whole() const { return whole_; }
  const std::string& kept() const { return kept_; }
  const std::shared_ptr<net::BodyReader>& inner() const { return in_; }

 private:
  std::shared_ptr<net::BodyReader> in_;
  std::string kept_;
  bool whole_ = true;
};

}  // namespace

void ServeHTTP(Products& p, net::ResponseWriter& w, net::Request& r) {
  // A HEAD request belongs to the feature that serves its GET; the router
  // matches it to the GET pattern and the server sends no body.
  bool claimed = false;
  const bool head = r.method == "HEAD";
  if (head) r.method = "GET";
  for (const auto& e : ownsChain()) {
    if (e.fn(r)) {
      claimed = true;
      break;
    }
  }
  if (head) r.method = "HEAD";
  if (!claimed) {
    p.fallback(w, r);
    return;
  }
  std::shared_ptr<KeptBody> kept;
  if (r.body) {
    kept = std::make_shared<KeptBody>(r.body);
    r.body = kept;
  }
  try {
    p.mux->serve(w, r);
  } catch (const net::AbortHandler&) {
    throw;
  } catch (const ErrUnsupported&) {
    if (w.wroteHeader()) throw;
    if (kept && !kept->whole()) {
      bad(w, 400, "Неверный запрос");
    } else {
      std::string raw = kept ? kept->kept() : std::string();
      if (kept) r.body = kept->inner();
      toLegacy(p, w, r, raw);
    }
  } catch (const std::exception& e) {
    if (w.wroteHeader()) throw;
    fail(p, w, e);
  }
  wsKick(r);
}

net::Handler asHandler(std::shared_ptr<Products> p) {
  return [p = std::move(p)](net::ResponseWriter& w, net::Request& r) { ServeHTTP(*p, w, r); };
}

}  // namespace catalog
