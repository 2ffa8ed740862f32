// Streamed file reads and writes for the provisioning code, on the standard
// library (files.h holds only whole-file operations). Internal to
// src/provision; one owner, one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace korvo {

// A file being written. create() truncates, or creates with exactly `perm`;
// a link at the path is removed first, so the write can never land at the
// link's target. Move-only; an unclosed file is closed when destroyed.
class OutputFile {
 public:
  static Result<OutputFile> create(const std::string& path, std::filesystem::perms perm);

  OutputFile(OutputFile&&) = default;
  OutputFile& operator=(OutputFile&&) = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool isOpen() const { return out_.is_open(); }
  Error write(std::string_view bytes);
  // Flushes and closes; the error of a failed flush is reported here.
  Error close();

 private:
  OutputFile(std::string path, std::ofstream out) : path_(std::move(path)), out_(std::move(out)) {}
  std::string path_;
  std::ofstream out_;
};

// Reads the file in chunks, handing each to `chunk`.
Error readChunks(const std::string& path, const std::function<void(std::string_view)>& chunk);

}  // namespace korvo
