#pragma once
// Errors of the catalog service shared by its features.
#include <stdexcept>

namespace catalog {

// errUnsupported: the request is one this server does not handle itself; the
// dispatcher hands it, with its already read body, to the old cash server.
struct ErrUnsupported : std::runtime_error {
  ErrUnsupported() : std::runtime_error("этот запрос разбирает старая касса") {}
};

}  // namespace catalog
