// The host descriptor, the master connection, and the two child runners
// (ssh for commands, sftp for transfers) that every remote operation uses.
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "quorv_ai_agent_vyn/common/async/event_flag.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_config.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_path.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote_detail.hpp"
#include "quorv_ai_agent_vyn/paths/paths.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto MASTER_REQUEST_TIMEOUT = 10s;
constexpr auto VERSION_PROBE_TIMEOUT = 5s;
/// Bounds the clean-up request that ends a timed-out command on the host: the
/// grace it may wait, plus the round trip.
constexpr auto REMOTE_KILL_TIMEOUT = REMOTE_KILL_GRACE + 5s;
/// How often the clean-up request looks whether the group has ended; its
/// `sleep` operand on the host is this in seconds.
constexpr auto REMOTE_KILL_POLL = 100ms;
constexpr std::string_view REMOTE_KILL_POLL_TEXT = "0.1";
constexpr std::size_t TIMEOUT_MESSAGE_CHARS = 120;
constexpr std::string_view TOKEN_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";

/// A host or user is placed on ssh's command line: refuse what ssh could
/// read as an option or what would split into several words in a terminal
/// (the same rule as every other name handed to ssh).
void check_ssh_word(std::string_view what, std::string_view value)
{
    if (value.empty() || is_safe_ssh_name(value))
        return;
    throw InvalidSshHostError("ssh " + std::string(what) + " refused: " + common::py_repr(value)
                              + (value.front() == '-' ? " starts with '-'"
                                                      : " holds white space, a control character or invalid UTF-8"));
}

/// A ControlPath value in OpenSSH's configuration syntax: double quotes keep
/// a path with blanks one value; "%" starts an OpenSSH token and is doubled.
std::string control_path_value(const fs::path& socket)
{
    std::string out = "\"";
    for (char c : socket.string()) {
        if (c == '"' || c == '\\')
            out += '\\';
        else if (c == '%')
            out += '%';
        out += c;
    }
    out += '"';
    return out;
}

std::string join_quoted(const std::vector<std::string>& argv)
{
    std::string line;
    for (const auto& arg : argv) {
        if (!line.empty())
            line += ' ';
        line += common::shlex_quote(arg);
    }
    return line;
}

bool socket_file_exists(const fs::path& socket) noexcept
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(socket, ec)) && !ec;
}

/// What a connect to the control socket finds. A master that died without
/// cleaning up (SIGKILL, a crash, a power cut) leaves its socket file behind,
/// and nothing listens there any more.
enum class SocketProbe {
    Missing,  ///< no file at the path
    Dead,     ///< a socket nobody listens on any more
    NotSocket, ///< some other kind of file
    Answers,  ///< a listener accepted the connection
    Unknown,  ///< anything else (a path too long to connect to, no descriptor)
};

SocketProbe probe_socket(const fs::path& socket) noexcept
{
    struct stat st {};
    if (::lstat(socket.c_str(), &st) != 0)
        return errno == ENOENT ? SocketProbe::Missing : SocketProbe::Unknown;
    if (!S_ISSOCK(st.st_mode))
        return SocketProbe::NotSocket;
    sockaddr_un addr{};
    const std::string path = socket.string();
    if (path.size() >= sizeof addr.sun_path)
        return SocketProbe::Unknown;
    addr.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), addr.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return SocketProbe::Unknown;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int error = errno;
    ::close(fd);
    if (rc == 0)
        return SocketProbe::Answers;
    if (error == ECONNREFUSED)
        return SocketProbe::Dead;
    return error == ENOENT ? SocketProbe::Missing : SocketProbe::Unknown;
}

/// The options that keep a child on the master: it never becomes a master
/// itself, and when the master is gone (a stale socket, or the socket
/// removed between the test and the start) ssh has no way to open a
/// connection of its own, so it fails at once instead of logging in
/// directly. The proxy command is only ever run for a direct connection,
/// never for a session over the master.
void add_child_options(std::vector<std::string>& argv)
{
    for (std::string_view arg : {"-o", "ControlMaster=no", "-o", "ProxyCommand=false"})
        argv.emplace_back(arg);
}

/// "ssh" + base options + extra arguments + "--" + destination. Batch
/// children ride the master only (add_child_options).
std::vector<std::string> ssh_argv(const SshHost& host, Batch batch,
                                  std::initializer_list<std::string_view> before_destination)
{
    std::vector<std::string> argv{"ssh"};
    for (auto& arg : host.base_args(batch))
        argv.push_back(std::move(arg));
    if (batch == Batch::Yes)
        add_child_options(argv);
    for (auto arg : before_destination)
        argv.emplace_back(arg);
    argv.emplace_back("--");
    argv.push_back(host.destination());
    return argv;
}

/// Runs a short ssh request whose outcome only matters as success or not;
/// a start failure or a time-out counts as failure.
bool quiet_ssh_request(std::vector<std::string> argv, std::chrono::milliseconds timeout) noexcept
{
    try {
        auto result = common::run(common::SpawnOptions{.argv = std::move(argv)}, {.timeout = timeout});
        return !result.timed_out && result.returncode == 0;
    } catch (const std::exception&) {
        return false;
    }
}

/// The text a timed-out command's shell wrote first: "<token> <pid>". Its
/// pid leads the command's process group on the host, because the server
/// starts every session's shell in a session of its own.
std::optional<long> reported_group(std::string_view err, std::string_view token)
{
    std::size_t at = err.find(token);
    if (at == std::string_view::npos || err.size() < at + token.size() + 2 || err[at + token.size()] != ' ')
        return std::nullopt;
    std::string_view digits = err.substr(at + token.size() + 1);
    long pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || pid <= 1 || end == digits.data() + digits.size() || *end != '\n')
        return std::nullopt;
    return pid;
}

/// The command line that ends the process group `group` on the host, told
/// by the shell that reported it with `token`: SIGTERM to the group, so its
/// processes can clean up, then SIGKILL to whatever of it is still there
/// after REMOTE_KILL_GRACE. The group is left alone when its leader is alive
/// but no longer the reporting shell (its pid was freed and reused); a
/// leader that is gone, or a host without `ps`, does not stop the kill, since
/// the group id stays taken as long as any member lives. `kill -s SIG --`
/// is the one form POSIX shells (dash among them) all read with a negative
/// pid. A `sleep` that refuses a fraction waits whole seconds instead. A
/// member that has ended but is not yet reaped still counts, so a slow
/// reaper on the host can hold the request up to the grace, never longer.
std::string group_kill_command(long group, std::string_view token)
{
    using std::chrono::duration_cast;
    const std::string p = std::to_string(group);
    const auto polls = REMOTE_KILL_GRACE / REMOTE_KILL_POLL;
    const auto seconds = duration_cast<std::chrono::seconds>(REMOTE_KILL_GRACE).count();
    std::string line = "a=$(ps -o args= -p " + p + " 2>/dev/null); ";
    line += "case $a in ''|*" + std::string(token) + "*) ;; *) exit 0 ;; esac; ";
    line += "kill -s TERM -- -" + p + " 2>/dev/null || exit 0; ";
    const std::string poll(REMOTE_KILL_POLL_TEXT);
    line += "if sleep " + poll + " 2>/dev/null; then n=" + std::to_string(polls) + " d=" + poll + "; else n="
            + std::to_string(seconds) + " d=1; fi; ";
    line += "while [ $n -gt 0 ] && kill -s 0 -- -" + p + " 2>/dev/null; do sleep $d; n=$((n-1)); done; ";
    line += "kill -s KILL -- -" + p + " 2>/dev/null; exit 0";
    return line;
}

/// Removes the "<token> <pid>\n" line from a command's error output.
void strip_group_report(std::string& err, std::string_view token)
{
    std::size_t at = err.find(token);
    if (at == std::string::npos)
        return;
    std::size_t end = err.find('\n', at);
    err.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
}

/// The liveness answers, keyed by control socket: descriptors that share a
/// destination but not a socket (explicit mode, different ports) must not
/// share an answer.
struct MasterCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::pair<std::chrono::steady_clock::time_point, bool>> entries;
};

MasterCache& master_cache()
{
    static MasterCache cache;
    return cache;
}

/// What the operations last learnt of each master (keyed by control socket)
/// and who wants to hear when that changes.
struct MasterStates {
    std::mutex mutex;
    std::unordered_map<std::string, bool> known;
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const MasterStateListener>>> listeners;
};

MasterStates& master_states()
{
    // Never destroyed: a subscription held by an object that lives until the
    // program's static destruction (a hub kept in a static) leaves the list
    // then, which may come after this function's own static is gone.
    static MasterStates* const states = new MasterStates;
    return *states;
}

/// Records what an operation found out about the master behind `socket`.
/// The listeners hear of a master found down that was up or never seen,
/// and of one found up that was last seen down; they run on the caller's
/// thread, after the lock is let go.
void note_master(const fs::path& socket, bool alive)
{
    std::vector<std::shared_ptr<const MasterStateListener>> told;
    {
        auto& states = master_states();
        std::lock_guard lock(states.mutex);
        auto [it, fresh] = states.known.try_emplace(socket.string(), alive);
        const bool changed = fresh ? !alive : it->second != alive;
        it->second = alive;
        if (!changed)
            return;
        for (const auto& [id, listener] : states.listeners)
            told.push_back(listener);
    }
    {
        // A dead master's cached "alive" must not outlive the news.
        auto& cache = master_cache();
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.entries.find(socket.string()); it != cache.entries.end() && it->second.second != alive)
            cache.entries.erase(it);
    }
    for (const auto& listener : told) {
        try {
            (*listener)(socket, alive);
        } catch (const std::exception&) {
            // A listener's failure is its own; the operation goes on.
        }
    }
}

} // namespace

// --- Shared helpers -------------------------------------------------------------

namespace ssh_detail {

void refuse_uncarriable(std::string_view op, std::string_view path)
{
    if (path.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        throw InvalidRemotePathError(std::string(op) + " " + common::py_repr(path)
                                     + ": a remote path must not hold NUL bytes or line breaks");
}

std::string checked_path(std::string_view op, std::string_view path)
{
    refuse_uncarriable(op, path);
    return remote_normpath(path);
}

std::string stripped_text(std::string_view bytes)
{
    return common::strip(common::decode_utf8_replace(bytes));
}

std::vector<std::string> batch_ssh_argv(const SshHost& host)
{
    return ssh_argv(host, Batch::Yes, {});
}

void end_host_group(const SshHost& host, long group, std::string_view token)
{
    auto argv = ssh_argv(host, Batch::Yes, {});
    argv.push_back(group_kill_command(group, token));
    (void)quiet_ssh_request(std::move(argv), REMOTE_KILL_TIMEOUT);
}

} // namespace ssh_detail

// --- Errors ---------------------------------------------------------------------------

SshNotConnectedError::SshNotConnectedError() : SshError(std::string(SSH_NOT_CONNECTED_MESSAGE)) {}

RemoteNotFoundError::RemoteNotFoundError(const std::string& path)
    : std::runtime_error(path), path_(path)
{
}

RemoteFileTooLargeError::RemoteFileTooLargeError(const std::string& path, std::uint64_t max_bytes,
                                                 std::uint64_t received)
    : std::runtime_error("remote file larger than " + std::to_string(max_bytes) + " bytes: " + path),
      received_(received)
{
}

// --- SshHost ---------------------------------------------------------------------------

SshHost::SshHost(SshHostFields fields)
    : host_(std::move(fields.host)), user_(std::move(fields.user)), remote_path_(std::move(fields.remote_path))
{
    if (common::strip_view(host_).empty())
        throw InvalidSshHostError("ssh host required");
    check_ssh_word("host", host_);
    check_ssh_word("user", user_);
    if (fields.port < 0 || fields.port > 65535)
        throw InvalidSshHostError("ssh port out of range: " + std::to_string(fields.port));
    ssh_detail::refuse_uncarriable("ssh remote path", remote_path_);
    port_ = static_cast<int>(fields.port);
    via_config_ = fields.via_config.value_or(user_.empty() && port_ == 22);
}

std::string SshHost::destination() const
{
    if (!via_config_) {
        std::string user = common::strip(user_);
        if (!user.empty())
            return user + "@" + host_;
    }
    return host_;
}

fs::path SshHost::control_dir() const
{
    return paths::state_dir() / "ssh" / "ctrl";
}

fs::path SshHost::control_socket() const
{
    std::string key = user_ + "@" + host_ + ":" + std::to_string(port_);
    return control_dir() / (common::sha256_hex(key).substr(0, 20) + ".sock");
}

std::vector<std::string> SshHost::base_args(Batch batch) const
{
    std::vector<std::string> args{
        "-o", "ControlPath=" + control_path_value(control_socket()),
        "-o", "ControlPersist=" + std::string(SSH_PERSIST_SECONDS),
        "-o", "ConnectTimeout=" + std::string(SSH_CONNECT_TIMEOUT),
        "-o", "ServerAliveInterval=15",
        "-o", "ServerAliveCountMax=4",
    };
    if (batch == Batch::Yes) {
        args.emplace_back("-o");
        args.emplace_back("BatchMode=yes");
    }
    if (!via_config_ && port_ != 0 && port_ != 22) {
        args.emplace_back("-p");
        args.push_back(std::to_string(port_));
    }
    return args;
}

boost::json::object SshHost::to_registry() const
{
    boost::json::object row;
    row["type"] = "ssh";
    row["host"] = host_;
    row["remote_path"] = remote_path_;
    if (!via_config_) {
        row["port"] = port_;
        if (!user_.empty())
            row["user"] = user_;
    }
    return row;
}

namespace {

/// A registry value as text: empty values (null, false, zero, "", [], {})
/// give "", strings stay as they are, true is "True", numbers are their JSON
/// text (22, 22.0).
std::string registry_text(const boost::json::object& row, std::string_view key)
{
    const boost::json::value* value = row.if_contains(key);
    if (value == nullptr || !common::py_truthy(*value))
        return {};
    if (value->is_string())
        return std::string(value->get_string());
    if (value->is_bool())
        return "True";
    if (value->is_number())
        return common::dumps(*value);
    throw InvalidSshHostError("ssh " + std::string(key) + " must be text, not " + common::dumps(*value));
}

} // namespace

SshHost SshHost::from_registry(const boost::json::object& row)
{
    std::string host = registry_text(row, "host");
    std::string user = registry_text(row, "user");
    std::int64_t port = 22;
    if (const boost::json::value* value = row.if_contains("port"); value != nullptr && common::py_truthy(*value)) {
        try {
            port = common::py_int(*value);
        } catch (const std::exception& e) {
            throw InvalidSshHostError("ssh port is not a whole number: " + std::string(e.what()));
        }
    }
    bool via_config = user.empty() && (port == 0 || port == 22);
    return SshHost({.host = std::move(host),
                    .user = std::move(user),
                    .port = port,
                    .remote_path = registry_text(row, "remote_path"),
                    .via_config = via_config});
}

std::optional<SshHost> remote_for_registry_row(const boost::json::object& row)
{
    const boost::json::value* type = row.if_contains("type");
    if (type == nullptr || !type->is_string() ||
        common::lower(common::strip(std::string_view(type->get_string()))) != "ssh")
        return std::nullopt;
    return SshHost::from_registry(row);
}

std::string ensure_master_hint(const SshHost& host)
{
    return ensure_master_hint(host.destination());
}

// --- SshConnection: master ---------------------------------------------------------------

SshConnection::SshConnection(SshHost host_cfg) : host_cfg_(std::move(host_cfg)) {}

std::string SshConnection::login_command() const
{
    try {
        paths::create_private_directories(host_cfg_.control_dir());
    } catch (const fs::filesystem_error&) {
        // The terminal shows OpenSSH's own error when the socket cannot be made.
    }
    // A master that died uncleanly left its socket behind; the new master
    // could not listen there ("ControlSocket ... already exists, disabling
    // multiplexing") and would run without sharing its connection.
    const fs::path socket = host_cfg_.control_socket();
    if (probe_socket(socket) == SocketProbe::Dead) {
        std::error_code ec;
        fs::remove(socket, ec);
        auto& cache = master_cache();
        std::lock_guard lock(cache.mutex);
        cache.entries.erase(socket.string());
    }
    std::vector<std::string> argv{"ssh"};
    for (auto& arg : host_cfg_.base_args(Batch::No))
        argv.push_back(std::move(arg));
    for (std::string_view arg : {"-M", "-N", "-o"})
        argv.emplace_back(arg);
    argv.push_back("ControlPersist=" + std::string(SSH_PERSIST_SECONDS));
    for (std::string_view arg : {"-o", "ExitOnForwardFailure=yes", "--"})
        argv.emplace_back(arg);
    argv.push_back(host_cfg_.destination());
    return join_quoted(argv);
}

bool SshConnection::is_master_alive() const
{
    const fs::path socket = host_cfg_.control_socket();
    const std::string key = socket.string();
    const auto now = std::chrono::steady_clock::now();
    auto& cache = master_cache();
    {
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.entries.find(key); it != cache.entries.end() && now - it->second.first < MASTER_CACHE_TTL)
            return it->second.second;
    }
    return check_master_now(now);
}

bool SshConnection::check_master_now(std::chrono::steady_clock::time_point asked) const
{
    try {
        paths::create_private_directories(host_cfg_.control_dir());
    } catch (const fs::filesystem_error&) {
        // The socket test below then answers.
    }
    const fs::path socket = host_cfg_.control_socket();
    const SocketProbe probe = probe_socket(socket);
    const bool alive = (probe == SocketProbe::Answers || probe == SocketProbe::Unknown)
                       && quiet_ssh_request(ssh_argv(host_cfg_, Batch::Yes, {"-O", "check"}), MASTER_REQUEST_TIMEOUT);
    // The time stored is when the asking began, so a slow check does not
    // stretch the entry's life.
    {
        auto& cache = master_cache();
        std::lock_guard lock(cache.mutex);
        cache.entries[socket.string()] = {asked, alive};
    }
    note_master(socket, alive);
    return alive;
}

void SshConnection::stop_master() const
{
    if (!socket_file_exists(host_cfg_.control_socket()))
        return;
    (void)quiet_ssh_request(ssh_argv(host_cfg_, Batch::Yes, {"-O", "exit"}), MASTER_REQUEST_TIMEOUT);
    // The master acknowledges "exit" before it removes its socket; until the
    // socket is gone a command would still find it and run. Wait for it
    // (bounded), and forget the cached liveness answer either way.
    const fs::path socket = host_cfg_.control_socket();
    for (int i = 0; i < 200 && socket_file_exists(socket); ++i)
        std::this_thread::sleep_for(10ms);
    auto& cache = master_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.erase(socket.string());
}

// --- SshConnection: commands --------------------------------------------------------------

void SshConnection::ensure_connected() const
{
    // An error creating the directory reaches the caller: nothing can work.
    paths::create_private_directories(host_cfg_.control_dir());
    // A socket left by a master that died fails here too, before a child
    // is started.
    const fs::path socket = host_cfg_.control_socket();
    switch (probe_socket(socket)) {
    case SocketProbe::Missing:
    case SocketProbe::Dead:
    case SocketProbe::NotSocket:
        note_master(socket, false);
        throw SshNotConnectedError();
    case SocketProbe::Answers:
    case SocketProbe::Unknown:
        break;
    }
}

RemoteResult SshConnection::run(std::string_view command, const RemoteRunOptions& options) const
{
    if (command.find('\0') != std::string_view::npos)
        throw SshError("ssh command refused: it holds a NUL byte");
    ensure_connected();

    const auto ended_message = [&](bool stopped) {
        return (stopped ? "ssh command stopped: " : "ssh command timed out: ")
               + common::cp_truncate(command, TIMEOUT_MESSAGE_CHARS);
    };
    if (options.road != RemoteRoad::Child) {
        using Kind = ssh_detail::ChannelOutcome::Kind;
        ssh_detail::ChannelOutcome sent = ssh_detail::run_on_channel(host_cfg_, command, options);
        switch (sent.kind) {
        case Kind::Answered:
            if (sent.returncode == 255)
                throw_for_255(sent.err);
            note_master(host_cfg_.control_socket(), true);
            return {.returncode = sent.returncode, .out = std::move(sent.out), .err = std::move(sent.err)};
        case Kind::TimedOut:
        case Kind::Stopped:
            throw SshError(ended_message(sent.kind == Kind::Stopped));
        case Kind::Lost:
            // The channel's ssh ended under the command: the master's loss
            // reads as on a child's road; anything else failed the command.
            if (sent.returncode == 255)
                throw_for_255(sent.err);
            {
                std::string text = ssh_detail::stripped_text(sent.err);
                throw SshError(text.empty() ? "ssh connection failed" : text);
            }
        case Kind::Unavailable:
            break;
        }
    }

    // Killing the local client does not end the command on the host: the
    // server keeps a session without a terminal running after its channel
    // closes. So the remote shell first reports its pid on stderr, tagged
    // with a token of this call; a time-out or a stop then ends that
    // process group through the master. The server starts every session's
    // shell in a session of its own, so that pid leads a group that holds
    // the command and everything it starts (and no setsid is needed on the
    // host).
    //
    // The command runs in a subshell, and the reporting shell waits for it,
    // so the group's leader keeps the token in its arguments however the
    // command ends: an `exec` of the command, or a shell that execs the last
    // command of its line itself, replaces the subshell, never the leader.
    // The trailing `exit` keeps the subshell from being the line's last
    // command, which a shell may run without a fork. The command reaches the
    // subshell as one quoted word for `eval`, so nothing in its text (an
    // unbalanced parenthesis, a comment, a line break) can change the lines
    // around it; it still runs in the login shell, with the same standard
    // input.
    const std::string token = "plimo-pgid-" + common::random_chars(16, TOKEN_ALPHABET);
    std::string wrapped = "printf '%s %s\\n' " + token + " \"$$\" >&2\n";
    wrapped += "(eval " + common::shlex_quote(command) + ")\nexit $?";

    auto argv = ssh_argv(host_cfg_, Batch::Yes, {});
    argv.push_back(std::move(wrapped));
    common::RunResult result;
    try {
        common::RunLimits limits{.input = options.input_bytes, .timeout = options.timeout};
        if (options.stop != nullptr)
            limits.stop_requested = [stop = options.stop] { return stop->is_set(); };
        result = common::run(common::SpawnOptions{.argv = std::move(argv)}, limits);
    } catch (const common::SpawnError& e) {
        throw SshError("ssh failed: " + e.code().message());
    }

    if (result.timed_out || result.stopped) {
        if (auto group = reported_group(result.err, token))
            ssh_detail::end_host_group(host_cfg_, *group, token);
        throw SshError(ended_message(result.stopped));
    }
    strip_group_report(result.err, token);

    if (result.returncode == 255)
        throw_for_255(result.err);
    note_master(host_cfg_.control_socket(), true);
    return {.returncode = result.returncode, .out = std::move(result.out), .err = std::move(result.err)};
}

void SshConnection::throw_for_255(std::string_view err) const
{
    std::string text = ssh_detail::stripped_text(err);
    for (std::string_view sign : {"Control socket connect", "Connection refused", "Broken pipe", "Permission denied"}) {
        if (text.find(sign) != std::string::npos) {
            note_master(host_cfg_.control_socket(), false);
            throw SshNotConnectedError();
        }
    }
    // A master that exits while the command runs ends it with 255 and no
    // message at all; its socket can outlive the command by a moment. A
    // fresh check tells that apart from a remote command that exited
    // with 255 itself. So does a master gone between the socket's test
    // and the child's start, which leaves the child only its refused
    // direct connection.
    const SocketProbe socket = probe_socket(host_cfg_.control_socket());
    if (socket != SocketProbe::Answers && socket != SocketProbe::Unknown) {
        note_master(host_cfg_.control_socket(), false);
        throw SshNotConnectedError();
    }
    if (text.empty() && !check_master_now(std::chrono::steady_clock::now()))
        throw SshNotConnectedError();
    throw SshError(text.empty() ? "ssh connection failed" : text);
}

bool SshConnection::check(std::string_view command, std::chrono::milliseconds timeout) const
{
    return run(command, {.timeout = timeout}).returncode == 0;
}

std::string SshConnection::interactive_command(std::string_view remote_cwd) const
{
    std::string remote = remote_cwd.empty() ? std::string("bash -l")
                                            : "cd " + common::shlex_quote(remote_cwd) + " && bash -l";
    auto argv = ssh_argv(host_cfg_, Batch::No, {"-tt"});
    argv.push_back(std::move(remote));
    return join_quoted(argv);
}

RemoteResult SshConnection::sftp(std::string_view script, std::chrono::milliseconds timeout,
                                 const std::function<bool()>& stop_requested) const
{
    ensure_connected();
    std::vector<std::string> argv{"sftp"};
    for (auto& arg : host_cfg_.base_args(Batch::Yes))
        argv.push_back(arg == "-p" ? std::string("-P") : std::move(arg)); // sftp's -p means "preserve"
    add_child_options(argv);
    for (std::string_view arg : {"-b", "-", "--"})
        argv.emplace_back(arg);
    argv.push_back(host_cfg_.destination());

    common::RunResult result;
    try {
        result = common::run(common::SpawnOptions{.argv = std::move(argv)},
                             {.input = std::string(script), .timeout = timeout, .stop_requested = stop_requested});
    } catch (const common::SpawnError& e) {
        throw SshError("sftp failed: " + e.code().message());
    }
    if (result.stopped)
        return {.returncode = -1, .out = std::move(result.out), .err = std::move(result.err)};
    if (result.timed_out)
        throw SshError("sftp timed out: " + common::cp_truncate(script, TIMEOUT_MESSAGE_CHARS));
    if (result.returncode == 255) {
        note_master(host_cfg_.control_socket(), false);
        throw SshNotConnectedError();
    }
    note_master(host_cfg_.control_socket(), true);
    return {.returncode = result.returncode, .out = std::move(result.out), .err = std::move(result.err)};
}

void SshConnection::run_or_throw(std::string_view command, std::string_view fallback) const
{
    RemoteResult result = run(command, {.road = RemoteRoad::Channel});
    if (result.returncode != 0) {
        std::string text = ssh_detail::stripped_text(result.err);
        throw SshError(text.empty() ? std::string(fallback) : text);
    }
}

// --- Master state listeners -------------------------------------------------------------------

MasterStateSubscription::MasterStateSubscription(MasterStateListener listener)
{
    auto& states = master_states();
    std::lock_guard lock(states.mutex);
    id_ = states.next_id++;
    states.listeners.emplace_back(id_, std::make_shared<const MasterStateListener>(std::move(listener)));
}

MasterStateSubscription::~MasterStateSubscription()
{
    auto& states = master_states();
    std::lock_guard lock(states.mutex);
    std::erase_if(states.listeners, [this](const auto& entry) { return entry.first == id_; });
}

// --- Path arithmetic -------------------------------------------------------------------------

std::string SshConnection::normpath(std::string_view path)
{
    return remote_normpath(path);
}

std::string SshConnection::join(std::string_view root, std::string_view rel)
{
    return remote_join(root, rel);
}

std::optional<std::string> SshConnection::relpath(std::string_view path, std::string_view root)
{
    return remote_relpath(path, root);
}

// --- Client probes ------------------------------------------------------------------------------

std::string ssh_version()
{
    try {
        auto result = common::run(common::SpawnOptions{.argv = {"ssh", "-V"}}, {.timeout = VERSION_PROBE_TIMEOUT});
        if (result.timed_out)
            return {};
        std::string text = ssh_detail::stripped_text(result.err);
        return text.empty() ? ssh_detail::stripped_text(result.out) : text;
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<std::pair<int, int>> openssh_version_number(std::string_view banner)
{
    constexpr std::string_view NAME = "OpenSSH";
    const auto number = [](std::string_view text, std::size_t& i) -> std::optional<int> {
        int value = 0;
        auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
        if (ec != std::errc())
            return std::nullopt;
        i = static_cast<std::size_t>(end - text.data());
        return value;
    };
    for (std::size_t at = banner.find(NAME); at != std::string_view::npos; at = banner.find(NAME, at + 1)) {
        std::size_t i = at + NAME.size();
        if (i >= banner.size() || (banner[i] != '_' && banner[i] != '-'))
            continue;
        ++i;
        if (i >= banner.size() || banner[i] < '0' || banner[i] > '9')
            continue;
        auto major = number(banner, i);
        if (!major || i + 1 >= banner.size() || banner[i] != '.' || banner[i + 1] < '0' || banner[i + 1] > '9')
            continue;
        ++i;
        auto minor = number(banner, i);
        if (minor)
            return std::pair{*major, *minor};
    }
    return std::nullopt;
}

bool ssh_supports_control_master(std::string_view version)
{
    if constexpr (!paths::is_windows()) {
        (void)version;
        return true;
    } else {
        // Windows' OpenSSH shares connections (through a named pipe) from 8.6 on.
        std::string banner = version.empty() ? ssh_version() : std::string(version);
        auto number = openssh_version_number(banner);
        return number && *number >= std::pair{8, 6};
    }
}

} // namespace quorv_ai_agent_vyn::mcp_os

std::size_t std::hash<quorv_ai_agent_vyn::mcp_os::SshHost>::operator()(
    const quorv_ai_agent_vyn::mcp_os::SshHost& h) const noexcept
{
    std::size_t seed = std::hash<std::string>{}(h.host());
    for (std::size_t part : {std::hash<std::string>{}(h.user()), std::hash<int>{}(h.port()),
                             std::hash<std::string>{}(h.remote_path()), std::hash<bool>{}(h.via_config())})
        seed ^= part + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}
