// While an object of this type lives, the C library's multibyte functions on the calling thread take
// bytes as UTF-8. For a library that converts file names through the thread's locale (libarchive): a
// program that never sets a locale runs in "C", where every byte above 127 fails to convert, so a name
// beyond ASCII could not be written at all. Only the character classification and conversion category is
// changed, on this thread alone; where the system has no C.UTF-8 locale the thread keeps its own.
#pragma once

#include <locale.h>

namespace zavo {

class Utf8TextsOnThisThread {
 public:
  Utf8TextsOnThisThread();
  ~Utf8TextsOnThisThread();
  Utf8TextsOnThisThread(const Utf8TextsOnThisThread&) = delete;
  Utf8TextsOnThisThread& operator=(const Utf8TextsOnThisThread&) = delete;

 private:
  locale_t previous_ = nullptr;  // the thread's locale before, restored at the end; null: left alone
};

}  // namespace zavo
