// Shell-style file name patterns: "*" (any run of characters but "/"), "?" (one character but "/"),
// "[...]" classes with ranges and "^" negation, and "\" to quote the next character. Matching a name
// costs at most the pattern's length per character of the name, whatever the pattern holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace zavo::upload {

// "syntax error in pattern" for a malformed pattern.
[[nodiscard]] Status CheckPattern(std::string_view pattern);
// Whether the whole name matches the pattern; a malformed pattern is an error.
[[nodiscard]] Result<bool> MatchPattern(std::string_view pattern, std::string_view name);
// The existing paths that match the pattern, in name order within each directory (unreadable
// directories give no matches); a pattern without special characters gives itself when it exists.
[[nodiscard]] Result<std::vector<std::string>> Glob(const std::string& pattern);

}  // namespace zavo::upload
