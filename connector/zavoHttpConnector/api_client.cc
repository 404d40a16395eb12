/*
 * Turns every API operation into one HTTP request through a shared path. An operation gets a Call
 * from Route, adds its own path parameters, queries, body or sink, and hands it to Execute.
 * Execute fills the path template, checks the resulting URL, sets the headers and time-outs, sends
 * the request and maps the status to a result or an error. Nothing is kept between calls: a Call
 * lives for one operation, and the configuration and HTTP client are fixed at construction.
 */
#include "connector/zavoHttpConnector/api_client.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "platform/base/text.h"

namespace zavo::ddi {
namespace {

constexpr std::string_view kJson = "application/json";
// These lists have static lifetime because a Call keeps only a pointer to the one it uses.
const std::vector<std::string_view> kResourceTypes = {"application/hal+json", "application/json",
                                                      "application/cbor"};
const std::vector<std::string_view> kComponentTypes = {"application/hal+json", "application/json"};
const std::vector<std::string_view> kFeedbackTypes = {"application/json"};
const std::vector<std::string_view> kArtifactTypes = {"*/*", "application/json"};
const std::vector<std::string_view> kBodyTypes = {"application/json", "application/cbor"};

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several %XX groups. keep names the
// extra bytes that pass unchanged; a blank that is neither kept nor turned into "+" becomes "%20".
std::string Escape(std::string_view s, std::string_view keep, bool blank_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // The cast matters for bytes from 0x80 up: as a signed char they would be negative and c >> 4
    // would index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c) || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else if (c == ' ' && blank_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// "application/json" when offered, else the whole list joined by ",".
std::string SelectAccept(const std::vector<std::string_view>& types) {
  std::string all;
  for (const auto t : types) {
    if (EqualFold(t, kJson)) return std::string(kJson);
    if (!all.empty()) all += ",";
    all += t;
  }
  return all;
}

// Unlike SelectAccept this falls back to the first entry rather than a joined list, since a body
// has exactly one media type.
std::string SelectContentType(const std::vector<std::string_view>& types) {
  for (const auto t : types)
    if (EqualFold(t, kJson)) return std::string(kJson);
  return types.empty() ? std::string() : std::string(types.front());
}

// The URL reader's refusal of what cannot be part of a request URL.
Status CheckUrl(std::string_view url) {
  // Path and query values arrive here percent-encoded, so a control character can only come from
  // the configured server address.
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f)
      return Fail(
          fmt::format("parse {}: net/url: invalid control character in URL", Quote(RedactedUrl(url))));
  }
  return kOk;
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, ":@&=+$", false); }
std::string QueryEscape(std::string_view s) { return Escape(s, "", true); }

// Describes one request before it is built. accepts and sink are borrowed pointers that must stay
// valid until Execute returns; params and body are copies.
struct APIClient::Call {
  std::string method = "GET";
  std::string path;  // template with {name} placeholders
  std::vector<std::pair<std::string, std::string>> params;
  // The sorted order fixes the query text: c and actionHistory always come out as
  // "actionHistory=0&c=-1", whichever was set first.
  std::map<std::string, std::string> query;  // sorted by key
  const std::vector<std::string_view>* accepts = &kResourceTypes;
  std::optional<DdiActionFeedback> body;
  bool requires_controller = false;
  const BodySink* sink = nullptr;  // set: a download
};

// http_ is initialised from cfg_, not from the moved-from parameter. This relies on cfg_ being
// declared before http_ in the class.
APIClient::APIClient(Configuration cfg)
    : cfg_(std::move(cfg)), http_(cfg_.HTTPClient ? cfg_.HTTPClient : http::Client::Default()) {}

Result<ApiResponse> APIClient::Execute(const RequestContext& ctx, const Call& call) const {
  std::string path = call.path;
  for (const auto& [name, value] : call.params) {
    const std::string placeholder = "{" + name + "}";
    const std::string escaped = PathEscape(value);
    // The search resumes behind the inserted text. Since PathEscape encodes braces as %7B and %7D,
    // a value such as "{actionId}" cannot be taken for a placeholder by a later round either.
    for (size_t at = path.find(placeholder); at != std::string::npos;
         at = path.find(placeholder, at + escaped.size())) {
      path.replace(at, placeholder.size(), escaped);
    }
  }
  // Refused before anything is sent. Operations that leave the flag unset send an empty id, which
  // shows as "//" in the path.
  if (call.requires_controller) {
    for (const auto& [name, value] : call.params)
      if (name == "controllerId" && value.empty()) return Fail("controllerId must have at least 1 elements");
  }
  // Plain concatenation: the path starts with "/", so a server address that ends in one would
  // yield a double slash.
  std::string url = cfg_.ServerURL + path;
  if (!call.query.empty()) {
    std::string q;
    for (const auto& [k, v] : call.query) {
      if (!q.empty()) q += "&";
      q += QueryEscape(k) + "=" + QueryEscape(v);
    }
    url += "?" + q;
  }
  if (auto st = CheckUrl(url); !st) return std::unexpected(st.error());

  http::Request req;
  req.method = call.method;
  req.url = url;
  req.redirects = http::Redirects::kSameOrigin;
  // A download gets the long overall limit and, below, an idle limit as well; other requests have
  // only the overall one.
  req.timeout = call.sink != nullptr ? cfg_.download_timeout : cfg_.request_timeout;
  if (call.sink != nullptr) req.idle_timeout = cfg_.download_idle_timeout;
  req.cancelled = cfg_.cancelled;
  req.headers.push_back({"Accept", SelectAccept(*call.accepts)});
  if (call.body) {
    req.headers.push_back({"Content-Type", SelectContentType(kBodyTypes)});
    // The line feed is part of the body and so counts in its length.
    req.body = MarshalJSON(*call.body) + "\n";
  }
  // Without a "Token" entry the request goes out with no such header. A non-empty prefix is put
  // before the key, separated by one blank.
  if (auto it = ctx.apiKeys.find("Token"); it != ctx.apiKeys.end()) {
    const APIKey& key = it->second;
    req.headers.push_back({"Token", key.Prefix.empty() ? key.Key : key.Prefix + " " + key.Key});
  }
  req.headers.push_back({"User-Agent", cfg_.UserAgent});

  // JSON answers are read whole, but never past the limit.
  std::string body;
  // Records that the sink below stopped the transfer itself, so that the failure can be told from
  // a network error afterwards.
  bool too_large = false;
  if (call.sink != nullptr) {
    req.body_sink = *call.sink;
  } else {
    req.body_sink = [&](std::string_view chunk) {
      // Tested before appending, so body never grows beyond the limit; an answer of exactly
      // max_body_bytes still passes.
      if (body.size() + chunk.size() > cfg_.max_body_bytes) {
        too_large = true;
        return false;
      }
      body.append(chunk);
      return true;
    };
  }
  auto res = http_->Do(req);
  if (!res) {
    // The stop caused by the size limit also surfaces as a failed Do, so it must be looked at
    // before the general error is returned.
    if (too_large) {
      return Fail(fmt::format("{} {}: response body larger than {} bytes",
                              call.method == "GET" ? "Get" : "Post", Quote(RedactedUrl(url)),
                              cfg_.max_body_bytes));
    }
    return res;
  }
  // Redirects that were not followed end here too, as does 304: the caller sees the status line as
  // an error and the answer's body is dropped.
  if (res->status >= 300) return Fail(res->Status());
  // The collected text was kept outside the response, so it has to be moved in for the caller. A
  // download has passed its data to the sink instead.
  if (call.sink == nullptr) res->body = std::move(body);
  return res;
}

namespace {

// An action's route: its id in the path, the optional `c` and `actionHistory` queries, and a controller
// that must be there.
template <typename Call>
void AddActionQuery(Call& call, int64_t actionId, std::optional<int32_t> c,
                    std::optional<int32_t> actionHistory) {
  // The function is a template because APIClient::Call is private: a free function cannot name the
  // type, but it can deduce it.
  call.params.emplace_back("actionId", std::to_string(actionId));
  // Presence decides, not the value: 0 and -1 are sent, only an unset optional leaves the query
  // out.
  if (c) call.query["c"] = std::to_string(*c);
  if (actionHistory) call.query["actionHistory"] = std::to_string(*actionHistory);
  call.requires_controller = true;
}

}  // namespace

APIClient::Call APIClient::Route(std::string method, std::string_view suffix, std::string_view tenant,
                                 std::string_view controllerId) {
  Call c;
  c.method = std::move(method);
  // The doubled braces are fmt's escape for literal ones. suffix is an argument, so its own braces
  // stay as written: "/{moduleType}" gives "/{tenant}/controller/v1/{controllerId}/{moduleType}".
  c.path = fmt::format("/{{tenant}}/controller/v1/{{controllerId}}{}", suffix);
  c.params = {{"tenant", std::string(tenant)}, {"controllerId", std::string(controllerId)}};
  return c;
}

// Does not set requires_controller, so an empty controller id is sent rather than refused.
Result<ApiResponse> APIClient::GetControllerBase(const RequestContext& ctx, std::string_view tenant,
                                                 std::string_view controllerId,
                                                 std::string_view moduleType) const {
  Call c = Route("GET", "/{moduleType}", tenant, controllerId);
  c.params.emplace_back("moduleType", moduleType);
  return Execute(ctx, c);
}

Result<ApiResponse> APIClient::GetControllerDeploymentBaseAction(const RequestContext& ctx,
                                                                 std::string_view tenant,
                                                                 std::string_view controllerId,
                                                                 int64_t actionId, std::optional<int32_t> c,
                                                                 std::optional<int32_t> actionHistory) const {
  Call call = Route("GET", "/deploymentBase/{actionId}", tenant, controllerId);
  AddActionQuery(call, actionId, c, actionHistory);
  return Execute(ctx, call);
}

Result<ApiResponse> APIClient::GetConfirmationBaseAction(const RequestContext& ctx, std::string_view tenant,
                                                         std::string_view controllerId, int64_t actionId,
                                                         std::optional<int32_t> c,
                                                         std::optional<int32_t> actionHistory) const {
  Call call = Route("GET", "/confirmationBase/{actionId}", tenant, controllerId);
  AddActionQuery(call, actionId, c, actionHistory);
  return Execute(ctx, call);
}

// Takes neither of the optional queries, so it sets the action id and the controller requirement
// itself instead of using AddActionQuery.
Result<ApiResponse> APIClient::GetControllerCancelAction(const RequestContext& ctx, std::string_view tenant,
                                                         std::string_view controllerId,
                                                         int64_t actionId) const {
  Call call = Route("GET", "/cancelAction/{actionId}", tenant, controllerId);
  call.params.emplace_back("actionId", std::to_string(actionId));
  call.requires_controller = true;
  return Execute(ctx, call);
}

Result<ApiResponse> APIClient::PostCancelActionFeedback(const RequestContext& ctx, std::string_view tenant,
                                                        std::string_view controllerId, int64_t actionId,
                                                        const DdiActionFeedback& feedback) const {
  Call call = Route("POST", "/cancelAction/{actionId}/feedback", tenant, controllerId);
  call.params.emplace_back("actionId", std::to_string(actionId));
  call.accepts = &kFeedbackTypes;
  // A set body is what makes Execute add the Content-Type header; the POST method alone does not.
  call.body = feedback;
  call.requires_controller = true;
  return Execute(ctx, call);
}

// Differs from the cancel feedback in its path and in accepting an empty controller id.
Result<ApiResponse> APIClient::PostDeploymentBaseActionFeedback(const RequestContext& ctx,
                                                                std::string_view tenant,
                                                                std::string_view controllerId,
                                                                int64_t actionId,
                                                                const DdiActionFeedback& feedback) const {
  Call call = Route("POST", "/deploymentBase/{actionId}/feedback", tenant, controllerId);
  call.params.emplace_back("actionId", std::to_string(actionId));
  call.accepts = &kFeedbackTypes;
  call.body = feedback;
  return Execute(ctx, call);
}

Result<ApiResponse> APIClient::GetTargetComponents(const RequestContext& ctx, std::string_view tenant,
                                                   std::string_view controllerId,
                                                   std::string_view type) const {
  Call call = Route("GET", "/components/{type}", tenant, controllerId);
  call.params.emplace_back("type", type);
  call.accepts = &kComponentTypes;
  call.requires_controller = true;
  return Execute(ctx, call);
}

// Blocks until the transfer has ended, which is why keeping only the address of sink is enough.
// The chunks go straight to it and max_body_bytes does not apply; returning false from it stops
// the transfer.
Result<ApiResponse> APIClient::DownloadArtifact(const RequestContext& ctx, std::string_view tenant,
                                                std::string_view controllerId, int64_t softwareModuleId,
                                                std::string_view fileName, const BodySink& sink) const {
  Call call = Route("GET", "/softwaremodules/{softwareModuleId}/artifacts/{fileName}", tenant, controllerId);
  call.params.emplace_back("softwareModuleId", std::to_string(softwareModuleId));
  call.params.emplace_back("fileName", fileName);
  call.accepts = &kArtifactTypes;
  call.sink = &sink;
  return Execute(ctx, call);
}

}  // namespace zavo::ddi
