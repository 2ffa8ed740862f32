// Header fields and the conventional plain-text replies; no I/O here, so the
// handlers' helpers do not pull in the server's or the client's libraries.
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "base/crypto.h"
#include "base/http.h"

namespace korvo {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Each field is its name's and its value's lengths, four bytes each, then
// the name and the value.
constexpr size_t kLengths = 2 * sizeof(uint32_t);
// Room taken at the first field: a usual request's or reply's fields fit.
constexpr size_t kFirstRoom = 256;

struct Entry {
  std::string_view name;
  std::string_view value;
  size_t size;  // of the whole entry
};

Entry entryAt(const char* at) {
  uint32_t n = 0;
  uint32_t v = 0;
  std::memcpy(&n, at, sizeof n);
  std::memcpy(&v, at + sizeof n, sizeof v);
  const char* text = at + kLengths;
  return {{text, n}, {text + n, v}, kLengths + n + v};
}

// True when part lies in the block, which may move as it changes.
bool within(const std::string& block, std::string_view part) {
  return !part.empty() && part.data() >= block.data() && part.data() < block.data() + block.size();
}

uint32_t fieldLength(std::string_view part) {
  if (part.size() > UINT32_MAX) throw std::length_error("header field too long");
  return static_cast<uint32_t>(part.size());
}

}  // namespace

HttpHeaders::Field HttpHeaders::Iterator::operator*() const {
  const Entry e = entryAt(at_);
  return {e.name, e.value};
}

HttpHeaders::Iterator& HttpHeaders::Iterator::operator++() {
  at_ += entryAt(at_).size;
  return *this;
}

size_t HttpHeaders::Fields::size() const {
  size_t n = 0;
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

std::string HttpHeaders::get(std::string_view name) const {
  std::optional<std::string_view> value = find(name);
  return value ? std::string(*value) : std::string();
}

size_t HttpHeaders::offsetOf(std::string_view name) const {
  size_t at = 0;
  while (at < block_.size()) {
    const Entry e = entryAt(block_.data() + at);
    if (equalFold(e.name, name)) break;
    at += e.size;
  }
  return at;
}

std::optional<std::string_view> HttpHeaders::find(std::string_view name) const {
  const size_t at = offsetOf(name);
  if (at == block_.size()) return std::nullopt;
  return entryAt(block_.data() + at).value;
}

size_t HttpHeaders::count(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : fields()) n += equalFold(k, name) ? 1 : 0;
  return n;
}

void HttpHeaders::set(std::string_view name, std::string_view value) {
  // The first field of that name keeps its place, so a replaced field does
  // not move to the end of the header.
  if (within(block_, name) || within(block_, value)) {
    set(std::string(name), std::string(value));
    return;
  }
  const size_t at = offsetOf(name);
  if (at == block_.size()) {
    add(name, value);
    return;
  }
  const Entry first = entryAt(block_.data() + at);
  const uint32_t v = fieldLength(value);
  block_.replace(at + kLengths + first.name.size(), first.value.size(), value.data(), value.size());
  std::memcpy(block_.data() + at + sizeof(uint32_t), &v, sizeof v);
  removeFrom(at + entryAt(block_.data() + at).size, name);  // the later ones
}

void HttpHeaders::add(std::string_view name, std::string_view value) {
  if (within(block_, name) || within(block_, value)) {
    add(std::string(name), std::string(value));
    return;
  }
  const uint32_t n = fieldLength(name);
  const uint32_t v = fieldLength(value);
  if (block_.empty() && block_.capacity() < kFirstRoom) block_.reserve(kFirstRoom);
  const size_t at = block_.size();
  block_.resize(at + kLengths + n + v);
  char* p = block_.data() + at;
  std::memcpy(p, &n, sizeof n);
  std::memcpy(p + sizeof n, &v, sizeof v);
  if (n > 0) std::memcpy(p + kLengths, name.data(), n);
  if (v > 0) std::memcpy(p + kLengths + n, value.data(), v);
}

void HttpHeaders::remove(std::string_view name) {
  if (within(block_, name)) {
    remove(std::string(name));
    return;
  }
  removeFrom(0, name);
}

void HttpHeaders::removeFrom(size_t start, std::string_view name) {
  // The fields kept close up as the others go.
  size_t out = start;
  for (size_t in = start; in < block_.size();) {
    const Entry e = entryAt(block_.data() + in);
    if (!equalFold(e.name, name)) {
      if (out != in) std::memmove(block_.data() + out, block_.data() + in, e.size);
      out += e.size;
    }
    in += e.size;
  }
  block_.resize(out);
}

HttpRequest::~HttpRequest() { secureZero(body.data(), body.capacity()); }

void writePlainError(HttpResponse& res, int status, std::string_view text) {
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.body.assign(text);
  res.body.push_back('\n');
}

void writeNotFound(HttpResponse& res) { writePlainError(res, 404, "404 page not found"); }

const Error& bodyTooLargeError() {
  static const Error e = Error::make("http: request body too large");
  return e;
}

}  // namespace korvo
