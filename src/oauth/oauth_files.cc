#include "oauth/oauth_files.h"

#include <filesystem>

#include "base/codec.h"
#include "base/crypto.h"
#include "platform/files.h"

namespace korvo {

namespace fs = std::filesystem;

Error oauthAtomicPersistentWrite(const std::string& path, std::string_view bytes) {
  const fs::path parent = fsPath(path).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : utf8Path(parent);
  RETURN_IF_ERROR(makeDirs(dir));
  const std::string tmp = dir + "/oauth-write-" + hexEncode(randomBytes(8));
  // atomicWrite leaves a complete, flushed file with mode 0600 under the
  // temporary name; the durable replacement then moves it over the target.
  Error err = atomicWrite(tmp, bytes, 0600);
  if (err.ok()) err = durableReplace(tmp, path);
  removeFileIfPresent(tmp).discard();  // after a successful move there is nothing left
  return err;
}

Error oauthRemoveSavedState(const std::string& dir) {
  for (std::string_view name : {kOAuthStateFile, kOAuthMarkerFile}) {
    if (Error err = removeFileIfPresent(dir + "/" + std::string(name)); !err.ok()) {
      return wrap("无法清除旧 OAuth 授权存档：%w", err);
    }
  }
  return Error();
}

}  // namespace korvo
