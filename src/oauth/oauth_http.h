// Answer writers and stateless request guards shared by the OAuth endpoints
// and the bearer challenge. Internal to src/oauth; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/http.h"
#include "base/json.h"

namespace korvo {

// Cache-Control, Pragma, nosniff, no-referrer, DENY and the locked-down
// Content-Security-Policy, replacing earlier values.
void oauthSecurityHeaders(HttpResponse& res);

// The value as compact JSON plus a line feed, object members sorted by name
// (the answers are maps), with the security headers.
void oauthJSON(HttpResponse& res, int status, json::value value);

// {"error": code, "error_description": description}.
void oauthError(HttpResponse& res, int status, std::string_view code, std::string_view description);

// True when the method matches exactly; otherwise answers 405 with Allow.
bool oauthMethod(HttpResponse& res, const HttpRequest& req, std::string_view method);

// True with no Origin, or exactly one equal to a non-empty base; otherwise
// answers 403.
bool originOK(HttpResponse& res, const HttpRequest& req, const std::string& base);

// The host part of the connection's remote address for rate limiting:
// without its port; the whole text when it cannot be split; "unknown" when
// empty.
std::string remoteHost(std::string_view remoteAddr);

// The caller a rate limit counts the request against: the address in
// Cf-Connecting-Ip when the connection comes from loopback (the tunnel
// connector) and the header holds one valid address, else the connection's
// own remote host; IPv6 callers by their /64 network.
std::string rateCaller(const HttpRequest& req);

}  // namespace korvo
