#pragma once
// Local extras: the small routes of the back office and the phones that
// need no feature of their own: a free internal barcode, the supplier API
// documents, onboarding content and PDF instructions, the till's connect
// addresses, printer drivers and help points (helppoints.cpp).
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

// The barcode routes ("/api/products/generate-barcode",
// "/api/receiving/generate-barcode").
void generateBarcode(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// The supplier API documents, both public.
void b2bSpec(Products& p, net::ResponseWriter& w, net::Request& r);
void b2bDocs(Products& p, net::ResponseWriter& w, net::Request& r);
// Forgets the cached document (tests).
void resetB2BDoc();

// Onboarding.
void onboardingContent(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void onboardingInstruction(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void resetOnboardingData();  // tests

// The limits of the cloud content fetch and of the PDF instruction.
inline constexpr std::chrono::seconds kContentTimeout{15};
inline constexpr std::chrono::seconds kInstructionTimeout{60};
inline constexpr size_t kInstructionMax = size_t(50) << 20;

// The shop's cloud content ("steps", "help", "pdf", "points" of
// "/api/agent/onboarding-content"). reached: the cloud gave a 2xx answer;
// content: the members kept (nullopt when none).
struct CloudContent {
  std::optional<json::Map> content;
  bool reached = false;
};
CloudContent fetchCloudContent(Products& p, const platform::Context& ctx, const std::string& branch);
// {"at": now} plus the fetched members: the cache "onboarding.cloud_content".
json::Map contentCache(const CloudContent& c);

// Extra trust anchors (a PEM file) for the PDF instruction hosts ("" the
// system's only) and the time limit of that exchange. For tests with a host
// of their own.
void setInstructionCA(const std::string& caFile,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(kInstructionTimeout));

// Connect info.
void connectInfo(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// Printer drivers and help points (helppoints.cpp).
void printDrivers(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void helpPointsGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void helpPointsPost(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
inline constexpr size_t kHelpPointMax = 16384;
// The clock of the cache times (tests move it).
void setExtrasClock(std::function<std::chrono::system_clock::time_point()> now);
std::chrono::system_clock::time_point extrasNow();

}  // namespace catalog
