/*
 * Wraps the standard file streams so that failures come back as errors naming the path. An
 * OutputFile goes from create through any number of writes to close, while readChunks opens, reads
 * and closes a file within one call.
 */
#include "provision/file_stream.h"

#include <array>
#include <system_error>

namespace korvo {

namespace fs = std::filesystem;

Result<OutputFile> OutputFile::create(const std::string& path, fs::perms perm) {
  const fs::path p = fsPath(path);
  std::error_code ec;
  // symlink_status examines the link itself, where status would follow it to the target.
  if (fs::is_symlink(fs::symlink_status(p, ec))) {
    fs::remove(p, ec);
    if (ec) return errorf("remove link %s: %s", path, ec.message());
  }
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    const fs::file_status st = fs::status(p, ec);
    if (fs::is_directory(st)) return errorf("open %s: is a directory", path);
    return errorf("open %s: cannot create file", path);
  }
  // The stream creates with the process's default bits; the folders the
  // callers write into are 0700, so nobody else can open it before this.
  fs::permissions(p, perm, fs::perm_options::replace, ec);
  if (ec) return errorf("chmod %s: %s", path, ec.message());
  return OutputFile(path, std::move(out));
}

Error OutputFile::write(std::string_view bytes) {
  out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out_) return errorf("write %s: write failed", path_);
  return Error();
}

Error OutputFile::close() {
  // Closing twice is harmless: the second call finds no open file and succeeds.
  if (!out_.is_open()) return Error();
  out_.flush();
  const bool flushed = static_cast<bool>(out_);
  out_.close();
  if (!flushed || !out_) return errorf("close %s: write failed", path_);
  return Error();
}

Error readChunks(const std::string& path, const std::function<void(std::string_view)>& chunk) {
  const fs::path p = fsPath(path);
  std::ifstream in(p, std::ios::binary);
  if (!in.is_open()) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return errorf("open %s: no such file or directory", path);
    return errorf("open %s: cannot open file", path);
  }
  std::array<char, 64 * 1024> buf;
  while (in) {
    in.read(buf.data(), buf.size());
    // The last read usually falls short and sets the fail bit, yet its bytes count: 70,000 bytes
    // arrive as 65,536 and then 4,464. The buffer is reused, so a chunk is valid only during its
    // call.
    const std::streamsize n = in.gcount();
    if (n > 0) chunk(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  if (in.bad()) return errorf("read %s: read failed", path);
  return Error();
}

}  // namespace korvo
