// The sealed saved state: two-phase save with a commit marker, start-up
// restore, and the pause of remote authorization on any failure.
#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/utf8.h"
#include "oauth/oauth_files.h"
#include "oauth/oauth_server.h"
#include "oauth/oauth_util.h"
#include "platform/files.h"

namespace korvo {

namespace {

// Start-up only checks whether the marker file exists and never reads it, so either text has the
// same effect there; the wording is for a person who opens the file.
constexpr std::string_view kMarkerInProgress = "Korvo OAuth state update in progress\n";
constexpr std::string_view kMarkerNeedsReset = "Korvo OAuth state commit needs local reset\n";

// Holds a reference, so the string must outlive it. Declared right after the string it guards, it
// is destroyed first and zeroes the text on every return path.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { secureZero(text.data(), text.size()); }
};

// The bytes pass through char8_t so that they are read as UTF-8 whatever the system's narrow
// encoding is. SetPersistence compares the result as plain text, which is why it is normalised:
// "/data/x/../korvo/" becomes "/data/korvo".
Result<std::string> absoluteDir(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(
      std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(dir.data()), dir.size())), ec);
  if (ec) return errorf("OAuth 授权存档目录无效：%w", Error::make(ec.message()));
  const std::u8string text = p.lexically_normal().u8string();
  std::string out(reinterpret_cast<const char*>(text.data()), text.size());
  // A root keeps its separator: "/" is stopped by the size check, and "C:\" by the three-character
  // test, because "C:" alone would mean the current directory of that drive.
  while (out.size() > 1 && (out.back() == '/' || out.back() == '\\') && !(out.size() == 3 && out[1] == ':')) {
    out.pop_back();
  }
  return out;
}

}  // namespace

std::string OAuthServer::markerPath() const { return persistDir_ + "/" + std::string(kOAuthMarkerFile); }
std::string OAuthServer::statePath() const { return persistDir_ + "/" + std::string(kOAuthStateFile); }

// Fails closed: grants, codes and tokens go, the bearer token is rotated, and the stored error
// makes persistenceBlockedLocked hold back requests until it is cleared. clients_ is left alone.
// The wrapped error is returned so that callers can pass it straight on. Needs mu_ held.
Error OAuthServer::persistenceFailureLocked(const Error& cause) {
  revokeLocked(true);
  persistErr_ = wrap("固定域名 OAuth 授权存档不可用，远程认证已暂停：%w", cause);
  return persistErr_;
}

// The order is the protocol: write the marker, seal the state, replace the state file, remove the
// marker. A marker found at start-up therefore means that a save did not finish. Success also
// clears persistErr_, so a good save ends a pause. Needs mu_ held.
Error OAuthServer::savePersistentLocked() {
  if (persistBase_.empty()) {
    // Without a fixed base nothing is saved. Files are removed here only while an earlier failure
    // is recorded, because that failure may have left them behind.
    if (!persistErr_.ok() && persistConfigured_) {
      if (Error err = oauthRemoveSavedState(persistDir_); !err.ok()) return persistenceFailureLocked(err);
    }
    persistErr_ = Error();
    return Error();
  }
  if (Error err = oauthAtomicPersistentWrite(markerPath(), kMarkerInProgress); !err.ok()) {
    return persistenceFailureLocked(wrap("无法开始授权存档事务：%w", err));
  }
  // From here on a failure leaves the marker: the next start refuses the
  // file instead of trusting a state that may not have been committed.
  std::string json = oauthEncodeSavedState(snapshotPersistentLocked(now()));
  WipeOnExit wipe{json};
  if (json.size() > kMaxSnapshotJsonBytes) return persistenceFailureLocked(Error::make("授权存档超出大小限制"));
  Result<std::string> sealed =
      secrets_ ? protectLocalSecret(persistDir_, json, *secrets_) : protectLocalSecret(persistDir_, json);
  if (!sealed.ok()) return persistenceFailureLocked(wrap("无法加密授权存档：%w", sealed.error()));
  // readSavedStateLocked reads with this same limit, so a larger file would be written now and
  // refused at the next start.
  if (sealed->size() > kMaxSealedSnapshotBytes) {
    return persistenceFailureLocked(Error::make("加密授权存档超出大小限制"));
  }
  if (Error err = oauthAtomicPersistentWrite(statePath(), *sealed); !err.ok()) {
    return persistenceFailureLocked(wrap("无法提交授权存档；请在本机撤销全部授权后重新配对：%w", err));
  }
  // Removing the marker is the commit point. If the removal fails, it is unclear whether the
  // marker is still on disk, so it is written again to make the next start refuse the grants. That
  // write's own result is dropped because a failure is already being reported.
  if (Error err = removeFileDurably(markerPath()); !err.ok()) {
    oauthAtomicPersistentWrite(markerPath(), kMarkerNeedsReset).discard();
    return persistenceFailureLocked(wrap("无法确认授权存档提交：%w", err));
  }
  persistErr_ = Error();
  return Error();
}

// Cleans up first, so expired entries are not saved, which also changes the live maps. Pending
// requests and authorization codes are not part of the snapshot and do not survive a restart.
// Needs mu_ held.
OAuthSavedState OAuthServer::snapshotPersistentLocked(OAuthTime now) {
  cleanupLocked(now);
  OAuthSavedState s;
  s.version = 2;
  s.base = persistBase_;
  s.savedAt = now;
  for (const auto& [id, c] : clients_) {
    OAuthSavedClient saved;
    saved.id = id;
    saved.name = c.name;
    saved.method = c.method;
    saved.scope = c.scope;
    saved.redirects = c.redirects;
    if (c.method != "none") saved.secretHash = hexEncode(c.secretHash);
    saved.refreshAllowed = c.refreshAllowed;
    saved.lastUsed = c.lastUsed;
    s.clients.push_back(std::move(saved));
  }
  for (const auto& [id, g] : grants_) {
    s.grants.push_back(OAuthSavedGrant{id, g.clientID, g.resource, g.scope, g.expires, g.revoked, g.noExpiry});
  }
  for (const auto& [digest, a] : access_) {
    s.access.push_back(OAuthSavedAccess{hexEncode(digest), a.family, a.scope, a.expires});
  }
  for (const auto& [digest, r] : refresh_) {
    s.refresh.push_back(OAuthSavedRefresh{hexEncode(digest), r.family, r.scope, r.expires, r.used});
  }
  // Sorting makes the saved order depend on the content alone and not on how the maps iterate.
  std::sort(s.clients.begin(), s.clients.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::sort(s.grants.begin(), s.grants.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::sort(s.access.begin(), s.access.end(), [](const auto& a, const auto& b) { return a.hash < b.hash; });
  std::sort(s.refresh.begin(), s.refresh.end(), [](const auto& a, const auto& b) { return a.hash < b.hash; });
  return s;
}

// Adds to the maps without clearing them, so the caller must have emptied them first. Tokens whose
// saved hash does not decode are skipped. Whether a token's grant exists is not checked here;
// cleanupLocked drops such orphans afterwards.
void OAuthServer::restorePersistentLocked(const OAuthSavedState& s) {
  for (const OAuthSavedClient& c : s.clients) {
    OAuthClient client;
    client.id = c.id;
    client.name = c.name;
    client.method = c.method;
    client.scope = c.scope;
    client.redirects = c.redirects;
    client.secretHash = std::string(32, '\0');
    if (std::optional<std::string> digest = oauthSavedHash(c.secretHash)) client.secretHash = *digest;
    client.refreshAllowed = c.refreshAllowed;
    client.lastUsed = c.lastUsed;
    clients_[c.id] = std::move(client);
  }
  for (const OAuthSavedGrant& g : s.grants) {
    grants_[g.id] = OAuthGrant{g.clientID, g.resource, g.scope, g.expires, g.revoked, g.noExpiry};
  }
  for (const OAuthSavedAccess& a : s.access) {
    if (std::optional<std::string> digest = oauthSavedHash(a.hash)) access_[*digest] = {a.family, a.scope, a.expires};
  }
  for (const OAuthSavedRefresh& r : s.refresh) {
    if (std::optional<std::string> digest = oauthSavedHash(r.hash)) {
      refresh_[*digest] = {r.family, r.scope, r.expires, r.used};
    }
  }
}

// Has three outcomes: an empty optional when there is no file, an error when the file cannot be
// read, unsealed or decoded, and otherwise the state. Callers must keep the first two apart, since
// a missing file is normal on first use.
Result<std::optional<OAuthSavedState>> OAuthServer::readSavedStateLocked() {
  Result<std::string> sealed =
      readBoundedRegularFile(statePath(), 1, kMaxSealedSnapshotBytes, Error::make("授权存档不是有效大小的普通文件"),
                             Error::make("授权存档超出大小限制"));
  if (!sealed.ok()) {
    if (isNotFound(sealed.error())) return std::optional<OAuthSavedState>();
    return sealed.error();
  }
  Result<SecretBytes> plain =
      secrets_ ? unprotectLocalSecret(persistDir_, *sealed, *secrets_) : unprotectLocalSecret(persistDir_, *sealed);
  if (!plain.ok()) return wrap("无法解密现有授权存档：%w", plain.error());
  Result<OAuthSavedState> snapshot = oauthDecodeSavedState(plain->view(), chatgptOrigin_);
  // Wiped before the result is checked, so the plaintext is cleared on the error path too.
  plain->wipe();
  if (!snapshot.ok()) return wrap("授权存档损坏或不兼容：%w", snapshot.error());
  return std::optional<OAuthSavedState>(std::move(*snapshot));
}

// OK with *restored false means there was nothing usable for this base, and the caller should
// write a fresh state. The file is read even when a marker exists, because its client
// registrations may still be kept.
Error OAuthServer::loadSavedStateLocked(const std::string& fixed, bool* restored) {
  *restored = false;
  Result<bool> marker = pathExists(markerPath());
  if (!marker.ok()) return persistenceFailureLocked(marker.error());
  Result<std::optional<OAuthSavedState>> saved = readSavedStateLocked();
  if (*marker) {
    // The last save may not have committed, so no grant or token of the
    // file is trusted. Its client registrations are: a client keeps its
    // cached ID and pairs again once the user has reset the connections.
    if (saved.ok() && saved->has_value() && (*saved)->base == fixed) {
      OAuthSavedState clientsOnly;
      clientsOnly.clients = std::move((*saved)->clients);
      restorePersistentLocked(clientsOnly);
    }
    // The revocation inside this call does not touch clients_, so the registrations restored just
    // above survive it.
    return persistenceFailureLocked(Error::make("上次 OAuth 授权存档写入未完成；请在本机撤销全部授权后重新配对"));
  }
  if (!saved.ok()) return persistenceFailureLocked(saved.error());
  if (!saved->has_value()) return Error();
  if ((*saved)->base != fixed) return Error();  // another base: the next save replaces it
  restorePersistentLocked(**saved);
  // Drops whatever expired while the program was not running, and tokens whose grant is gone.
  cleanupLocked(now());
  *restored = true;
  return Error();
}

// An empty base turns saving off and deletes the saved files. A base that is given but invalid is
// refused before any state changes. getBase_ is called before mu_ is taken, so the callback never
// runs under the lock.
Error OAuthServer::SetPersistence(const std::string& dir, const std::string& base) {
  if (trimSpace(dir).empty()) return Error::make("OAuth 授权存档需要有效的程序数据目录");
  Result<std::string> absDir = absoluteDir(dir);
  if (!absDir.ok()) return absDir.error();
  const std::string fixed = oauthCanonicalBase(base);
  if (!base.empty() && fixed.empty()) {
    return Error::make("OAuth 固定地址必须是有效的 HTTPS origin，不可带路径、查询或片段");
  }
  const std::string current = oauthCanonicalBase(getBase_());

  MutexLock lock(&mu_);
  // Repeating the same healthy settings must not revoke anything. With an error recorded, the call
  // goes on and rebuilds the state.
  if (persistConfigured_ && persistDir_ == *absDir && persistBase_ == fixed && persistErr_.ok()) return Error();
  const std::string previousDir = persistDir_;
  const bool wasConfigured = persistConfigured_;
  // Configuring the same place again ends a pause; registered clients stay,
  // as they do when the user revokes all.
  const bool samePlace = persistConfigured_ && persistDir_ == *absDir && persistBase_ == fixed;
  revokeLocked(true);
  if (!samePlace) clients_.clear();
  persistConfigured_ = true;
  persistDir_ = *absDir;
  persistBase_ = fixed;
  persistErr_ = Error();
  // Set directly so that the next syncBase sees no change if getBase_ reports this same base; a
  // different one makes it revoke.
  base_ = fixed.empty() ? current : fixed;

  // The old directory would otherwise keep grants that have just been revoked and could be
  // restored later.
  if (!previousDir.empty() && previousDir != persistDir_) {
    if (Error err = oauthRemoveSavedState(previousDir); !err.ok()) return persistenceFailureLocked(err);
  }
  if (fixed.empty()) {
    if (Error err = oauthRemoveSavedState(persistDir_); !err.ok()) return persistenceFailureLocked(err);
    return Error();
  }
  if (Error err = makeDirs(persistDir_); !err.ok()) return persistenceFailureLocked(err);
  // Only the first configuration in a run reads the file. Later calls overwrite it with the state
  // just revoked, which is how configuring the same place again gets past a leftover marker.
  if (!wasConfigured) {
    bool restored = false;
    if (Error err = loadSavedStateLocked(fixed, &restored); !err.ok()) return err;
    if (restored) return Error();
  }
  return savePersistentLocked();
}

}  // namespace korvo
