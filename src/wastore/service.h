#pragma once
// What the rest of the core sees of the till's WhatsApp service.
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/context.h"

namespace wastore {

struct ErrNotConnected : std::runtime_error {
  ErrNotConnected() : std::runtime_error("WhatsApp не подключён — подключите номер в Настройках → WhatsApp") {}
};
struct ErrNoWhatsApp : std::runtime_error {
  ErrNoWhatsApp() : std::runtime_error("на этом номере нет WhatsApp") {}
};

// The sending side of the service.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual void SendToGroup(const platform::Context& ctx, const std::string& group,
                           const std::vector<std::string>& texts) = 0;
  // Returns the normalised phone; throws ErrNotConnected / ErrNoWhatsApp.
  // The phone is also written to *normalised before a throw.
  virtual std::string SendToPhone(const platform::Context& ctx, const std::string& phone,
                                  const std::string& text, std::string* normalised) = 0;
  virtual void SendToSelf(const platform::Context& ctx, const std::vector<std::string>& texts) = 0;
};

}  // namespace wastore
