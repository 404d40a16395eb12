/*
 * Talks to the device-integration server for one controller: finds the next task, fetches its
 * first chunk, acknowledges cancels, downloads artifacts and posts feedback. Query reads the base
 * resource, picks one link and takes the action number from its href, then goes on to GetTaskInfo,
 * Confirm or Cancel; after a cancel it asks again. Response bodies are parsed by the readers in
 * records, and errors are returned to the caller, except that the outcome of a feedback post is
 * dropped. Download streams into a temporary file that takes the destination's name only when
 * complete.
 */
#include "connector/zavoHttpConnector/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "connector/config/cipher.h"
#include "platform/base/heap.h"
#include "platform/base/text.h"
#include "platform/base/unique_fd.h"

namespace zavo::ddi {
namespace {

RequestContext TokenContext(const std::string& token) {
  RequestContext ctx;
  ctx.apiKeys["Token"] = APIKey{"TargetToken " + token, ""};
  return ctx;
}

Configuration ClientConfig(std::string address, const ServerOptions& o) {
  Configuration cfg;
  cfg.ServerURL = std::move(address);
  cfg.HTTPClient = o.client;
  cfg.request_timeout = o.request_timeout;
  cfg.download_timeout = o.download_timeout;
  cfg.download_idle_timeout = o.download_idle_timeout;
  cfg.cancelled = o.cancelled;
  return cfg;
}

// The text after the last "/", cut before the first "?".
std::string_view LastSegment(std::string_view href) {
  const size_t slash = href.rfind('/');
  std::string_view seg = slash == std::string_view::npos ? href : href.substr(slash + 1);
  if (const size_t q = seg.find('?'); q != std::string_view::npos) seg = seg.substr(0, q);
  return seg;
}

// The -1 for a character that is no hex digit also stands for a missing one in QueryUnescape, so a
// single test covers both.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URL query component decoded: "%XX" is that byte, "+" a blank.
Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // The bounds tests keep a "%" near the end of the text from reading past it: "%4" gets -1
      // for its second digit and fails.
      const int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail(
            fmt::format("invalid URL escape {}", Quote(s.substr(i, std::min<size_t>(3, s.size() - i)))));
      }
      // "%2F" gives 2 * 16 + 15 = 47, the byte for "/". The step of 2 below skips the digits, and
      // the loop's own increment skips the "%".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The artifact body goes into a temporary file beside the destination, renamed over it once complete.
// With a directory other than AT_FDCWD, both are the destination's last element's names in it.
class ArtifactFile {
 public:
  // With a directory descriptor, "/a/b/c.bin" is reduced to "c.bin". A destination without a slash
  // stays whole, since npos + 1 wraps to 0. The full destination is kept for error messages.
  ArtifactFile(const std::string& destination, int dir)
      : destination_(destination),
        name_(dir == AT_FDCWD ? destination : destination.substr(destination.rfind('/') + 1)),
        dir_(dir) {}
  // Removes the temporary file on every path that did not reach the end of Commit; an empty temp_
  // means there is nothing to remove.
  ~ArtifactFile() {
    fd_.Reset();
    if (!temp_.empty()) unlinkat(dir_, temp_.c_str(), 0);
  }
  ArtifactFile(const ArtifactFile&) = delete;
  ArtifactFile& operator=(const ArtifactFile&) = delete;

  Status Open() {
    // O_EXCL makes the open fail if the name exists, so a file left by an earlier run or in use by
    // another download is never overwritten. The next number is tried instead:
    // "c.bin.part-4242-0", then "c.bin.part-4242-1", up to 100 names. Any other error ends the
    // search at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = fmt::format("{}.part-{}-{}", name_, getpid(), attempt);
      // An artifact may be a secret: until its user installs it with its mode, it is the owner's alone.
      fd_.Reset(openat(dir_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (fd_.valid()) {
        // Set only after a successful open, so the destructor cannot unlink a file this object did
        // not create.
        temp_ = std::move(name);
        return kOk;
      }
      if (errno != EEXIST) return FailErrno(errno, "open", destination_);
    }
    return FailErrno(EEXIST, "open", destination_);
  }
  bool Write(std::string_view chunk) {
    // write may take only part of the data, so the loop goes on with the rest, and a call
    // interrupted by a signal is repeated.
    while (!chunk.empty()) {
      const ssize_t n = write(fd_.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The stored value must not be 0, because Download takes 0 to mean that no write failed.
        write_error_ = errno != 0 ? errno : EIO;
        return false;
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  [[nodiscard]] int write_error() const { return write_error_; }
  Status Commit() {
    // The data is forced to disk before the rename, so the final name is not given to content that
    // was not yet stored. The close is checked too, as it can report a late write error.
    if (fsync(fd_.get()) != 0) return FailErrno(errno, "write", destination_);
    if (!fd_.Close()) return FailErrno(errno, "close", destination_);
    if (renameat(dir_, temp_.c_str(), dir_, name_.c_str()) != 0)
      return FailErrno(errno, "rename", destination_);
    // The temporary name no longer exists after the rename; clearing it keeps the destructor from
    // trying to unlink it.
    temp_.clear();
    return kOk;
  }

 private:
  const std::string destination_;
  const std::string name_;
  const int dir_;
  std::string temp_;
  UniqueFd fd_;
  int write_error_ = 0;
};

}  // namespace

// A given passphrase is used as it is, even an empty one, and the stored one is loaded only when
// none was given.
Result<std::string> DecryptToken(const std::string& token, const std::optional<std::string>& passphrase) {
  if (passphrase) return connector::DecryptAES256CBC(token, *passphrase);
  auto loaded = connector::LoadCipherPassphrase();
  if (!loaded) return std::unexpected(loaded.error());
  return connector::DecryptAES256CBC(token, *loaded);
}

Result<int64_t> ParseInt64(std::string_view text) {
  int64_t v = 0;
  std::string_view digits = text;
  // from_chars accepts a leading "-" but no "+", so the plus is removed first. The later sign test
  // then refuses "+-5", which would otherwise read as -5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Out of range is reported only if the digits run to the end of the text; an overlong number
  // followed by other characters counts as invalid syntax.
  if (ec == std::errc::result_out_of_range && ptr == digits.data() + digits.size()) {
    return Fail(fmt::format("strconv.ParseInt: parsing {}: value out of range", Quote(text)));
  }
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
      (text.front() == '+' && digits.front() == '-')) {
    return Fail(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", Quote(text)));
  }
  return v;
}

// A value outside either enumeration gives nullopt, and both feedback methods then send nothing.
std::optional<DdiActionFeedback> MakeFeedback(Execution execution, Finished finished,
                                              std::optional<std::vector<std::string>> details) {
  const auto exec = String(execution);
  const auto fin = String(finished);
  if (!exec || !fin) return std::nullopt;
  DdiActionFeedback f;
  f.status.execution = std::string(*exec);
  f.status.result.finished = std::string(*fin);
  f.status.details = std::move(details);
  return f;
}

// A token that cannot be decrypted is used as it was given, so construction does not fail on it
// and plain tokens work as well.
HttpServer::HttpServer(std::string serverAddress, std::string tenant, std::string controllerId,
                       std::string moduleType, std::string token, ServerOptions options)
    : ctx_(TokenContext(DecryptToken(token, options.passphrase).value_or(token))),
      client_(ClientConfig(std::move(serverAddress), options)),
      tenant_(std::move(tenant)),
      controllerId_(std::move(controllerId)),
      moduleType_(std::move(moduleType)),
      max_cancels_(options.max_cancels_per_query) {}

// Connections are closed first, so that memory freed by closing them is already free when
// GiveFreeHeapBack runs.
void ReleaseBetweenPolls(const ServerOptions& options) {
  (options.client ? options.client : http::Client::Default())->CloseIdle();
  GiveFreeHeapBack();
}

std::shared_ptr<HttpServer> NewServer(std::string serverAddress, std::string tenant, std::string controllerId,
                                      std::string moduleType, std::string token, ServerOptions options) {
  return std::make_shared<HttpServer>(std::move(serverAddress), std::move(tenant), std::move(controllerId),
                                      std::move(moduleType), std::move(token), std::move(options));
}

// An empty optional means that there is no task now, which is a success and distinct from an
// error.
Result<std::optional<TaskInfo>> HttpServer::Query() const {
  for (int cancels = 0;; ++cancels) {
    auto res = client_.GetControllerBase(ctx_, tenant_, controllerId_, moduleType_);
    if (!res) return std::unexpected(res.error());
    auto base = ReadBaseResource(res->body);
    if (!base) return std::unexpected(base.error());

    enum class Kind { kNone, kCancel, kDeployment, kConfirmation } kind = Kind::kNone;
    std::string href;
    const Links& l = base->links;
    // Later links win: a confirmation over a deployment over a cancel. A link without href ends the look.
    const std::pair<Kind, const std::optional<std::string>*> links[] = {
        {Kind::kCancel, l.cancelAction ? &l.cancelAction->href : nullptr},
        {Kind::kDeployment, l.deploymentBase ? &l.deploymentBase->href : nullptr},
        {Kind::kConfirmation, l.confirmationBase ? &l.confirmationBase->href : nullptr},
    };
    for (const auto& [k, h] : links) {
      if (h == nullptr) continue;
      // This holds even if an earlier link had an href: a cancel with one and a deployment without
      // one yield no task, and the cancel is not acknowledged in this call.
      if (!h->has_value()) return std::optional<TaskInfo>();
      kind = k;
      href = **h;
    }
    if (kind == Kind::kNone) return std::optional<TaskInfo>();
    auto id = ParseInt64(LastSegment(href));
    if (!id) return std::unexpected(id.error());

    switch (kind) {
      case Kind::kDeployment: {
        auto task = GetTaskInfo(*id);
        if (!task) return std::unexpected(task.error());
        return std::optional<TaskInfo>(std::move(*task));
      }
      case Kind::kConfirmation: {
        auto task = Confirm(*id);
        if (!task) return std::unexpected(task.error());
        // The mark is set here and not in Confirm, so a direct caller of Confirm gets a task with
        // Confirmation false.
        task->Confirmation = true;
        return std::optional<TaskInfo>(std::move(*task));
      }
      case Kind::kCancel:
        if (auto st = Cancel(*id); !st) return std::unexpected(st.error());
        // Bounds the loop if the server keeps offering a cancel. With a limit of 2, the first
        // cancel (0 + 1) leads to another query and the second (1 + 1) fails, after both were
        // acknowledged.
        if (cancels + 1 >= max_cancels_) {
          return Fail(
              fmt::format("server still offers a cancel action after {} acknowledgements", max_cancels_));
        }
        continue;
      case Kind::kNone:
        break;
    }
    return std::optional<TaskInfo>();
  }
}

// Shared second half of GetTaskInfo and Confirm: takes the finished call's result, names op in a
// call error and picks the deployment or confirmation record. ActionId stays 0 here, so the
// callers set it.
Result<TaskInfo> HttpServer::ActionTask(Result<ApiResponse> res, std::string_view op,
                                        bool confirmation) const {
  if (!res)
    return std::unexpected(res.error().Wrap(fmt::format("Error when calling `DDIRootControllerAPI.{}`", op)));
  auto action = ReadActionResponse(res->body);
  if (!action) return std::unexpected(action.error());
  const std::optional<std::vector<Chunk>>* chunks = nullptr;
  if (confirmation) {
    if (!action->confirmation) return Fail("Confirmation is nil");
    chunks = &action->confirmation->chunks;
  } else {
    if (!action->deployment) return Fail("Deployment is nil");
    chunks = &action->deployment->chunks;
  }
  // A missing list and an empty one are both errors, which makes front() below valid. Chunks after
  // the first are not passed on.
  if (!chunks->has_value() || (*chunks)->empty()) {
    return Fail(confirmation ? "Confirmation has no chunks" : "Deployment has no chunks");
  }
  TaskInfo task;
  task.Data = (*chunks)->front();
  return task;
}

Result<TaskInfo> HttpServer::GetTaskInfo(int64_t actionId) const {
  auto task =
      ActionTask(client_.GetControllerDeploymentBaseAction(ctx_, tenant_, controllerId_, actionId, -1, 0),
                 "GetControllerDeploymentBaseAction", false);
  if (task) task->ActionId = actionId;
  return task;
}

Result<TaskInfo> HttpServer::Confirm(int64_t actionId) const {
  auto task = ActionTask(client_.GetConfirmationBaseAction(ctx_, tenant_, controllerId_, actionId, -1, 0),
                         "GetConfirmationBaseAction", true);
  if (task) task->ActionId = actionId;
  return task;
}

// The id from the link only fetches the cancel resource; the feedback goes to the action named by
// stopId, which may differ. Since cancelFeedback reports nothing, kOk means the resource was read
// and a post was tried, not that the server accepted it.
Status HttpServer::Cancel(int64_t actionId) const {
  auto res = client_.GetControllerCancelAction(ctx_, tenant_, controllerId_, actionId);
  if (!res) return std::unexpected(res.error());
  auto cancel = ReadCancel(res->body);
  if (!cancel) return std::unexpected(cancel.error());
  if (!cancel->cancelAction) return Fail("invalid response format: missing cancelAction");
  if (!cancel->cancelAction->stopId) return Fail("invalid response format: missing StopId in cancelAction");
  auto stop = ParseInt64(*cancel->cancelAction->stopId);
  if (!stop) return Fail("invalid response format: missing href in cancelAction");
  cancelFeedback(*stop, Execution::kClosed, Finished::kSuccess,
                 std::vector<std::string>{"Action canceled successfully"});
  return kOk;
}

Result<std::vector<ComponentInfo>> HttpServer::GetComponents() const {
  auto res = client_.GetTargetComponents(ctx_, tenant_, controllerId_, moduleType_);
  if (!res)
    return std::unexpected(res.error().Wrap("Error when calling `DDIRootControllerAPI.GetTargetComponents`"));
  return ReadComponents(res->body);
}

Status HttpServer::Download(std::string_view reference, const std::string& destination, int dir) const {
  auto decoded = QueryUnescape(reference);
  if (!decoded) return std::unexpected(decoded.error().Wrap("failed to decode URL"));
  // The module number is the third part from the end and the file name the last:
  // "x/7/artifacts/a%20b.bin" gives module 7 and "a b.bin". Decoding comes first, so a "%2F"
  // separates parts too.
  const auto parts = Split(*decoded, '/');
  if (parts.size() < 4) return Fail(fmt::format("invalid URL format: {}", reference));
  auto module = ParseInt64(parts[parts.size() - 3]);
  if (!module) return std::unexpected(module.error());
  const std::string file_name(parts.back());

  ArtifactFile file(destination, dir);
  bool opened = false;
  Status open_status = kOk;
  const BodySink sink = [&](std::string_view chunk) {
    // The file is opened at the first piece of the body, so a request that fails before any data
    // arrives creates none. Returning false tells the client that the piece was not taken.
    if (!opened) {
      opened = true;
      open_status = file.Open();
      if (!open_status) return false;
    }
    return file.Write(chunk);
  };
  auto res = client_.DownloadArtifact(ctx_, tenant_, controllerId_, *module, file_name, sink);
  // Local failures are looked at before the client's result, so a full disk is reported as such
  // and not as whatever error the stopped transfer produced.
  if (!open_status) return open_status;
  if (file.write_error() != 0) return FailErrno(file.write_error(), "write", destination);
  if (!res) return std::unexpected(res.error());
  // The sink was never called, so the file must be created here; otherwise Commit would have
  // nothing to rename.
  if (!opened) {  // an empty artifact
    if (auto st = file.Open(); !st) return st;
  }
  return file.Commit();
}

// Best effort: the result of the post is discarded, so callers cannot learn from here whether the
// server received it.
void HttpServer::TaskFeedback(int64_t actionId, Execution execution, Finished finished,
                              std::optional<std::vector<std::string>> details) const {
  const auto feedback = MakeFeedback(execution, finished, std::move(details));
  if (!feedback) return;
  (void)client_.PostDeploymentBaseActionFeedback(ctx_, tenant_, controllerId_, actionId, *feedback);
}

// Same steps as TaskFeedback, but posted to the cancel action's feedback resource.
void HttpServer::cancelFeedback(int64_t actionId, Execution execution, Finished finished,
                                std::optional<std::vector<std::string>> details) const {
  const auto feedback = MakeFeedback(execution, finished, std::move(details));
  if (!feedback) return;
  (void)client_.PostCancelActionFeedback(ctx_, tenant_, controllerId_, actionId, *feedback);
}

}  // namespace zavo::ddi
