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
