// The saved-state decoder with arbitrary bytes: a snapshot it accepts must
// encode to a document that decodes again to the same encoding.
#include <cstddef>
#include <cstdint>

#include "oauth/oauth_snapshot.h"
#include "oauth_fuzz_support.h"

using namespace korvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Result<OAuthSavedState> state = oauthDecodeSavedState(in, "https://chatgpt.com");
  if (!state.ok()) {
    if (state.error().message().empty()) fuzz::fail("empty error text");
    return 0;
  }
  const std::string once = oauthEncodeSavedState(*state);
  Result<OAuthSavedState> again = oauthDecodeSavedState(once, "https://chatgpt.com");
  if (!again.ok()) fuzz::fail("own encoding refused", again.error().message());
  if (oauthEncodeSavedState(*again) != once) fuzz::fail("encoding not stable", once);
  return 0;
}
