// UTF-8 decoding shared by the JSON writer and the OAuth text checks.
// Pure; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvo {

// The code point of the UTF-8 sequence at s[i] and its length in *size,
// validated as Go's utf8.DecodeRune does (no overlong forms, no surrogates,
// nothing past U+10FFFF); -1 with *size 1 for an invalid byte.
int32_t decodeUtf8Rune(std::string_view s, size_t i, size_t* size);

}  // namespace korvo
