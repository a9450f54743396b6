#pragma once
// The WhatsApp sender handed to catalog code: the service's errors become
// the catalog's own ("WhatsApp кассы не подключён", "на номере нет WhatsApp").
#include <memory>

#include "catalog/core/wasender.h"
#include "wastore/service.h"

namespace gateway {

class WaBridge : public catalog::WaSender {
 public:
  explicit WaBridge(std::shared_ptr<wastore::Sender> svc) : svc_(std::move(svc)) {}
  void SendToGroup(const platform::Context& ctx, const std::string& group,
                   const std::vector<std::string>& texts) override;
  std::string SendToPhone(const platform::Context& ctx, const std::string& phone, const std::string& text,
                          std::string* normalised = nullptr) override;
  void SendToSelf(const platform::Context& ctx, const std::vector<std::string>& texts) override;

 private:
  std::shared_ptr<wastore::Sender> svc_;
};

}  // namespace gateway
