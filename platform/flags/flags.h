// Command-line flags with the rules every program of the suite follows.
//
// The rules are those of Go's `flag` package, because the programs' command lines, their error texts and
// their usage listings must read the same on every device:
//   - a flag is one or two dashes and its name: -name, --name;
//   - its value follows after "=" (-name=v) or as the next argument (-name v);
//   - a bool flag alone means true and takes a value only after "=" (-b=false);
//   - "--" ends the flags, and so does the first argument that is not a flag ("-" alone is not a flag);
//   - "-h" and "-help", when no such flag is defined, ask for the usage listing (Parse reports kErrHelp).
// Errors carry Go's texts: "flag provided but not defined: -x", "flag needs an argument: -f",
// "invalid value \"v\" for flag -f: <cause>", "invalid boolean value \"v\" for -b: parse error",
// "bad flag syntax: ---x".
//
// A FlagSet is built and parsed on one thread at start-up; afterwards it is read-only and may be read from
// any thread. Pointers returned by the definers stay valid for the life of the set.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace zavo::flags {

// Returned (as the error's sentinel) by Parse for "-h" / "-help" when the set defines neither.
inline const ErrorSentinel kErrHelp{"flag: help requested"};

enum class Kind { kText, kBool, kInt64, kUint64, kDuration, kTextList, kCustom };

// The typed value of a flag. kText and kCustom hold a std::string, kTextList a vector of texts.
using Value =
    std::variant<std::string, bool, int64_t, uint64_t, std::chrono::nanoseconds, std::vector<std::string>>;

// Checks (and may normalise) the text given to a custom flag. An error's message becomes the cause in
// "invalid value \"v\" for flag -f: <cause>".
using TextParser = std::function<Result<std::string>(std::string_view)>;

// A defined flag.
struct Flag {
  std::string name;
  std::string usage;  // help text, back quotes included
  Kind kind = Kind::kText;
  Value value;                // current value (the default until the command line sets it)
  std::string default_text;   // the default as the listing shows it
  bool hide_default = false;  // never show the default in the listing (for secrets)
  TextParser parser;          // kCustom only

  // The current value in its text form (texts as they are, durations as "1m30s", lists joined by " ").
  [[nodiscard]] std::string ValueText() const;
};

class FlagSet {
 public:
  // name heads the usage listing: "Usage of <name>:".
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }

  // Definers. Defining a name twice is a programming error and aborts with "flag redefined: <name>".
  std::string* Text(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  int64_t* Int64(std::string name, int64_t def, std::string usage);
  uint64_t* Uint64(std::string name, uint64_t def, std::string usage);
  std::chrono::nanoseconds* Duration(std::string name, std::chrono::nanoseconds def, std::string usage);
  // One argument split at white space; an argument holding no word fails with "value cannot be empty".
  // A later occurrence replaces the earlier list.
  std::vector<std::string>* TextList(std::string name, std::vector<std::string> def, std::string usage);
  // A text checked by parser (for example a URL flag rejecting "hub" with "invalid URL").
  std::string* Custom(std::string name, std::string def, std::string usage, TextParser parser);

  // Keeps the default of a defined flag out of the usage listing.
  void HideDefault(std::string_view name);

  // Parses the arguments (without the program name). Stops at the first non-flag or after "--";
  // Args() then holds the rest. A failure is an Error with Go's text, or kErrHelp.
  [[nodiscard]] Status Parse(const std::vector<std::string>& args);
  // Parse for main(): on an error prints the error and the usage listing on standard error and exits 2;
  // on help prints the usage listing on standard error and exits 0.
  void ParseOrExit(int argc, const char* const* argv);
  void ParseOrExit(const std::vector<std::string>& args);

  [[nodiscard]] const std::vector<std::string>& Args() const { return args_; }
  [[nodiscard]] bool Parsed() const { return parsed_; }

  // The flag of that name, or nullptr.
  [[nodiscard]] const Flag* Lookup(std::string_view name) const;
  // Every flag given on the command line, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  // Every defined flag, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  [[nodiscard]] bool IsSet(std::string_view name) const;

  // The usage listing: "Usage of <name>:\n" then every flag in name order, each as
  //   "  -name arg\n    \thelp text (default v)\n".
  [[nodiscard]] std::string Usage() const;

 private:
  Flag* Define(std::string name, std::string usage, Kind kind, Value def);
  [[nodiscard]] Status Set(Flag& flag, std::string_view text);
  [[nodiscard]] Result<bool> ParseOne(std::vector<std::string>::const_iterator& it,
                                      std::vector<std::string>::const_iterator end);

  const std::string name_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> formal_;
  std::map<std::string, Flag*, std::less<>> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
[[nodiscard]] std::optional<bool> ParseBool(std::string_view s);
// Go's strconv.ParseInt/ParseUint with base 0: decimal, 0x.., 0o.., 0b.., leading-0 octal, "_" between
// digits. The error text is "parse error" or "value out of range".
[[nodiscard]] Result<int64_t> ParseInt64(std::string_view s);
[[nodiscard]] Result<uint64_t> ParseUint64(std::string_view s);

}  // namespace zavo::flags
