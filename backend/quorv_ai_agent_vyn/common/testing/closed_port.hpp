// A loopback port that nothing listens on, for a server a test starts on
// it or for tests of refused connections. Test-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quorv_ai_agent_vyn::common::testing {

/// A port the kernel just handed out and took back: free on 127.0.0.1 for
/// a server a test starts, and refused to a connection unless another
/// program binds it in the meantime.
inline int free_loopback_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::system_error(errno, std::system_category(), "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::system_category(), "bind 127.0.0.1:0");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

/// A loopback port nothing listens on, for a refused connection.
inline int closed_loopback_port() { return free_loopback_port(); }

} // namespace quorv_ai_agent_vyn::common::testing
