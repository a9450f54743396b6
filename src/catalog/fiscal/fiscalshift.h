#pragma once
// The operator's shift beside the store's: the "ofd-shift" steps, and the
// daily automatic close (the Z report at the set local time, with the
// branch's open store shift).
#include <chrono>
#include <memory>
#include <string>

#include "json/json.h"
#include "platform/context.h"

namespace catalog {

class Products;
class OfdAdapter;

// "open-shift", "close-shift" or "x-report"; any other step throws
// BridgeError 400 "Нет шага".
json::Value ofdShiftStep(Products& p, const platform::Context& ctx, const json::Value& args);

// One minute's automatic close for every branch, at the local time of now;
// a run that finds another still running does nothing.
void webkassaAutoClose(Products& p, const platform::Context& ctx, std::chrono::system_clock::time_point now);

// One branch: due when switched on, at or after the set time and not yet
// stamped with today's local date. tod "HH:MM" and day "YYYY-MM-DD" are
// local. Throws on database failures.
void autoCloseBranch(Products& p, const platform::Context& ctx, OfdAdapter& client, const std::string& branch,
                     const std::string& tod, const std::string& day);

// Forgets the days already reported (tests).
void resetAutoCloseState();

}  // namespace catalog
