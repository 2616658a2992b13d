// The readiness wait, and the check that the socket answering on the port is
// the backend child's own.
//
// The port is chosen free and then left for the backend to bind, so another
// local process could bind it first and would then receive the page's
// traffic, passwords typed into it included. An answer counts only when every
// listening socket a connection to 127.0.0.1:port can reach is among the
// child's open descriptors (/proc/net/tcp{,6} give the sockets' inodes,
// /proc/<pid>/fd the child's).
#include "desktop/launch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/launch_detail.hpp"

namespace plimo::desktop::detail {

namespace {

namespace common = quorv_ai_agent_vyn::common;

constexpr std::string_view TCP_LISTEN_STATE = "0A";

timeval as_timeval(std::chrono::milliseconds d)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    return tv;
}

bool parse_hex32(std::string_view text, std::uint32_t& out)
{
    if (text.size() != 8)
        return false;
    std::uint32_t value = 0;
    for (char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    out = value;
    return true;
}

// The kernel prints each 32-bit word of an address as the number it holds in
// memory, so copying the parsed words back gives the address's bytes.
bool reaches_loopback_v4(std::string_view hex)
{
    std::uint32_t word = 0;
    if (!parse_hex32(hex, word))
        return false;
    return word == htonl(INADDR_LOOPBACK) || word == htonl(INADDR_ANY);
}

bool reaches_loopback_v6(std::string_view hex)
{
    if (hex.size() != 32)
        return false;
    in6_addr addr{};
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint32_t word = 0;
        if (!parse_hex32(hex.substr(i * 8, 8), word))
            return false;
        std::memcpy(reinterpret_cast<unsigned char*>(&addr) + i * 4, &word, 4);
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&addr))
        return true; // dual-stack listeners take IPv4 connections too
    if (!IN6_IS_ADDR_V4MAPPED(&addr))
        return false;
    std::uint32_t v4 = 0;
    std::memcpy(&v4, reinterpret_cast<const unsigned char*>(&addr) + 12, 4);
    return v4 == htonl(INADDR_LOOPBACK) || v4 == htonl(INADDR_ANY);
}

// Lines: "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
void collect_listeners(const char* table, bool v6, int port, std::set<unsigned long>& inodes)
{
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (state != TCP_LISTEN_STATE)
            continue;
        auto colon = local.find(':');
        if (colon == std::string::npos)
            continue;
        unsigned long local_port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
        if (static_cast<int>(local_port) != port)
            continue;
        std::string_view address(local.data(), colon);
        if (v6 ? reaches_loopback_v6(address) : reaches_loopback_v4(address))
            inodes.insert(inode);
    }
}

} // namespace

std::set<unsigned long> listening_socket_inodes(int port)
{
    std::set<unsigned long> inodes;
    collect_listeners("/proc/net/tcp", false, port, inodes);
    collect_listeners("/proc/net/tcp6", true, port, inodes);
    return inodes;
}

std::set<unsigned long> socket_inodes_of(int pid)
{
    std::set<unsigned long> inodes;
    std::error_code ec;
    const std::filesystem::path fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    for (std::filesystem::directory_iterator it(fd_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_error;
        const std::string target = std::filesystem::read_symlink(it->path(), link_error).string();
        constexpr std::string_view prefix = "socket:[";
        if (link_error || target.rfind(prefix, 0) != 0)
            continue;
        inodes.insert(std::strtoul(target.c_str() + prefix.size(), nullptr, 10));
    }
    return inodes;
}

bool port_served_by(int port, int pid)
{
    const std::set<unsigned long> listeners = listening_socket_inodes(port);
    if (listeners.empty())
        return false;
    const std::set<unsigned long> own = socket_inodes_of(pid);
    for (unsigned long inode : listeners)
        if (own.count(inode) == 0)
            return false;
    return true;
}

bool probe_once(int port)
{
    common::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock)
        return false;
    // The send time-out also bounds the connect, which would otherwise wait
    // on a listener whose queue is full.
    const timeval tv = as_timeval(PROBE_READ_TIMEOUT);
    ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINTR)
            return false;
        // Interrupted: the connection goes on by itself; wait for it as the
        // connect would have.
        pollfd writable{sock.get(), POLLOUT, 0};
        int ready = 0;
        do
            ready = ::poll(&writable, 1, static_cast<int>(PROBE_READ_TIMEOUT.count()));
        while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t len = sizeof error;
        if (ready <= 0 || ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
            return false;
    }
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string_view request = PROBE_REQUEST;
    while (!request.empty()) {
        ssize_t n = ::send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // a write error does not decide; the read does
        request.remove_prefix(static_cast<std::size_t>(n));
    }
    std::array<char, PROBE_READ_BYTES> buffer{};
    return ::recv(sock.get(), buffer.data(), buffer.size(), 0) >= 0;
}

Readiness readiness_probe(std::chrono::steady_clock::time_point start, int port, std::chrono::milliseconds limit,
                          int pid, int ended_fd)
{
    for (;;) {
        if (std::chrono::steady_clock::now() - start >= limit)
            return Readiness::TimedOut;
        if (probe_once(port) && port_served_by(port, pid))
            return Readiness::Ready;
        // A backend that has ended never answers (a second start refused by
        // the running one's lock ends at once): the wait ends with it
        // instead of running out its limit. The pause doubles as the wait.
        pollfd ended{ended_fd, POLLIN, 0};
        if (ended_fd >= 0 && ::poll(&ended, 1, static_cast<int>(PROBE_PAUSE.count())) > 0)
            return Readiness::Ended;
        if (ended_fd < 0)
            std::this_thread::sleep_for(PROBE_PAUSE);
    }
}

} // namespace plimo::desktop::detail
