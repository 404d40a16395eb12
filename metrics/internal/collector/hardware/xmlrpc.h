// A minimal XML-RPC client: calls a method without parameters over HTTP POST (or a local stream socket)
// and decodes the reply's value.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/client.h"

namespace zavo::collector {

struct XmlRpcValue {
  using Array = std::vector<XmlRpcValue>;
  using Struct = std::map<std::string, XmlRpcValue>;
  std::variant<std::monostate, int64_t, bool, double, std::string, Array, Struct> v;
};

// The value of a methodResponse document, or its fault as an error ("<faultString> (fault <faultCode>)").
[[nodiscard]] Result<XmlRpcValue> DecodeXmlRpcResponse(std::string_view xml);

class XmlRpcClient {
 public:
  // `url` is the endpoint (request target); with `unix_socket` set, every request goes to that socket.
  XmlRpcClient(std::string url, std::string unix_socket, std::chrono::milliseconds timeout);
  [[nodiscard]] Result<XmlRpcValue> Call(std::string_view method) const;
  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] const std::string& unix_socket() const { return unix_socket_; }

 private:
  const std::string url_;
  const std::string unix_socket_;
  const std::chrono::milliseconds timeout_;
  const std::shared_ptr<http::Client> http_;
};

}  // namespace zavo::collector
