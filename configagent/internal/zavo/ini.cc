/*
 * Holds an INI text as a flat list of lines, each tagged with its section, and edits that list in
 * place. Parse builds the list, Text joins it again, and the lookups in between match on section
 * and key. A line that is neither a header nor a key has an empty key, which is how Find and
 * Delete pass over it.
 */
#include "configagent/internal/zavo/ini.h"

#include "platform/base/text.h"

namespace zavo::configagent {
namespace {

std::string Unquote(std::string_view v) {
  // The size check keeps a lone quote character from counting as both ends.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return std::string(v.substr(1, v.size() - 2));
  }
  return std::string(v);
}

}  // namespace

IniFile IniFile::Parse(std::string_view text) {
  IniFile f;
  f.final_newline_ = text.empty() || text.back() == '\n';
  std::string section;
  std::string_view rest = text, raw;
  while (NextLine(rest, raw)) {
    Line l;
    l.text = std::string(raw);
    const std::string_view t = TrimSpace(raw);
    // The name ends at the first ']', so "[ a ] # x" opens section "a". A line with '[' but no ']'
    // goes on to the key test: "[a=b" is a key named "[a".
    if (!t.empty() && t.front() == '[' && t.find(']') != std::string_view::npos) {
      section = std::string(TrimSpace(t.substr(1, t.find(']') - 1)));
      l.header = true;
    } else if (!t.empty() && t.front() != '#' && t.front() != ';') {
      // The first of either separator counts: "a:b=c" has key "a" and value "b=c".
      const size_t sep = raw.find_first_of("=:");
      if (sep != std::string_view::npos && !TrimSpace(raw.substr(0, sep)).empty()) {
        l.key = std::string(TrimSpace(raw.substr(0, sep)));
        size_t at = sep + 1;
        while (at < raw.size() && (raw[at] == ' ' || raw[at] == '\t')) ++at;
        // An offset into the untrimmed line, for Set to cut at: "k = v" gives 4.
        l.value_at = at;
        l.value = Unquote(TrimSpace(raw.substr(at)));
      }
    }
    l.section = section;
    f.lines_.push_back(std::move(l));
  }
  return f;
}

std::string IniFile::Text() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    out += lines_[i].text;
    if (i + 1 < lines_.size() || final_newline_) out += "\n";
  }
  return out;
}

bool IniFile::HasSection(std::string_view section) const {
  if (section.empty()) return true;
  for (const Line& l : lines_)
    if (l.header && l.section == section) return true;
  return false;
}

void IniFile::AddSection(std::string_view section) {
  if (HasSection(section)) return;
  if (!lines_.empty() && !final_newline_) final_newline_ = true;
  Line l;
  l.text = "[" + std::string(section) + "]";
  l.section = std::string(section);
  l.header = true;
  lines_.push_back(std::move(l));
  final_newline_ = true;
}

// The first match wins among duplicates. The pointer goes into lines_, so adding or erasing a line
// makes it invalid.
const IniFile::Line* IniFile::Find(std::string_view section, std::string_view key) const {
  for (const Line& l : lines_)
    if (!l.header && !l.key.empty() && l.section == section && l.key == key) return &l;
  return nullptr;
}

std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
  const Line* l = Find(section, key);
  if (l == nullptr) return std::nullopt;
  return l->value;
}

void IniFile::Set(std::string_view section, std::string_view key, std::string_view value) {
  if (const Line* found = Find(section, key)) {
    Line& l = const_cast<Line&>(*found);
    // Everything from value_at on is replaced, old quotes and trailing blanks included; the offset
    // itself stays right.
    l.text = l.text.substr(0, l.value_at) + std::string(value);
    l.value = std::string(value);
    return;
  }
  AddSection(section);
  Line l;
  l.key = std::string(key);
  l.value = std::string(value);
  l.section = std::string(section);
  l.text = l.key + " = " + l.value;
  l.value_at = l.key.size() + 3;
  // After the last key (or the header) of the section; the default section ends at the first header.
  size_t at = 0;
  // The default section has no header, so it counts as seen from the start. With no keys in it, at
  // stays 0 and the new key goes above the first header.
  bool seen = section.empty();
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Line& x = lines_[i];
    if (x.section != section) {
      if (seen && x.header) break;
      continue;
    }
    // Blank and comment lines do not move at: for "[s]", "a=1", "", "[t]" it ends at 2, before the
    // blank line.
    if (x.header || !x.key.empty()) at = i + 1;
    seen = true;
  }
  lines_.insert(lines_.begin() + static_cast<ptrdiff_t>(at), std::move(l));
  if (lines_.size() == 1) final_newline_ = true;
}

void IniFile::Delete(std::string_view section, std::string_view key) {
  // Removes every duplicate, where Find sees just the first; the header stays.
  std::erase_if(lines_, [&](const Line& l) {
    return !l.header && !l.key.empty() && l.section == section && l.key == key;
  });
}

}  // namespace zavo::configagent
