// The pairing page of /authorize: web/oauth-wait.html with its values
// escaped for where they stand. The template is parsed once; rendering is
// safe from any thread.
//
// Placeholders in the page are {{html .Field}} (HTML text or a quoted
// attribute value) and {{js .Field}} (inside a double-quoted JavaScript
// string literal). Unknown fields or escapers make the template invalid.
#pragma once

#include <string>

#include "base/error.h"

namespace korvo {

struct WaitPageData {
  std::string id;        // flow ID
  std::string ticket;    // flow ticket in clear
  std::string nonce;     // script nonce of this answer
  std::string name;      // client's self-reported name
  std::string redirect;  // redirect URI of the request
  std::string pair;      // pairing code
  std::string scope;     // canonical scope requested
};

// Parses the embedded page on the first call; later calls return the same
// verdict. NewOAuthServer calls it so that a broken build fails at start-up.
Error loadWaitPageTemplate();

Result<std::string> renderWaitPage(const WaitPageData& data);

// The escapers, exposed for tests.
std::string escapeHtml(std::string_view text);
std::string escapeJsString(std::string_view text);

}  // namespace korvo
