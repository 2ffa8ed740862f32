// Pure helpers of the OAuth server: identifier making, the canonical public
// base, scope rules, redirect and PKCE checks, redirect building. No shared
// state; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {

// The prefix followed by n bytes of the secure random source as unpadded
// base64url. The random source failing ends the process (base/crypto.h), so
// nothing made from weaker randomness can ever be handed out.
std::string oauthRandom(std::string_view prefix, size_t n);

// The eight-character pairing code "ABCD-EF23": five random bytes in base32.
std::string oauthPairingCode();

// The public origin in its one accepted form ("https://host[:port]"), or ""
// when the text is not an https origin without path, query or fragment.
std::string oauthCanonicalBase(std::string_view text);

// "desktop" or "desktop offline_access", or nothing when the text is not a
// valid scope. Empty or blank text means "desktop".
std::optional<std::string> oauthScope(std::string_view text);
// Every word of requested occurs among the words of allowed.
bool oauthSubset(std::string_view requested, std::string_view allowed);
// The canonical scope text contains the word.
bool scopeHas(std::string_view scope, std::string_view word);

// One of the exact callback addresses of the ChatGPT web client whose https
// origin is given.
bool oauthValidRedirect(std::string_view uri, std::string_view chatgptOrigin);

// A well-formed S256 code challenge: 43 characters of strict unpadded
// base64url for 32 bytes.
bool oauthValidChallenge(std::string_view text);
// A well-formed PKCE code verifier (RFC 7636): 43..128 unreserved characters.
bool oauthValidVerifier(std::string_view text);
// The unpadded base64url SHA-256 of the verifier: what its challenge must be.
std::string pkceChallengeOf(std::string_view verifier);

// The address that sends the browser back to the client: the redirect URI
// with iss, state (when not empty) and code or error, sorted by name.
std::string oauthRedirect(std::string_view issuer, std::string_view redirectUri, std::string_view state,
                          std::string_view code, std::string_view errorCode);

// The media type of a Content-Type value: cut at ';', trimmed, lower case.
std::string mediaType(std::string_view contentType);

// Where the first JSON value of the text ends (after leading white space),
// as a streaming decoder would see it; npos when it never ends. Decoding the
// text up to there and looking at the rest separately tells "bad first
// document" apart from "more than one document".
size_t firstJsonValueEnd(std::string_view text);
// Only JSON white space (space, tab, CR, LF).
bool isJsonSpace(std::string_view text);

}  // namespace korvo
