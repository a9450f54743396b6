#pragma once
// What the cloud tunnel asks of the catalog: the cloud address and store key
// of the default branch, and an access token with the owner's rights.
#include <chrono>
#include <string>
#include <utility>

#include "platform/context.h"

namespace sqlitedb {
class DB;
}

namespace catalog {

class Products;

// (base address, store key) of the default branch from its cloud settings
// (cloudConfig); two empty texts when there is no branch, or the settings
// cannot be read or are not complete.
std::pair<std::string, std::string> TunnelCloud(Products& p, const platform::Context& ctx);

// A token of the first active owner signed with the secret; "" when there
// is no active owner. Throws on a read failure, and JwtKeyError
// ("secretOrPrivateKey must have a value") for an empty secret.
std::string OwnerToken(const platform::Context& ctx, const sqlitedb::DB& db, const std::string& secret,
                       std::chrono::seconds lifetime);

}  // namespace catalog
