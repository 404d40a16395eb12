// HttpServer: the device-integration client as the agents see it (zavo-config and zavo-software).
//
// Library: zavo_ddi (connector/zavoHttpConnector); link it with the target name zavo_ddi.
//
//   auto server = ddi::NewServer(address, tenant, controllerId, "env", token);
//   auto task = server->Query();          // a task, no task (nullopt), or an error; never two of them
//   if (task && *task) { ... server->TaskFeedback((*task)->ActionId, Execution::kClosed, Finished::kSuccess,
//                                                 {"successfully"}); }
//
// One instance serves one module type of one controller; it is set once by NewServer and never changes,
// so any number of threads may call it at once. It talks to the server only when an operation is called.
// The token is decrypted with the suite's credential cipher when it is encrypted and used as it is
// otherwise; it travels only in the Token header and never appears in an error text.
//
// Operations are virtual so tests of the agents can stand in for the server where a real loopback server
// would add nothing.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/zavoHttpConnector/api_client.h"
#include "connector/zavoHttpConnector/records.h"
#include "platform/base/error.h"

namespace zavo::ddi {

struct ServerOptions {
  std::shared_ptr<http::Client> client;   // unset: the process-wide client
  std::optional<std::string> passphrase;  // unset: the suite's pass phrase (LoadCipherPassphrase)
  std::chrono::milliseconds request_timeout{30000};
  std::chrono::milliseconds download_timeout{30 * 60 * 1000};
  // A download that has received nothing for this long fails.
  std::chrono::milliseconds download_idle_timeout{60 * 1000};
  // When set and true, the instance's requests fail at once and those under way stop within about a
  // second (the owner's stop).
  std::function<bool()> cancelled;
  // Cancel acknowledgements one Query follows before it gives up: a server that does not accept them
  // keeps offering the cancel link.
  int max_cancels_per_query = 16;
};

class HttpServer {
 public:
  HttpServer(std::string serverAddress, std::string tenant, std::string controllerId, std::string moduleType,
             std::string token, ServerOptions options = {});
  virtual ~HttpServer() = default;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The next task for the module type: cancel links are acknowledged and the base resource asked again;
  // a confirmation is returned with Confirmation set. nullopt: the server has nothing.
  [[nodiscard]] virtual Result<std::optional<TaskInfo>> Query() const;
  // The deployment action's task (its first chunk).
  [[nodiscard]] virtual Result<TaskInfo> GetTaskInfo(int64_t actionId) const;
  // The confirmation action's task (Confirmation stays false here; Query sets it).
  [[nodiscard]] Result<TaskInfo> Confirm(int64_t actionId) const;
  // Acknowledges the cancel action: the feedback goes to the action its stopId names.
  [[nodiscard]] Status Cancel(int64_t actionId) const;
  // The server's component list for the module type, in the server's order.
  [[nodiscard]] virtual Result<std::vector<ComponentInfo>> GetComponents() const;
  // Fetches the artifact a download reference (".../softwaremodules/<id>/artifacts/<file>") names from
  // this instance's own server into destination, whose directory must exist. The destination is replaced
  // only by a complete download: a failed transfer leaves it as it was. The file is made with mode 0600.
  // With dir, a directory the caller opened (say without following links), the file is made in it under
  // the destination's last element; the destination then only names it in errors.
  [[nodiscard]] virtual Status Download(std::string_view reference, const std::string& destination,
                                        int dir = AT_FDCWD) const;
  // Posts feedback for a deployment action; the outcome is not reported.
  virtual void TaskFeedback(int64_t actionId, Execution execution, Finished finished,
                            std::optional<std::vector<std::string>> details) const;

  [[nodiscard]] const std::string& serverAddress() const { return client_.cfg().ServerURL; }
  [[nodiscard]] const std::string& tenant() const { return tenant_; }
  [[nodiscard]] const std::string& controllerId() const { return controllerId_; }
  [[nodiscard]] const std::string& moduleType() const { return moduleType_; }

 private:
  void cancelFeedback(int64_t actionId, Execution execution, Finished finished,
                      std::optional<std::vector<std::string>> details) const;
  [[nodiscard]] Result<TaskInfo> ActionTask(Result<ApiResponse> res, std::string_view op,
                                            bool confirmation) const;

  const RequestContext ctx_;
  const APIClient client_;
  const std::string tenant_;
  const std::string controllerId_;
  const std::string moduleType_;
  const int max_cancels_;
};

// The token of an edge configuration decrypted with the suite's pass phrase (the given one, else the
// installation's); the error says why it does not decrypt and never holds the token.
[[nodiscard]] Result<std::string> DecryptToken(const std::string& token,
                                               const std::optional<std::string>& passphrase);

// Never fails: a token that does not decrypt is used unchanged.
[[nodiscard]] std::shared_ptr<HttpServer> NewServer(std::string serverAddress, std::string tenant,
                                                    std::string controllerId, std::string moduleType,
                                                    std::string token, ServerOptions options = {});

// For an agent whose exchanges with the server have ended for now (a poll and the tasks it found): closes
// the idle connections of the options' HTTP client and gives the freed heap back, so that neither a TLS
// connection's store of root certificates nor what the exchanges grew stays resident until the next poll.
void ReleaseBetweenPolls(const ServerOptions& options = {});

// The feedback record TaskFeedback posts (nullopt for a value outside the enumerations).
[[nodiscard]] std::optional<DdiActionFeedback> MakeFeedback(Execution execution, Finished finished,
                                                            std::optional<std::vector<std::string>> details);

// The number a decimal text holds, with the number reader's error ("strconv.ParseInt: parsing ...").
[[nodiscard]] Result<int64_t> ParseInt64(std::string_view text);

}  // namespace zavo::ddi
