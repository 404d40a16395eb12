/*
 * Each access takes a reader-writer lock, so readers may overlap but none sees a half-written
 * record.
 */
#include "connector/routing/message/handlers/command/token.h"

#include <mutex>

namespace zavo::connector::message {

const std::shared_ptr<TokenStore>& TokenStore::Process() {
  // Never deleted, so code still running while the process exits can use it.
  static const auto* store = new std::shared_ptr<TokenStore>(std::make_shared<TokenStore>());
  return *store;
}

std::optional<tokenInfo> TokenStore::Get() const {
  std::shared_lock lock(mu_);
  return info_;
}

bool TokenStore::Available() const {
  std::shared_lock lock(mu_);
  return info_.has_value();
}

void TokenStore::Set(const tokenInfo& info) {
  std::unique_lock lock(mu_);
  info_ = info;
}

}  // namespace zavo::connector::message
