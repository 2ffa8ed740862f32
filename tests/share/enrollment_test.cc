/*
 * Takes the share side of enrollment through its course: a device key is made or loaded, a claim
 * signed with it goes to a reference gateway process, and the configuration that comes back is
 * saved. Installation plays one computer with its own folders, and RecordingApp plays the
 * application, logging in order what the save asks of it. A claim has to come before a save,
 * because the save takes the configuration the claim returned. Snapshots of the data folder, taken
 * before and after, show that refused keys, failed claims and refused saves leave the files as
 * they were.
 */
#include "share/enrollment.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "base/codec.h"
#include "base/crypto_aead.h"
#include "base/http.h"
#include "platform/files.h"
#include "support/share_gateway_process.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using testing::ShareGatewayProcess;

// The tests compare these texts in full, so a change of wording in the share code has to be made
// here as well.
constexpr char kKeyDamaged[] = "本机设备密钥损坏；请保留原文件并联系管理员";
constexpr char kKeyInvalid[] = "本机设备密钥无效";
constexpr char kNoAnswer[] =
    "邀请码服务暂时无法连接。可以重试；同一电脑会先恢复已领取的配置，不会重复使用邀请码";
constexpr char kPortMismatch[] =
    "邀请码对应的服务端口与此安装不一致。请使用对应的安装方式；未启动其他电脑的服务";
constexpr char kOtherDevice[] = "此安装已属于另一台设备；不能覆盖现有连接";

class TempDir {
 public:
  TempDir() {
    // Six random bytes give twelve hex digits, which keep the folders of several objects and of
    // parallel test runs apart.
    path_ = fs::temp_directory_path() / ("korvo-share-" + hexEncode(randomBytes(6)));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code is used because an exception leaving a destructor would end
    // the whole test program.
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  fs::path path() const { return path_; }

 private:
  fs::path path_;
};

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file under dir with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keys are paths relative to dir, so comparing two snapshots finds added, lost and changed
  // files. Empty folders and file modes are not part of it.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = readText(e.path());
  }
  return files;
}

// A data directory with its own secret key, as one installation.
struct Installation {
  TempDir data;
  // Kept apart from the data folder, so snapshots of the data do not include it. It must stay
  // declared before the primitive, whose initializer reads its path.
  TempDir keys;
  std::shared_ptr<const LocalSecretPrimitive> primitive{newUserSecretPrimitive(keys.str())};

  // Makes the key on the first call and loads it on later ones. gtest's ASSERT macros cannot be
  // used in a function that returns a value, so a failure is recorded and an empty key is handed
  // on.
  PrivateKey identity() {
    Result<PrivateKey> key = shareIdentity(data.str(), primitive.get());
    EXPECT_TRUE(key.ok()) << key.error().message();
    return key.ok() ? std::move(*key) : PrivateKey();
  }
};

// Records what the save asks of the application.
struct RecordingApp {
  // Its port must equal the mcpPort of a configuration, or the save refuses it. hooks() copies the
  // text, so a test has to change it before calling hooks().
  std::string mcpAddr = "127.0.0.1:17322";
  TunnelSettings tunnel;
  std::vector<std::string> calls;
  std::map<std::string, Error> failures;  // call name -> error it gives

  // Logs the call before looking for a planted error, so a failing call is still the last entry of
  // calls. The lookup uses the text before the bracket: "setShareStartup(true)" finds the entry
  // "setShareStartup". Without an entry the result is a default Error, which means success.
  Error record(const std::string& call) {
    calls.push_back(call);
    auto it = failures.find(call.substr(0, call.find('(')));
    return it == failures.end() ? Error() : it->second;
  }

  // The callbacks hold a pointer to this object, so it has to outlive the hooks it gives out.
  ShareSaveHooks hooks(const Installation& inst) {
    ShareSaveHooks h;
    h.dataDir = inst.data.str();
    h.mcpAddr = mcpAddr;
    h.secretPrimitive = inst.primitive;
    h.currentTunnel = [this] { return tunnel.copy(); };
    // This hook has no result, so it logs directly and cannot be made to fail. Keeping the new
    // settings matters: the next save compares against them when it decides whether to revoke
    // grants. The log line is built first because the move empties next.
    h.commitTunnel = [this](TunnelSettings next) {
      calls.push_back("commit(" + next.config.mode + "," + next.config.hostname + ")");
      tunnel = std::move(next);
    };
    h.setPersistence = [this](const std::string& dir, const std::string& base) {
      return record("setPersistence(" + dir + "," + base + ")");
    };
    h.setNoExpiry = [this](bool on) { return record(std::string("setNoExpiry(") + (on ? "true" : "false") + ")"); };
    h.revokeAll = [this] { return record("revokeAll()"); };
    h.setShareStartup = [this](bool on) {
      return record(std::string("setShareStartup(") + (on ? "true" : "false") + ")");
    };
    h.setKeepConnected = [this](bool on) {
      return record(std::string("setKeepConnected(") + (on ? "true" : "false") + ")");
    };
    return h;
  }
};

// Gives the public half in its DER form, so that two loads of the key can be compared as plain
// strings.
std::string spkiOf(const PrivateKey& key) {
  Result<std::string> spki = publicKeySpki(key);
  EXPECT_TRUE(spki.ok());
  return spki.ok() ? *spki : "";
}

ShareClaim claim(const ShareGatewayProcess& gw, const PrivateKey& key, std::string_view action,
                 std::string_view code = "") {
  return claimShareConfiguration(Context::background(), gw.gateway(), key, action, code);
}

// Enrolls inst with a fresh invitation code and gives the configuration.
ShareConfiguration enroll(ShareGatewayProcess& gw, const PrivateKey& key) {
  // The gateway binds a code to the first key that uses it, so each call needs a code of its own.
  const std::string code = "INV-" + hexEncode(randomBytes(4));
  gw.invite(code);
  ShareClaim c = claim(gw, key, "enroll", code);
  // A failure is only recorded here and the configuration is returned all the same; the caller has
  // to check that deviceId is not empty.
  EXPECT_TRUE(c.err.ok()) << c.err.message();
  EXPECT_EQ(c.status, 200);
  return c.config;
}

TEST(ShareIdentity, MadeOnceThenLoadedWithoutRewriting) {
  Installation inst;
  const fs::path file = inst.data.path() / "share-device-key.enc";
  PrivateKey first = inst.identity();
  ASSERT_TRUE(first.isRsa());
  EXPECT_EQ(first.rsaBits(), 3072);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string bytes = readText(file);
  // A file replaced by renaming a new one over it gets another inode even when its bytes are
  // equal, so the inode shows a rewrite that comparing contents would miss.
  const ino_t inode = st.st_ino;

  // The file holds the key sealed, never its DER.
  Result<SecretBytes> der = privateKeyToPkcs8(first);
  ASSERT_TRUE(der.ok());
  // In a 3072-bit RSA key these 64 bytes lie inside the modulus, past the header that all such
  // keys share. Finding them in the file would mean that the key was stored in the open.
  EXPECT_EQ(bytes.find(der->view().substr(64, 64)), std::string::npos);

  for (int i = 0; i < 10; ++i) {
    PrivateKey again = inst.identity();
    EXPECT_EQ(spkiOf(again), spkiOf(first));
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(readText(file), bytes);
  }
}

// Seals a DER as the identity file of inst.
void storeKeyFile(const Installation& inst, std::string_view der) {
  // Sealed with the installation's own primitive, so the envelope opens normally and a refusal
  // must concern the DER inside it.
  Result<std::string> sealed = protectLocalSecret(inst.data.str(), der, *inst.primitive);
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(atomicWrite((inst.data.path() / "share-device-key.enc").string(), *sealed).ok());
}

std::string pkcs8Of(EVP_PKEY* pkey) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
  unsigned char* out = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself. The bytes are copied into the
  // string before that buffer is released, and p8 is freed separately.
  const int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return der;
}

TEST(ShareIdentity, StoredKeysAcceptedOrRefusedAndNeverReplaced) {
  Result<PrivateKey> rsa2048 = generateRsaKey(2048);
  Result<PrivateKey> rsa1024 = generateRsaKey(1024);
  ASSERT_TRUE(rsa2048.ok() && rsa1024.ok());
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  const std::string ecDer = pkcs8Of(ec);
  EVP_PKEY_free(ec);
  const std::string der2048(privateKeyToPkcs8(*rsa2048)->view());
  const std::string der1024(privateKeyToPkcs8(*rsa1024)->view());

  // Two kinds of refusal are told apart. A key that parses but has the wrong type or too few bits
  // is invalid; bytes that are not exactly one encoded key are damaged, which covers one byte
  // missing and one byte too many. A stored 2048-bit key is accepted although new ones are made
  // with 3072 bits.
  struct Case {
    const char* name;
    std::string der;  // sealed as the key file
    const char* want;  // "" for success
  } cases[] = {
      {"rsa-2048", der2048, ""},
      {"rsa-1024", der1024, kKeyInvalid},
      {"ec-p256", ecDer, kKeyInvalid},
      {"not-der", "this is not a key", kKeyDamaged},
      {"truncated-der", der2048.substr(0, der2048.size() - 1), kKeyDamaged},
      {"trailing-byte", der2048 + "x", kKeyDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    storeKeyFile(inst, c.der);
    const auto before = snapshot(inst.data.path());
    Result<PrivateKey> key = shareIdentity(inst.data.str(), inst.primitive.get());
    if (*c.want == '\0') {
      ASSERT_TRUE(key.ok()) << key.error().message();
      EXPECT_EQ(key->rsaBits(), 2048);
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().message(), c.want);
    }
    // Holds for both outcomes: an accepted shorter key is not upgraded, and a refused one is not
    // replaced by a new key, which the gateway would take for a different computer.
    EXPECT_EQ(snapshot(inst.data.path()), before);
  }

  // A file the envelope cannot open gives the envelope's own error and stays.
  Installation inst;
  storeKeyFile(inst, der2048);
  const fs::path file = inst.data.path() / "share-device-key.enc";
  std::string bytes = readText(file);
  // One flipped bit in the middle is enough to make the envelope refuse to open.
  bytes[bytes.size() / 2] ^= 1;
  ASSERT_TRUE(atomicWrite(file.string(), bytes).ok());
  Result<PrivateKey> key = shareIdentity(inst.data.str(), inst.primitive.get());
  ASSERT_FALSE(key.ok());
  // The expected error comes from opening the same bytes directly, so the test does not depend on
  // its wording.
  Result<SecretBytes> opened = unprotectLocalSecret(inst.data.str(), bytes, *inst.primitive);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(key.error().message(), opened.error().message());
  EXPECT_EQ(readText(file), bytes);
}

TEST(ShareClaimBody, MembersInOrderAndOptionalOnesLeftOut) {
  // An empty invite code leaves its member out here, and an empty device label does the same
  // below.
  EXPECT_EQ(shareClaimBody("recover", "PUB", 1700000000, "NONCE", "", "desk"),
            R"({"version":1,"action":"recover","publicKey":"PUB","timestamp":1700000000,"nonce":"NONCE","deviceLabel":"desk"})");
  EXPECT_EQ(shareClaimBody("enroll", "PUB", 1, "N", " Code<&>\"", ""),
            R"({"version":1,"action":"enroll","publicKey":"PUB","timestamp":1,"nonce":"N","inviteCode":" Code\u003c\u0026\u003e\""})");
}

// The whole road on the share side: recover is refused for a new key, enroll
// with the code succeeds, the save writes every file and asks the
// application for each switch in order; the same code does not serve a
// second computer.
TEST(ShareEnrollment, RecoverThenEnrollThenSave) {
  ShareGatewayProcess gw;
  ASSERT_TRUE(gw.ok());
  Installation inst;
  PrivateKey key = inst.identity();

  // Recover is tried first because it needs no code. For a key the gateway has not seen, 404 is
  // the ordinary answer and not a broken exchange.
  ShareClaim recovered = claim(gw, key, "recover");
  EXPECT_EQ(recovered.status, 404);
  EXPECT_EQ(recovered.err.message(), "这台电脑尚未领取配置");

  // The gateway has to know the code beforehand; an unknown one is answered with 403, as a later
  // test shows.
  gw.invite("CODE-ONE");
  ShareClaim enrolled = claim(gw, key, "enroll", "CODE-ONE");
  ASSERT_TRUE(enrolled.err.ok()) << enrolled.err.message();
  EXPECT_EQ(enrolled.status, 200);
  const ShareConfiguration& config = enrolled.config;
  EXPECT_TRUE(isShareDeviceId(config.deviceId)) << config.deviceId;
  EXPECT_EQ(config.hostname, "pc-" + config.deviceId + ".devices.test");
  EXPECT_EQ(config.gateway, gw.url());
  EXPECT_EQ(config.mcpPort, 17322);
  EXPECT_TRUE(normalizedTunnelToken(config.tunnelToken).ok());

  // Later activations recover the same computer without a code.
  for (int i = 0; i < 3; ++i) {
    // identity() reads the key from disk each time, so this also shows that the stored file is
    // enough for the gateway to recognize the computer.
    ShareClaim again = claim(gw, inst.identity(), "recover");
    ASSERT_TRUE(again.err.ok()) << again.err.message();
    EXPECT_EQ(again.config.deviceId, config.deviceId);
    EXPECT_EQ(again.config.tunnelToken, config.tunnelToken);
  }

  RecordingApp app;
  // The second argument is the startup choice; it comes back both in setShareStartup and in the
  // "startup" member of share-device.json.
  ASSERT_TRUE(saveShareConfiguration(app.hooks(inst), true, config).ok());
  const std::string dir = inst.data.str();
  const std::string host = config.hostname;
  // The order is part of what is tested: the tunnel is committed before persistence receives the
  // https address built from its hostname, and the switches follow. revokeAll is missing because
  // the application held no earlier tunnel.
  EXPECT_EQ(app.calls, (std::vector<std::string>{"commit(named," + host + ")",
                                                 "setPersistence(" + dir + ",https://" + host + ")",
                                                 "setNoExpiry(true)", "setShareStartup(true)",
                                                 "setKeepConnected(true)"}));
  EXPECT_EQ(app.tunnel.token.view(), config.tunnelToken);
  // The bytes are compared exactly, including the two-space indent and the absence of a final line
  // break.
  EXPECT_EQ(readText(inst.data.path() / "tunnel-settings.json"),
            "{\n  \"mode\": \"named\",\n  \"hostname\": \"" + host + "\"\n}");
  EXPECT_EQ(readText(inst.data.path() / "share-device.json"),
            "{\n  \"deviceId\": \"" + config.deviceId + "\",\n  \"hostname\": \"" + host + "\",\n  \"gateway\": \"" +
                gw.url() + "\",\n  \"startup\": true\n}");
  // The host given here differs from the saved one, so the hostname loaded below must have come
  // from the file.
  TunnelSettingsEnv env{dir, "mcp.example.com", inst.primitive};
  Result<TunnelSettings> loaded = loadTunnelSettings(env);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->config.mode, "named");
  EXPECT_EQ(loaded->config.hostname, host);
  EXPECT_EQ(loaded->token.view(), config.tunnelToken);
  // Covers each file the save and the key left behind: the tunnel token appears in none of them in
  // plain form, and only the owner can read or write them.
  for (const auto& [name, bytes] : snapshot(inst.data.path())) {
    EXPECT_EQ(bytes.find(config.tunnelToken), std::string::npos) << name;
    struct stat st {};
    ASSERT_EQ(::stat((inst.data.path() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  // Saving the same configuration again rewrites the files and revokes nothing.
  app.calls.clear();
  // The application still holds the hostname and token of the first save, and both are equal to
  // the new ones. Changing only the startup choice is no reason to revoke.
  ASSERT_TRUE(saveShareConfiguration(app.hooks(inst), false, config).ok());
  EXPECT_EQ(std::count(app.calls.begin(), app.calls.end(), "revokeAll()"), 0);
  EXPECT_NE(readText(inst.data.path() / "share-device.json").find("\"startup\": false"), std::string::npos);
  // A new token for the same hostname revokes every grant.
  ShareConfiguration rotated = config;
  // Forty random bytes in standard Base64 make a well-formed token that differs from the old one,
  // while hostname and device stay the same.
  rotated.tunnelToken = base64Encode(randomBytes(40), Base64::kStd);
  app.calls.clear();
  ASSERT_TRUE(saveShareConfiguration(app.hooks(inst), true, rotated).ok());
  EXPECT_EQ(std::count(app.calls.begin(), app.calls.end(), "revokeAll()"), 1);

  // The code is bound to the first key: another computer gets the gateway's message.
  Installation other;
  ShareClaim second = claim(gw, other.identity(), "enroll", "CODE-ONE");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.err.message(), "邀请码已被其他电脑使用");
  // The first computer may claim its own code again.
  ShareClaim same = claim(gw, key, "enroll", "CODE-ONE");
  ASSERT_TRUE(same.err.ok()) << same.err.message();
  EXPECT_EQ(same.config.deviceId, config.deviceId);
}

// Every way a claim or its answer can fail, driven through the reference
// gateway; none of them touches a file of the data directory.
TEST(ShareEnrollment, FailureTable) {
  ShareGatewayProcess gw;
  ASSERT_TRUE(gw.ok());
  Installation inst;
  PrivateKey key = inst.identity();
  const ShareConfiguration enrolled = enroll(gw, key);
  ASSERT_FALSE(enrolled.deviceId.empty());
  // The expected texts come from the decoder itself, fed with the same kind of fault: a "=" that
  // the unpadded alphabet does not allow. 512 characters stand for 384 bytes, the size of a block
  // encrypted with a 3072-bit RSA key, and 16 characters for 12 bytes.
  const std::string keyDecodeError = base64Decode(std::string(512, 'A') + "=", Base64::kURLRaw).error().message();
  const std::string ivDecodeError = base64Decode(std::string(16, 'A') + "=", Base64::kURLRaw).error().message();
  std::string description299;
  // The character takes three bytes in UTF-8, so 99 of them make 297 and "xy" brings the text to
  // 299. The table expects this length to be passed on whole, and the description-300 mode to fall
  // back to the general message.
  for (int i = 0; i < 99; ++i) description299 += "错";
  description299 += "xy";
  ASSERT_EQ(description299.size(), 299u);

  // Each mode makes the gateway answer in one particular way. Limits are tested in pairs: a body
  // of 65536 passes and 65537 fails, and a ciphertext of 32768 passes and 32769 fails. Many
  // refused answers still carry status 200, so a caller has to look at err and not at the status
  // alone.
  struct Case {
    const char* mode;
    int status;
    std::string want;  // "" for success
  } cases[] = {
      {"none", 200, ""},
      {"ciphertext-32768", 200, ""},
      {"body-65536", 200, ""},
      {"wrong-port", 200, ""},  // opens; the save refuses it (below)
      {"huge-body", 200, "邀请码服务返回内容无效"},
      {"body-65537", 200, "邀请码服务返回内容无效"},
      {"not-sealed", 200, "领取服务返回配置无效"},
      {"description-299", 400, description299},
      {"description-300", 400, "领取服务暂时不可用"},
      {"no-description", 503, "领取服务暂时不可用"},
      {"redirect", 302, "领取服务暂时不可用"},
      {"wrong-algorithm", 200, "领取服务返回了未知加密方式"},
      {"padded-key", 200, keyDecodeError},
      {"foreign-key", 200, "领取配置无法由此电脑解密"},
      {"short-content-key", 200, "领取配置密钥长度无效"},
      {"padded-iv", 200, ivDecodeError},
      {"ciphertext-32769", 200, "领取配置无效"},
      {"short-iv", 200, "领取配置加密参数无效"},
      {"tampered-tag", 200, "领取配置完整性验证失败"},
      {"not-config", 200, "领取配置格式无效"},
      {"wrong-hostname", 200, "领取配置的电脑身份或服务地址无效"},
      {"upper-hostname", 200, "领取配置的电脑身份或服务地址无效"},
      {"gateway-slash", 200, "领取配置的电脑身份或服务地址无效"},
      {"bad-device-id", 200, "领取配置的电脑身份或服务地址无效"},
      {"bad-port", 200, "领取配置的电脑身份或服务地址无效"},
      {"empty-token", 200, "领取服务返回了无效的隧道运行凭据"},
      {"bad-token", 200, "领取服务返回了无效的隧道运行凭据"},
  };
  const auto before = snapshot(inst.data.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    gw.mode(c.mode);
    ShareClaim got = claim(gw, key, "recover");
    EXPECT_EQ(got.status, c.status);
    if (c.want.empty()) {
      ASSERT_TRUE(got.err.ok()) << got.err.message();
      EXPECT_EQ(got.config.deviceId, enrolled.deviceId);
    } else {
      EXPECT_EQ(got.err.message(), c.want);
      // A failed claim must not hand on a token, even where the answer was opened before the fault
      // was found.
      EXPECT_TRUE(got.config.tunnelToken.empty());
    }
    // Error texts may be shown to the user, so the token must not appear in them either.
    EXPECT_EQ(got.err.message().find(enrolled.tunnelToken), std::string::npos);
    // The claim cannot notice this fault, because only the save knows the port this installation
    // listens on. It refuses before calling a single hook.
    if (std::string_view(c.mode) == "wrong-port") {
      RecordingApp app;
      EXPECT_EQ(saveShareConfiguration(app.hooks(inst), true, got.config).message(), kPortMismatch);
      EXPECT_TRUE(app.calls.empty());
    }
    // Compared after successful claims too: claiming writes nothing, and only the save changes
    // files.
    EXPECT_EQ(snapshot(inst.data.path()), before);
  }

  // No answer at all: an abandoned exchange, a closed port, an untrusted
  // certificate.
  gw.mode("hang");
  // The deadline ends the wait, since the gateway does not answer in this mode. Status 0 stands
  // for an exchange without an HTTP answer.
  ShareClaim hung = claimShareConfiguration(Context::background().withTimeout(std::chrono::milliseconds(500)),
                                            gw.gateway(), key, "recover", "");
  EXPECT_EQ(hung.status, 0);
  EXPECT_EQ(hung.err.message(), kNoAnswer);
  // The mode stays in force until it is changed, so it is reset to let the next failures come from
  // the certificate and the port alone.
  gw.mode("none");
  ShareGateway untrusted = gw.gateway();
  // Without the gateway's CA file its certificate cannot be verified, so no HTTP answer is
  // accepted.
  untrusted.caFile.clear();
  ShareClaim noTrust = claimShareConfiguration(Context::background(), untrusted, key, "recover", "");
  EXPECT_EQ(noTrust.status, 0);
  EXPECT_EQ(noTrust.err.message(), kNoAnswer);
  ShareGateway closed = gw.gateway();
  closed.url = "https://127.0.0.1:1";
  ShareClaim refused = claimShareConfiguration(Context::background(), closed, key, "recover", "");
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.err.message(), kNoAnswer);
  EXPECT_EQ(snapshot(inst.data.path()), before);
}

// The reference gateway is honest: it takes only claims signed over the
// exact body by the key inside it, once, within the time window.
TEST(ShareEnrollment, GatewayChecksEveryClaim) {
  ShareGatewayProcess gw;
  ASSERT_TRUE(gw.ok());
  Installation inst;
  PrivateKey key = inst.identity();
  PrivateKey stranger = std::move(generateRsaKey(2048)).value();
  const std::string pub = base64Encode(spkiOf(key), Base64::kURLRaw);
  const int64_t now = std::time(nullptr);

  // Signs with whichever key it is given, regardless of the public key named in the body; that is
  // how a claim signed by a stranger is made. Claims are sent by hand here because
  // claimShareConfiguration takes no ready-made body. A request without an answer gives 0.
  auto send = [&](const std::string& path, const std::string& body, const PrivateKey& signer) {
    HttpClientRequest req;
    req.method = "POST";
    req.url = gw.url() + path;
    req.body = body;
    req.caFile = gw.caFile();
    req.headers.set("Content-Type", "application/json");
    req.headers.set("X-Korvo-Signature", base64Encode(*rsaSignSha256(signer, body), Base64::kURLRaw));
    Result<HttpClientResponse> res = httpRequest(Context::background(), req);
    EXPECT_TRUE(res.ok());
    return res.ok() ? res->status : 0;
  };
  // Used by two rows whose order matters. The first sending is properly signed and gets 404, as
  // this key has no configuration yet; the second repeats the nonce and gets 401. The other rows
  // take fresh nonces, so none is refused as a replay.
  const std::string good = shareClaimBody("recover", pub, now, randomSecret(), "", "");
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    const PrivateKey* signer;
    int status;
  } cases[] = {
      {"signed by another key", "/api/recover", shareClaimBody("recover", pub, now, randomSecret(), "", ""),
       &stranger, 401},
      {"honest", "/api/recover", good, &key, 404},
      {"replayed nonce", "/api/recover", good, &key, 401},
      {"stale timestamp", "/api/recover", shareClaimBody("recover", pub, now - 600, randomSecret(), "", ""), &key, 401},
      {"action of the other path", "/api/enroll", shareClaimBody("recover", pub, now, randomSecret(), "", ""), &key,
       400},
      {"recover with a code", "/api/recover", shareClaimBody("recover", pub, now, randomSecret(), "X", ""), &key, 400},
      {"unknown code", "/api/enroll", shareClaimBody("enroll", pub, now, randomSecret(), "NOPE", ""), &key, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(c.path, c.body, *c.signer), c.status);
  }
  // The signature covers the exact bytes: one more space breaks it.
  std::string body = shareClaimBody("recover", pub, now, randomSecret(), "", "");
  HttpClientRequest req;
  req.method = "POST";
  req.url = gw.url() + "/api/recover";
  req.caFile = gw.caFile();
  req.headers.set("Content-Type", "application/json");
  req.headers.set("X-Korvo-Signature", base64Encode(*rsaSignSha256(key, body), Base64::kURLRaw));
  // A trailing space leaves the JSON valid, so only the check of the signature over the raw bytes
  // can refuse it.
  req.body = body + " ";
  Result<HttpClientResponse> res = httpRequest(Context::background(), req);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 401);
}

TEST(ShareEnrollment, SaveRefusalsWriteNothing) {
  Installation inst;
  // A configuration that can be saved as it stands, as the last part of the test relies on; each
  // row below then brings in a single conflict.
  ShareConfiguration config{"0123456789abcdef01234567", "pc-0123456789abcdef01234567.devices.test",
                            base64Encode(randomBytes(40), Base64::kStd), 17322, "https://gw.test"};
  // The first row has a tunnel that belongs to another device. The second offers port 17342 to an
  // application on 17322. The third has an address without a port, which counts as a mismatch
  // because there is nothing to compare.
  struct Case {
    const char* name;
    std::string mcpAddr;
    std::string currentHost;
    int64_t port;
    const char* want;
  } cases[] = {
      {"other hostname", "127.0.0.1:17322", "pc-fedcba9876543210fedcba98.devices.test", 17322, kOtherDevice},
      {"other port", "127.0.0.1:17322", "", 17342, kPortMismatch},
      {"listener without port", "127.0.0.1", "", 17322, kPortMismatch},
  };
  const auto before = snapshot(inst.data.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingApp app;
    app.mcpAddr = c.mcpAddr;
    // An empty current hostname does not count as another device, so the two port rows get as far
    // as the port check.
    app.tunnel.config = TunnelConfig{"named", c.currentHost};
    // A copy, so that the port of one row does not carry over to the next.
    ShareConfiguration wanted = config;
    wanted.mcpPort = c.port;
    EXPECT_EQ(saveShareConfiguration(app.hooks(inst), true, wanted).message(), c.want);
    EXPECT_TRUE(app.calls.empty());
    EXPECT_EQ(snapshot(inst.data.path()), before);
  }

  // The first failing step stops the save; what came before stays.
  RecordingApp app;
  app.failures["setShareStartup"] = Error::make("task failed");
  EXPECT_EQ(saveShareConfiguration(app.hooks(inst), true, config).message(), "task failed");
  EXPECT_EQ(app.calls.back(), "setShareStartup(true)");
  // The device record is written before the startup switch is asked for, so it remains although
  // the save reports a failure.
  EXPECT_TRUE(fs::exists(inst.data.path() / "share-device.json"));
  app.calls.clear();
  app.failures = {{"setPersistence", Error::make("oauth failed")}};
  // The tunnel committed by the first attempt is still held and has the same hostname, so a
  // repeated save is not taken for another device and gets as far as setPersistence.
  EXPECT_EQ(saveShareConfiguration(app.hooks(inst), true, config).message(), "oauth failed");
  // Fifteen characters are the length of "setPersistence("; the arguments are left out because
  // they contain the random folder name.
  EXPECT_EQ(app.calls.back().substr(0, 15), "setPersistence(");
}

TEST(ShareConnectEndpoint, OnlyAnEnrollmentRecordGivesTheAddress) {
  const ShareGateway gw{"https://gw.test", "devices.test", ""};
  const std::string id = "0123456789abcdef01234567";
  // Only the first record fits, and its startup flag is false, so that flag plays no part. The
  // others have an upper-case id, an id of 23 digits instead of 24, a foreign domain, a gateway
  // address with an extra slash, or no content. Each gives the same request to enroll first.
  struct Case {
    ShareDeviceInfo info;
    const char* want;
  } cases[] = {
      {{id, "pc-" + id + ".devices.test", "https://gw.test", false},
       "https://pc-0123456789abcdef01234567.devices.test/mcp"},
      {{"0123456789ABCDEF01234567", "pc-0123456789ABCDEF01234567.devices.test", "https://gw.test", true}, nullptr},
      {{id.substr(1), "pc-" + id.substr(1) + ".devices.test", "https://gw.test", true}, nullptr},
      {{id, "pc-" + id + ".other.test", "https://gw.test", true}, nullptr},
      {{id, "pc-" + id + ".devices.test", "https://gw.test/", true}, nullptr},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> url = shareConnectEndpoint(gw, c.info);
    if (c.want != nullptr) {
      ASSERT_TRUE(url.ok());
      EXPECT_EQ(*url, c.want);
    } else {
      ASSERT_FALSE(url.ok()) << c.info.deviceId;
      EXPECT_EQ(url.error().message(), "请先用邀请码完成这台电脑的独立连接");
    }
  }
}

TEST(NetSplitAddress, HostAndDecimalPort) {
  // The brackets of an IPv6 address are removed and port 0 is allowed. A port must be present and
  // consist of digits throughout, so "x1" and "1 2" fail, and a host with a slash is refused.
  struct Case {
    const char* address;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:17322", true, "127.0.0.1", 17322},
      {"[::1]:80", true, "::1", 80},
      {"localhost:0", true, "localhost", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:x1", false, "", 0},
      {"127.0.0.1:1 2", false, "", 0},
      {"a/b:1", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Result<HostPort> hp = netSplitAddress(c.address);
    // Stops the test on a mismatch, because the lines below read the value, which exists only
    // after success.
    ASSERT_EQ(hp.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
}

}  // namespace
}  // namespace korvo
