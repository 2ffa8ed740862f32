// The files of web/, embedded into the program when it is built.
#pragma once

#include <optional>
#include <string_view>

namespace korvo {

// The bytes of web/<name>, or nothing when no such file was embedded.
std::optional<std::string_view> webAsset(std::string_view name);

}  // namespace korvo
