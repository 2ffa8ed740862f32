// Lifecycle of the OAuth state: base changes, revocation, pairing decisions,
// listing, bearer checks, the challenge and the no-expiry mode.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "oauth_harness.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using korvo::testing::Authorization;
using korvo::testing::Harness;
using korvo::testing::kBase;
using korvo::testing::kChatgpt;
using korvo::testing::member;
using korvo::testing::oauthErrorOf;
using korvo::testing::Registered;

// Unknown ids, flows already decided and flows past their time get this same text from Decide, so
// a caller cannot tell the three cases apart by the message.
constexpr char kExpired[] = "authorization request has expired or was already handled";

// The access token and the standalone bearer are both taken on the first base and tried again
// after the move. The token is refused because it belongs to an approval made for the old base,
// while the bearer is tied to no base and must keep its value.
TEST(OAuthLifecycle, BaseChangeRevokesTokensKeepsBearerAndClients) {
  Harness h;
  const Registered c = h.registerClient();
  const json::object tokens = h.connect(c);
  const std::string access = member(tokens, "access_token");
  const std::string bearer = h.server().BearerToken();
  // Proves that the token worked before the move, so the refusal below can be put down to the new
  // base.
  ASSERT_TRUE(h.bearerWorks(access));

  h.setBase("https://other.example.com");
  EXPECT_FALSE(h.bearerWorks(access));
  EXPECT_EQ(h.server().BearerToken(), bearer);
  EXPECT_TRUE(h.bearerWorks(bearer));
  EXPECT_TRUE(h.log.contains("info", "Public endpoint changed; previous OAuth approvals and tokens were revoked."));
  // The client survives: it can start a new authorization at once.
  Authorization a = h.authorize(c);
  EXPECT_FALSE(a.flowId.empty());

  // The base disappearing (tunnel stopped) revokes as well, noticed by the
  // next request.
  h.setBase("");
  EXPECT_EQ(oauthErrorOf(h.call("GET", "/.well-known/oauth-authorization-server")).second,
            "Start the public HTTPS connection first.");
  // The authorization started on the second base was still undecided. An empty list shows that
  // losing the base drops waiting flows as well as issued tokens.
  EXPECT_TRUE(h.server().Pending().empty());
}

// RevokeAll goes further than a base change: it also replaces the standalone bearer. The old value
// is copied first because the server hands out the new one as soon as the call returns.
// Registrations stay, which is why the same client can connect again in the last step.
TEST(OAuthLifecycle, RevokeAllRotatesBearerAndKeepsClients) {
  Harness h;
  const Registered c = h.registerClient();
  const json::object tokens = h.connect(c);
  const std::string oldBearer = h.server().BearerToken();
  ASSERT_TRUE(h.server().RevokeAll().ok());
  EXPECT_NE(h.server().BearerToken(), oldBearer);
  EXPECT_FALSE(h.bearerWorks(oldBearer));
  EXPECT_TRUE(h.bearerWorks(h.server().BearerToken()));
  EXPECT_FALSE(h.bearerWorks(member(tokens, "access_token")));
  EXPECT_EQ(h.refresh(c, member(tokens, "refresh_token")).status, 400);
  // The count follows live grants and not registrations: the client is still registered here, yet
  // the result is 0.
  EXPECT_EQ(h.server().AuthorizedClients(), 0);
  EXPECT_TRUE(h.log.contains("info", "All OAuth grants revoked and the standalone bearer token rotated."));
  EXPECT_EQ(h.connect(c).count("access_token"), 1u);  // no new registration needed
}

TEST(OAuthPairing, DecideOnlyOnceAndOnlyLiveFlows) {
  Harness h;
  const Registered c = h.registerClient();
  Authorization a = h.authorize(c);
  EXPECT_EQ(h.server().Decide("flow_doesnotexist", true).message(), kExpired);
  // A denial uses up the flow just as an approval would, so the later attempt to approve the same
  // id is refused and cannot reverse the decision.
  ASSERT_TRUE(h.server().Decide(a.flowId, false).ok());
  EXPECT_TRUE(h.log.contains("info", "An OAuth request was denied from the local control panel."));
  EXPECT_EQ(h.server().Decide(a.flowId, true).message(), kExpired);
  EXPECT_TRUE(h.server().Pending().empty()) << "a decided flow is no longer listed";

  Authorization b = h.authorize(c);
  // The limit itself is already too late: a flow created at T can no longer be decided at T + 600
  // s.
  h.clock.advance(600s);
  EXPECT_EQ(h.server().Decide(b.flowId, true).message(), kExpired);
}

TEST(OAuthPairing, PendingListsUndecidedNewestFirstUntilExpiry) {
  Harness h;
  const Registered c = h.registerClient();
  Authorization first = h.authorize(c);
  // One second between the requests gives the flows different creation times (T, T + 1 s, T + 2
  // s), which makes the newest-first order well defined.
  h.clock.advance(1s);
  Authorization second = h.authorize(c, "desktop", "");
  h.clock.advance(1s);
  Authorization third = h.authorize(c);
  // The newest flow is decided here, so the list must start with the second one. An approved flow
  // leaves the list just as a denied one does.
  ASSERT_TRUE(h.server().Decide(third.flowId, true).ok());

  std::vector<OAuthPending> list = h.server().Pending();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, second.flowId);
  EXPECT_EQ(list[1].id, first.flowId);
  EXPECT_EQ(list[0].code, second.pair) << "the panel shows the page's code";
  EXPECT_EQ(list[0].scope, "desktop");
  EXPECT_EQ(list[0].clientName, "ChatGPT");
  EXPECT_EQ(list[0].redirectURI, korvo::testing::kRedirect);
  const json::value j = toJson(list[0]);
  EXPECT_EQ(j.at("id").as_string(), second.flowId);
  // The timestamp in the JSON keeps its fraction of a second, which advancing the clock by whole
  // seconds leaves unchanged.
  EXPECT_NE(std::string(j.at("createdAt").as_string()).find(".25"), std::string::npos);

  // Created at T: listed at T + 599 s, gone at T + 600 s.
  h.clock.advance(597s);
  EXPECT_EQ(h.server().Pending().size(), 2u);
  // The clock now stands at T + 600 s. The first flow has reached its limit, while the second,
  // created at T + 1 s, is 599 s old and stays for one more second.
  h.clock.advance(1s);
  list = h.server().Pending();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, second.flowId);
}

// The count is of clients with at least one live grant. Two connections of the first client give
// 1, and a connection of the second raises it to 2.
TEST(OAuthPairing, AuthorizedClientsCountsDistinctLiveGrants) {
  Harness h;
  const Registered a = h.registerClient();
  const Registered b = h.registerClient();
  h.connect(a);
  const json::object second = h.connect(a);
  EXPECT_EQ(h.server().AuthorizedClients(), 1);
  const json::object other = h.connect(b);
  EXPECT_EQ(h.server().AuthorizedClients(), 2);
  // Reuse revokes b's grant; a still has two live grants.
  const std::string rt = member(other, "refresh_token");
  // The first use of the refresh token succeeds. Showing the same token again 61 s later is taken
  // as reuse and costs this client its grant, so the count falls from 2 to 1.
  ASSERT_EQ(h.refresh(b, rt).status, 200);
  h.clock.advance(61s);
  ASSERT_EQ(oauthErrorOf(h.refresh(b, rt)).second, "Refresh token reuse detected; reconnect this app.");
  EXPECT_EQ(h.server().AuthorizedClients(), 1);
}

TEST(OAuthBearer, AuthorizationHeaderForms) {
  Harness h;
  const std::string access = member(h.connect(h.registerClient()), "access_token");
  // One request per case. The list holds the values of separate Authorization headers, so two
  // entries send the header twice and an empty list sends none. The scheme matches in any letter
  // case, and extra blanks around the token are accepted, but 1,024 trailing spaces make the value
  // too long. A repeated header is refused even when both copies are valid.
  struct Case {
    std::vector<std::string> values;
    bool ok;
  } cases[] = {
      {{"Bearer " + access}, true},
      {{"bearer " + access}, true},
      {{"BEARER\t" + access}, true},
      {{"Bearer  " + access + "  "}, true},
      {{"Bearer"}, false},
      {{"Bearer " + access + " extra"}, false},
      {{"Basic " + access}, false},
      {{"Bearer " + access, "Bearer " + access}, false},
      {{"Bearer " + access + std::string(1024, ' ')}, false},
      {{"Bearer " + access.substr(0, access.size() - 1)}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    for (const std::string& v : c.values) req.headers.add("Authorization", v);
    // Labels a failure with the first 20 characters of the header, enough to tell the scheme
    // without printing the whole token.
    EXPECT_EQ(h.authenticate(req), c.ok) << (c.values.empty() ? "<none>" : c.values[0].substr(0, 20));
  }
}

TEST(OAuthBearer, OriginMustBeThePublicBase) {
  Harness h;
  const std::string access = member(h.connect(h.registerClient()), "access_token");
  EXPECT_TRUE(h.bearerWorks(access));
  EXPECT_TRUE(h.bearerWorks(access, kBase));
  EXPECT_FALSE(h.bearerWorks(access, kChatgpt)) << "the front filter lets it pass; the bearer check does not";
  // Two Origin headers are refused even though both name the right base: the header may appear at
  // most once.
  HttpRequest twice;
  twice.headers.add("Authorization", "Bearer " + access);
  twice.headers.add("Origin", kBase);
  twice.headers.add("Origin", kBase);
  EXPECT_FALSE(h.authenticate(twice));
}

TEST(OAuthBearer, AccessTokenLifeAndStandaloneBearerWithoutBase) {
  Harness h;
  const std::string access = member(h.connect(h.registerClient()), "access_token");
  // The token lives 1,800 s with the end excluded: accepted at 1,799 s, refused one second later.
  h.clock.advance(1799s);
  EXPECT_TRUE(h.bearerWorks(access));
  h.clock.advance(1s);
  EXPECT_FALSE(h.bearerWorks(access));

  h.setBase("");
  EXPECT_TRUE(h.bearerWorks(h.server().BearerToken())) << "the standalone bearer needs no tunnel";
  EXPECT_FALSE(h.bearerWorks(h.server().BearerToken(), kBase)) << "but an Origin needs a base";
}

// TryAuthenticate has three answers: true, false, and no value when it cannot decide without
// waiting. The test stops a save halfway, asks during it, then asks again once the save is done.
TEST(OAuthBearer, TryAuthenticateDoesNotWaitForASave) {
  Harness h;
  // Without persistence RevokeAll would have nothing to seal, and the test could not stop it while
  // it holds the lock.
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), kBase).ok());
  const std::string access = member(h.connect(h.registerClient()), "access_token");
  const std::string bearer = h.server().BearerToken();
  ASSERT_EQ(h.tryBearer(access), std::optional<bool>(true));

  // RevokeAll holds the lock across its save, which stops in the seal.
  h.primitive().holdSeals();
  std::thread revoker([&] { EXPECT_TRUE(h.server().RevokeAll().ok()); });
  // Waits until the other thread is inside its save, so the questions below are asked while the
  // lock is held.
  const bool saving = h.primitive().waitForHeldSeal();
  // EXPECT and not ASSERT: an early return would destroy a thread that has not been joined, and
  // that ends the whole process.
  EXPECT_TRUE(saving) << "RevokeAll never reached its seal";
  if (saving) {
    // Asked from another thread, so that a check that waits fails the test
    // (the seal is let go after a minute) instead of hanging it.
    std::future<std::vector<std::optional<bool>>> answers = std::async(std::launch::async, [&] {
      return std::vector<std::optional<bool>>{
          h.tryBearer(access), h.tryBearer(bearer),
          h.server().TryAuthenticate(Harness::bearerRequest("Basic " + access)), h.tryBearer(access, kChatgpt)};
    });
    EXPECT_EQ(answers.wait_for(std::chrono::minutes(1)), std::future_status::ready) << "TryAuthenticate waited";
    // Let go before get(), which would otherwise block for as long as a waiting check is stuck
    // behind the save.
    h.primitive().releaseSeals();
    const std::vector<std::optional<bool>> got = answers.get();
    EXPECT_EQ(got[0], std::nullopt);
    EXPECT_EQ(got[1], std::nullopt);
    EXPECT_EQ(got[2], std::optional<bool>(false)) << "refused by its header alone, which needs no lock";
    EXPECT_EQ(got[3], std::optional<bool>(false)) << "refused by its Origin alone";
  }
  // Also covers the path on which no seal was seen in time. It has to precede join(), since a
  // revoker still held in its seal would never finish.
  h.primitive().releaseSeals();
  revoker.join();

  EXPECT_EQ(h.tryBearer(access), std::optional<bool>(false)) << "revoked by the save it did not wait for";
  EXPECT_EQ(h.tryBearer(bearer), std::optional<bool>(false)) << "rotated";
  EXPECT_EQ(h.tryBearer(h.server().BearerToken()), std::optional<bool>(true));
}

// Compares the two forms after the base has moved. The non-blocking one may only report that it
// cannot decide, leaving files, log and grants as they were; the blocking one carries out the
// change.
TEST(OAuthBearer, TryAuthenticateLeavesABaseChangeToAuthenticate) {
  Harness h;
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), kBase).ok());
  const std::string access = member(h.connect(h.registerClient()), "access_token");
  const std::string bearer = h.server().BearerToken();
  // File contents and log length are recorded before the move, so that any side effect of the
  // checks below shows up as a difference.
  const std::map<std::string, std::string> saved = korvo::testing::filesUnder(h.data.path());
  const size_t logged = h.log.count();

  h.setBase("https://moved.example.com");
  EXPECT_EQ(h.tryBearer(access), std::nullopt);
  EXPECT_EQ(h.tryBearer(bearer), std::nullopt);
  EXPECT_EQ(h.tryBearer(access, "https://moved.example.com"), std::nullopt);
  EXPECT_EQ(h.tryBearer(access, kBase), std::optional<bool>(false)) << "the Origin of the old base is refused";
  EXPECT_EQ(korvo::testing::filesUnder(h.data.path()), saved) << "nothing saved";
  EXPECT_EQ(h.log.count(), logged) << "nothing logged";
  // Nothing was revoked either: back on the old base the token still works.
  h.setBase(kBase);
  EXPECT_EQ(h.tryBearer(access), std::optional<bool>(true));
  EXPECT_EQ(h.server().AuthorizedClients(), 1);

  // The blocking form syncs: it revokes, forgets the clients of the fixed
  // base, saves, logs, and pauses until the new base is saved as fixed.
  h.setBase("https://moved.example.com");
  EXPECT_FALSE(h.server().Authenticate(Harness::bearerRequest("Bearer " + access)));
  EXPECT_NE(korvo::testing::filesUnder(h.data.path()), saved);
  EXPECT_TRUE(h.log.contains("info", "Public endpoint changed; previous OAuth approvals and tokens were revoked."));
  // The server now reports a persistence error, and while that pause lasts the quick form answers
  // a plain false instead of leaving the question open.
  EXPECT_FALSE(h.server().PersistenceError().ok());
  EXPECT_EQ(h.server().AuthorizedClients(), 0);
  EXPECT_EQ(h.tryBearer(access), std::optional<bool>(false));
  EXPECT_EQ(h.tryBearer(bearer), std::optional<bool>(false)) << "paused: not even the standalone bearer";
  h.setBase(kBase);
  EXPECT_EQ(h.tryBearer(access), std::nullopt) << "moving back is a change too";
  EXPECT_FALSE(h.bearerWorks(access));
}

// The challenge is built from the base at the time of the call, not from the one the server
// started with. The metadata address puts the well-known path between the host and the resource
// path /mcp.
TEST(OAuthBearer, ChallengeNamesResourceMetadataOfTheCurrentBase) {
  Harness h;
  HttpResponse res;
  h.server().Challenge(res, HttpRequest());
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.headers.get("WWW-Authenticate"),
            "Bearer realm=\"Korvo Commander\", resource_metadata=\"https://korvo.example.com/.well-known/"
            "oauth-protected-resource/mcp\", scope=\"desktop\"");
  EXPECT_EQ(oauthErrorOf(res), std::make_pair(std::string("unauthorized"),
                                               std::string("A valid bearer token or OAuth connection is required.")));
  EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");

  // A base with a port must keep the port in the metadata address.
  h.setBase("https://new.example.com:8443");
  HttpResponse moved;
  h.server().Challenge(moved, HttpRequest());
  EXPECT_NE(moved.headers.get("WWW-Authenticate").find("\"https://new.example.com:8443/.well-known/"),
            std::string::npos);

  // With no base there is no address to offer, so the challenge shrinks to the realm and leaves
  // out both resource_metadata and scope.
  h.setBase("");
  HttpResponse none;
  h.server().Challenge(none, HttpRequest());
  EXPECT_EQ(none.headers.get("WWW-Authenticate"), "Bearer realm=\"Korvo Commander\"");
}

TEST(OAuthNoExpiry, SwitchingChangesRefreshGrantsAndSavesOnlyOnChange) {
  Harness h;
  ASSERT_TRUE(h.server().SetPersistence(h.data.path(), kBase).ok());
  const std::string state = h.data.file("oauth-state.enc");
  // Reads the state file afresh on each call, so comparing two results shows whether its bytes
  // changed in between.
  auto saved = [&] { return korvo::testing::filesUnder(h.data.path())[state]; };

  // Nothing refresh-capable: switching saves nothing.
  std::string before = saved();
  ASSERT_TRUE(h.server().SetNoExpiry(true).ok());
  ASSERT_TRUE(h.server().SetNoExpiry(false).ok());
  EXPECT_EQ(saved(), before);

  const Registered c = h.registerClient();
  const json::object tokens = h.connect(c);
  EXPECT_EQ(tokens.at("expires_in").as_int64(), 1800);
  before = saved();
  ASSERT_TRUE(h.server().SetNoExpiry(true).ok());
  EXPECT_NE(saved(), before);
  // Beyond the 30 days of a normal grant the refresh token still works.
  h.clock.advance(40 * 24h);
  HttpResponse refreshed = h.refresh(c, member(tokens, "refresh_token"));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  // The mode lengthens the grant and not the access token, which still gets 1,800 s.
  EXPECT_EQ(korvo::testing::parseObject(refreshed.body).at("expires_in").as_int64(), 1800);

  before = saved();
  ASSERT_TRUE(h.server().SetNoExpiry(false).ok());
  EXPECT_NE(saved(), before);
  const std::string rt2 = member(korvo::testing::parseObject(refreshed.body), "refresh_token");
  // The mode was switched off on day 40, the same moment the second refresh token was issued. The
  // new deadline is therefore day 70, and the token is refused exactly then.
  h.clock.advance(30 * 24h);
  EXPECT_EQ(oauthErrorOf(h.refresh(c, rt2)).second, "Refresh token is invalid or expired.")
      << "30 days from the switch";
}

TEST(OAuthNoExpiry, NewGrantsFollowTheModeAndPendingErrorWins) {
  Harness h;
  ASSERT_TRUE(h.server().SetNoExpiry(true).ok());
  const Registered c = h.registerClient();
  const json::object tokens = h.connect(c);
  // One day more than a normal grant lasts, so success here can only come from the mode.
  h.clock.advance(31 * 24h);
  EXPECT_EQ(h.refresh(c, member(tokens, "refresh_token")).status, 200);
  // A grant without refresh keeps its 1,800 s even in this mode.
  const Registered plain = h.registerClient("client_secret_basic", false);
  const std::string access = member(h.connect(plain, "desktop"), "access_token");
  EXPECT_TRUE(h.bearerWorks(access));
  h.clock.advance(1800s);
  EXPECT_FALSE(h.bearerWorks(access));

  // With a persistence error pending the error is answered, and the mode
  // is kept for the grants made once the pause ends.
  Harness p;
  const std::string marker = p.data.file("oauth-state.pending");
  // The temporary stream is closed at the end of this statement, so the marker is on disk before
  // SetPersistence looks at the directory.
  std::ofstream(marker) << "left behind\n";
  ASSERT_FALSE(p.server().SetPersistence(p.data.path(), kBase).ok());
  // The call fails with the pending error and still records the mode, as the last check of this
  // test shows.
  const Error err = p.server().SetNoExpiry(true);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), p.server().PersistenceError().message());
  std::filesystem::remove(marker);
  // With the marker gone, RevokeAll succeeds and ends the pause, after which a client can register
  // and connect again.
  ASSERT_TRUE(p.server().RevokeAll().ok());
  const Registered pc = p.registerClient();
  const json::object pt = p.connect(pc);
  p.clock.advance(31 * 24h);
  EXPECT_EQ(p.refresh(pc, member(pt, "refresh_token")).status, 200) << "the mode set during the pause applies";
}

}  // namespace
}  // namespace korvo
