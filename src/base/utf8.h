// UTF-8 text helpers: decoding, white-space trimming and splitting, control
// character checks. Used by JSON, settings, the activity log and OAuth alike.
// Pure; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvo {

// The code point of the UTF-8 sequence at s[i] and its length in *size,
// validated strictly (no overlong forms, no surrogates, nothing past
// U+10FFFF); -1 with *size 1 for an invalid byte.
int32_t decodeUtf8Rune(std::string_view s, size_t i, size_t* size);

// White space is Unicode's: the ASCII spaces, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. An invalid
// byte counts as U+FFFD, which is not space.
// The text without leading and trailing white space.
std::string_view trimSpace(std::string_view s);
// The runs of non-space text, in order; none for blank text.
std::vector<std::string_view> spaceFields(std::string_view s);

// The text has a control character (U+0000..U+001F, U+007F..U+009F).
bool hasControlCharacter(std::string_view s);

}  // namespace korvo
