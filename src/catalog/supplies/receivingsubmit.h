#pragma once
// The one-shot receiving of a phone: the whole delivery in one request,
// made a pending supply for review on the till; a repeated send with the
// same reference finds the supply it made.
#include "catalog/core/products.h"

namespace catalog {

// POST /api/receiving/submit.
void receivingSubmit(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog
