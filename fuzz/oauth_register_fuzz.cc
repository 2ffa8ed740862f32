// /register with arbitrary bodies and content types: never a crash, always
// a well-formed answer, and a registered client only with exact callbacks.
#include <cstddef>
#include <cstdint>

#include "oauth/oauth_util.h"
#include "oauth_fuzz_support.h"

using namespace korvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::FuzzHost host;
  static int inputs = 0;
  if (++inputs % 100 == 0) host.reset();
  host.tick();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  HttpHeaders headers;
  // The first byte picks the content type; the rest is the body.
  const char* types[] = {"application/json", "Application/JSON; charset=utf-8", "text/plain", ""};
  if (!in.empty()) {
    if (*types[static_cast<uint8_t>(in[0]) % 4] != '\0') headers.set("Content-Type", types[static_cast<uint8_t>(in[0]) % 4]);
    in.remove_prefix(1);
  }
  HttpResponse res = host.call("POST", "/register", headers, std::string(in));
  json::object answer = fuzz::FuzzHost::checkAnswer(res);
  switch (res.status) {
    case 201: {
      const json::value* id = answer.if_contains("client_id");
      if (id == nullptr || !id->is_string() || !std::string_view(id->get_string()).starts_with("kc_client_")) {
        fuzz::fail("registered without a client ID", res.body);
      }
      for (const json::value& r : answer.at("redirect_uris").as_array()) {
        if (!oauthValidRedirect(std::string_view(r.as_string()), "https://chatgpt.com")) fuzz::fail("foreign callback", res.body);
      }
      const std::string scope(answer.at("scope").as_string());
      if (scope != "desktop" && scope != "desktop offline_access") fuzz::fail("scope not canonical", scope);
      break;
    }
    case 400: case 415: case 429: case 503:
      break;
    default:
      fuzz::fail("unexpected status", res.body);
  }
  return 0;
}
