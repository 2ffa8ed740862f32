// Whole-file reads and writes with the durability this program relies on.
// Stateless; callable from any thread.
#pragma once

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
bool isNotFound(const Error& err);

// Creates a directory and its parents with mode 0700 (existing ones untouched).
Error makeDirs(const std::string& path);

}  // namespace korvo
