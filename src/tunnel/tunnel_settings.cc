/*
 * Turns a user's tunnel mode, hostname and token into checked values and moves them between memory
 * and two files in the data directory. Loading and saving share the same normalizers, so a file
 * edited by hand meets the same checks as a request. Mode and hostname are stored twice, in the
 * plain settings file and inside the sealed token payload, and loading compares the copies to
 * notice a save that stopped between its two writes. Saving runs under the operation lock in a
 * fixed order: seal and read the old state, stop the tunnel, revoke grants, write both files, then
 * commit to memory and set up persistence.
 */
#include "tunnel/tunnel_settings.h"

#include <optional>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/url.h"
#include "base/utf8.h"
#include "platform/files.h"

namespace korvo {

namespace {

constexpr char kBusy[] = "上一项操作仍在进行，请等待完成或停止后再保存连接设置";

std::string pathIn(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// Changes only A to Z, independent of the locale; other bytes pass through unchanged.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Must choose the primitive by the same test as unseal, since loading has to open what was sealed
// here.
Result<std::string> seal(const TunnelSettingsEnv& env, std::string_view payload) {
  if (env.secretPrimitive) return protectLocalSecret(env.dataDir, payload, *env.secretPrimitive);
  return protectLocalSecret(env.dataDir, payload);
}

Result<SecretBytes> unseal(const TunnelSettingsEnv& env, std::string_view sealed) {
  if (env.secretPrimitive) return unprotectLocalSecret(env.dataDir, sealed, *env.secretPrimitive);
  return unprotectLocalSecret(env.dataDir, sealed);
}

// The body of updateTunnelSettings once the operation lock is held.
Error saveSettings(const TunnelSettingsEnv& env, const TunnelSettingsHooks& hooks, const TunnelConfig& config,
                   const SecretBytes& newToken) {
  // A local snapshot that lives to the end of the function, because effective may be a view into
  // its token even after commit has replaced the application's record.
  const TunnelSettings current = hooks.current();
  const std::string_view effective = newToken.empty() ? current.token.view() : newToken.view();
  if (config.mode == "named" && effective.empty()) return Error::make("固定连接需要 Cloudflare Tunnel Token");
  // Leaves before the tunnel is stopped and grants are revoked, so pressing save without a change
  // does not cut off connected clients.
  if (config.mode == current.config.mode && config.hostname == current.config.hostname &&
      constantTimeEqual(effective, current.token.view())) {
    return Error();
  }

  std::optional<std::string> sealed;
  if (!effective.empty()) {
    // Sealed afresh even when only the mode or hostname changed: the payload carries both, and
    // loading refuses a token sealed for other values.
    SecretBytes payload = tunnelSecretEnvelope(config, effective);
    Result<std::string> s = seal(env, payload.view());
    if (!s.ok()) return wrap("保护本机 Tunnel Token 失败: %w", s.error());
    sealed = std::move(*s);
  }
  const std::string tokenPath = pathIn(env.dataDir, kTunnelTokenFile);
  // Stays empty when there was no token file, which tells the rollback to delete the new file
  // instead of restoring old bytes. Any other read failure ends the save here, while the tunnel is
  // still untouched.
  std::optional<std::string> previousToken;
  if (Result<std::string> prev = readTunnelFile(tokenPath, kTunnelTokenReadLimit); prev.ok()) {
    previousToken = std::move(*prev);
  } else if (!isNotFound(prev.error())) {
    return wrap("读取原有加密 Tunnel Token 失败: %w", prev.error());
  }
  const std::string settingsText = tunnelSettingsJson(config);

  hooks.stopTunnel();
  // If revoking fails, files and memory keep the old settings, but the tunnel has already been
  // stopped.
  if (Error err = hooks.revokeAll(); !err.ok()) return wrap("撤销旧连接授权失败，尚未保存新配置: %w", err);
  if (sealed) {
    // Without a token in effect the token file is neither written nor removed.
    if (Error err = atomicWrite(tokenPath, *sealed, 0600); !err.ok()) return wrap("保存加密 Tunnel Token 失败: %w", err);
  }
  if (Error err = atomicWrite(pathIn(env.dataDir, kTunnelSettingsFile), settingsText, 0600); !err.ok()) {
    Error restoreErr;
    if (sealed) {
      // Puts the old sealed bytes back so that they match the settings file, which still holds the
      // old mode and hostname.
      restoreErr = previousToken ? atomicWrite(tokenPath, *previousToken, 0600) : removeFileIfPresent(tokenPath);
    }
    if (!restoreErr.ok()) {
      return errorf("保存连接配置失败，恢复旧 token 文件也失败: %w", errorf("%w\n%s", err, restoreErr.message()));
    }
    return wrap("保存连接配置失败: %w", err);
  }
  // Memory changes only after both files are written, so a failed write leaves the application on
  // its previous settings.
  hooks.commit(TunnelSettings{config, effective});
  // Quick mode passes an empty base even if a hostname is saved with it.
  const std::string base = config.mode == "named" ? "https://" + config.hostname : std::string();
  // A failure from here on is reported but not rolled back: files and memory already hold the new
  // settings.
  if (Error err = hooks.setPersistence(env.dataDir, base); !err.ok()) {
    return wrap("连接配置已保存，但 OAuth 持久化初始化失败；连接保持停止: %w", err);
  }
  hooks.log("info", "连接设置已保存，旧远程授权已撤销。请启动远程连接。");
  return Error();
}

}  // namespace

// Checks the raw text first, lets the URL parser split it, then checks the host label by label.
// For example "Example.COM./mcp" gets a scheme, passes the path check, loses its trailing dot and
// comes back as "example.com".
Result<std::string> normalizeTunnelHostname(std::string_view text, std::string_view exampleHostname) {
  const std::string_view trimmed = trimSpace(text);
  if (trimmed.empty()) return std::string();
  // The unsigned type matters: as signed values, bytes from 128 up would be negative and be
  // reported as control characters.
  for (unsigned char c : trimmed) {
    if (c >= 128) return Error::make("域名暂只支持 ASCII；国际化域名请先转换为 Punycode");
    if (c <= 32 || c == 127) return Error::make("域名不能包含空白或控制字符");
  }
  if (trimmed.find_first_of("?#%\\") != std::string_view::npos) {
    return Error::make("域名不能包含查询参数、片段、转义字符或反斜杠");
  }
  std::string withScheme(trimmed);
  // Text with its own scheme is left alone, so an http URL fails the https check below.
  if (trimmed.find("://") == std::string_view::npos) withScheme = "https://" + withScheme;
  Result<ParsedUrl> u = parseUrl(withScheme);
  if (!u.ok() || u->scheme != "https" || u->hostPort.empty() || u->opaque) {
    return Error::make("请输入域名或 https://域名/mcp");
  }
  // A colon refuses every explicit port, 443 included, and bracketed IPv6 addresses too.
  if (u->hasUserInfo || u->hostPort.find(':') != std::string::npos) {
    return Error::make("固定域名不能包含登录信息、IP 地址或端口");
  }
  if (!u->path.empty() && u->path != "/" && u->path != "/mcp") return Error::make("固定域名的 URL 路径只能为空或 /mcp");
  std::string host = u->host;
  // Removes a single dot; with two, the one left yields an empty last label, refused below.
  // Lower-casing must precede the localhost and label checks, which know only lower-case letters.
  if (!host.empty() && host.back() == '.') host.pop_back();
  host = toLower(host);
  if (host.empty() || host.size() > 253 || isIpLiteral(host)) return Error::make("请输入有效的 DNS 域名，不能使用 IP 地址");
  if (host == "localhost" || host.ends_with(".localhost")) {
    return Error::make("固定连接不能使用 localhost");
  }
  std::vector<std::string_view> labels;
  // Keeps empty pieces, so "a..b" gives "a", "" and "b" and the label check can refuse it. The
  // labels are views into host, which must not change while they are in use.
  for (size_t start = 0;;) {
    const size_t dot = host.find('.', start);
    labels.push_back(std::string_view(host).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (labels.size() < 2) return errorf("请输入完整域名，例如 %s", exampleHostname);
  for (std::string_view label : labels) {
    // The empty test has to come first, since front() and back() are undefined on an empty view.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return Error::make("域名标签无效");
    }
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
        return Error::make("域名只能包含 ASCII 字母、数字、连字符和点");
      }
    }
  }
  // One letter in the last label is enough: "example.c0m" passes, "example.123" does not.
  bool letter = false;
  for (char c : labels.back()) letter = letter || (c >= 'a' && c <= 'z');
  if (!letter) return Error::make("顶级域名不能仅由数字组成");
  return host;
}

Result<TunnelConfig> normalizedTunnelConfig(std::string_view mode, std::string_view hostname,
                                            std::string_view exampleHostname) {
  TunnelConfig config;
  config.mode = toLower(trimSpace(mode));
  if (config.mode.empty()) config.mode = "quick";
  if (config.mode != "quick" && config.mode != "named") return Error::make("连接模式只能是 quick 或 named");
  // The hostname is checked and kept in quick mode as well, so an invalid one fails there too.
  Result<std::string> host = normalizeTunnelHostname(hostname, exampleHostname);
  if (!host.ok()) return host.error();
  config.hostname = std::move(*host);
  if (config.mode == "named" && config.hostname.empty()) {
    return Error::make("固定连接需要填写 Cloudflare 中配置的域名");
  }
  return config;
}

Result<SecretBytes> normalizedTunnelToken(std::string_view token) {
  const std::string_view trimmed = trimSpace(token);
  if (trimmed.empty()) return SecretBytes();
  if (trimmed.size() < 32 || trimmed.size() > 16384) {
    return Error::make("Tunnel Token 长度无效；请仅粘贴 Cloudflare 提供的 token");
  }
  // Also refuses a space inside the text, which is how a pasted command line shows itself.
  for (unsigned char c : trimmed) {
    if (c < 33 || c > 126) return Error::make("Tunnel Token 必须为单行；不要粘贴整条安装命令");
  }
  // Accepts either alphabet, padded or not, by trying each form in turn. Decoding is only a test:
  // the trimmed text is what gets returned.
  for (Base64 kind : {Base64::kStd, Base64::kStdRaw, Base64::kURL, Base64::kURLRaw}) {
    Result<std::string> decoded = base64Decode(trimmed, kind);
    if (!decoded.ok()) continue;
    const bool longEnough = decoded->size() >= 16;
    secureZero(decoded->data(), decoded->size());
    if (longEnough) return SecretBytes(trimmed);
  }
  return Error::make("Tunnel Token 不是有效的 Base64；请仅粘贴 token，不要粘贴整条安装命令");
}

// Written into storage reserved up front so the token is never left behind in
// a reallocated buffer.
SecretBytes tunnelSecretEnvelope(const TunnelConfig& config, std::string_view token) {
  std::string text;
  text.reserve(64 + 6 * (config.mode.size() + config.hostname.size() + token.size()));
  text += "{\"version\":1,\"mode\":";
  appendJsonString(text, config.mode);
  text += ",\"hostname\":";
  appendJsonString(text, config.hostname);
  text += ",\"token\":";
  appendJsonString(text, token);
  text += '}';
  SecretBytes out(text);
  secureZero(text.data(), text.size());
  return out;
}

std::string tunnelSettingsJson(const TunnelConfig& config) {
  json::object settings;
  settings["mode"] = config.mode;
  settings["hostname"] = config.hostname;
  return indentJson(settings);
}

Result<std::string> readTunnelFile(const std::string& path, size_t limit) {
  return readBoundedRegularFile(path, 0, limit, Error::make("连接配置必须是大小合理的普通文件"),
                                Error::make("连接配置文件过大"));
}

Result<TunnelSettings> loadTunnelSettings(const TunnelSettingsEnv& env) {
  std::string mode = "quick";
  std::string hostname;
  Result<std::string> text = readTunnelFile(pathIn(env.dataDir, kTunnelSettingsFile), kTunnelSettingsReadLimit);
  if (text.ok()) {
    Result<json::value> doc = parseJson(*text);
    // A file holding just null counts as readable and leaves the defaults in place.
    bool decoded = doc.ok() && (doc->is_object() || doc->is_null());
    if (decoded && doc->is_object()) {
      JsonReader r(doc->get_object());
      decoded = r.str("mode", &mode).ok() && r.str("hostname", &hostname).ok();
    }
    if (!decoded) return Error::make("无法解析 tunnel-settings.json");
  } else if (!isNotFound(text.error())) {
    return wrap("读取连接配置失败: %w", text.error());
  }
  Result<TunnelConfig> config = normalizedTunnelConfig(mode, hostname, env.exampleHostname);
  if (!config.ok()) return config.error();

  TunnelSettings out;
  out.config = *config;
  Result<std::string> sealed = readTunnelFile(pathIn(env.dataDir, kTunnelTokenFile), kTunnelTokenReadLimit);
  if (sealed.ok()) {
    Result<SecretBytes> payload = unseal(env, *sealed);
    if (!payload.ok()) return wrap("无法解密本机 Tunnel Token: %w", payload.error());
    Result<json::value> doc = parseJson(payload->view());
    // Wiped before the parse result is examined, so none of the returns below has to do it.
    payload->wipe();
    // Starting from 0 makes a payload of null fail the version check, although it parses.
    int64_t version = 0;
    std::string sealedMode, sealedHost, sealedToken;
    bool decoded = doc.ok() && (doc->is_object() || doc->is_null());
    if (decoded && doc->is_object()) {
      JsonReader r(doc->get_object());
      decoded = r.int64("version", &version).ok() && r.str("mode", &sealedMode).ok() &&
                r.str("hostname", &sealedHost).ok() && r.str("token", &sealedToken).ok();
    }
    if (!decoded || version != 1) {
      secureZero(sealedToken.data(), sealedToken.size());
      return Error::make("本机加密 Tunnel Token 格式无效或版本不兼容");
    }
    // Compares with the normalized settings. A token sealed for a new hostname beside settings
    // that name the old one means the second write never happened.
    if (sealedMode != out.config.mode || sealedHost != out.config.hostname) {
      secureZero(sealedToken.data(), sealedToken.size());
      return Error::make(
          "连接配置与加密 token 不一致，上次保存可能被中断；请恢复匹配的配置，或删除 tunnel-settings.json 和 token.enc 后重新设置");
    }
    Result<SecretBytes> token = normalizedTunnelToken(sealedToken);
    secureZero(sealedToken.data(), sealedToken.size());
    if (!token.ok()) return Error::make("本机保存的 Tunnel Token 格式无效");
    out.token = std::move(*token);
  } else if (!isNotFound(sealed.error())) {
    return wrap("读取加密 Tunnel Token 失败: %w", sealed.error());
  }
  // Catches a missing token file as well as a payload whose token is blank.
  if (out.config.mode == "named" && out.token.empty()) return Error::make("固定连接缺少本机 Tunnel Token");
  return out;
}

Error updateTunnelSettings(const TunnelSettingsEnv& env, const TunnelSettingsHooks& hooks,
                           const TunnelConfigInput& input) {
  // Input is validated before the lock is tried, so a bad value gets its own message even while
  // another operation runs.
  Result<TunnelConfig> config = normalizedTunnelConfig(input.mode, input.hostname, env.exampleHostname);
  if (!config.ok()) return config.error();
  Result<SecretBytes> token = normalizedTunnelToken(input.token.view());
  if (!token.ok()) return token.error();
  // Asked again once the lock is held, because an operation may start between this check and
  // try_lock.
  if (hooks.operationRunning()) return Error::make(kBusy);
  Mutex* opMu = hooks.opMu;
  if (!opMu->try_lock()) return Error::make(kBusy);
  // Held to the end: an operation started meanwhile (a tunnel start among
  // them) does its work only after the save.
  Error err = hooks.operationRunning() ? Error::make(kBusy) : saveSettings(env, hooks, *config, *token);
  opMu->unlock();
  return err;
}

}  // namespace korvo
