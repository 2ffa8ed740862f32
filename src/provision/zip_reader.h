// A ZIP reader for the runtime archive: the central directory (which gives
// the entry order and the declared sizes), then each entry's data, stored or
// Deflate, checked against its declared size and CRC-32. No ZIP64, no
// encryption, one disk. Internal to src/provision; one owner, one thread.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvo {

struct ZipEntry {
  std::string name;  // as stored, '/' or '\' separated
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;  // declared uncompressed size
  uint64_t localOffset = 0;
  // Unix mode bits from the external attributes when the entry was made on
  // a Unix system, else 0.
  uint32_t unixMode = 0;
  bool directory = false;  // a name ending in '/' (or '\'), or the mode says so
  bool symlink = false;    // the Unix mode says so; the data is the target
};

class ZipReader {
 public:
  // Opens the file and reads its central directory.
  static Result<ZipReader> open(const std::string& path);

  const std::vector<ZipEntry>& entries() const { return entries_; }

  // Hands the entry's uncompressed data to `sink` in pieces; refuses data
  // longer or shorter than declared and a wrong CRC-32.
  Error read(const ZipEntry& entry, const std::function<Error(std::string_view)>& sink);

 private:
  ZipReader(std::string path, std::ifstream in, uint64_t size)
      : path_(std::move(path)), in_(std::move(in)), size_(size) {}
  Error readAt(uint64_t offset, char* out, size_t n);
  Error readCentralDirectory();

  std::string path_;
  std::ifstream in_;
  uint64_t size_;
  std::vector<ZipEntry> entries_;
};

}  // namespace korvo
