// What the two WebSocket fuzz targets share: the input's layout, a scripted stream under the WebSocket
// layer, and reading a stream to its end.
//
// Input: the first byte's low two bits say how many of the following bytes (1 to 4) choose the sizes of
// the pieces (each byte plus one, used in turn) in which the scripted stream hands out what the server
// sends; the rest is the script. "@ACCEPT@" as the value of the head's Sec-WebSocket-Accept field
// stands for the accept value of the client's upgrade request, so that an input can get past the
// upgrade whatever key the client chose.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mqtt/stream.h"

namespace zavo::fuzz {

inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Input {
  std::vector<size_t> pieces;
  std::string script;
};

inline std::optional<Input> SplitInput(const uint8_t* data, size_t size) {
  if (size == 0) return std::nullopt;
  const size_t count = (data[0] & 3) + 1;
  if (size < 1 + count) return std::nullopt;
  Input in;
  for (size_t i = 0; i < count; ++i) in.pieces.push_back(size_t{data[1 + i]} + 1);
  in.script.assign(reinterpret_cast<const char*>(data + 1 + count), size - 1 - count);
  return in;
}

// Hands out the script in pieces; once it is used up, every read fails as at the end of a stream.
// Writes are taken and counted; the first one (the upgrade request) is kept.
class ScriptedStream final : public mqtt::Stream {
 public:
  ScriptedStream(std::string script, std::vector<size_t> pieces)
      : script_(std::move(script)), pieces_(std::move(pieces)) {}

  Result<size_t> Read(std::span<char> buf, std::chrono::milliseconds) override {
    if (!prepared_) {
      prepared_ = true;
      Prepare();
    }
    if (at_ >= script_.size()) return Fail("connection closed by the broker");
    const size_t n = std::min({buf.size(), script_.size() - at_, pieces_[next_++ % pieces_.size()]});
    std::memcpy(buf.data(), script_.data() + at_, n);
    at_ += n;
    return n;
  }

  Status Write(std::span<const std::string_view> pieces, std::chrono::milliseconds) override {
    for (std::string_view p : pieces) {
      if (writes_ == 0) request_.append(p);
      written_ += p.size();
    }
    ++writes_;
    return kOk;
  }

  void Shutdown() override {}

  // The script's length once "@ACCEPT@" has been replaced (known after the first read).
  [[nodiscard]] size_t script_size() const { return script_.size(); }

 private:
  // Puts the accept value for the request's key in place of "@ACCEPT@" as the value of the first
  // Sec-WebSocket-Accept field (in any letter case) of the head, but not on its first line: the value
  // differs from run to run, so it must not turn up in what the client says about the answer.
  void Prepare() {
    constexpr std::string_view kField = "Sec-WebSocket-Key: ";
    const size_t at = request_.find(kField);
    if (at == std::string::npos) return;
    const size_t from = at + kField.size();
    const std::string accept = mqtt::internal::WebSocketAccept(
        std::string_view(request_).substr(from, request_.find("\r\n", from) - from));
    constexpr std::string_view kLine = "\r\nsec-websocket-accept: @accept@";
    std::string lower = script_;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t line = lower.find(kLine);
    if (line == std::string::npos || line > lower.find("\r\n\r\n")) return;
    script_.replace(line + kLine.size() - 8, 8, accept);
  }

  std::string script_;
  const std::vector<size_t> pieces_;
  size_t at_ = 0;
  size_t next_ = 0;
  bool prepared_ = false;
  std::string request_;
  size_t writes_ = 0;
  size_t written_ = 0;
};

// What the client made of the server's bytes: the upgrade's outcome, the MQTT bytes read from the
// stream until it failed, and that failure.
struct Outcome {
  std::string upgrade_error;  // empty: upgraded
  std::string data;
  std::string read_error;
  bool operator==(const Outcome&) const = default;
};

// Upgrades over a scripted stream and reads what the WebSocket stream gives, in reads of the input's
// piece sizes, until it fails. The scripted stream never fails otherwise, so the reading always ends.
inline Outcome Run(const std::string& script, const std::vector<size_t>& pieces) {
  Outcome out;
  auto inner = std::make_unique<ScriptedStream>(script, pieces);
  const ScriptedStream& scripted = *inner;
  auto address = mqtt::ParseAddress("ws://broker.example:8080/mqtt");
  Check(address.has_value());
  auto ws = mqtt::internal::UpgradeWebSocket(std::move(inner), *address,
                                             std::chrono::steady_clock::now() + std::chrono::hours(1));
  if (!ws) {
    out.upgrade_error = ws.error().message();
    return out;
  }
  std::vector<char> buf(4096);
  for (size_t i = 0;; ++i) {
    auto n = (*ws)->Read(std::span<char>(buf.data(), std::min(buf.size(), pieces[i % pieces.size()])),
                         std::chrono::milliseconds(0));
    if (!n) {
      out.read_error = n.error().message();
      break;
    }
    // A reader that nothing reaches in time hands out nothing; the scripted stream always has news.
    Check(*n > 0);
    out.data.append(buf.data(), *n);
    Check(out.data.size() <= scripted.script_size());
  }
  return out;
}

}  // namespace zavo::fuzz
