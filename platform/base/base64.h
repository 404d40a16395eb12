// Standard base64 (the RFC 4648 alphabet with "+" and "/"), read and written as the other programs of the
// device do, so the error texts match theirs: "illegal base64 data at input byte N".
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace zavo {

// With "=" padding and no line breaks.
[[nodiscard]] std::string EncodeBase64(std::string_view data);

// Decodes base64; "\r" and "\n" anywhere in the text are skipped. padded: the text is whole quanta, the
// last one padded with "="; otherwise no "=" may stand and the last quantum may be two or three
// characters. Anything outside the alphabet, a short quantum or misplaced padding fails.
[[nodiscard]] Result<std::string> DecodeBase64(std::string_view text, bool padded = true);

}  // namespace zavo
