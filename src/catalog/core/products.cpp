#include "catalog/core/products.h"

#include <algorithm>

#include "catalog/core/answers.h"
#include "catalog/core/events.h"
#include "catalog/core/owns.h"
#include "catalog/core/productread.h"
#include "catalog/core/registrars.h"
#include "net/body.h"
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

void ServeHTTP(Products& p, net::ResponseWriter& w, net::Request& r) {
  // A HEAD request belongs to the feature that serves its GET (owns).
  bool claimed = false;
  for (const auto& e : ownsChain()) {
    if (owns(e.fn, r)) {
      claimed = true;
      break;
    }
  }
  if (!claimed) {
    p.fallback(w, r);
    return;
  }
  // What the handlers read of the body is kept (spooled: net/body.h), so
  // that a request they declare unsupported (ErrUnsupported) can still
  // reach the fallback whole. Keeping stops past the body limit; such a
  // request cannot be handed on.
  std::shared_ptr<net::KeepingBody> kept;
  if (r.body) {
    kept = std::make_shared<net::KeepingBody>(r.body, kBodyLimit + 1);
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
      toLegacy(p, w, r, kept ? kept->kept() : std::shared_ptr<net::BodySpool>());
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
