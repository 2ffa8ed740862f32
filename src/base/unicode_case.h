// Unicode lower-casing of UTF-8 text, for keys that must not depend on the
// letter case a user typed. Pure; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvo {

// The full lower-case mapping of Unicode 14.0 applied to each code point:
// the single-character mappings of UnicodeData plus the one unconditional
// multi-character lower-case mapping of SpecialCasing (U+0130 becomes
// "i" followed by U+0307). Context-dependent rules (final sigma, locale
// rules) are not applied, so every code point maps the same way wherever it
// stands. Bytes that are not valid UTF-8 are kept as they are.
std::string toLowerUnicode(std::string_view text);

}  // namespace korvo
