// Who opened a connection to the browser's proxy: the process holding the
// client's end of an accepted loopback connection, looked for only among the
// browser's own processes.
//
// The client's socket is found by its two endpoints through the kernel's
// socket diagnostics (one exact look-up, whatever the machine's number of
// sockets), which also names its owner's user: another user's client is
// refused without looking further. Then the socket is looked for in the
// descriptors of the process that held the last admitted client (Chromium's
// network service, which opens nearly all of them), and only when that one
// has not found it, in every process of the browser's tree, the leader's
// children followed down. That walk is made at once when the usual holder is
// gone (a restarted network service) and at most once per
// `tree_scan_interval` otherwise, so a flood of outside clients costs one
// process's descriptors each, never the machine's.
//
// Blocking (reads /proc): called on a worker thread; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace quorv_ai_agent_vyn::mcp_os::browser {

enum class ClientVerdict {
    Admitted, ///< a process of the browser's session holds it
    Outside,  ///< someone else: refused and counted
    Gone,     ///< the client closed its end before it was looked at
};

struct ClientSocket {
    unsigned long inode = 0; ///< 0: orphaned, its owner has closed it
    unsigned uid = 0;
};

/// The socket on this machine whose own end is `client` and whose other end
/// is `server` (IPv4), or nothing when there is none.
[[nodiscard]] std::optional<ClientSocket> find_client_socket(const boost::asio::ip::tcp::endpoint& client,
                                                             const boost::asio::ip::tcp::endpoint& server);

/// The processes of the tree under `leader` (itself first), following the
/// children each of its threads started; at most `limit` of them.
[[nodiscard]] std::vector<int> process_tree(int leader, std::size_t limit = 4096);

class ClientCheck {
public:
    explicit ClientCheck(std::chrono::steady_clock::duration tree_scan_interval = std::chrono::seconds(1))
        : tree_scan_interval_(tree_scan_interval)
    {
    }

    /// Judges the client at `client` of the proxy listening at `server`,
    /// served only when a process of session `sid` holds it.
    [[nodiscard]] ClientVerdict judge(const boost::asio::ip::tcp::endpoint& client,
                                      const boost::asio::ip::tcp::endpoint& server, int sid);

    /// Walks of the whole tree made so far.
    [[nodiscard]] std::uint64_t tree_scans() const;

private:
    // Outside, unless the socket seen has been closed since.
    [[nodiscard]] ClientVerdict closed_meanwhile(const boost::asio::ip::tcp::endpoint& client,
                                                 const boost::asio::ip::tcp::endpoint& server,
                                                 const ClientSocket& seen);

    std::chrono::steady_clock::duration tree_scan_interval_;
    mutable std::mutex mutex_;
    int hint_ = 0;
    int hint_session_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_tree_scan_;
    std::uint64_t tree_scans_ = 0;
};

} // namespace quorv_ai_agent_vyn::mcp_os::browser
