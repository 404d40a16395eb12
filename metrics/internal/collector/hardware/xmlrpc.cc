/*
 * Posts a parameterless method call and turns the XML reply into a tree of variant values. Call
 * builds the request, sends it through the shared HTTP client and, for a 2xx status, hands the
 * body to DecodeXmlRpcResponse. That function tells faults from results and lets the recursive
 * DecodeValue convert the value element. Transport errors, bad statuses, malformed XML and faults
 * all come back as a failed Result.
 */
#include "metrics/internal/collector/hardware/xmlrpc.h"

#include <fmt/format.h>

#include <pugixml.hpp>

#include "platform/base/text.h"

namespace zavo::collector {

namespace {

// Bounds the recursion, so a deeply nested reply gives an error instead of exhausting the stack.
// The outermost value has depth 0, so depth 64 still decodes and 65 fails.
constexpr int kMaxDepth = 64;

Result<XmlRpcValue> DecodeValue(const pugi::xml_node& value, int depth) {
  if (depth > kMaxDepth) return Fail("XML-RPC value nested too deeply");
  pugi::xml_node typed;
  // Takes the first element child and skips text nodes, so line breaks and indentation around the
  // type tag do not matter.
  for (auto child : value.children()) {
    if (child.type() == pugi::node_element) {
      typed = child;
      break;
    }
  }
  XmlRpcValue out;
  // An empty value element also ends up here and becomes an empty string, not nil.
  if (!typed) {  // a bare text is a string
    out.v = std::string(value.text().get());
    return out;
  }
  const std::string_view name = typed.name();
  const std::string text = typed.text().get();
  if (name == "int" || name == "i4" || name == "i8") {
    auto n = ParseInt(TrimSpace(text));
    if (!n) return Fail(fmt::format("XML-RPC integer {} does not parse", Quote(text)));
    out.v = *n;
  } else if (name == "boolean") {
    const auto t = TrimSpace(text);
    // Only the digits are accepted; the word "true" is an error.
    if (t != "0" && t != "1") return Fail(fmt::format("XML-RPC boolean {} does not parse", Quote(text)));
    out.v = t == "1";
  } else if (name == "double") {
    auto d = ParseDouble(TrimSpace(text));
    if (!d) return Fail(fmt::format("XML-RPC double {} does not parse", Quote(text)));
    out.v = *d;
  } else if (name == "string" || name == "dateTime.iso8601" || name == "base64") {
    // Dates and base64 data stay as the text received; nothing is decoded.
    out.v = text;
  } else if (name == "nil") {
    out.v = std::monostate{};
  } else if (name == "array") {
    XmlRpcValue::Array items;
    // pugixml returns a null node for a missing child, and a null node has no children, so an
    // array without data is simply empty.
    for (auto v : typed.child("data").children("value")) {
      auto item = DecodeValue(v, depth + 1);
      if (!item) return item;
      items.push_back(std::move(*item));
    }
    out.v = std::move(items);
  } else if (name == "struct") {
    XmlRpcValue::Struct members;
    for (auto m : typed.children("member")) {
      auto item = DecodeValue(m.child("value"), depth + 1);
      if (!item) return item;
      // When a member name occurs twice, the later one replaces the earlier.
      members[m.child_value("name")] = std::move(*item);
    }
    out.v = std::move(members);
  } else {
    return Fail(fmt::format("unknown XML-RPC type {}", Quote(name)));
  }
  return out;
}

}  // namespace

Result<XmlRpcValue> DecodeXmlRpcResponse(std::string_view xml) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) return Fail(std::string("cannot decode XML-RPC response: ") + parsed.description());
  const pugi::xml_node resp = doc.child("methodResponse");
  if (!resp) return Fail("cannot decode XML-RPC response: no methodResponse");
  if (auto fault = resp.child("fault")) {
    auto v = DecodeValue(fault.child("value"), 0);
    std::string text = "XML-RPC fault";
    // A fault is an error even if its value cannot be decoded or is no struct; the generic text is
    // then kept. Otherwise integer 4 and string "Too many" give "Too many (fault 4)", and a member
    // of another type leaves its part blank.
    if (v) {
      if (auto* s = std::get_if<XmlRpcValue::Struct>(&v->v)) {
        std::string code, message;
        if (auto it = s->find("faultCode"); it != s->end()) {
          if (auto* n = std::get_if<int64_t>(&it->second.v)) code = std::to_string(*n);
        }
        if (auto it = s->find("faultString"); it != s->end()) {
          if (auto* m = std::get_if<std::string>(&it->second.v)) message = *m;
        }
        text = fmt::format("{} (fault {})", message, code);
      }
    }
    return Fail(text);
  }
  const pugi::xml_node value = resp.child("params").child("param").child("value");
  if (!value) return Fail("cannot decode XML-RPC response: no value");
  return DecodeValue(value, 0);
}

XmlRpcClient::XmlRpcClient(std::string url, std::string unix_socket, std::chrono::milliseconds timeout)
    : url_(std::move(url)),
      unix_socket_(std::move(unix_socket)),
      timeout_(timeout),
      http_(std::make_shared<http::Client>([] {
        http::ClientOptions o;
        o.proxy = http::ProxyConfig{};
        o.max_idle_handles = 2;
        return o;
      }())) {}

Result<XmlRpcValue> XmlRpcClient::Call(std::string_view method) const {
  http::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"Content-Type", "text/xml"}};
  req.body = fmt::format(
      "<?xml version=\"1.0\"?>\n<methodCall><methodName>{}</methodName><params></params></methodCall>",
      method);
  req.timeout = timeout_;
  req.redirects = http::Redirects::kSameOrigin;
  // On the local socket the same limit also covers connecting.
  if (!unix_socket_.empty()) {
    req.unix_socket = unix_socket_;
    req.connect_timeout = timeout_;
  }
  auto resp = http_->Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    // The URL goes through RedactedUrl before it enters the error text.
    return Fail(fmt::format("Post {}: unexpected status {}", Quote(RedactedUrl(url_)), resp->Status()));
  }
  return DecodeXmlRpcResponse(resp->body);
}

}  // namespace zavo::collector
