#pragma once
// The label designer's templates: GET and PUT /api/print/label-templates,
// over the branch settings "label.templates" and "label.active_id" and
// their built-in defaults. Templates keep their members' order.
#include <optional>

#include "catalog/core/products.h"
#include "json/json.h"

namespace catalog {

void labelTemplatesGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void labelTemplatesPut(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// Templates copied from a built-in preset before the presets had a short
// code element get that element (and the preset's price position); the
// others come back unchanged. nullopt when the lists hold what cannot be
// read (a null template or element, an id that has no text).
std::optional<json::Array> withShortCode(const json::Array& stored, const json::Array& builtIn);

}  // namespace catalog
