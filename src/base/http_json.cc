/*
 * Builds whole JSON replies, errors included, through jsonReply, and parses request bodies into
 * objects, refusing oversized ones before parsing.
 */
#include "base/http_json.h"

namespace korvo {

void jsonReply(HttpResponse& res, int status, const json::value& value) {
  res.headers.set("Content-Type", "application/json; charset=utf-8");
  res.headers.set("Cache-Control", "no-store");
  res.status = status;
  res.body = compactJson(value);
  res.body += '\n';
}

void apiError(HttpResponse& res, int status, const Error& err) {
  json::object o;
  o["error"] = err.message();
  jsonReply(res, status, o);
}

Result<json::object> decodeJSON(HttpResponse& res, const HttpRequest& req, json::storage_ptr sp) {
  // The body kept here is cut short, so it is not parsed, and its unread rest must not pass for
  // the next request.
  if (req.bodyTooLarge) {
    res.closeConnection = true;
    return bodyTooLargeError();
  }
  return parseJsonObject(req.body, std::move(sp));
}

}  // namespace korvo
