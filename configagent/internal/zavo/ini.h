// A small INI document that keeps what it does not change byte for byte: comments, blank lines, the
// order of sections and keys and lines it cannot read stay as they were. Keys before the first section
// header belong to the default section (""). A key line is "name = value" or "name: value"; the value is
// trimmed and loses one pair of surrounding quotes. A changed key keeps its line's text up to the value;
// a new key is written "name = value" after the last key of its section, a new section at the end.
// Not thread-safe; a value type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::configagent {

class IniFile {
 public:
  [[nodiscard]] static IniFile Parse(std::string_view text);
  [[nodiscard]] std::string Text() const;

  [[nodiscard]] bool HasSection(std::string_view section) const;
  void AddSection(std::string_view section);
  [[nodiscard]] std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  // Sets the key (adding the section when missing).
  void Set(std::string_view section, std::string_view key, std::string_view value);
  void Delete(std::string_view section, std::string_view key);

 private:
  struct Line {
    std::string text;     // as read, without its line feed
    std::string section;  // the section it belongs to (its own name for a header)
    bool header = false;
    std::string key;  // key lines only
    std::string value;
    size_t value_at = 0;  // where the value text starts in text
  };
  [[nodiscard]] const Line* Find(std::string_view section, std::string_view key) const;
  std::vector<Line> lines_;
  bool final_newline_ = true;
};

}  // namespace zavo::configagent
