#pragma once
// The interface through which any catalog feature sends WhatsApp messages.
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/context.h"

namespace catalog {

class WaSender {
 public:
  virtual ~WaSender() = default;
  virtual void SendToGroup(const platform::Context& ctx, const std::string& group,
                           const std::vector<std::string>& texts) = 0;
  // Returns the normalised phone (also when the send fails: see the error).
  virtual std::string SendToPhone(const platform::Context& ctx, const std::string& phone,
                                  const std::string& text, std::string* normalised = nullptr) = 0;
  virtual void SendToSelf(const platform::Context& ctx, const std::vector<std::string>& texts) = 0;
};

// The till's WhatsApp account is not connected.
struct ErrWaOffline : std::runtime_error {
  ErrWaOffline() : std::runtime_error("WhatsApp кассы не подключён") {}
};
// The number has no WhatsApp account.
struct ErrWaNoAccount : std::runtime_error {
  ErrWaNoAccount() : std::runtime_error("на номере нет WhatsApp") {}
};

}  // namespace catalog
