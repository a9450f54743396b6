#pragma once
// What the cloud tunnel asks of the catalog: the cloud address and store key
// of the default branch, and an access token with the owner's rights.
#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "platform/context.h"

namespace sqlitedb {
class DB;
}

namespace catalog {

class Products;

// The cloud configuration of a branch as the tunnel needs it: (url, store
// key) when the branch is linked (both set), two empty texts otherwise;
// throws when it cannot be read. The cloud link fills this slot; while it is
// empty every branch counts as not linked.
using CloudTargetFn = std::function<std::pair<std::string, std::string>(Products&, const platform::Context&,
                                                                        const std::string& branch)>;
void setTunnelCloudTarget(CloudTargetFn f);

// (base address, store key) of the default branch; two empty texts when
// there is no branch, or the configuration fails or is not complete.
std::pair<std::string, std::string> TunnelCloud(Products& p, const platform::Context& ctx);

// A token of the first active owner signed with the secret; "" when there
// is no active owner. Throws on a read failure, and JwtKeyError
// ("secretOrPrivateKey must have a value") for an empty secret.
std::string OwnerToken(const platform::Context& ctx, const sqlitedb::DB& db, const std::string& secret,
                       std::chrono::seconds lifetime);

}  // namespace catalog
