#include "base/ip_address.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace korvo {

namespace {

namespace ip = boost::asio::ip;

// The system's address parser differs between platforms (Windows also takes
// "a.b.c.d:port" and shortened forms such as "127.1"), so the shape is
// checked first: IPv4 is four dot-separated decimal parts; IPv6 has at least
// two colons and only hexadecimal digits, colons and dots.
bool plausibleShape(std::string_view text) {
  const size_t colons = static_cast<size_t>(std::count(text.begin(), text.end(), ':'));
  if (colons == 0) {
    int parts = 1;
    size_t digits = 0;
    for (char c : text) {
      if (c == '.') {
        if (digits == 0) return false;
        ++parts;
        digits = 0;
      } else if (c >= '0' && c <= '9') {
        ++digits;
      } else {
        return false;
      }
    }
    return parts == 4 && digits != 0;
  }
  if (colons < 2) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
}

std::optional<ip::address> parse(std::string_view text) {
  // make_address accepts a zone id ("fe80::1%eth0"); an edge never sends one.
  if (text.empty() || text.find('%') != std::string_view::npos || !plausibleShape(text)) return std::nullopt;
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  return a;
}

}  // namespace

std::optional<std::string> canonicalIp(std::string_view text) {
  std::optional<ip::address> a = parse(text);
  if (!a) return std::nullopt;
  return a->to_string();
}

bool isLoopbackIp(std::string_view text) {
  std::optional<ip::address> a = parse(text);
  return a && a->is_loopback();
}

std::optional<std::string> ipRateKey(std::string_view text) {
  std::optional<ip::address> a = parse(text);
  if (!a) return std::nullopt;
  if (a->is_v4()) return a->to_string();
  ip::address_v6::bytes_type bytes = a->to_v6().to_bytes();
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace korvo
