// Fuzz target for whole HTTP exchanges of the client, over connections it pools and reuses.
//
// The input: one byte choosing the requests (two bits each: GET, HEAD, POST from memory, PUT streamed
// from a source; odd requests stream the body into a sink), one byte for how many bytes the server's
// side gives at each read (plus one), then the server's answers separated by "\n~~~\n", at most eight.
// Each request made is answered by the next answer of the list, on whichever connection it went out;
// once an answer is read through, the server says nothing more (and closes when asked to wait).
//
// Whatever the answers, the client must end every exchange with a response or an error, never keep a
// body without a sink beyond its limit, never start a request on a connection with unread bytes of an
// earlier answer on it, and never send a POST twice (but where a 307 or 308 asks for it again).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.h"
#include "platform/net/stream.h"

namespace {

using namespace std::chrono_literals;

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr size_t kMaxBody = 4096;

struct Script {
  std::deque<std::string> answers;
  size_t piece = 1;
  // A POST written in the current exchange that no answer has told the client to send again: a
  // 307 or 308 whose head the client has read asks for the same request at the new place.
  bool post_unanswered = false;
};

// Where the client has read through a head that asks for the request again, method and body kept
// (307, 308), or npos. Heads are read as the client reads them: lines end at a LF, a CR before it is
// dropped, empty lines before a status line are passed over and interim (1xx) heads come before the
// last one. Any such head of the answer counts, one in a body too: the check may miss a resend, never
// call a followed redirect one.
size_t RedirectHeadEnd(std::string_view answer) {
  size_t pos = 0;
  bool in_head = false;
  bool keeps_method = false;
  while (pos < answer.size()) {
    const size_t nl = answer.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view line = answer.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = nl + 1;
    if (!in_head) {
      if (line.empty()) continue;
      in_head = true;
      const std::string_view code = line.size() >= 12 ? line.substr(8, 4) : std::string_view();
      keeps_method = line.starts_with("HTTP/1.") && (code == " 307" || code == " 308");
    } else if (line.empty()) {
      if (keeps_method) return pos;
      in_head = false;
    }
  }
  return std::string_view::npos;
}

// The server's side of one connection, played from the script.
class ScriptedStream : public zavo::net::Stream {
 public:
  explicit ScriptedStream(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  zavo::Result<size_t> Read(std::span<char> buf, std::chrono::milliseconds wait) override {
    if (at_ < answer_.size()) {
      const size_t n = std::min({buf.size(), script_->piece, answer_.size() - at_});
      std::memcpy(buf.data(), answer_.data() + at_, n);
      at_ += n;
      if (at_ >= redirect_end_) script_->post_unanswered = false;
      return n;
    }
    if (wait.count() == 0) return 0;  // a look whether anything has come: nothing has
    return zavo::Fail(zavo::net::kClosedByPeer);
  }

  zavo::Status Write(std::span<const std::string_view> pieces, std::chrono::milliseconds) override {
    // A request's head goes out as the first piece of a write; a streamed body in writes of its own.
    if (!pieces.empty() && pieces[0].ends_with("\r\n\r\n") &&
        pieces[0].find(" HTTP/1.1\r\n") != std::string_view::npos) {
      Check(at_ == answer_.size());
      if (pieces[0].starts_with("POST ")) {
        // A POST sent again without being asked to: the client resent it after a failure.
        Check(!script_->post_unanswered);
        script_->post_unanswered = true;
      }
      answer_.clear();
      at_ = 0;
      if (!script_->answers.empty()) {
        answer_ = std::move(script_->answers.front());
        script_->answers.pop_front();
      }
      redirect_end_ = RedirectHeadEnd(answer_);
    }
    return zavo::kOk;
  }

  void Shutdown() override {}

 private:
  std::shared_ptr<Script> script_;
  std::string answer_;
  size_t at_ = 0;
  size_t redirect_end_ = std::string_view::npos;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t plan = data[0];
  auto script = std::make_shared<Script>();
  script->piece = data[1] + 1u;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  constexpr std::string_view kSeparator = "\n~~~\n";
  while (script->answers.size() < 8) {
    const size_t at = rest.find(kSeparator);
    script->answers.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + kSeparator.size());
  }
  const size_t requests = script->answers.size();

  zavo::http::ClientOptions options;
  options.proxy = zavo::http::ProxyConfig{};
  options.dial = [script](const std::string&) -> zavo::Result<std::unique_ptr<zavo::net::Stream>> {
    return std::make_unique<ScriptedStream>(script);
  };
  zavo::http::Client client(options);
  for (size_t i = 0; i < requests; ++i) {
    zavo::http::Request r;
    r.url = "http://device.test/r" + std::to_string(i);
    r.timeout = 10s;
    r.max_body = kMaxBody;
    const std::string streamed = "abcde";
    switch ((plan >> (2 * (i % 4))) & 3) {
      case 0:
        break;
      case 1:
        r.method = "HEAD";
        break;
      case 2:
        r.method = "POST";
        r.body = "{}";
        break;
      default: {
        r.method = "PUT";
        r.body_size = static_cast<int64_t>(streamed.size());
        auto off = std::make_shared<size_t>(0);
        r.body_source = [off, &streamed](char* buf, size_t n) -> zavo::Result<size_t> {
          const size_t k = std::min(n, streamed.size() - *off);
          std::memcpy(buf, streamed.data() + *off, k);
          *off += k;
          return k;
        };
        break;
      }
    }
    size_t sunk = 0;
    if (i % 2 == 1) {
      r.body_sink = [&sunk](std::string_view chunk) {
        sunk += chunk.size();
        return true;
      };
    }
    script->post_unanswered = false;
    auto res = client.Do(r);
    if (res) {
      Check(res->status >= 200 && res->status <= 999);
      if (!r.body_sink) Check(res->body.size() <= kMaxBody);
      Check(sunk <= size);
    }
  }
  return 0;
}
