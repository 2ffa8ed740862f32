/*
 * Reads a ZIP archive from its end: open locates the end record, loads the central directory into
 * entries_, and only then hands out a reader. read later streams one entry to a sink, in any entry
 * order, because readAt seeks before each access. That seek moves the one shared stream, so calls
 * must not overlap. Sizes and checksums are taken from the central directory; the local header
 * serves only to locate the data.
 */
#include "provision/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

#include "platform/files.h"

namespace korvo {

namespace {

constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr uint32_t kEndOfCentralDirectory = 0x06054b50;
// The fixed part of the end record; its last two bytes, at offset 20, hold the comment's length.
constexpr size_t kEndSize = 22;
constexpr size_t kMaxComment = 0xffff;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflate = 8;
constexpr uint8_t kMadeOnUnix = 3;
constexpr size_t kChunk = 64 * 1024;

// Reads n bytes, at most 4, as a little-endian number: the bytes 50 4b 05 06 give 0x06054b50. The
// indexing is unchecked, so the caller must have made sure that at + n lies within b.
uint32_t le(std::string_view b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

// Frees zlib's internal state before the struct itself, so each early return in read releases
// both.
struct InflateEnd {
  void operator()(z_stream* z) const {
    inflateEnd(z);
    delete z;
  }
};

}  // namespace

Result<ZipReader> ZipReader::open(const std::string& path) {
  std::ifstream in(fsPath(path), std::ios::binary);
  if (!in) return errorf("open %s: cannot read the file", path);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return errorf("open %s: cannot read the file", path);
  ZipReader reader(path, std::move(in), static_cast<uint64_t>(size));
  RETURN_IF_ERROR(reader.readCentralDirectory());
  return reader;
}

Error ZipReader::readAt(uint64_t offset, char* out, size_t n) {
  // Subtracting instead of adding offset and n keeps a huge offset from wrapping round and passing
  // the test.
  if (offset > size_ || size_ - offset < n) return errorf("read %s: truncated ZIP archive", path_);
  // An earlier failed read leaves its error bits set, and the seek would then fail as well.
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(offset));
  in_.read(out, static_cast<std::streamsize>(n));
  if (!in_ || static_cast<size_t>(in_.gcount()) != n) return errorf("read %s: read failed", path_);
  return Error();
}

Error ZipReader::readCentralDirectory() {
  const Error notZip = errorf("read %s: not a ZIP archive", path_);
  if (size_ < kEndSize) return notZip;
  // The end record is the last 22 bytes plus a comment of up to 64 KiB.
  const size_t tailSize = static_cast<size_t>(std::min<uint64_t>(size_, kEndSize + kMaxComment));
  std::string tail(tailSize, '\0');
  RETURN_IF_ERROR(readAt(size_ - tailSize, tail.data(), tailSize));
  size_t end = std::string::npos;
  // Walks backwards from the last position where a whole record fits. The test comes before the
  // decrement, so a 100-byte tail is tried from 78 down to 0.
  for (size_t at = tailSize - kEndSize + 1; at-- > 0;) {
    // The signature may also occur by chance inside a comment or in entry data, so the record's
    // comment must in addition end exactly at the end of the file.
    if (le(tail, at, 4) == kEndOfCentralDirectory && at + kEndSize + le(tail, at + 20, 2) == tailSize) {
      end = at;
      break;
    }
  }
  if (end == std::string::npos) return notZip;
  const uint32_t disk = le(tail, end + 4, 2), cdDisk = le(tail, end + 6, 2);
  const uint32_t onDisk = le(tail, end + 8, 2), count = le(tail, end + 10, 2);
  const uint32_t cdSize = le(tail, end + 12, 4), cdOffset = le(tail, end + 16, 4);
  // In these fields the largest value means that the real one is in a ZIP64 record, so an archive
  // of exactly 65,535 entries is refused too.
  if (count == 0xffff || cdSize == 0xffffffffu || cdOffset == 0xffffffffu) {
    return errorf("read %s: ZIP64 archives are not supported", path_);
  }
  if (disk != 0 || cdDisk != 0 || onDisk != count) return errorf("read %s: multi-disk ZIP archive", path_);
  const uint64_t endOffset = size_ - tailSize + end;
  // The sum is made in 64 bits so that it cannot wrap. The check also bounds cdSize by the file's
  // size before that much memory is allocated.
  if (uint64_t{cdOffset} + cdSize > endOffset) return notZip;

  std::string cd(cdSize, '\0');
  RETURN_IF_ERROR(readAt(cdOffset, cd.data(), cd.size()));
  size_t at = 0;
  entries_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // 46 bytes is the fixed part of a central record; checking for it first keeps the field reads
    // below inside the buffer.
    if (at + 46 > cd.size() || le(cd, at, 4) != kCentralHeader) return errorf("read %s: damaged central directory", path_);
    ZipEntry e;
    const uint32_t madeBy = le(cd, at + 4, 2);
    e.flags = static_cast<uint16_t>(le(cd, at + 8, 2));
    e.method = static_cast<uint16_t>(le(cd, at + 10, 2));
    e.crc32 = le(cd, at + 16, 4);
    e.compressedSize = le(cd, at + 20, 4);
    e.size = le(cd, at + 24, 4);
    const size_t nameLen = le(cd, at + 28, 2), extraLen = le(cd, at + 30, 2), commentLen = le(cd, at + 32, 2);
    const uint32_t external = le(cd, at + 38, 4);
    e.localOffset = le(cd, at + 42, 4);
    if (at + 46 + nameLen + extraLen + commentLen > cd.size()) return errorf("read %s: damaged central directory", path_);
    if (e.compressedSize == 0xffffffffu || e.size == 0xffffffffu || e.localOffset == 0xffffffffu) {
      return errorf("read %s: ZIP64 archives are not supported", path_);
    }
    e.name = cd.substr(at + 46, nameLen);
    // The high byte of madeBy names the system, and on Unix the mode is in the upper half of the
    // attributes: 0xA1FF0000 gives 0120777, whose type bits 0120000 mean a link.
    if ((madeBy >> 8) == kMadeOnUnix) e.unixMode = external >> 16;
    const uint32_t type = e.unixMode & 0170000;
    e.symlink = type == 0120000;
    e.directory = type == 0040000 || (!e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\'));
    entries_.push_back(std::move(e));
    at += 46 + nameLen + extraLen + commentLen;
  }
  return Error();
}

Error ZipReader::read(const ZipEntry& entry, const std::function<Error(std::string_view)>& sink) {
  if ((entry.flags & 1) != 0) return errorf("read %s: encrypted entry %s", path_, entry.name);
  if (entry.method != kStored && entry.method != kDeflate) {
    return errorf("read %s: unsupported compression method %d", path_, entry.method);
  }
  std::string header(30, '\0');
  RETURN_IF_ERROR(readAt(entry.localOffset, header.data(), header.size()));
  if (le(header, 0, 4) != kLocalHeader) return errorf("read %s: damaged local header", path_);
  // The local header's own name and extra lengths place the data.
  const uint64_t dataOffset = entry.localOffset + 30 + le(header, 26, 2) + le(header, 28, 2);
  if (dataOffset > size_ || size_ - dataOffset < entry.compressedSize) return errorf("read %s: truncated ZIP archive", path_);

  const Error tooLong = Error::make("runtime archive is too large");
  const Error damaged = errorf("read %s: damaged data of %s", path_, entry.name);
  uint64_t produced = 0;
  uLong crc = crc32(0, nullptr, 0);
  auto emit = [&](std::string_view piece) -> Error {
    produced += piece.size();
    // Checked before the sink is called, so the sink never receives more than entry.size bytes.
    // Pieces already delivered are not taken back when a later check fails, so the data counts
    // only once read returns success.
    if (produced > entry.size) return tooLong;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
    return sink(piece);
  };

  std::string in(kChunk, '\0');
  uint64_t left = entry.compressedSize;
  uint64_t offset = dataOffset;
  if (entry.method == kStored) {
    // A stored entry's data is its compressed size; declaring a smaller
    // uncompressed size than that is refused through emit.
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
      RETURN_IF_ERROR(readAt(offset, in.data(), n));
      RETURN_IF_ERROR(emit(std::string_view(in.data(), n)));
      offset += n;
      left -= n;
    }
  } else {
    std::unique_ptr<z_stream, InflateEnd> z(new z_stream{});
    // Negative window bits select raw Deflate, since ZIP entries carry no zlib header or trailer.
    if (inflateInit2(z.get(), -MAX_WBITS) != Z_OK) {
      // inflateEnd on a stream that failed to start is harmless.
      return Error::make("inflate setup failed");
    }
    std::string out(kChunk, '\0');
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (z->avail_in == 0) {
        if (left == 0) return damaged;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
        RETURN_IF_ERROR(readAt(offset, in.data(), n));
        offset += n;
        left -= n;
        z->next_in = reinterpret_cast<Bytef*>(in.data());
        z->avail_in = static_cast<uInt>(n);
      }
      z->next_out = reinterpret_cast<Bytef*>(out.data());
      z->avail_out = static_cast<uInt>(out.size());
      rc = inflate(z.get(), Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return damaged;
      const size_t got = out.size() - z->avail_out;
      // inflate can consume input without producing output yet, and then there is nothing to pass
      // on.
      if (got > 0) RETURN_IF_ERROR(emit(std::string_view(out.data(), got)));
    }
  }
  // emit stops only data that is too long; a short entry shows up here. A stored entry of 10 bytes
  // declared as 12 ends with produced at 10 and is refused.
  if (produced != entry.size || crc != entry.crc32) return damaged;
  return Error();
}

}  // namespace korvo
