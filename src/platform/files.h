// File helpers of the whole program: whole-file reads and writes with the
// durability it relies on, bounded reads of regular files, existence checks,
// removal, and UTF-8 path conversion. Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo {

// Writes bytes to path by replacement: parents created (0700), a temporary
// ".korvo-write-<random>" file in the same directory with mode `perm`, all
// bytes written and flushed to stable storage, then renamed over path. The
// temporary file is removed on every path; a failure leaves the old file.
Error atomicWrite(const std::string& path, std::string_view bytes, unsigned perm = 0600);

// Replaces `to` by `from` durably: on POSIX fsync of the file, rename, fsync
// of the directory; on Windows MoveFileExW with REPLACE_EXISTING|WRITE_THROUGH.
Error durableReplace(const std::string& from, const std::string& to);

// Reads a whole file; the error of a missing file satisfies isNotFound().
Result<std::string> readFile(const std::string& path);
// The error (or one of its causes) says that a file or folder does not exist.
bool isNotFound(const Error& err);

// Reads a file that must be a regular file (a link is refused, not followed).
// A missing file gives an error for which isNotFound() holds; a file that is
// not regular or whose size lies outside [minBytes, maxBytes] gives
// `irregular`; more than maxBytes read gives `tooLarge`. Other failures carry
// the system's text. The file is closed on every path.
Result<std::string> readBoundedRegularFile(const std::string& path, size_t minBytes, size_t maxBytes,
                                           const Error& irregular, const Error& tooLarge);

// Whether anything (any kind of entry, a dangling link too) exists at path.
Result<bool> pathExists(const std::string& path);

// Removes a file; a missing one is fine.
Error removeFileIfPresent(const std::string& path);
// Removes a file (a missing one is fine) and makes the removal durable: on
// POSIX an fsync of its directory; on Windows the directory is flushed.
Error removeFileDurably(const std::string& path);

// Paths are UTF-8 text in this program; std::filesystem must be told so (on
// Windows a narrow string would be read in the ANSI code page).
std::filesystem::path fsPath(std::string_view utf8);
std::string utf8Path(const std::filesystem::path& path);

// The shortest lexically equivalent path: redundant separators and "."
// elements removed, "dir/.." pairs resolved, no trailing separator (a root
// such as "/" or "C:\\" keeps its own). "" becomes ".".
std::string cleanPath(std::string_view path);

// Creates a directory and its parents with mode 0700 (existing ones untouched).
Error makeDirs(const std::string& path);

}  // namespace korvo
