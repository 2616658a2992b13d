// The proxy's client check: the socket by its endpoints, then its holder
// among the browser's processes.
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_client_check.hpp"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "quorv_ai_agent_vyn/common/system/process.hpp"

namespace quorv_ai_agent_vyn::mcp_os::browser {

namespace {

using tcp = boost::asio::ip::tcp;

// The kernel answers a socket diagnostics request for one socket or says
// it has none; `false` when it could not be asked at all.
bool ask_socket_diag(const tcp::endpoint& client, const tcp::endpoint& server, std::optional<ClientSocket>& found)
{
    found.reset();
    common::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd)
        return false;
    // The kernel answers while the request is sent; the limit is for a
    // kernel that does not.
    const timeval limit{.tv_sec = 1, .tv_usec = 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
        nlmsghdr head;
        inet_diag_req_v2 body;
    } request{};
    request.head.nlmsg_len = sizeof request;
    request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.head.nlmsg_flags = NLM_F_REQUEST;
    request.head.nlmsg_seq = 1;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0U;
    // The socket whose own end is `client`: source is its local side.
    request.body.id.idiag_sport = htons(client.port());
    request.body.id.idiag_dport = htons(server.port());
    const auto source = client.address().to_v4().to_bytes();
    const auto destination = server.address().to_v4().to_bytes();
    std::memcpy(request.body.id.idiag_src, source.data(), source.size());
    std::memcpy(request.body.id.idiag_dst, destination.data(), destination.size());
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel)
        != static_cast<ssize_t>(sizeof request))
        return false;
    alignas(nlmsghdr) char reply[8192];
    ssize_t n = ::recv(fd.get(), reply, sizeof reply, 0);
    if (n <= 0)
        return false;
    for (auto* head = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(head, n); head = NLMSG_NEXT(head, n)) {
        if (head->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(head));
            // No such socket: a definite answer.
            return error->error == -ENOENT;
        }
        if (head->nlmsg_type == SOCK_DIAG_BY_FAMILY
            && head->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
            found = ClientSocket{.inode = message->idiag_inode, .uid = message->idiag_uid};
            return true;
        }
    }
    return false;
}

// The kernel's text of an IPv4 endpoint in /proc/net/tcp: the address as
// the host reads its four bytes, then the port.
std::string proc_endpoint(const tcp::endpoint& endpoint)
{
    const auto bytes = endpoint.address().to_v4().to_bytes();
    std::uint32_t raw = 0;
    std::memcpy(&raw, bytes.data(), sizeof raw);
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", raw, static_cast<unsigned>(endpoint.port()));
    return text;
}

// Where socket diagnostics are not to be had: the table of every TCP
// socket, read through.
std::optional<ClientSocket> socket_from_table(const tcp::endpoint& client, const tcp::endpoint& server)
{
    const std::string local = proc_endpoint(client);
    const std::string remote = proc_endpoint(server);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string f[10];
        for (std::string& field : f)
            fields >> field;
        if (f[1] == local && f[2] == remote)
            return ClientSocket{.inode = std::strtoul(f[9].c_str(), nullptr, 10),
                                .uid = static_cast<unsigned>(std::strtoul(f[7].c_str(), nullptr, 10))};
    }
    return std::nullopt;
}

// The session of a process, -1 when it is gone.
int process_session(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid pgrp session ...; the name may hold anything.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int ppid = 0, pgrp = 0, session = -1;
    rest >> state >> ppid >> pgrp >> session;
    return rest ? session : -1;
}

bool holds_socket(int pid, std::string_view link)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (fds == nullptr)
        return false;
    bool found = false;
    char target[64];
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        const ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target);
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == link) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

} // namespace

std::optional<ClientSocket> find_client_socket(const tcp::endpoint& client, const tcp::endpoint& server)
{
    if (!client.address().is_v4() || !server.address().is_v4())
        return std::nullopt;
    std::optional<ClientSocket> found;
    if (ask_socket_diag(client, server, found))
        return found;
    return socket_from_table(client, server);
}

std::vector<int> process_tree(int leader, std::size_t limit)
{
    std::vector<int> tree;
    if (leader <= 0)
        return tree;
    std::set<int> seen{leader};
    std::deque<int> next{leader};
    while (!next.empty() && tree.size() < limit) {
        const int pid = next.front();
        next.pop_front();
        tree.push_back(pid);
        // Each thread lists the children it started.
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* dir = ::opendir(tasks.c_str());
        if (dir == nullptr)
            continue;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream children(tasks + "/" + entry->d_name + "/children");
            for (int child = 0; children >> child;)
                if (child > 0 && seen.insert(child).second)
                    next.push_back(child);
        }
        ::closedir(dir);
    }
    return tree;
}

ClientVerdict ClientCheck::judge(const tcp::endpoint& client, const tcp::endpoint& server, int sid)
{
    if (sid <= 0)
        return ClientVerdict::Outside;
    const std::optional<ClientSocket> socket = find_client_socket(client, server);
    // Closed already (an orphaned socket has no inode): nobody to answer,
    // and no sign of anyone outside.
    if (!socket || socket->inode == 0)
        return ClientVerdict::Gone;
    // The browser runs as this process's user.
    if (socket->uid != static_cast<unsigned>(::geteuid()))
        return ClientVerdict::Outside;
    const std::string link = "socket:[" + std::to_string(socket->inode) + "]";

    int hint = 0;
    {
        std::lock_guard lock(mutex_);
        if (hint_session_ == sid)
            hint = hint_;
    }
    bool hint_alive = false;
    if (hint > 0 && process_session(hint) == sid) {
        if (holds_socket(hint, link))
            return ClientVerdict::Admitted;
        hint_alive = true;
    }
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        // The usual holder is there and did not open it: someone outside,
        // unless another of the browser's processes did, which the walk
        // made now and then finds.
        if (hint_alive && last_tree_scan_ && now - *last_tree_scan_ < tree_scan_interval_)
            return closed_meanwhile(client, server, *socket);
        last_tree_scan_ = now;
        ++tree_scans_;
    }
    for (const int pid : process_tree(sid)) {
        if (pid == hint || process_session(pid) != sid || !holds_socket(pid, link))
            continue;
        std::lock_guard lock(mutex_);
        hint_ = pid;
        hint_session_ = sid;
        return ClientVerdict::Admitted;
    }
    return closed_meanwhile(client, server, *socket);
}

ClientVerdict ClientCheck::closed_meanwhile(const tcp::endpoint& client, const tcp::endpoint& server,
                                            const ClientSocket& seen)
{
    // The browser opens connections it closes at once (a speculative one
    // not needed): closed between the look-up and the descriptors' reading,
    // its holder could not be seen, and it is nobody's from outside.
    const std::optional<ClientSocket> now = find_client_socket(client, server);
    if (!now || now->inode != seen.inode)
        return ClientVerdict::Gone;
    return ClientVerdict::Outside;
}

std::uint64_t ClientCheck::tree_scans() const
{
    std::lock_guard lock(mutex_);
    return tree_scans_;
}

} // namespace quorv_ai_agent_vyn::mcp_os::browser
