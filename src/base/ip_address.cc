#include "base/ip_address.h"

#include <boost/asio/ip/address.hpp>

namespace korvo {

namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> parse(std::string_view text) {
  // make_address accepts a zone id ("fe80::1%eth0"); an edge never sends one.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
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
