#include "platform/base/utf8_locale.h"

namespace zavo {
namespace {

// Made once and kept for the life of the process: threads may be using it at any time.
locale_t Utf8Ctype() {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8;
}

}  // namespace

Utf8TextsOnThisThread::Utf8TextsOnThisThread() {
  if (const locale_t utf8 = Utf8Ctype(); utf8 != static_cast<locale_t>(nullptr)) previous_ = uselocale(utf8);
}

Utf8TextsOnThisThread::~Utf8TextsOnThisThread() {
  if (previous_ != static_cast<locale_t>(nullptr)) uselocale(previous_);
}

}  // namespace zavo
