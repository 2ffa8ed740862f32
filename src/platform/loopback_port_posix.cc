/*
 * Goes through socket, option, bind and listen in that order and returns the first failure, its
 * text naming the port and the step.
 */
#include "platform/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "platform/fd_posix.h"
#include "platform/native_error.h"

namespace korvo {

Error probeLoopbackPort(int port) {
  const std::string what = "listen tcp 127.0.0.1:" + std::to_string(port);
  // Must come before the cast to uint16_t, which would turn 65536 into 0. Port 0 passes, and bind
  // then picks a free port.
  if (port < 0 || port > 65535) return Error::make(what + ": invalid port");
  ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return lastNativeError(what + ": socket");
  int on = 1;
  // Has to precede bind, which is the call that consults it.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return lastNativeError(what + ": setsockopt");
  }
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return lastNativeError(what + ": bind");
  }
  if (::listen(fd.get(), 1) != 0) return lastNativeError(what + ": listen");
  return Error();
}

}  // namespace korvo
