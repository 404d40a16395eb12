// The plugin's readers: an exception of the parser (or of building the tree) never crosses the plugin's
// border; it becomes the reader's false and its text.
#pragma once

#include <exception>
#include <string>

namespace zavo::configagent {

// Runs read(); false, with the exception's text in `error`, when it throws.
template <class Read>
bool ReadCaught(Read read, std::string& error) {
  try {
    read();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace zavo::configagent
