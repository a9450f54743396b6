#pragma once
// The wipe of a store that holds another store's data before the till is
// enrolled into a cloud store: the owner's password check, the former
// store's name, and the wipe back to factory data.
#include <optional>
#include <string>

#include "platform/context.h"

namespace catalog {

class Products;

// The bcrypt hash of the active owner (any branch) whose password this is;
// none for an empty password (the database is not read), no match or a
// failed read.
std::optional<std::string> ownerPasswordHash(Products& p, const platform::Context& ctx, const std::string& password);
bool ownerPasswordOK(Products& p, const platform::Context& ctx, const std::string& password);

// The name of the first branch by creation time; "" when none or unreadable.
std::string shopName(Products& p, const platform::Context& ctx);

// Empties every table and writes the factory data again, keeping the default
// branch's id (as "Мой магазин", prefix "M1"). The seeded owner keeps
// `ownerHash`, the password hash of the former owner who allowed the wipe,
// so the factory password never opens a wiped till. Then removes the data
// folder's "*.before-*" entries and the contents of its "backups" folder.
// Throws; a failure before the commit leaves the store as it was.
void wipeStore(Products& p, const platform::Context& ctx, const std::string& dataDir, const std::string& ownerHash);

}  // namespace catalog
