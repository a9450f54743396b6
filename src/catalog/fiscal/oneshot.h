#pragma once
// One receipt fiscalised from a JSON request alone (the "ofd-ticket"
// command of the process): credentials, lines and payments in, the
// operator's answer out. Never throws: every failure is an answer.
#include <string>

#include "platform/context.h"

namespace catalog {

std::string OfdTicketOneShot(const platform::Context& ctx, const std::string& in);

}  // namespace catalog
