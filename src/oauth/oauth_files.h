// File steps of the saved OAuth state: the durable replacement of a sealed
// file and the removal of the saved state. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo {

// Writes bytes whole: a new "oauth-write-<random>" file (0600) in the
// target's directory, flushed to disk, then moved over the target durably.
// The temporary file is gone on every way out.
Error oauthAtomicPersistentWrite(const std::string& path, std::string_view bytes);

// Removes oauth-state.enc, then oauth-state.pending, from dir.
Error oauthRemoveSavedState(const std::string& dir);

inline constexpr std::string_view kOAuthStateFile = "oauth-state.enc";
inline constexpr std::string_view kOAuthMarkerFile = "oauth-state.pending";

}  // namespace korvo
