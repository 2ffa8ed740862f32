// The sealed saved state: restarts, foreign and damaged files, the commit
// marker, failed saves and their recovery through RevokeAll.
#include <gtest/gtest.h>

#include "oauth_harness.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using korvo::testing::Authorization;
using korvo::testing::filesUnder;
using korvo::testing::Harness;
using korvo::testing::kBase;
using korvo::testing::kChatgpt;
using korvo::testing::member;
using korvo::testing::oauthErrorOf;
using korvo::testing::Registered;
using korvo::testing::TempDir;

// The pause message is this prefix followed by a cause. Tests join the two and compare either the
// whole text or its beginning.
constexpr char kPaused[] = "固定域名 OAuth 授权存档不可用，远程认证已暂停：";
constexpr char kUnfinished[] = "上次 OAuth 授权存档写入未完成；请在本机撤销全部授权后重新配对";
constexpr char kCredentialsUnavailable[] =
    "Saved OAuth credentials are unavailable. Check the local control panel before reconnecting.";

// Looks at the entry itself without following it, so a link whose target is gone still counts as
// existing.
bool exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

// Reads the whole parent directory and picks one entry by its key. A missing path or a directory
// yields "", because operator[] adds an empty string, so callers see no error from here.
std::string readAll(const std::string& path) { return filesUnder(std::filesystem::path(path).parent_path().string())[path]; }

// Shows what is on disk, not what the server holds in memory. A failure is recorded by EXPECT and
// gives an empty state, so a caller's check for emptiness may pass while the test still fails.
OAuthSavedState decodeFile(Harness& h) {
  Result<SecretBytes> plain = unprotectLocalSecret(h.data.path(), readAll(h.data.file("oauth-state.enc")), h.primitive());
  EXPECT_TRUE(plain.ok());
  if (!plain.ok()) return {};
  Result<OAuthSavedState> s = oauthDecodeSavedState(plain->view(), kChatgpt);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : OAuthSavedState();
}

// Seals with the harness's own key, so the text passes unsealing and is judged by the decoder
// alone. ASSERT_TRUE leaves only this helper; the calling test goes on.
void sealInto(Harness& h, const std::string& plaintext) {
  Result<std::string> sealed = protectLocalSecret(h.data.path(), plaintext, h.primitive());
  ASSERT_TRUE(sealed.ok());
  std::ofstream(h.data.file("oauth-state.enc"), std::ios::binary | std::ios::trunc) << *sealed;
}

// Everything that must refuse remote work while a persistence error is set.
void expectPaused(Harness& h, const std::vector<std::string>& tokens) {
  // Needs the error to be set already; the checks below then cover metadata, registration and
  // bearers in turn.
  EXPECT_FALSE(h.server().PersistenceError().ok());
  HttpResponse meta = h.call("GET", "/.well-known/oauth-authorization-server");
  EXPECT_EQ(meta.status, 503);
  EXPECT_EQ(oauthErrorOf(meta).second, kCredentialsUnavailable);
  // A working server answers "{}" with 400, so 503 shows that the pause is checked before the body
  // is validated.
  EXPECT_EQ(h.registerRaw("{}").status, 503);
  EXPECT_FALSE(h.bearerWorks(h.server().BearerToken())) << "not even the standalone bearer";
  for (const std::string& t : tokens) EXPECT_FALSE(h.bearerWorks(t));
}

TEST(OAuthPersistence, RestartWithSameBaseKeepsTheConnection) {
  Harness h;
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), kBase).ok());
  const Registered c = h.registerClient();
  const json::object tokens = h.connect(c);
  const std::string oldBearer = h.server().BearerToken();

  // Clock, data directory and sealing key belong to the harness and survive this. Tokens and
  // clients that work afterwards must therefore have come from the file.
  h.restart();
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), kBase).ok());
  EXPECT_TRUE(h.bearerWorks(member(tokens, "access_token")));
  EXPECT_NE(h.server().BearerToken(), oldBearer) << "the standalone bearer is new in every process";
  EXPECT_FALSE(h.bearerWorks(oldBearer));
  EXPECT_EQ(h.server().AuthorizedClients(), 1);
  // Needs the client's secret and the refresh token to have been restored together, since the
  // request authenticates with one and presents the other.
  HttpResponse refreshed = h.refresh(c, member(tokens, "refresh_token"));
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_FALSE(h.connect(c).empty()) << "the client needs no new registration";
  // Calling it again with the same values keeps everything.
  ASSERT_TRUE(h.server().SetPersistence(h.data.path() + "/", " " + std::string(kBase) + "/").ok());
  // The trailing slashes and the leading space above must be normalized away. Taken as a different
  // base, they would have dropped the client and made this 0.
  EXPECT_EQ(h.server().AuthorizedClients(), 1);
}

TEST(OAuthPersistence, RestoredExpiredTokensAreDroppedAtOnce) {
  Harness h;
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), kBase).ok());
  // Without the refresh grant and without offline_access in the scope there is no refresh token,
  // so nothing outlives the access token.
  const Registered c = h.registerClient("client_secret_basic", false);
  const std::string access = member(h.connect(c, "desktop"), "access_token");
  // One second past 30 minutes. The clock is the harness's, so the new server starts at this later
  // time and meets the token already expired.
  h.clock.advance(1801s);
  h.restart();
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), kBase).ok());
  EXPECT_FALSE(h.bearerWorks(access));
  ASSERT_TRUE(h.server().RevokeAll().ok());  // a save shows what memory holds
  const OAuthSavedState s = decodeFile(h);
  EXPECT_TRUE(s.grants.empty());
  EXPECT_TRUE(s.access.empty());
  // The registration is not tied to the token's lifetime, and RevokeAll keeps clients, so the one
  // client remains.
  EXPECT_EQ(s.clients.size(), 1u);
}

TEST(OAuthPersistence, SnapshotOfAnotherBaseIsReplaced) {
  Harness h;
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), kBase).ok());
  const Registered c = h.registerClient();
  const std::string access = member(h.connect(c), "access_token");

  // Set before the new server starts, so that the public base and the fixed base agree. If they
  // differed, the server would pause instead of replacing the snapshot.
  h.setBase("https://renamed.example.com");
  h.restart();
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), "https://renamed.example.com").ok());
  EXPECT_FALSE(h.bearerWorks(access));
  // authorizeTarget builds the resource from the new base and the redirect address is unchanged,
  // so the unknown client is what is left to refuse.
  EXPECT_EQ(h.call("GET", h.authorizeTarget(c, pkceChallengeOf(Harness::newVerifier()))).status, 400)
      << "the client went with the old base";
  // No RevokeAll or registration has happened since the restart, so SetPersistence itself must
  // have written the replacement.
  const OAuthSavedState s = decodeFile(h);
  EXPECT_EQ(s.base, "https://renamed.example.com");
  EXPECT_TRUE(s.clients.empty());
}

TEST(OAuthPersistence, EmptyStateIsSavedAtFirstStart) {
  Harness h;
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), kBase).ok());
  Result<SecretBytes> plain =
      unprotectLocalSecret(h.data.path(), readAll(h.data.file("oauth-state.enc")), h.primitive());
  ASSERT_TRUE(plain.ok());
  // Empty lists are written as null, not []. Searching for the four members as one string also
  // fixes their order.
  EXPECT_NE(plain->view().find("\"clients\":null,\"grants\":null,\"access\":null,\"refresh\":null"),
            std::string::npos);
  EXPECT_FALSE(exists(h.data.file("oauth-state.pending")));
#ifndef _WIN32  // Windows files have ACLs (the profile's), not permission bits
  // Exactly 0600. The mask drops the set-id and sticky bits, which do not matter here.
  EXPECT_EQ(std::filesystem::status(h.data.file("oauth-state.enc")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

TEST(OAuthPersistence, MarkerLeftByAKilledHostPausesUntilRevokeAll) {
  Harness h;
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), kBase).ok());
  const Registered c = h.registerClient();
  const json::object tokens = h.connect(c);
  // The host died between writing the marker and removing it; the sealed
  // file itself is intact.
  std::ofstream(h.data.file("oauth-state.pending")) << "Korvo OAuth state update in progress\n";

  // The marker is in place before the new server loads its state, as it would be after a crash.
  h.restart();
  const Error err = h.server().SetPersistence(h.data.path(), kBase);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), std::string(kPaused) + kUnfinished);
  EXPECT_EQ(h.server().PersistenceError().message(), err.message());
  // The token sits in an intact sealed file and is still refused: the marker alone is enough to
  // pause.
  expectPaused(h, {member(tokens, "access_token")});
  // 503 and not a token error, so the client is not told that its refresh token is invalid.
  EXPECT_EQ(h.refresh(c, member(tokens, "refresh_token")).status, 503);

  ASSERT_TRUE(h.server().RevokeAll().ok());
  EXPECT_TRUE(h.server().PersistenceError().ok());
  EXPECT_FALSE(exists(h.data.file("oauth-state.pending")));
  EXPECT_FALSE(h.bearerWorks(member(tokens, "access_token"))) << "recovery means pairing again";
  // The bearer is read after the revocation, so this holds whether or not RevokeAll replaces it.
  EXPECT_TRUE(h.bearerWorks(h.server().BearerToken()));
  EXPECT_EQ(h.registerRaw("{}").status, 400) << "endpoints work again";
}

TEST(OAuthPersistence, DamagedSavedFilesPause) {
  // damage alters the files of a server that has already saved a connection; cause is the
  // beginning of the text expected after kPaused. What follows it, such as a system error, may
  // vary.
  struct Case {
    const char* name;
    std::function<void(Harness&)> damage;
    std::string cause;
  };
  const Case cases[] = {
      {"tampered",
       [](Harness& h) {
         std::string bytes = readAll(h.data.file("oauth-state.enc"));
         // Flips one bit and keeps the length, so the size check passes and unsealing has to
         // notice. The file was saved before, so bytes is not empty.
         bytes[bytes.size() / 2] ^= 0x01;
         std::ofstream(h.data.file("oauth-state.enc"), std::ios::binary | std::ios::trunc) << bytes;
       },
       "无法解密现有授权存档："},
      {"unknown member",
       [](Harness& h) {
         // Version and base are acceptable and the sealing is genuine; the extra "secret" in a
         // client entry is what the decoder must refuse.
         sealInto(h,
                  "{\"version\":2,\"base\":\"https://korvo.example.com\",\"savedAt\":\"2026-01-01T00:00:00Z\","
                  "\"clients\":[{\"id\":\"kc_client_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\",\"secret\":\"x\"}]}");
       },
       "授权存档损坏或不兼容：json: unknown field \"secret\""},
      {"directory",
       [](Harness& h) {
         // The file has to go first, as create_directory does not replace one.
         std::filesystem::remove(h.data.file("oauth-state.enc"));
         std::filesystem::create_directory(h.data.file("oauth-state.enc"));
       },
       "授权存档不是有效大小的普通文件"},
      {"empty", [](Harness& h) { std::ofstream(h.data.file("oauth-state.enc"), std::ios::trunc); },
       "授权存档不是有效大小的普通文件"},
      {"link",
       [](Harness& h) {
         // The link leads to a perfectly good sealed file, so the refusal can only be about the
         // link and not about the content.
         std::filesystem::rename(h.data.file("oauth-state.enc"), h.data.file("elsewhere"));
         std::filesystem::create_symlink(h.data.file("elsewhere"), h.data.file("oauth-state.enc"));
       },
       "授权存档不是有效大小的普通文件"},
      {"oversized",
       [](Harness& h) {
         // One byte over the limit. The filler is not a sealed file either, but the expected cause
         // is the size, so that check must come before unsealing.
         std::ofstream(h.data.file("oauth-state.enc"), std::ios::binary | std::ios::trunc)
             << std::string(kMaxSealedSnapshotBytes + 1, 'x');
       },
       "授权存档不是有效大小的普通文件"},
  };
  // Making a symbolic link needs a privilege on Windows that a normal user
  // (and wine) lacks; that case is then left out and the test reports why.
  const bool linksPossible = [] {
    // The target does not exist and need not: a dangling link is enough to learn whether links may
    // be made.
    TempDir probe;
    std::error_code ec;
    std::filesystem::create_symlink(probe.file("target"), probe.file("link"), ec);
    return !ec;
  }();
  for (const Case& c : cases) {
    if (std::string_view(c.name) == "link" && !linksPossible) continue;
    // A new harness for each case gives it its own directory, key and server, so no damage carries
    // over.
    Harness h;
    ASSERT_TRUE(h.server().SetPersistence(h.data.path(), kBase).ok());
    const std::string access = member(h.connect(h.registerClient()), "access_token");
    c.damage(h);
    // The damage is only on disk; the running server still has its state in memory, so a new one
    // must load the file.
    h.restart();
    const Error err = h.server().SetPersistence(h.data.path(), kBase);
    ASSERT_FALSE(err.ok()) << c.name;
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(err.message().rfind(std::string(kPaused) + c.cause, 0), 0u) << c.name << ": " << err.message();
    expectPaused(h, {access});
    // Revoking all overwrites the damaged state with a fresh one.
    if (std::filesystem::is_directory(h.data.file("oauth-state.enc"))) {
      // The final move of a save cannot replace a directory, so the test clears it away. The other
      // kinds of damage are left for RevokeAll to overwrite.
      std::filesystem::remove(h.data.file("oauth-state.enc"));
    }
    ASSERT_TRUE(h.server().RevokeAll().ok()) << c.name;
    EXPECT_TRUE(decodeFile(h).clients.empty()) << c.name;
  }
  // Skipping comes after the loop so that the other cases have run by then.
  if (!linksPossible) GTEST_SKIP() << "the \"link\" case: this account cannot create symbolic links";
}

TEST(OAuthPersistence, FailedCommitLeavesMarkerAndHandsOutNothing) {
  Harness h;
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), kBase).ok());
  const Registered c = h.registerClient();
  Authorization a = h.authorize(c);
  // The code is collected while saving still works, so that the exchange below is the step whose
  // save fails.
  const std::string code = h.approveAndCollect(a);
  // The final move cannot replace a directory.
  std::filesystem::remove(h.data.file("oauth-state.enc"));
  // The child keeps the directory from being empty, so a plain remove cannot clear it out of the
  // way either.
  std::filesystem::create_directories(h.data.file("oauth-state.enc") + "/blocker");

  HttpResponse res = h.exchange(c, code, a.verifier);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(oauthErrorOf(res).second,
            "OAuth credentials could not be saved. Check the local control panel before retrying.");
  // A token in this answer would be one that the saved state does not know, so the body must not
  // carry it even beside an error.
  EXPECT_EQ(res.body.find("kc_at_"), std::string::npos);
  // The marker is removed only after a successful commit. Left behind, it makes the next start
  // pause too, even if this process dies now.
  EXPECT_EQ(readAll(h.data.file("oauth-state.pending")), "Korvo OAuth state update in progress\n");
  const std::string err = h.server().PersistenceError().message();
  EXPECT_EQ(err.rfind(std::string(kPaused) + "无法提交授权存档；请在本机撤销全部授权后重新配对：", 0), 0u) << err;
  EXPECT_TRUE(h.log.contains("error", err));
  // No token was issued in this test, so the list is empty; the standalone bearer is still
  // checked.
  expectPaused(h, {});

  // Revoking cannot help while the cause remains; once it is gone it does.
  EXPECT_FALSE(h.server().RevokeAll().ok());
  std::filesystem::remove_all(h.data.file("oauth-state.enc"));
  ASSERT_TRUE(h.server().RevokeAll().ok());
  EXPECT_FALSE(exists(h.data.file("oauth-state.pending")));
  // Revocation ends the grants and tokens but not the registration, so the client registered at
  // the start is in the new file.
  EXPECT_EQ(decodeFile(h).clients.size(), 1u) << "clients survive a revocation";
}

TEST(OAuthPersistence, SealingFailurePausesRegistration) {
  Harness h;
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), kBase).ok());
  const std::string access = member(h.connect(h.registerClient()), "access_token");
  // Switched on after the connection was saved, so the registration below is the first save to
  // fail.
  h.primitive().failProtect = true;
  HttpResponse res = h.registerRaw("{\"redirect_uris\":[\"" + std::string(korvo::testing::kRedirect) + "\"]}");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(oauthErrorOf(res).second, "Client registration could not be saved. Check the local control panel.");
  // The client must not receive a secret for a registration that was not saved.
  EXPECT_EQ(res.body.find("kc_secret_"), std::string::npos);
  EXPECT_EQ(h.server().PersistenceError().message(),
            std::string(kPaused) + "无法加密授权存档：protect current-user local secret: key store unavailable");
  EXPECT_TRUE(h.log.contains("error", h.server().PersistenceError().message()));
  // The token was issued and saved before the failure, and is refused all the same: the pause
  // covers old credentials as well as new ones.
  expectPaused(h, {access});
  // RevokeAll reports the failure while the key store is still broken.
  EXPECT_FALSE(h.server().RevokeAll().ok());
  h.primitive().failProtect = false;
  EXPECT_TRUE(h.server().RevokeAll().ok());
  EXPECT_TRUE(h.server().PersistenceError().ok());
}

TEST(OAuthPersistence, ReconfigurationRules) {
  Harness h;
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), kBase).ok());
  const Registered c = h.registerClient();
  const std::string access = member(h.connect(c), "access_token");

  // Refused arguments change nothing.
  EXPECT_EQ(h.server().SetPersistence("  ", kBase).message(), "OAuth 授权存档需要有效的程序数据目录");
  // The fixed address is an origin only; "/mcp" is the resource path that is appended to it
  // elsewhere.
  EXPECT_EQ(h.server().SetPersistence(h.data.path(), "https://korvo.example.com/mcp").message(),
            "OAuth 固定地址必须是有效的 HTTPS origin，不可带路径、查询或片段");
  // Both calls were refused on their arguments before any state was touched, so the earlier token
  // goes on working.
  EXPECT_TRUE(h.bearerWorks(access));

  // A named tunnel becoming a quick tunnel removes both files and forgets clients.
  std::ofstream(h.data.file("oauth-state.pending")) << "x";
  h.setBase("https://quick-words.trycloudflare.com");
  // An empty fixed base stands for a quick tunnel and turns saving off. It also clears the marker
  // planted above without going through RevokeAll.
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), "").ok());
  EXPECT_FALSE(exists(h.data.file("oauth-state.enc")));
  EXPECT_FALSE(exists(h.data.file("oauth-state.pending")));
  EXPECT_FALSE(h.bearerWorks(access));
  EXPECT_EQ(h.call("GET", h.authorizeTarget(c, pkceChallengeOf(Harness::newVerifier()))).status, 400);
  // Nothing is saved while quick.
  h.registerClient();
  // registerClient expects 201, so registration works from memory alone and leaves no file.
  EXPECT_FALSE(exists(h.data.file("oauth-state.enc")));

  // Moving to another directory removes the state of the old one.
  TempDir other;
  h.setBase(kBase);
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), kBase).ok());
  // Makes sure there is a file to lose; otherwise its absence after the move would prove nothing.
  ASSERT_TRUE(exists(h.data.file("oauth-state.enc")));
  // The same server is reconfigured without a restart, so it still knows the old directory and can
  // clean it up.
  ASSERT_TRUE(h.server().SetPersistence(other.path(), kBase).ok());
  EXPECT_FALSE(exists(h.data.file("oauth-state.enc")));
  EXPECT_TRUE(exists(other.file("oauth-state.enc")));
}

TEST(OAuthPersistence, PublicBaseLeavingTheFixedBasePauses) {
  Harness h;
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), kBase).ok());
  const Registered c = h.registerClient();
  h.connect(c);
  // Only the public base changes here; the server is still configured for kBase, and that mismatch
  // is what pauses it.
  h.setBase("https://elsewhere.example.com");
  HttpResponse res = h.call("GET", "/.well-known/oauth-protected-resource");
  EXPECT_EQ(oauthErrorOf(res).second, kCredentialsUnavailable);
  EXPECT_EQ(h.server().PersistenceError().message(), "固定域名已变化，请在本机重新保存连接设置后再授权");
  // The file can be decoded although the server is paused: the emptied state was still written, so
  // a restart would not bring the old client back.
  EXPECT_TRUE(decodeFile(h).clients.empty()) << "clients were removed and that was saved";
  // Saving the tunnel settings again configures the new base and resumes.
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), "https://elsewhere.example.com").ok());
  // Configuring the new base lifts this pause by itself, with neither RevokeAll nor a restart.
  EXPECT_EQ(h.call("GET", "/.well-known/oauth-protected-resource").status, 200);
}

}  // namespace
}  // namespace korvo
