#include "configagent/internal/zavo/formats/formats.h"

namespace zavo::configagent {

Result<Formats> OpenFormats(const char* file) {
  auto library = SharedLibrary::OpenPlugin(file, "the yaml and toml plugin");
  if (!library) return std::unexpected(library.error());
  Formats formats;
  formats.FindIn(*library);
  if (auto found = library->Found(); !found) return std::unexpected(found.error());
  return formats;
}

Result<const Formats*> LoadFormats() {
  static const Result<Formats> formats = OpenFormats(kFormatsLibrary);
  if (!formats) return std::unexpected(formats.error());
  return &*formats;
}

}  // namespace zavo::configagent
