#pragma once
// The one writer of a branch's device list ("devices.list"): the tills'
// own registration, the device routes of the settings and the cloud agent's
// device tokens all change the list through it, so none loses another's
// change.
#include <functional>
#include <string>

#include "json/json.h"
#include "platform/context.h"

namespace catalog {

class Products;

// Reads the branch's stored list (no built-in default; a value that is not
// a JSON list reads as empty), lets edit change it and, when edit returns
// true, writes it back (sorted keys), all in one immediate transaction.
// edit runs inside the transaction: it must not call the database. Database
// failures and edit's exceptions propagate and write nothing.
void editDeviceList(Products& p, const platform::Context& ctx, const std::string& branch,
                    const std::function<bool(json::Array& list)>& edit);

}  // namespace catalog
