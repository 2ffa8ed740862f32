// IP address texts as the host meets them in headers and peer addresses:
// strict parsing to one canonical text, the loopback test, and the key a
// rate limiter files a caller under. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvo {

// The canonical text of an IPv4 or IPv6 address ("192.0.2.1", "2001:db8::1";
// an IPv4-mapped IPv6 address becomes its IPv4 form). Nothing for anything
// else: host names, brackets, ports, zone ids, surrounding white space.
std::optional<std::string> canonicalIp(std::string_view text);

// The address lies in 127.0.0.0/8 or is ::1 (also IPv4-mapped).
bool isLoopbackIp(std::string_view text);

// Who a rate limiter counts a request against: the IPv4 address itself, or
// the /64 network of an IPv6 address ("2001:db8:1:2::/64"), since one IPv6
// subscriber holds a whole /64. Nothing when the text is not an address.
std::optional<std::string> ipRateKey(std::string_view text);

}  // namespace korvo
