// Shared by the platform implementations of httpRequest (libcurl, WinHTTP):
// the checks made before anything is sent and the texts of their errors.
#pragma once

#include <string>
#include <string_view>

#include "base/http.h"

namespace korvo::http_client_internal {

// "GET" -> "Get", the operation word of the error texts.
std::string operationName(std::string_view method);

// Refuses a method that is not a token, a field name that is not a token and
// a field value holding CR, LF or NUL. The value is left out of the message
// since fields carry tokens.
Error validateRequest(const HttpClientRequest& req, std::string_view op, std::string_view shownUrl);

// A header field value without surrounding blanks and line ends.
std::string_view trimField(std::string_view s);

// Whether the URL's host is a loopback name or address (never proxied).
bool isLoopbackUrl(std::string_view url);

}  // namespace korvo::http_client_internal
