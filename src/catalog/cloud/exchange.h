#pragma once
// One outgoing exchange read into memory up to a cap, keeping what arrived
// when the answer breaks off: the shared step under ax, fetch and the
// store-to-cloud calls (internal to src/catalog/cloud).
#include <cstddef>
#include <exception>
#include <string>

#include "net/client.h"

namespace catalog::cloudnet {

struct Exchanged {
  bool answered = false;  // the status line and headers arrived
  int status = 0;
  net::Headers headers;
  std::string body;  // what was read, at most the cap
  // Set when the exchange failed: before the head (transport) or while the
  // body was read (broken off).
  std::exception_ptr error;
  int64_t declaredLength() const;  // Content-Length, -1 when none
};

// Sends req on c and reads the answer up to cap bytes (the rest is not
// read). Never throws for the exchange's own failures; see error.
Exchanged exchange(const net::HttpClient& c, const net::ClientRequest& req, size_t cap);

}  // namespace catalog::cloudnet
