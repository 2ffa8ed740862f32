// Header fields and the conventional plain-text replies; no I/O here, so the
// handlers' helpers do not pull in the server's or the client's libraries.
#include <algorithm>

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

}  // namespace

std::string HttpHeaders::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return v;
  }
  return std::string();
}

const std::string* HttpHeaders::find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return &v;
  }
  return nullptr;
}

bool HttpHeaders::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [name](const auto& f) { return equalFold(f.first, name); });
}

size_t HttpHeaders::count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(
      fields_.begin(), fields_.end(), [name](const auto& f) { return equalFold(f.first, name); }));
}

void HttpHeaders::set(std::string_view name, std::string_view value) {
  // The first field of that name keeps its place, so a replaced field does
  // not move to the end of the header.
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [name](const auto& f) { return equalFold(f.first, name); });
  if (first == fields_.end()) {
    add(name, value);
    return;
  }
  first->second.assign(value);
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [name](const auto& f) { return equalFold(f.first, name); }),
                fields_.end());
}

void HttpHeaders::add(std::string_view name, std::string_view value) {
  // Room for a typical header at once rather than growing 1, 2, 4, 8.
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [name](const auto& f) { return equalFold(f.first, name); }),
                fields_.end());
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
