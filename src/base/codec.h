// Strict text codecs: hex, base64 (standard and URL-safe, padded and
// unpadded), base32. Decoders refuse anything that the matching encoder would
// not have produced (bad characters, wrong padding, non-zero trailing bits).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo {

std::string hexEncode(std::string_view bytes);  // lower case
Result<std::string> hexDecode(std::string_view text);  // either case

enum class Base64 { kStd, kStdPadded = kStd, kStdRaw, kURL, kURLRaw };
std::string base64Encode(std::string_view bytes, Base64 kind);
Result<std::string> base64Decode(std::string_view text, Base64 kind);

// RFC 4648 base32, upper-case alphabet, padded with '='.
std::string base32Encode(std::string_view bytes, bool padded = true);
Result<std::string> base32Decode(std::string_view text, bool padded = true);

// 32 random bytes as unpadded base64url: 43 characters.
std::string randomSecret();

}  // namespace korvo
