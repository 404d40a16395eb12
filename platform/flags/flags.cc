/*
 * Turns a list of arguments into typed values that callers read through pointers they got when
 * defining the flags. Define stores each flag in formal_; Parse then calls ParseOne until it
 * reports a stop or an error. ParseOne splits off the name, looks it up, hands the text to Set and
 * records the flag in actual_. Set converts by kind, and its error becomes the cause in ParseOne's
 * message. Flags have to be defined before Parse, because an unknown name ends parsing. Usage
 * renders the same formal_ map, and ParseOrExit turns a failed Parse into output and an exit
 * status.
 */
#include "platform/flags/flags.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/base/text.h"
#include "platform/log/journal.h"

namespace zavo::flags {

namespace {

// Set passes these texts up and ParseOne puts them at the end of its message, so a change here
// changes what users read.
const char kParseError[] = "parse error";
const char kRangeError[] = "value out of range";

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Serves both ValueText and the default text kept by Define. Each alternative of Value has its own
// overload, so a bool prints as a word and not as a number.
std::string TextOf(const Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
    std::string operator()(const std::vector<std::string>& l) const { return JoinWords(l); }
  };
  return std::visit(Visitor{}, v);
}

// The text the zero value of a kind prints as; a default equal to it is not shown in the listing.
std::string_view ZeroText(Kind kind) {
  // Usage compares texts, not values, so these must equal what TextOf gives for the same zero. An
  // empty list joins to "" and therefore belongs to the default branch.
  switch (kind) {
    case Kind::kBool:
      return "false";
    case Kind::kInt64:
    case Kind::kUint64:
      return "0";
    case Kind::kDuration:
      return "0s";
    default:
      return "";
  }
}

// The argument name when the help text names none.
std::string_view KindArgName(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "string";
    case Kind::kBool:
      return "";
    case Kind::kInt64:
      return "int";
    case Kind::kUint64:
      return "uint";
    case Kind::kDuration:
      return "duration";
    default:
      return "value";
  }
}

// Go's underscoreOK: "_" only between digits or after a base prefix, and only with a base prefix.
bool UnderscoresOk(std::string_view s) {
  // Class of the previous character: '^' at the start, '0' for a digit or a base prefix, '_' for
  // an underscore, '!' for anything else. An underscore needs '0' before it and a digit after it,
  // so "1_000" and "0x_1F" pass while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char c = static_cast<char>(s[1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      hex = c == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const bool digit = (c >= '0' && c <= '9') || (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'));
    if (digit) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Parses an unsigned magnitude with Go's base-0 rules. Sets range=true on overflow.
std::optional<uint64_t> ParseMagnitude(std::string_view s, bool& range) {
  range = false;
  if (s.empty()) return std::nullopt;
  // The underscore check needs the prefix that is cut from s below: "0x_1F" shrinks to "_1F",
  // which would be refused for its leading underscore.
  const std::string_view orig = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it. "0x" is too short, so it reaches the octal
    // branch, where 'x' maps to 33, is not below 8 and gives nullopt. A lone "0" stays decimal.
    if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() > 1) {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t v = 0;
  bool any = false;
  bool underscores = false;
  for (const char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    any = true;
    // Tests by division whether v * base + d still fits, so the test itself cannot wrap. For
    // 18446744073709551616 the last step has v = 1844674407370955161 and d = 6; the limit is
    // 1844674407370955160, so the number is out of range.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) {
      range = true;
      v = std::numeric_limits<uint64_t>::max();
      // Scanning goes on so that a bad character further along still gives a parse error, not a
      // range error. With v at the maximum, each later digit overflows again.
      continue;
    }
    v = v * base + d;
  }
  // Refuses a prefix followed by underscores alone, such as "0x_".
  if (!any) return std::nullopt;
  if (underscores && !UnderscoresOk(orig)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

Result<uint64_t> ParseUint64(std::string_view s) {
  bool range = false;
  // No sign is stripped here, so "-1" and "+1" fail as parse errors at their first character.
  const auto v = ParseMagnitude(s, range);
  if (!v) return Fail(kParseError);
  if (range) return Fail(kRangeError);
  return *v;
}

Result<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool range = false;
  const auto v = ParseMagnitude(digits, range);
  if (!v) return Fail(kParseError);
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (range || (!neg && *v > kMaxPos) || (neg && *v > kMaxPos + 1)) return Fail(kRangeError);
  // The magnitude 9223372036854775808 is allowed only with a minus and does not fit a positive
  // int64_t, so the minimum is returned directly instead of by negation.
  if (neg) return *v == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*v);
  return static_cast<int64_t>(*v);
}

std::string Flag::ValueText() const { return TextOf(value); }

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

Flag* FlagSet::Define(std::string name, std::string usage, Kind kind, Value def) {
  // emplace would keep the first entry and destroy the new Flag, leaving raw dangling, so a
  // duplicate name has to stop here.
  if (formal_.contains(name)) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  auto flag = std::make_unique<Flag>();
  flag->name = name;
  flag->usage = std::move(usage);
  flag->kind = kind;
  // Taken before def is moved away, and kept apart from value so that the listing shows the
  // default even after parsing.
  flag->default_text = TextOf(def);
  flag->value = std::move(def);
  Flag* raw = flag.get();
  formal_.emplace(std::move(name), std::move(flag));
  return raw;
}

std::string* FlagSet::Text(std::string name, std::string def, std::string usage) {
  // Points into the variant of a heap-allocated Flag, so later definitions do not move it. Set
  // must keep assigning the alternative that Define stored: that overwrites the object in place,
  // while another type would leave this pointer dangling.
  return &std::get<std::string>(
      Define(std::move(name), std::move(usage), Kind::kText, std::move(def))->value);
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  return &std::get<bool>(Define(std::move(name), std::move(usage), Kind::kBool, def)->value);
}

int64_t* FlagSet::Int64(std::string name, int64_t def, std::string usage) {
  return &std::get<int64_t>(Define(std::move(name), std::move(usage), Kind::kInt64, def)->value);
}

uint64_t* FlagSet::Uint64(std::string name, uint64_t def, std::string usage) {
  return &std::get<uint64_t>(Define(std::move(name), std::move(usage), Kind::kUint64, def)->value);
}

std::chrono::nanoseconds* FlagSet::Duration(std::string name, std::chrono::nanoseconds def,
                                            std::string usage) {
  return &std::get<std::chrono::nanoseconds>(
      Define(std::move(name), std::move(usage), Kind::kDuration, def)->value);
}

std::vector<std::string>* FlagSet::TextList(std::string name, std::vector<std::string> def,
                                            std::string usage) {
  return &std::get<std::vector<std::string>>(
      Define(std::move(name), std::move(usage), Kind::kTextList, std::move(def))->value);
}

std::string* FlagSet::Custom(std::string name, std::string def, std::string usage, TextParser parser) {
  // The default is stored as given; parser sees only text that comes through Set.
  Flag* f = Define(std::move(name), std::move(usage), Kind::kCustom, std::move(def));
  f->parser = std::move(parser);
  return &std::get<std::string>(f->value);
}

void FlagSet::HideDefault(std::string_view name) {
  const auto it = formal_.find(name);
  // An unknown name is ignored, so this has to be called after the flag is defined.
  if (it != formal_.end()) it->second->hide_default = true;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  const auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : it->second.get();
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.contains(name); }

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [_, f] : actual_) fn(*f);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [_, f] : formal_) fn(*f);
}

Status FlagSet::Set(Flag& flag, std::string_view text) {
  // Each case converts first and assigns last, so a failure leaves the previous value in place.
  switch (flag.kind) {
    case Kind::kText:
      flag.value = std::string(text);
      return kOk;
    case Kind::kBool: {
      const auto b = ParseBool(text);
      if (!b) return Fail(kParseError);
      flag.value = *b;
      return kOk;
    }
    case Kind::kInt64: {
      auto v = ParseInt64(text);
      if (!v) return Fail(v.error());
      flag.value = *v;
      return kOk;
    }
    case Kind::kUint64: {
      auto v = ParseUint64(text);
      if (!v) return Fail(v.error());
      flag.value = *v;
      return kOk;
    }
    case Kind::kDuration: {
      const auto d = ParseDuration(text);
      if (!d) return Fail(kParseError);
      flag.value = *d;
      return kOk;
    }
    case Kind::kTextList: {
      std::vector<std::string> words;
      for (const auto w : Fields(text)) words.emplace_back(w);
      if (words.empty()) return Fail("value cannot be empty");
      flag.value = std::move(words);
      return kOk;
    }
    case Kind::kCustom: {
      if (!flag.parser) {
        flag.value = std::string(text);
        return kOk;
      }
      auto v = flag.parser(text);
      if (!v) return Fail(v.error());
      flag.value = std::move(*v);
      return kOk;
    }
  }
  return Fail(kParseError);
}

Result<bool> FlagSet::ParseOne(std::vector<std::string>::const_iterator& it,
                               std::vector<std::string>::const_iterator end) {
  if (it == end) return false;
  const std::string& s = *it;
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++it;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
  // Steps past the flag before the lookup. After an unknown name or a bad value Args() therefore
  // starts behind it, while the syntax error above leaves it as the first element.
  ++it;
  bool has_value = false;
  std::string value;
  // The "=" cannot be the first character of the name.
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    // Splits at the first "=" only: "text=x=y" gives the name "text" and the value "x=y".
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  const auto f = formal_.find(name);
  if (f == formal_.end()) {
    // The value is already cut off, so "-help=x" asks for help too.
    if (name == "help" || name == "h") return Fail(kErrHelp);
    return Fail("flag provided but not defined: -" + name);
  }
  Flag& flag = *f->second;
  if (flag.kind == Kind::kBool) {
    if (has_value) {
      if (auto st = Set(flag, value); !st)
        return Fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + st.error().message());
    } else {
      flag.value = true;
    }
  } else {
    // The next argument is taken whatever it looks like, so "-text -b" stores "-b". has_value
    // tells a missing argument from an empty one: "-text=" is valid.
    if (!has_value && it != end) {
      has_value = true;
      value = *it;
      ++it;
    }
    if (!has_value) return Fail("flag needs an argument: -" + name);
    if (auto st = Set(flag, value); !st)
      return Fail("invalid value " + Quote(value) + " for flag -" + name + ": " + st.error().message());
  }
  // Reached only once the value was accepted. A repeated flag rewrites the same entry, and a flag
  // given its own default still counts as set.
  actual_[flag.name] = &flag;
  return true;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  // Parsed() is true even after a failure. Values and actual_ are not reset, so a second call
  // builds on the first.
  parsed_ = true;
  auto it = args.begin();
  for (;;) {
    auto more = ParseOne(it, args.end());
    if (!more) {
      args_.assign(it, args.end());
      return Fail(more.error());
    }
    if (!*more) break;
  }
  args_.assign(it, args.end());
  return kOk;
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [_, f] : formal_) {
    std::string line = "  -" + f->name;
    // The first back-quoted word names the argument and loses its quotes; without one the kind's name.
    std::string usage = f->usage;
    std::string arg(KindArgName(f->kind));
    if (const size_t open = usage.find('`'); open != std::string::npos) {
      // Without a closing quote the help text and the kind's name stay as they are. With "uses `a`
      // and `b`" the argument is "a" and the text becomes "uses a and `b`".
      if (const size_t close = usage.find('`', open + 1); close != std::string::npos) {
        arg = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + arg + usage.substr(close + 1);
      }
    }
    if (!arg.empty()) line += " " + arg;
    // One-letter bool flags keep their help on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (const char c : usage) {
      if (c == '\n')
        line += "\n    \t";
      else
        line += c;
    }
    if (!f->hide_default && f->default_text != ZeroText(f->kind)) {
      if (f->kind == Kind::kText)
        line += " (default " + Quote(f->default_text) + ")";
      else
        line += " (default " + f->default_text + ")";
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::ParseOrExit(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOrExit(args);
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  const auto st = Parse(args);
  if (st) return;
  std::string text;
  const bool help = st.error().Is(kErrHelp);
  // For help the sentinel's message is left out, so the listing stands alone.
  if (!help) text = st.error().message() + "\n";
  text += Usage();
  (void)log::WriteStderr(text, help ? log::kPriorityInfo : log::kPriorityErr);
  std::exit(help ? 0 : 2);
}

}  // namespace zavo::flags
