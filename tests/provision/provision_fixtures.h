// Fixtures of the provisioning tests: archives written with libarchive or
// byte by byte (to declare sizes the data does not have), fake node
// programs, and a bare HTTP server that answers without Content-Length.
#pragma once

#if __has_include(<archive.h>)
#include <archive.h>
#include <archive_entry.h>
#define KORVO_FIXTURES_LIBARCHIVE 1
#endif
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "provision/archive.h"

namespace korvo::testing {

namespace fs = std::filesystem;

// Why a tar.gz fixture cannot be made here, or null where it can.
#ifdef KORVO_FIXTURES_LIBARCHIVE
inline constexpr const char* kNoTarGzFixtures = nullptr;
#else
inline constexpr const char* kNoTarGzFixtures =
    "tar.gz fixtures are written with libarchive, which the Windows build does not have "
    "(the Windows runtime is a ZIP)";
#endif

inline uint32_t crc32Of(std::string_view data);

struct FixtureEntry {
  enum class Kind { kFile, kDir, kSymlink, kHardlink };
  std::string name;
  Kind kind = Kind::kFile;
  std::string data;  // file contents, or the link target
  unsigned mode = 0644;
};

inline FixtureEntry fileEntry(std::string name, std::string data, unsigned mode = 0644) {
  return {std::move(name), FixtureEntry::Kind::kFile, std::move(data), mode};
}
inline FixtureEntry dirEntry(std::string name) { return {std::move(name), FixtureEntry::Kind::kDir, "", 0755}; }
inline FixtureEntry symlinkEntry(std::string name, std::string target) {
  return {std::move(name), FixtureEntry::Kind::kSymlink, std::move(target), 0777};
}
inline FixtureEntry hardlinkEntry(std::string name, std::string target) {
  return {std::move(name), FixtureEntry::Kind::kHardlink, std::move(target), 0644};
}

// Writes a zip or a tar.gz holding the entries, names exactly as given.
#ifdef KORVO_FIXTURES_LIBARCHIVE
inline void writeArchive(const std::string& path, ArchiveFormat format, const std::vector<FixtureEntry>& entries) {
  archive* a = archive_write_new();
  ASSERT_NE(a, nullptr);
  if (format == ArchiveFormat::kZip) {
    ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  } else {
    ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const FixtureEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname_utf8(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case FixtureEntry::Kind::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case FixtureEntry::Kind::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case FixtureEntry::Kind::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink_utf8(entry, e.data.c_str());
        break;
      case FixtureEntry::Kind::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink_utf8(entry, e.data.c_str());
        break;
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name << ": " << archive_error_string(a);
    if (e.kind == FixtureEntry::Kind::kFile && !e.data.empty()) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(entry);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}
#else
// Without libarchive: a zip of stored entries made on "Unix", whose external
// attributes carry the type and mode bits (a link's data is its target), the
// way Info-ZIP and libarchive write them.
inline void writeArchive(const std::string& path, ArchiveFormat format, const std::vector<FixtureEntry>& entries) {
  ASSERT_EQ(format, ArchiveFormat::kZip) << kNoTarGzFixtures;
  std::string out;
  std::string central;
  auto le = [](std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  for (const FixtureEntry& e : entries) {
    ASSERT_NE(e.kind, FixtureEntry::Kind::kHardlink) << "a zip has no hard links";
    const std::string data = e.kind == FixtureEntry::Kind::kDir ? std::string() : e.data;
    const uint32_t type = e.kind == FixtureEntry::Kind::kDir       ? 0040000
                          : e.kind == FixtureEntry::Kind::kSymlink ? 0120000
                                                                   : 0100000;
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = crc32Of(data);
    for (std::string* s : {&out, &central}) {
      const bool local = s == &out;
      le(*s, local ? 0x04034b50 : 0x02014b50, 4);
      if (!local) le(*s, (3 << 8) | 20, 2);  // made by: Unix
      le(*s, 10, 2);  // version needed
      le(*s, 0, 2);   // flags
      le(*s, 0, 2);   // stored
      le(*s, 0, 4);   // time, date
      le(*s, crc, 4);
      le(*s, data.size(), 4);
      le(*s, data.size(), 4);
      le(*s, e.name.size(), 2);
      le(*s, 0, 2);  // extra
      if (!local) {
        le(*s, 0, 2);  // comment
        le(*s, 0, 2);  // disk
        le(*s, 0, 2);  // internal attributes
        le(*s, uint64_t{type | (e.mode & 07777)} << 16, 4);
        le(*s, offset, 4);
      }
      *s += e.name;
      if (local) *s += data;
    }
  }
  const uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out += central;
  le(out, 0x06054b50, 4);
  le(out, 0, 4);
  le(out, entries.size(), 2);
  le(out, entries.size(), 2);
  le(out, central.size(), 4);
  le(out, centralOffset, 4);
  le(out, 0, 2);
  std::ofstream(path, std::ios::binary) << out;
}
#endif

// A zip of stored entries whose uncompressed sizes are declared by the test,
// in the local headers and the central directory alike.
struct StoredZipEntry {
  std::string name;
  std::string data;
  uint32_t declaredSize;
};

inline uint32_t crc32Of(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline void writeStoredZip(const std::string& path, const std::vector<StoredZipEntry>& entries) {
  std::string out;
  std::string central;
  auto le = [](std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  for (const StoredZipEntry& e : entries) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = crc32Of(e.data);
    le(out, 0x04034b50, 4);
    le(out, 10, 2);  // version needed
    le(out, 0, 2);   // flags
    le(out, 0, 2);   // stored
    le(out, 0, 4);   // time, date
    le(out, crc, 4);
    le(out, e.data.size(), 4);
    le(out, e.declaredSize, 4);
    le(out, e.name.size(), 2);
    le(out, 0, 2);
    out += e.name;
    out += e.data;

    le(central, 0x02014b50, 4);
    le(central, 20, 2);
    le(central, 10, 2);
    le(central, 0, 2);
    le(central, 0, 2);
    le(central, 0, 4);
    le(central, crc, 4);
    le(central, e.data.size(), 4);
    le(central, e.declaredSize, 4);
    le(central, e.name.size(), 2);
    le(central, 0, 2);  // extra
    le(central, 0, 2);  // comment
    le(central, 0, 2);  // disk
    le(central, 0, 2);  // internal attributes
    le(central, 0, 4);  // external attributes
    le(central, offset, 4);
    central += e.name;
  }
  const uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out += central;
  le(out, 0x06054b50, 4);
  le(out, 0, 4);
  le(out, entries.size(), 2);
  le(out, entries.size(), 2);
  le(out, central.size(), 4);
  le(out, centralOffset, 4);
  le(out, 0, 2);
  std::ofstream(path, std::ios::binary) << out;
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline unsigned modeOf(const std::string& path) {
  return static_cast<unsigned>(fs::status(path).permissions()) & 0777;
}

// Files in dir (recursively) whose name ends with suffix.
inline std::vector<std::string> filesEndingWith(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// Sets PATH for the life of the object.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) {
    if (const char* old = std::getenv("PATH")) saved_ = old;
    set(path);
  }
  ~ScopedPath() { set(saved_); }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  static void set(const std::string& value) {
#ifdef _WIN32
    ::_putenv_s("PATH", value.c_str());
#else
    ::setenv("PATH", value.c_str(), 1);
#endif
  }
  std::string saved_;
};

// Answers every connection with the same bytes and closes it: the way to send
// a body whose length is not declared (HttpServer always declares it).
class RawHttpServer {
 public:
  explicit RawHttpServer(std::string response)
      : response_(std::move(response)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        thread_([this] { serve(); }) {}
  ~RawHttpServer() {
    stop_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);  // unblocks accept()
    thread_.join();
  }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  int requests() const { return requests_; }

 private:
  void serve() {
    for (;;) {
      boost::asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (stop_ || ec) return;
      ++requests_;
      boost::asio::streambuf request;
      boost::asio::read_until(s, request, "\r\n\r\n", ec);
      boost::asio::write(s, boost::asio::buffer(response_), ec);
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  const std::string response_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;  // last: starts once the members it uses exist
};

}  // namespace korvo::testing
