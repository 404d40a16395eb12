#include "platform/http/internal/response_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/base/text.h"

namespace zavo::http::internal {
namespace {

// The stream ended inside a head or a chunked body.
constexpr ErrorSentinel kUnexpectedEof{"unexpected EOF"};
// A head (or a line of chunked framing) longer than its budget.
static_assert(kMaxHead == 262144, "the text below names the limit");
constexpr ErrorSentinel kHeadTooLarge{"server response headers exceeded 262144 bytes; aborted"};

std::unexpected<Error> Malformed(std::string_view what, std::string_view text) {
  return Fail(fmt::format("malformed HTTP {} {}", what, Quote(text.substr(0, 256))));
}

// One "Name: value" line; false when it is not one.
bool ParseField(std::string_view line, Header& out) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return false;
  // Checked before trimming, so that a bare CR before the line end is refused as well.
  const std::string_view raw = line.substr(colon + 1);
  if (HasCtl(raw)) return false;
  const std::string_view value = TrimSpace(raw);
  out.name = std::string(name);
  out.value = std::string(value);
  return true;
}

// Splits the next line off `rest`: without "\n" and a "\r" before it.
bool TakeLine(std::string_view& rest, std::string_view& line) {
  const size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return false;
  line = rest.substr(0, nl);
  rest.remove_prefix(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
}

// Takes the token at the front of s; false when there is none.
bool TakeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  s.remove_prefix(n);
  return n > 0;
}

// Takes the quoted string at the front of s (quotes and backslash escapes); false when it is not one.
bool TakeQuoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if ((u < 0x20 && s[i] != '\t') || u == 0x7f) return false;
    if (s[i] == '\\') {
      if (++i == s.size()) return false;
      continue;
    }
    if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

// What follows the size on a chunk-size line: nothing, or extensions, each `;name` or `;name=value`
// (a token or a quoted string), with blanks only around the ";" and the "=". Blanks at the end without
// an extension, or a ";" without a name, are refused: a peer that frames loosely is not guessed at.
bool ValidChunkExtensions(std::string_view ext) {
  while (!ext.empty()) {
    SkipBlanks(ext);
    if (ext.empty() || ext.front() != ';') return false;
    ext.remove_prefix(1);
    SkipBlanks(ext);
    if (!TakeToken(ext)) return false;
    std::string_view after = ext;
    SkipBlanks(after);
    if (!after.empty() && after.front() == '=') {
      after.remove_prefix(1);
      SkipBlanks(after);
      if (!TakeToken(after) && !TakeQuoted(after)) return false;
      ext = after;
    }
  }
  return true;
}

bool HasToken(const std::vector<Header>& headers, std::string_view name, std::string_view token) {
  for (const Header& h : headers) {
    if (!EqualFold(h.name, name)) continue;
    for (std::string_view t : Split(h.value, ','))
      if (EqualFold(TrimSpace(t), token)) return true;
  }
  return false;
}

}  // namespace

std::unexpected<Error> HeadTooLarge() { return Fail(kHeadTooLarge); }

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool HasCtl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

Result<Head> ParseHead(std::string_view block) {
  std::string_view line;
  if (!TakeLine(block, line)) return Malformed("response", block);
  Head head;
  // "HTTP/1.1 200 OK": the version, a space, three digits, then a space and a reason or nothing.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." ||
      !std::isdigit(static_cast<unsigned char>(line[7])) || line[8] != ' ' || !AllDigits(line.substr(9, 3)) ||
      (line.size() > 12 && line[12] != ' ') || HasCtl(line))
    return Malformed("response", line);
  head.minor_version = line[7] - '0';
  head.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (head.status < 100) return Malformed("response", line);
  head.status_line = std::string(TrimSpace(line));
  while (TakeLine(block, line)) {
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded continuation of the field before.
      if (head.headers.empty() || HasCtl(line)) return Malformed("header line", line);
      std::string& value = head.headers.back().value;
      const std::string_view more = TrimSpace(line);
      if (!more.empty()) value.append(value.empty() ? "" : " ").append(more);
      continue;
    }
    if (head.headers.size() >= kMaxFields) return HeadTooLarge();
    Header h;
    if (!ParseField(line, h)) return Malformed("header line", line);
    head.headers.push_back(std::move(h));
  }
  if (!block.empty()) return Malformed("header line", block);
  return head;
}

ResponseReader::ResponseReader(Pull pull, size_t buffer_size)
    : pull_(std::move(pull)), buffer_size_(std::max<size_t>(buffer_size, 1024)) {}

Result<size_t> ResponseReader::Fill() {
  if (eof_) return 0;
  if (begin_ == end_) begin_ = end_ = 0;
  if (cap_ - end_ < buffer_size_ / 2) {
    if (begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (cap_ - end_ < buffer_size_ / 2) {
      // Only a line longer than the buffer makes it grow; the head limit bounds that.
      const size_t cap = std::max(cap_ * 2, buffer_size_);
      auto data = std::make_unique_for_overwrite<char[]>(cap);
      if (end_ > 0) std::memcpy(data.get(), data_.get(), end_);
      data_ = std::move(data);
      cap_ = cap;
    }
  }
  auto n = pull_(std::span<char>(data_.get() + end_, cap_ - end_));
  if (!n) return n;
  if (*n == 0) eof_ = true;
  if (*n > 0) received_any_ = true;
  end_ += *n;
  return n;
}

Result<std::string_view> ResponseReader::Line(size_t& budget, bool in_head) {
  size_t searched = begin_;
  while (true) {
    const char* base = data_.get();
    const void* nl = searched < end_ ? std::memchr(base + searched, '\n', end_ - searched) : nullptr;
    if (nl != nullptr) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
      const size_t len = at + 1 - begin_;
      if (len > budget) return HeadTooLarge();
      budget -= len;
      std::string_view line(base + begin_, at - begin_);
      begin_ = at + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    if (end_ - begin_ > budget) return HeadTooLarge();
    searched = end_ - begin_;  // an offset from begin_ while Fill may move the bytes
    auto n = Fill();
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      if (in_head && !received_any_) return Fail("EOF");
      return Fail(kUnexpectedEof);
    }
    searched += begin_;
  }
}

Result<Head> ResponseReader::ReadHead() {
  while (true) {
    // The head is gathered as lines and parsed as one block, within one budget.
    size_t budget = kMaxHead;
    std::string block;
    while (true) {
      auto line = Line(budget, true);
      if (!line) return std::unexpected(line.error());
      if (line->empty()) {
        if (block.empty()) continue;  // stray line ends before a status line are passed over
        break;
      }
      // A CR is a line end's first half only: one left inside a line (before its end, too) is refused.
      if (line->find('\r') != std::string_view::npos)
        return block.empty() ? Malformed("response", *line) : Malformed("header line", *line);
      block.append(*line).append("\n");
    }
    auto head = ParseHead(block);
    if (!head) return head;
    if (head->status >= 200) return head;
    // This client never asks for another protocol: a switch would leave the connection speaking one it
    // cannot read.
    if (head->status == 101) return Fail("server switched protocols (101) unasked");
    // Other 1xx answers (100 Continue and the like) come before the real one.
  }
}

Status ResponseReader::BeginBody(const Head& head, bool head_request) {
  done_ = false;
  chunk_data_ = false;
  keep_alive_ = head.minor_version >= 1 ? !HasToken(head.headers, "Connection", "close")
                                        : HasToken(head.headers, "Connection", "keep-alive");
  if (head_request || head.status == 204 || head.status == 304 || head.status < 200) {
    framing_ = Framing::kNone;
    done_ = true;
    return kOk;
  }
  // The codings of every Transfer-Encoding field, in order; empty list elements are passed over.
  bool has_te = false;
  std::string te_text;
  std::vector<std::string_view> codings;
  const Header* length = nullptr;
  for (const Header& h : head.headers) {
    if (EqualFold(h.name, "Transfer-Encoding")) {
      has_te = true;
      te_text.append(te_text.empty() ? "" : ", ").append(h.value);
      for (std::string_view t : Split(h.value, ','))
        if (t = TrimSpace(t); !t.empty()) codings.push_back(t);
    }
    if (EqualFold(h.name, "Content-Length")) {
      if (length != nullptr && TrimSpace(length->value) != TrimSpace(h.value))
        return Fail("server sent more than one Content-Length");
      length = &h;
    }
  }
  if (has_te) {
    // Two framings at once is how a response is smuggled past whoever reads it the other way.
    if (length != nullptr) return Fail("server sent both Transfer-Encoding and Content-Length");
    const auto chunked = std::count_if(codings.begin(), codings.end(),
                                       [](std::string_view c) { return EqualFold(c, "chunked"); });
    if (codings.empty() || chunked > 1)
      return Fail(fmt::format("unsupported transfer encoding {}", Quote(te_text.substr(0, 256))));
    if (EqualFold(codings.back(), "chunked")) {
      framing_ = Framing::kChunked;
      // HTTP/1.0 has no transfer codings: the framing cannot be trusted for another exchange.
      if (head.minor_version == 0) keep_alive_ = false;
    } else {
      framing_ = Framing::kClose;  // any other coding ends with the connection
      keep_alive_ = false;
    }
    return kOk;
  }
  if (length != nullptr) {
    const std::string_view v = TrimSpace(length->value);
    const auto n = AllDigits(v) && !v.empty() && v.size() <= 18 ? ParseInt(v) : std::nullopt;
    if (!n) return Fail(fmt::format("bad Content-Length {}", Quote(v.substr(0, 64))));
    framing_ = Framing::kLength;
    left_ = *n;
    done_ = left_ == 0;
    return kOk;
  }
  framing_ = Framing::kClose;
  keep_alive_ = false;
  return kOk;
}

Status ResponseReader::ReadTrailers(std::vector<Header>& trailers) {
  size_t budget = kMaxHead;
  size_t fields = 0;
  while (true) {
    auto line = Line(budget, false);
    if (!line) return std::unexpected(line.error());
    if (line->empty()) return kOk;
    Header h;
    if (++fields > kMaxFields) return HeadTooLarge();
    if (!ParseField(*line, h)) return Malformed("trailer line", *line);
    trailers.push_back(std::move(h));
  }
}

Result<std::string_view> ResponseReader::NextBody(std::vector<Header>& trailers) {
  while (!done_) {
    if (crlf_pending_) {
      // A chunk's data ends with a line end of its own.
      size_t budget = 2;
      auto end = Line(budget, false);
      // More than a line end before the line's end is framing gone wrong; a stream that ended, stalled
      // or was stopped there reports just that.
      if (!end && !end.error().Is(kHeadTooLarge)) return std::unexpected(end.error());
      if (!end || !end->empty()) return Fail("malformed chunked encoding");
      crlf_pending_ = false;
    }
    if (framing_ == Framing::kChunked && !chunk_data_) {
      size_t budget = kMaxHead;
      auto line = Line(budget, false);
      if (!line) return std::unexpected(line.error());
      size_t digits = 0;
      while (digits < line->size() && std::isxdigit(static_cast<unsigned char>((*line)[digits])) != 0)
        ++digits;
      const std::string_view size = line->substr(0, digits);
      if (size.empty() || size.size() > 15 || !ValidChunkExtensions(line->substr(digits)))
        return Fail("malformed chunked encoding");
      left_ = *ParseInt(size, 16);
      if (left_ == 0) {
        ZAVO_RETURN_IF_ERROR(ReadTrailers(trailers));
        done_ = true;
        break;
      }
      chunk_data_ = true;
    }
    if (begin_ == end_) {
      auto n = Fill();
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        if (framing_ == Framing::kClose) {
          done_ = true;
          break;
        }
        // The words the download logs have always shown for an announced body cut short.
        if (framing_ == Framing::kLength)
          return Fail(fmt::format("transfer closed with {} bytes remaining to read", left_));
        return Fail(kUnexpectedEof);
      }
    }
    size_t take = end_ - begin_;
    if (framing_ != Framing::kClose)
      take = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(take)));
    const std::string_view piece(data_.get() + begin_, take);
    begin_ += take;
    if (framing_ != Framing::kClose) left_ -= static_cast<int64_t>(take);
    if (framing_ == Framing::kLength && left_ == 0) done_ = true;
    if (framing_ == Framing::kChunked && left_ == 0) {
      chunk_data_ = false;
      crlf_pending_ = true;
    }
    return piece;
  }
  return std::string_view();
}

bool ResponseReader::reusable() const { return done_ && keep_alive_ && begin_ == end_ && !eof_; }

}  // namespace zavo::http::internal
