// File steps of the saved OAuth state and of the tunnel settings: bounded
// reads of regular files, the durable replacement of a sealed file, removal
// of the saved state. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo {

// Reads a file that must be a regular file (a link is refused, not followed).
// A missing file gives an error for which isMissingFile() holds; a file that
// is not regular or whose size lies outside [minBytes, maxBytes] gives
// `irregular`; more than maxBytes read gives `tooLarge`. Other failures carry
// the system's text. The file is closed on every path.
Result<std::string> readBoundedRegularFile(const std::string& path, size_t minBytes, size_t maxBytes,
                                           const Error& irregular, const Error& tooLarge);
bool isMissingFile(const Error& err);

// Whether anything (any kind of entry, a dangling link too) exists at path.
Result<bool> pathExists(const std::string& path);

// Removes a file; a missing one is fine.
Error removeFileIfPresent(const std::string& path);

// Writes bytes whole: a new "oauth-write-<random>" file (0600) in the
// target's directory, flushed to disk, then moved over the target durably.
// The temporary file is gone on every way out.
Error oauthAtomicPersistentWrite(const std::string& path, std::string_view bytes);

// Removes oauth-state.enc, then oauth-state.pending, from dir.
Error oauthRemoveSavedState(const std::string& dir);

inline constexpr std::string_view kOAuthStateFile = "oauth-state.enc";
inline constexpr std::string_view kOAuthMarkerFile = "oauth-state.pending";

}  // namespace korvo
