#pragma once
// Staff account writes: creation of an ordinary account and of a
// marketplace-order assembler, changes of an account, deactivation, a new
// password set by an administrator and a new access code; with the rules
// they share (passwords, access codes, phones, pay fields, uniqueness).
#include <optional>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"

namespace catalog {

// The refusal message of a password, "" when it is acceptable: six code
// points or more, or a PIN of four digits or more.
std::string passwordError(const std::string& pw);
// "VQ" and 8 characters of the unambiguous alphabet (cryptographic random).
std::string makeAccessCode();
// An access code no account holds (20 draws, then a made code with a
// time suffix). Database failures propagate.
std::string uniqueAccessCode(Products& p, const platform::Context& ctx);
// The bcrypt cost from the bridge operation "auth-config", asked at every
// call; an answer without a cost of 4 to 31 throws ErrUnsupported.
int bcryptRounds(Products& p, const platform::Context& ctx);
// The bcrypt hash at that cost; a password over 72 bytes throws.
std::string hashPassword(Products& p, const platform::Context& ctx, const std::string& pw);
// The normalised phone (11 digits beginning with 7, or "" for no valid
// phone); nullopt for a value with no text form (an object or a list).
std::optional<std::string> phoneOf(const json::Value& v);
// A pay field as a decimal text ("0" for a falsy value); nullopt when the
// value is no number.
std::optional<std::string> decimalIn(const json::Value& v);

void userCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void userCreateAssembler(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void userUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void userDeactivate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void userResetPassword(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void userAccessCode(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
