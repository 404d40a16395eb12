#include "platform/base/shared_library.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace zavo {
namespace {
std::string LoaderReason() {
  const char* reason = ::dlerror();
  return reason != nullptr ? reason : "unknown reason";
}
}  // namespace

Result<SharedLibrary> SharedLibrary::OpenPlugin(const char* file, std::string name) {
  // The directory of the object this function is in. Not the search path of dlopen's caller: under the
  // address sanitizer that caller is the sanitizer's runtime, whose search path knows nothing of ours.
  Dl_info self{};
  if (::dladdr(reinterpret_cast<const void*>(&SharedLibrary::OpenPlugin), &self) == 0 ||
      self.dli_fname == nullptr) {
    return Fail(fmt::format("cannot load {}: the suite's library directory is unknown", name));
  }
  std::string path = self.dli_fname;
  path.erase(path.rfind('/') + 1);
  path += file;
  return Open(path.c_str(), std::move(name));
}

Result<SharedLibrary> SharedLibrary::Open(const char* soname, std::string name) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Fail(fmt::format("cannot load {}: {}", name, LoaderReason()));
  return SharedLibrary(handle, std::move(name));
}

void* SharedLibrary::Lookup(const char* symbol) {
  (void)::dlerror();  // a reason left from an earlier call is not this lookup's
  void* fn = ::dlsym(handle_, symbol);
  if (fn == nullptr && missing_.empty()) missing_ = LoaderReason();
  return fn;
}

Status SharedLibrary::Found() const {
  if (!missing_.empty()) return Fail(fmt::format("{} lacks a function: {}", name_, missing_));
  return kOk;
}

}  // namespace zavo
