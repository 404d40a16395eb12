// A shared library opened at run time by its soname, for a part of a program that only some runs use:
// a library the program is linked with costs every process the relocated and writable data of it and of
// the libraries it pulls in, whether the part runs or not.
//
// The library is never closed, so the functions found in it stay valid for the rest of the process. Load
// it once (a function-local static is enough) and call it through a table of the functions found.
// Open may be called from any thread (the dynamic loader serialises opens); Find and Found on one
// SharedLibrary belong to the thread that opened it, which fills its table before anyone calls through it.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace zavo {

class SharedLibrary {
 public:
  // Opens the library with every symbol bound now, its symbols kept out of the process's global scope.
  // `name` is what errors call it: "cannot load <name>: <the loader's reason>".
  [[nodiscard]] static Result<SharedLibrary> Open(const char* soname, std::string name);
  // A plugin of the suite's own: the file of that name in the suite's private library directory, beside
  // the shared library that holds this code (lib/zavo, in the build tree as once installed). Opened by its
  // path, as Open opens a library.
  [[nodiscard]] static Result<SharedLibrary> OpenPlugin(const char* file, std::string name);

  // Sets fn to the library's function of that name, or to null when the library lacks it (Found() then
  // fails).
  template <typename F>
  void Find(const char* symbol, F& fn) {
    fn = reinterpret_cast<F>(Lookup(symbol));
  }

  // Fails with "<name> lacks a function: <the loader's reason>" for the first function Find did not find.
  [[nodiscard]] Status Found() const;

 private:
  SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* Lookup(const char* symbol);

  void* handle_;
  std::string name_;
  std::string missing_;  // the loader's reason for the first function not found
};

}  // namespace zavo

// The body of a table of functions found in a library, from one list that names each function once, as
// a pair of the table's member and the library's symbol:
//   #define ZAVO_SD_BUS_FUNCTIONS(F) F(start, sd_bus_start) F(call_method, sd_bus_call_method)
//   struct SdBusLibrary { ZAVO_LIBRARY_TABLE(ZAVO_SD_BUS_FUNCTIONS) };
// gives one member per pair, of the symbol's own type (null until found), and
// `void FindIn(SharedLibrary& library)`, which finds every one of them (SharedLibrary::Found tells).
#define ZAVO_LIBRARY_TABLE(FUNCTIONS) \
  FUNCTIONS(ZAVO_LIBRARY_MEMBER_)     \
  void FindIn(::zavo::SharedLibrary& library) { FUNCTIONS(ZAVO_LIBRARY_FIND_) }
#define ZAVO_LIBRARY_MEMBER_(member, symbol) decltype(&::symbol) member = nullptr;
#define ZAVO_LIBRARY_FIND_(member, symbol) library.Find(#symbol, member);
