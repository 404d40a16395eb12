// thingsCommandHandler: the connector's command handler. It decodes every cloud record, keeps the
// terminal groups and the terminal token that the cloud sends to the connector itself, and turns every
// other record that the message mapper configuration maps into one Ditto live-message envelope for the
// agents on the local broker.
//
// Records arrive from the main router's cloud subscription and from every terminal-group router at the
// same time, so HandleMessage is thread-safe: the settings and the mapper configuration are read-only
// after start, the group table has a lock of its own and the token record is guarded by the token
// store's reader-writer lock (never held while anything is published).
//
// Lifecycle: SetInfo, then Init, once each before the routers start; Close once when they stop (it stops
// every group router). Group routers are made by the factory given to the constructor or, without one,
// on the links given to SetInfo.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connector/config/settings.h"
#include "connector/routing/message/config/mapper_config.h"
#include "connector/routing/message/handlers/command/cloud_record.h"
#include "connector/routing/message/handlers/command/group_router.h"
#include "connector/routing/message/handlers/command/token.h"
#include "connector/routing/message/handlers/handlers.h"

namespace zavo::connector::message {

// One terminal group as the cloud describes it; in the table it also holds its router.
struct groupData {
  std::string group_id;
  std::string group_name;
  std::string group_permission;
  std::string create_time;
  std::shared_ptr<GroupRouter> router;  // never read from or written to JSON
};

class thingsCommandHandler final : public CommandHandler {
 public:
  // tokens: the terminal-token record to write (the process-wide one unless a test gives its own).
  explicit thingsCommandHandler(std::shared_ptr<const MessageMapperConfig> mapperConfig,
                                std::shared_ptr<TokenStore> tokens = TokenStore::Process(),
                                GroupRouterFactory groupRouters = {});
  ~thingsCommandHandler() override;

  // Stops every group router and forgets all groups.
  void Close() override;
  // Zero or one message: the Ditto envelope for the agents, or the request on "edge/thing/request"
  // after an accepted terminal token. Errors name why a record was not passed on.
  [[nodiscard]] Result<std::vector<RouterMessage>> HandleMessage(const RouterMessage& message) override;
  // The same; the record's bytes are released once it is decoded and nothing but the envelope's
  // encoding is left, so they are not held while the envelope is written.
  [[nodiscard]] Result<std::vector<RouterMessage>> HandleTaking(RouterMessage& message) override;
  // Keeps the hub settings (tenantId, clientId); never fails.
  [[nodiscard]] Status Init(const CloudSettings& settings) override;
  [[nodiscard]] std::string Name() const override { return "command_things_handler"; }
  void SetInfo(std::shared_ptr<mqtt::Connection> local, std::shared_ptr<mqtt::Connection> cloud,
               std::shared_ptr<log::Logger> logger) override;

  // A copy of the group table without the routers, ordered by group ID (for tests and diagnostics).
  [[nodiscard]] std::vector<groupData> Groups() const;

 private:
  // `release`, when set, is the record's bytes, to be released once only the encoding is left.
  [[nodiscard]] Result<std::vector<RouterMessage>> Handle(const RouterMessage& message, std::string* release);

  // Group events (ADD_GROUP, DELETE_GROUP, GROUP_LIST): true when the record was consumed.
  bool executeCommand(const DecodedRecord& record);
  // Records one group; starts its router when the group is new. Called with groupsMu_ held.
  void addGroup(const groupData& group);
  // The request message after an accepted TERMINAL_TOKEN; nullopt when the record carries none.
  std::optional<RouterMessage> isToken(const DecodedRecord& record);
  // Stops a router that has left the table; one whose own handler is asking is stopped without waiting
  // for itself and released at Close.
  void StopRouter(std::shared_ptr<GroupRouter> router);

  // Constant after construction, SetInfo and Init.
  const std::shared_ptr<const MessageMapperConfig> mapperConfig_;
  const std::shared_ptr<TokenStore> tokens_;
  GroupRouterFactory groupRouters_;
  HubSettings hubSettingInfo_;
  std::shared_ptr<mqtt::Connection> localClient_;
  std::shared_ptr<mqtt::Connection> cloudClient_;
  std::shared_ptr<log::Logger> logger_;

  mutable std::mutex groupsMu_;
  std::map<std::string, groupData> groups_;            // guarded by groupsMu_
  std::vector<std::shared_ptr<GroupRouter>> retired_;  // guarded by groupsMu_
};

}  // namespace zavo::connector::message
