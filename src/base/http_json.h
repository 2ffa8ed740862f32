// JSON replies and strict JSON request decoding shared by every handler.
#pragma once

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace korvo {

// Replies with the value as compact JSON and a line feed; no-store.
void jsonReply(HttpResponse& res, int status, const json::value& value);
// Replies with {"error": text}.
void apiError(HttpResponse& res, int status, const Error& err);
// Parses the body as exactly one JSON object (2 MiB at most: a longer body
// fails and the connection is not reused). The value's memory comes from
// `sp`, as with parseJson.
Result<json::object> decodeJSON(HttpResponse& res, const HttpRequest& req, json::storage_ptr sp = {});

}  // namespace korvo
