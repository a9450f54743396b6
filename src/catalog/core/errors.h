#pragma once
// Errors of the catalog service shared by its features.
//
// Failures are exceptions. A feature that wraps a lower failure with its own
// context uses std::throw_with_nested, so the lower error can still be found
// with findError (what "is, or wraps" means for the answers of fail).
#include <exception>
#include <stdexcept>
#include <string>

namespace catalog {

// errUnsupported: the request is one this server does not handle itself; the
// dispatcher hands it, with its already read body, to the old cash server.
struct ErrUnsupported : std::runtime_error {
  ErrUnsupported() : std::runtime_error("этот запрос разбирает старая касса") {}
};

// httpError: a failure that carries its own answer. Thrown from inside
// transactions and shared functions when the failure is the client's (a
// missing record, a wrong state, a validation failure); fail answers it with
// its status and {"success": false, "message": msg}. what() is msg.
struct HttpError : std::runtime_error {
  HttpError(int status, std::string msg) : std::runtime_error(msg), status(status), msg(std::move(msg)) {}
  int status;
  std::string msg;
};

// A failure of the national-catalogue client that carries the outside
// party's status (0: none) and message; answered by nktExpressFail.
struct NktAxiosErr : std::runtime_error {
  NktAxiosErr(int status, std::string message)
      : std::runtime_error(message), status(status), message(std::move(message)) {}
  int status;
  std::string message;
};

// The first exception of type T in e or in the exceptions nested in it
// (std::nested_exception chains), or nullptr. The pointer stays valid while
// e does.
template <class T>
const T* findError(const std::exception& e) noexcept {
  if (auto* t = dynamic_cast<const T*>(&e)) return t;
  auto* n = dynamic_cast<const std::nested_exception*>(&e);
  if (!n || !n->nested_ptr()) return nullptr;
  try {
    std::rethrow_exception(n->nested_ptr());
  } catch (const std::exception& inner) {
    return findError<T>(inner);
  } catch (...) {
  }
  return nullptr;
}

}  // namespace catalog
