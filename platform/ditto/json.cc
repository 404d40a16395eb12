#include "platform/ditto/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/json_text.h"
#include "platform/base/text.h"

namespace zavo::ditto {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether one of the eight bytes of w is zero, or below n (n at most 0x80); exact, as the callers only
// ask whether there is one.
constexpr uint64_t HasZero(uint64_t w) { return (w - kOnes) & ~w & kHighs; }
constexpr uint64_t HasLess(uint64_t w, uint64_t n) { return (w - kOnes * n) & ~w & kHighs; }
constexpr uint64_t HasByte(uint64_t w, uint64_t b) { return HasZero(w ^ (kOnes * b)); }

// What a byte of a valid UTF-8 text needs when written inside a JSON text: 0 nothing, 1 an escape,
// 2 a look at the next two bytes (0xE2 starts U+2028 and U+2029).
constexpr std::array<uint8_t, 256> kEscapeClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = 1;
  t[0xE2] = 2;
  return t;
}();

// True when none of the eight bytes needs a look.
[[gnu::always_inline]] inline bool PlainWord(uint64_t w) {
  return (HasLess(w, 0x20) | HasByte(w, '"') | HasByte(w, '\\') | HasByte(w, '<') | HasByte(w, '>') |
          HasByte(w, '&') | HasByte(w, 0xE2)) == 0;
}

// Where a text is written: a std::string, or a HeadSink that keeps only the start of it.
//
// A HeadSink keeps the first `max` bytes written to it and counts them all: the start of a large
// value's text and its length, without the rest being written anywhere.
class HeadSink {
 public:
  explicit HeadSink(size_t max) : max_(max) {}
  void push_back(char c) {
    if (head_.size() < max_) head_.push_back(c);
    ++size_;
  }
  void append(const char* p, size_t n) {
    if (head_.size() < max_) head_.append(p, std::min(n, max_ - head_.size()));
    size_ += n;
  }
  void append(const char* begin, const char* end) { append(begin, static_cast<size_t>(end - begin)); }
  void append(size_t n, char c) {
    if (head_.size() < max_) head_.append(std::min(n, max_ - head_.size()), c);
    size_ += n;
  }
  HeadSink& operator+=(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] std::string& head() { return head_; }
  // How many more bytes the head takes.
  [[nodiscard]] size_t room() const { return max_ - head_.size(); }
  // Bytes of the text counted but not written (past the head), or taken back from the count.
  void count(size_t n) { size_ += n; }
  void uncount(size_t n) { size_ -= n; }

 private:
  const size_t max_;
  std::string head_;
  size_t size_ = 0;
};

// Writes a valid UTF-8 text as a JSON string: the runs that need no escape are copied whole.
template <class Out>
void AppendEscapedValid(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  if constexpr (std::is_same_v<Out, std::string>) {
    if (out.capacity() - out.size() < text.size() + 2) out.reserve(out.size() + text.size() + 2);
  }
  out.push_back('"');
  const char* p = text.data();
  const size_t n = text.size();
  size_t done = 0;  // text[0, done) is written
  size_t i = 0;
  while (i < n) {
    for (uint64_t w; i + 8 <= n; i += 8) {
      std::memcpy(&w, p + i, 8);
      if (!PlainWord(w)) break;
    }
    const size_t stop = std::min(n, i + 8);
    for (; i < stop; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      const uint8_t k = kEscapeClass[c];
      if (k == 0) continue;
      if (k == 2) {
        // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript readers of the text.
        if (i + 2 >= n || static_cast<unsigned char>(p[i + 1]) != 0x80) continue;
        const auto last = static_cast<unsigned char>(p[i + 2]);
        if (last != 0xA8 && last != 0xA9) continue;
        out.append(p + done, i - done);
        out += last == 0xA8 ? "\\u2028" : "\\u2029";
        i += 2;
        done = i + 1;
        continue;
      }
      out.append(p + done, i - done);
      done = i + 1;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:  // the other control characters and '<', '>', '&'
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
      }
    }
  }
  out.append(p + done, n - done);
  out.push_back('"');
}

// The length of EncodeJson's text of a valid UTF-8 text, without its quotes: the bytes plus what
// their escapes add.
size_t EscapedSize(std::string_view text) {
  // What an escape adds to a byte: \" \\ \n \r \t are two bytes, the other escapes \u00XX six.
  static constexpr std::array<uint8_t, 256> kAdds = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 5;
    for (unsigned char c : {'<', '>', '&'}) t[c] = 5;
    for (unsigned char c : {'"', '\\', '\n', '\r', '\t'}) t[c] = 1;
    return t;
  }();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t size = n;
  // U+2028 and U+2029 (six bytes for three) are looked for only where a 0xE2 byte stands at all.
  if (std::memchr(p, 0xE2, n) == nullptr) {
    for (size_t i = 0; i < n; ++i) size += kAdds[p[i]];
    return size;
  }
  for (size_t i = 0; i < n; ++i) {
    size += kAdds[p[i]];
    if (p[i] == 0xE2 && i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      size += 3;
      i += 2;
    }
  }
  return size;
}

template <class Out>
void AppendEscaped(Out& out, std::string_view raw) {
  if (IsValidUtf8(raw)) {
    AppendEscapedValid(out, raw);
  } else {
    AppendEscapedValid(out, RepairUtf8(raw));
  }
}

// A HeadSink needs the text only as far as its head reaches: the rest, cut at the start of a
// character (an escape never spans two) no sooner than the head is full, is only measured.
template <>
void AppendEscaped(HeadSink& out, std::string_view raw) {
  std::string repaired;
  if (!IsValidUtf8(raw)) {
    repaired = RepairUtf8(raw);
    raw = repaired;
  }
  size_t cut = std::min(raw.size(), out.room());
  while (cut < raw.size() && (static_cast<unsigned char>(raw[cut]) & 0xC0) == 0x80) ++cut;
  if (cut == raw.size()) {
    AppendEscapedValid(out, raw);
    return;
  }
  AppendEscapedValid(out, raw.substr(0, cut));  // with both quotes: the closing one is counted anew
  out.uncount(1);
  out.count(EscapedSize(raw.substr(cut)) + 1);
}

template <class Out>
Status AppendDouble(Out& out, double v) {
  if (!std::isfinite(v)) return Fail(fmt::format("json: unsupported value: {}", FormatDouble(v)));
  char buf[64];
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (ec != std::errc()) return Fail("json: cannot format number");
    std::string s(buf, end);
    // "1e-07" becomes "1e-7", as the Go encoder writes it.
    if (auto e = s.find('e'); e != std::string::npos) {
      const size_t digits = e + 2;  // after the sign
      while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
    }
    out += s;
    return kOk;
  }
  if (a >= 0x1p53) {
    // Every double from 2^53 on is an integer, and the fixed form would spell out all of its exact
    // digits: the shortest digits that read back to it are written, padded with zeros
    // (2^64 is "18446744073709552000").
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (ec != std::errc()) return Fail("json: cannot format number");
    const std::string_view s(buf, static_cast<size_t>(end - buf));
    const size_t e = s.find('e');
    int exponent = 0;
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exponent);
    std::string digits;
    for (char c : s.substr(0, e)) {
      if (c != '.') digits.push_back(c);
    }
    if (digits.front() == '-') {
      out.push_back('-');
      digits.erase(0, 1);
    }
    out += digits;
    out.append(static_cast<size_t>(exponent + 1) - digits.size(), '0');
    return kOk;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return Fail("json: cannot format number");
  out.append(buf, end);
  return kOk;
}

template <class Out, class J>
Status Append(Out& out, const J& v, const JsonForm& form) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return kOk;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return kOk;
    case nlohmann::json::value_t::number_integer:
      if (form.numbers_as_doubles) return AppendDouble(out, v.template get<double>());
      out += std::to_string(v.template get<int64_t>());
      return kOk;
    case nlohmann::json::value_t::number_unsigned:
      if (form.numbers_as_doubles) return AppendDouble(out, v.template get<double>());
      out += std::to_string(v.template get<uint64_t>());
      return kOk;
    case nlohmann::json::value_t::number_float: {
      const double d = v.template get<double>();
      return AppendDouble(out, form.numbers_as_doubles && d == 0 ? 0.0 : d);
    }
    case nlohmann::json::value_t::string:
      AppendEscaped(out, v.template get_ref<const std::string&>());
      return kOk;
    case nlohmann::json::value_t::binary:
      out += "null";
      return kOk;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (auto s = Append(out, e, form); !s) return s;
      }
      out.push_back(']');
      return kOk;
    }
    case nlohmann::json::value_t::object: {
      auto member = [&](const std::string& key, const J& value, bool first) {
        if (!first) out.push_back(',');
        AppendEscaped(out, key);
        out.push_back(':');
        return Append(out, value, form);
      };
      out.push_back('{');
      if (form.sorted_members && !std::is_same_v<J, nlohmann::json>) {  // a json is sorted already
        std::vector<std::pair<const std::string*, const J*>> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return *a.first < *b.first; });
        for (size_t i = 0; i < members.size(); ++i) {
          if (auto s = member(*members[i].first, *members[i].second, i == 0); !s) return s;
        }
      } else {
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (auto s = member(it.key(), it.value(), first); !s) return s;
          first = false;
        }
      }
      out.push_back('}');
      return kOk;
    }
  }
  out += "null";
  return kOk;
}

// About the length of the value's JSON text (exact for texts without escapes and for most numbers), so
// that the text is allocated once. A walk over the value's nodes, not over its bytes.
template <class J>
size_t SizeHint(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.template get_ref<const std::string&>().size() + 2;
    case nlohmann::json::value_t::array: {
      size_t n = 2 + v.size();
      for (const auto& e : v) n += SizeHint(e);
      return n;
    }
    case nlohmann::json::value_t::object: {
      size_t n = 2 + v.size();
      for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + 3 + SizeHint(it.value());
      return n;
    }
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return 24;
    default:
      return 5;
  }
}

template <class J>
Result<std::string> Encode(const J& value, const JsonForm& form = {}) {
  std::string out;
  out.reserve(SizeHint(value));
  if (auto s = Append(out, value, form); !s) return Fail(s.error());
  return out;
}

// Whether the text nests deeper than the limit, brackets inside strings not counted.
bool TooDeep(std::string_view text) {
  return MeasureJsonText(text, kMaxJsonDepth, SIZE_MAX).depth > kMaxJsonDepth;
}

// A parser for the common case, built for long texts: the runs of a string that hold no escape are
// copied whole. It accepts only what nlohmann's parser accepts and builds the same value (the same
// kinds of numbers, the last of duplicate members in the place of the first); on anything else it gives
// up, and the library's parser, run on the same text, gives the value or the error, word for word. It
// expects valid UTF-8, and gives up on nesting deeper than kMaxJsonDepth (which TooDeep then names).
class FastParser {
 public:
  // donate_from: the length (escapes resolved) from which a string (the first one that long) keeps no
  // copy of its own but is left in the text, for Donate; 0 for none.
  explicit FastParser(std::string_view text, size_t donate_from = 0)
      : p_(text.data()), end_(text.data() + text.size()), donate_from_(donate_from) {}

  // After a successful Parse: resolves the string left in the text (if any) at the start of `text`,
  // whose bytes the parse read, and hands it the buffer. False when that string may no longer be part
  // of the value (a member named twice replaced a value): then nothing was written, and the text is to
  // be parsed again without a donation.
  bool Donate(std::string& text) {
    if (donor_ == nullptr) return true;
    if (donor_lost_) return false;
    p_ = donor_start_;
    text.resize(Resolve<Into::kPlace>(text.data()).value_or(0));
    *donor_ = std::move(text);
    return true;
  }

  // False: give the text to the library's parser.
  bool Parse(nlohmann::ordered_json& out) {
    // A byte order mark, which the library skips, is left to it.
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) return false;
    SkipSpace();
    if (!Value(out)) return false;
    SkipSpace();
    return p_ == end_;
  }

  // The members named in `texts` and `lists` of the object that the whole text is (see
  // ReadTextMembersInPlace); false, with nothing written, when the text is not such an object or is
  // anything the parse gives up on. The texts of the lists are left where they stand: their escapes are
  // resolved there once the whole text has been read.
  bool TextMembers(std::span<const std::string_view> texts, std::span<const std::string_view> lists,
                   ditto::TextMembers& out) {
    out.texts.assign(texts.size(), std::nullopt);
    out.lists.assign(lists.size(), {});
    std::vector<bool> seen(texts.size() + lists.size(), false);
    std::vector<size_t> escaped;  // (list, element) of the list texts with escapes, as list * 2^32 + element
    SkipSpace();
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    const bool ok = Members([&](const std::string& key) {
      const auto text = std::find(texts.begin(), texts.end(), key);
      const auto list = std::find(lists.begin(), lists.end(), key);
      const size_t t = static_cast<size_t>(text - texts.begin());
      const size_t l = static_cast<size_t>(list - lists.begin());
      if (text != texts.end() || list != lists.end()) {
        const size_t k = text != texts.end() ? t : texts.size() + l;
        if (seen[k]) return false;  // which of the two counts is the library's to say
        seen[k] = true;
      }
      if (text != texts.end()) {
        if (Literal("null")) return true;
        if (p_ == end_ || *p_ != '"') return false;
        std::string v;
        if (!String(v)) return false;
        out.texts[t] = std::move(v);
        return true;
      }
      if (list != lists.end()) return Literal("null") || ListOfTexts(l, out.lists[l], escaped);
      nlohmann::ordered_json skipped;
      return Value(skipped);
    });
    if (!ok) return false;
    SkipSpace();
    if (p_ != end_) return false;
    // The whole text is read: now the texts with escapes are resolved where they stand, each shorter
    // than its escaped form.
    for (size_t e : escaped) {
      std::string_view& view = out.lists[e >> 32][e & 0xFFFFFFFF];
      char* const start = const_cast<char*>(view.data());
      p_ = start;
      view = std::string_view(start, Resolve<Into::kPlace>(start).value_or(0));
    }
    return true;
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  bool Value(nlohmann::ordered_json& out) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return Object(out);
      case '[':
        return Array(out);
      case '"': {
        if (donate_from_ > 0 && donor_ == nullptr && static_cast<size_t>(end_ - p_) > donate_from_)
          return MaybeDonor(out);
        std::string text;
        if (!String(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        if (!Literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!Literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!Literal("null")) return false;
        out = nullptr;
        return true;
      default:
        return Number(out);
    }
  }

  bool Object(nlohmann::ordered_json& out) {
    ++p_;  // '{'
    // The members are gathered apart and moved in at the end: the object's own list holds its names as
    // constants, so each time it grew it would copy every value parsed so far, large ones included.
    std::vector<std::pair<std::string, nlohmann::ordered_json>> gathered;
    const bool ok = Members([&](std::string& key) {
      // A member named twice keeps its first place and takes the last value, as in the library.
      auto same =
          std::find_if(gathered.begin(), gathered.end(), [&](const auto& m) { return m.first == key; });
      nlohmann::ordered_json* slot;
      if (same != gathered.end()) {
        if (donor_ != nullptr) donor_lost_ = true;  // the value it replaces may hold it
        slot = &same->second;
      } else {
        gathered.emplace_back(std::move(key), nullptr);
        slot = &gathered.back().second;
      }
      return Value(*slot);
    });
    if (!ok) return false;
    out = nlohmann::ordered_json::object();
    auto& members = out.get_ref<nlohmann::ordered_json::object_t&>();
    members.reserve(gathered.size());
    for (auto& [key, value] : gathered) members.emplace_back(std::move(key), std::move(value));
    return true;
  }

  bool Array(nlohmann::ordered_json& out) {
    ++p_;  // '['
    out = nlohmann::ordered_json::array();
    auto& elements = out.get_ref<nlohmann::ordered_json::array_t&>();
    return Items(']', [&] { return Value(elements.emplace_back()); });
  }

  // The members or elements of an object or a list after its opening bracket, up to `close`, one
  // nesting level deeper, each read by item(). False when it is not well formed or an item fails.
  template <class Item>
  bool Items(char close, const Item& item) {
    const Nested nested(depth_);
    if (depth_ > kMaxJsonDepth) return false;
    SkipSpace();
    if (p_ != end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!item()) return false;
      if (const int next = Next(close); next != 0) return next > 0;
    }
  }

  // The members of an object after its '{': member(key) reads the value after the colon.
  template <class Member>
  bool Members(const Member& member) {
    return Items('}', [&] {
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!String(key)) return false;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      SkipSpace();
      return member(key);
    });
  }

  // After a member or an element: 1 at the closing bracket (passed), 0 after a comma (and the space
  // after it), -1 for anything else.
  int Next(char close) {
    SkipSpace();
    if (p_ == end_) return -1;
    if (*p_ == close) {
      ++p_;
      return 1;
    }
    if (*p_ != ',') return -1;
    ++p_;
    SkipSpace();
    return 0;
  }

  // The end of the run of bytes from p that a string holds as they are (no quote, backslash or control
  // character), eight at a time.
  const char* PlainRunEnd(const char* p) const {
    for (uint64_t w; end_ - p >= 8; p += 8) {
      std::memcpy(&w, p, 8);
      if ((HasLess(w, 0x20) | HasByte(w, '"') | HasByte(w, '\\')) != 0) break;
    }
    while (p != end_ && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
    return p;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 when they are not.
  int Hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = Hex(p_[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  template <class Put>
  static void PutCodePoint(const Put& put, uint32_t cp) {
    if (cp < 0x80) {
      put(static_cast<char>(cp));
    } else if (cp < 0x800) {
      put(static_cast<char>(0xC0 | (cp >> 6)));
      put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      put(static_cast<char>(0xE0 | (cp >> 12)));
      put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      put(static_cast<char>(0xF0 | (cp >> 18)));
      put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      put(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Where the string whose text starts at p ends (its closing quote), escapes skipped; end_ when the
  // text ends first. A bound for the room its text needs, as an escape is never shorter than what it
  // stands for.
  const char* StringEnd(const char* p) const {
    for (;;) {
      p = PlainRunEnd(p);
      if (p == end_ || *p == '"') return p;
      p += *p == '\\' && end_ - p >= 2 ? 2 : 1;  // an escape, or a control character the parse refuses
    }
  }

  // A string from its opening quote; appends its text to out (a std::string, or a sink of the same
  // shape: append of a range, push_back).
  // How Resolve treats the text it reads: counts it, writes it elsewhere, or writes it where it stands.
  enum class Into { kCount, kCopy, kPlace };

  // Reads the string whose bytes start at p_ (after its opening quote) up to and past its closing
  // quote, resolving its escapes; writes the text from `out` on (not for kCount), which for kPlace lies
  // inside the string's own bytes at or before p_: the writing never overtakes the reading, as no
  // escape is shorter than what it stands for. Returns the text's length, nullopt for a string the
  // parse gives up on. The runs without escapes go eight bytes at a time.
  template <Into kInto>
  std::optional<size_t> Resolve(char* out) {
    size_t len = 0;
    const auto put = [&](char c) {
      if constexpr (kInto != Into::kCount) out[len] = c;
      ++len;
    };
    for (;;) {
      for (uint64_t w; end_ - p_ >= 8; p_ += 8, len += 8) {
        std::memcpy(&w, p_, 8);
        if ((HasLess(w, 0x20) | HasByte(w, '"') | HasByte(w, '\\')) != 0) break;
        if constexpr (kInto != Into::kCount) std::memcpy(out + len, &w, 8);
      }
      // Byte by byte up to the next byte that is not plain, and that one.
      for (;;) {
        if (p_ == end_) return std::nullopt;
        const char c = *p_++;
        if (c == '"') return len;
        if (c == '\\') {
          if (!Escape(put)) return std::nullopt;
          break;
        }
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;  // a control character
        put(c);
      }
    }
  }

  // The escape after a backslash, its text given to put.
  template <class Put>
  bool Escape(const Put& put) {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"':
        put('"');
        return true;
      case '\\':
        put('\\');
        return true;
      case '/':
        put('/');
        return true;
      case 'b':
        put('\b');
        return true;
      case 'f':
        put('\f');
        return true;
      case 'n':
        put('\n');
        return true;
      case 'r':
        put('\r');
        return true;
      case 't':
        put('\t');
        return true;
      case 'u': {
        const int hi = Hex4();
        if (hi < 0) return false;
        if (hi >= 0xDC00 && hi <= 0xDFFF) return false;  // a low surrogate alone
        if (hi >= 0xD800 && hi <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          const int lo = Hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) return false;
          PutCodePoint(put, 0x10000 + ((static_cast<uint32_t>(hi) - 0xD800) << 10) +
                                (static_cast<uint32_t>(lo) - 0xDC00));
        } else {
          PutCodePoint(put, static_cast<uint32_t>(hi));
        }
        return true;
      }
      default:
        return false;
    }
  }

  // A string value from its opening quote, which may be the one left in the text for Donate: checked
  // now, resolved there once the whole text is read. The value's text object stays where it is while
  // the value moves about (nlohmann holds it by pointer), so it is found again.
  bool MaybeDonor(nlohmann::ordered_json& out) {
    const char* start = p_ + 1;
    p_ = start;
    const auto len = Resolve<Into::kCount>(nullptr);
    if (!len) return false;
    if (*len < donate_from_) {  // too short once its escapes are resolved: a text of its own after all
      p_ = start - 1;
      std::string text;
      if (!String(text)) return false;
      out = std::move(text);
      return true;
    }
    out = std::string();
    donor_ = out.get_ptr<std::string*>();
    donor_start_ = start;
    return true;
  }

  // A string from its opening quote; appends its text to out.
  bool String(std::string& out) {
    ++p_;  // '"'
    const char* run = PlainRunEnd(p_);
    if (run != end_ && *run == '"') {  // no escape at all: one copy
      out.append(p_, run);
      p_ = run + 1;
      return true;
    }
    // Room for the whole text at once, written in place: a long text with escapes would otherwise be
    // copied each time it grew.
    const size_t old = out.size();
    bool ok = false;
    out.resize_and_overwrite(old + static_cast<size_t>(StringEnd(run) - p_), [&](char* buf, size_t) {
      const auto len = Resolve<Into::kCopy>(buf + old);
      ok = len.has_value();
      return old + len.value_or(0);
    });
    return ok;
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? as the library reads it: an integer that fits 64 bits
  // (unsigned without a sign, signed with one) is an integer, any other number a double.
  bool Number(nlohmann::ordered_json& out) {
    const char* start = p_;
    const char* p = p_;
    const bool negative = p != end_ && *p == '-';
    if (negative) ++p;
    if (p == end_ || !Digit(*p)) return false;
    if (*p == '0') {
      ++p;
    } else {
      while (p != end_ && Digit(*p)) ++p;
    }
    bool integral = true;
    if (p != end_ && *p == '.') {
      integral = false;
      ++p;
      if (p == end_ || !Digit(*p)) return false;
      while (p != end_ && Digit(*p)) ++p;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      integral = false;
      ++p;
      if (p != end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_ || !Digit(*p)) return false;
      while (p != end_ && Digit(*p)) ++p;
    }
    if (integral) {
      if (negative) {
        int64_t v = 0;
        if (auto [q, ec] = std::from_chars(start, p, v); ec == std::errc() && q == p) {
          out = v;
          p_ = p;
          return true;
        }
      } else {
        uint64_t v = 0;
        if (auto [q, ec] = std::from_chars(start, p, v); ec == std::errc() && q == p) {
          out = v;
          p_ = p;
          return true;
        }
      }
      // Too large for 64 bits: a double, as below.
    }
    double d = 0;
    auto [q, ec] = std::from_chars(start, p, d);
    // Out of range either way (the library refuses an infinite result): its parser decides.
    if (ec != std::errc() || q != p || !std::isfinite(d)) return false;
    out = d;
    p_ = p;
    return true;
  }

  // A list of texts from its '['; each text a view of its bytes in the whole text, those with escapes
  // noted in `escaped` to be resolved once the whole text is read.
  bool ListOfTexts(size_t list, std::vector<std::string_view>& out, std::vector<size_t>& escaped) {
    if (p_ == end_ || *p_ != '[') return false;
    ++p_;
    return Items(']', [&] {
      if (p_ == end_ || *p_ != '"' || out.size() > 0xFFFFFFFF) return false;
      const char* start = ++p_;
      const auto len = Resolve<Into::kCount>(nullptr);
      if (!len) return false;
      const auto raw = static_cast<size_t>(p_ - 1 - start);
      if (*len != raw) escaped.push_back((list << 32) | out.size());
      out.emplace_back(start, raw);
      return true;
    });
  }

  // One level of nesting for as long as it lives.
  struct Nested {
    explicit Nested(int& depth) : depth(++depth) {}
    ~Nested() { --depth; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
    int& depth;
  };

  const char* p_;
  const char* const end_;
  int depth_ = 0;  // arrays and objects open around the parse position
  const size_t donate_from_;
  std::string* donor_ = nullptr;       // the text object of the string left in the text
  const char* donor_start_ = nullptr;  // its first byte there
  bool donor_lost_ = false;
};

}  // namespace

Result<std::string> EncodeJson(const nlohmann::ordered_json& value) { return Encode(value); }
Result<std::string> EncodeJson(const nlohmann::json& value) { return Encode(value); }
Result<std::string> EncodeJson(const nlohmann::ordered_json& value, const JsonForm& form) {
  return Encode(value, form);
}
Result<std::string> EncodeJson(const nlohmann::json& value, const JsonForm& form) {
  return Encode(value, form);
}
Status AppendJson(std::string& out, const nlohmann::ordered_json& value) {
  return Append(out, value, JsonForm{});
}
Status AppendJson(std::string& out, const nlohmann::ordered_json& value, const JsonForm& form) {
  return Append(out, value, form);
}
Status AppendJson(std::string& out, const nlohmann::json& value, const JsonForm& form) {
  return Append(out, value, form);
}
void AppendJsonString(std::string& out, std::string_view text) { AppendEscaped(out, text); }
size_t EncodedSizeHint(const nlohmann::ordered_json& value) { return SizeHint(value); }

Result<JsonHead> EncodeJsonHead(const nlohmann::ordered_json& value, size_t max) {
  HeadSink sink(max);
  if (auto s = Append(sink, value, JsonForm{}); !s) return Fail(s.error());
  return JsonHead{std::move(sink.head()), sink.size()};
}

namespace {

// DecodeJson of a valid UTF-8 text; with `owner` (the text's own buffer, given up) a long text inside
// the value keeps that buffer.
Result<nlohmann::ordered_json> DecodeValid(std::string_view text, std::string* owner) {
  try {
    // The fast parse refuses nesting deeper than the limit, so only a text it gives up on needs the
    // depth counted before the library's parser sees it.
    nlohmann::ordered_json value;
    // Only a string whose own bytes (its escapes resolved) are at least half the text, and of a size
    // worth the while, keeps the buffer: it then holds at most twice its own bytes.
    constexpr size_t kDonateFrom = 64 * 1024;
    FastParser parser(text, owner != nullptr ? std::max(kDonateFrom, text.size() / 2) : 0);
    if (parser.Parse(value)) {
      if (owner == nullptr || parser.Donate(*owner)) return value;
      return DecodeValid(text, nullptr);
    }
    // The library's parser stops at a NUL byte (and refuses the text then): what lies after one does not
    // decide the depth (nor does it for MeasureJsonText).
    if (TooDeep(text)) return Fail("json: nesting too deep");
    return ParseJsonText<nlohmann::ordered_json>(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("json: {}", e.what()));
  } catch (const std::exception& e) {
    return Fail(fmt::format("json: {}", e.what()));
  }
}

// Whether the text stays within the limits: measured before anything of it is built (a repair of
// invalid UTF-8 changes no byte the count looks at). The nesting is measured on the way, and named as
// the decoding names it: a text too deep holds many values too, and fails for the first bound it passes.
Status WithinLimits(std::string_view text, const JsonLimits& limits) {
  if (limits.max_values == 0) return kOk;
  const JsonTextSize size = MeasureJsonText(text, kMaxJsonDepth, limits.max_values);
  if (size.depth > kMaxJsonDepth) return Fail("json: nesting too deep");
  if (size.values > limits.max_values)
    return Fail(fmt::format("json: more than {} values", limits.max_values));
  return kOk;
}

}  // namespace

Result<nlohmann::ordered_json> DecodeJson(std::string_view text, const JsonLimits& limits) {
  ZAVO_RETURN_IF_ERROR(WithinLimits(text, limits));
  if (!IsValidUtf8(text)) return DecodeValid(RepairUtf8(text), nullptr);
  return DecodeValid(text, nullptr);
}

Result<nlohmann::ordered_json> DecodeJsonTaking(std::string&& text, const JsonLimits& limits) {
  ZAVO_RETURN_IF_ERROR(WithinLimits(text, limits));
  std::string owned = std::move(text);
  if (!IsValidUtf8(owned)) owned = RepairUtf8(owned);
  return DecodeValid(owned, &owned);
}

std::optional<TextMembers> ReadTextMembersInPlace(std::string& text, std::span<const std::string_view> texts,
                                                  std::span<const std::string_view> lists) {
  if (!IsValidUtf8(text)) return std::nullopt;
  TextMembers out;
  try {
    if (!FastParser(text).TextMembers(texts, lists, out)) return std::nullopt;
  } catch (const std::exception&) {  // out of memory for a skipped member
    return std::nullopt;
  }
  return out;
}

}  // namespace zavo::ditto
