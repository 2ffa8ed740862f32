/*
 * Probes the port between a WSAStartup and its matching WSACleanup. Once startup has succeeded,
 * failures are kept in err instead of being returned, so control reaches the cleanup. The inner
 * block closes the socket before that.
 */
#include "platform/loopback_port.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "platform/native_error.h"

namespace korvo {

namespace {

// Closes the socket at the end of its scope; INVALID_SOCKET, left by a failed creation, is
// skipped.
struct SocketCloser {
  SOCKET s;
  ~SocketCloser() {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
};

}  // namespace

Error probeLoopbackPort(int port) {
  const std::string what = "listen tcp 127.0.0.1:" + std::to_string(port);
  if (port < 0 || port > 65535) return Error::make(what + ": invalid port");
  WSADATA data;
  // WSAStartup returns its error code directly, and a failed startup must not be paired with
  // WSACleanup.
  if (int rc = ::WSAStartup(MAKEWORD(2, 2), &data); rc != 0) return nativeError(what + ": WSAStartup", rc);
  Error err;
  {
    SocketCloser sock{::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)};
    if (sock.s == INVALID_SOCKET) {
      err = nativeError(what + ": socket", ::WSAGetLastError());
    } else {
      BOOL on = TRUE;
      sockaddr_in addr = {};
      addr.sin_family = AF_INET;
      addr.sin_port = ::htons(static_cast<u_short>(port));
      addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
      // Exclusive use must be set before bind. Each branch reads WSAGetLastError at once, before
      // closesocket can change it.
      if (::setsockopt(sock.s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        err = nativeError(what + ": setsockopt", ::WSAGetLastError());
      } else if (::bind(sock.s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        err = nativeError(what + ": bind", ::WSAGetLastError());
      } else if (::listen(sock.s, 1) != 0) {
        err = nativeError(what + ": listen", ::WSAGetLastError());
      }
    }
  }
  ::WSACleanup();
  return err;
}

}  // namespace korvo
