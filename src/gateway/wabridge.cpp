#include "gateway/wabridge.h"

namespace gateway {

void WaBridge::SendToGroup(const platform::Context& ctx, const std::string& group,
                           const std::vector<std::string>& texts) {
  try {
    svc_->SendToGroup(ctx, group, texts);
  } catch (const wastore::ErrNotConnected&) {
    throw catalog::ErrWaOffline();
  }
}

std::string WaBridge::SendToPhone(const platform::Context& ctx, const std::string& phone,
                                  const std::string& text, std::string* normalised) {
  std::string norm;
  try {
    norm = svc_->SendToPhone(ctx, phone, text, &norm);
    if (normalised) *normalised = norm;
    return norm;
  } catch (const wastore::ErrNotConnected&) {
    if (normalised) *normalised = norm;
    throw catalog::ErrWaOffline();
  } catch (const wastore::ErrNoWhatsApp&) {
    if (normalised) *normalised = norm;
    throw catalog::ErrWaNoAccount();
  } catch (...) {
    if (normalised) *normalised = norm;
    throw;
  }
}

void WaBridge::SendToSelf(const platform::Context& ctx, const std::vector<std::string>& texts) {
  try {
    svc_->SendToSelf(ctx, texts);
  } catch (const wastore::ErrNotConnected&) {
    throw catalog::ErrWaOffline();
  }
}

}  // namespace gateway
