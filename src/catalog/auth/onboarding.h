#pragma once
// The first-run state of a store (gateway module "onboarding"): the setup
// checklist of the signed-in user's branch ("GET /api/onboarding/status")
// and, without sign-in, whether the owner may still use the initial
// password and whether cloud enrolment is still offered
// ("GET /api/onboarding/factory-login"). Both only read.
#include "json/json.h"

namespace catalog {

// Whether the list has an element that is an object, whose "active" is not
// false and whose value of the field is truthy.
bool activeWith(const json::Value& list, const char* field);

}  // namespace catalog
