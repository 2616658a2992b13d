/*
 * Starts a private sshd, writes the client files that lead to it, and redirects this process's
 * PATH, HOME and data directory to the fixture. Construction runs in a fixed order: keys, client
 * wrappers, server, client configuration, environment, because the wrappers need the old PATH and
 * the configuration needs the port the server got. Masters opened later are kept in masters_ by
 * socket path, which lets the destructor stop them before it ends the server, restores the
 * environment and deletes the directory. Files are the main channel for observation: the server's
 * log tells when it listens, the wrappers' log tells which clients ran, and /proc shows which
 * processes serve sessions.
 */
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/closed_port.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::common::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An absolute path is needed because sshd executes itself again for connections and refuses to
// start under a relative name.
constexpr std::string_view SSHD = "/usr/sbin/sshd";
// A port found free can be taken by another process before sshd binds it, so a start is tried
// again with a new port.
constexpr int START_ATTEMPTS = 5;
// With a 5 ms step, a full polling loop sleeps for about 5 seconds in total.
constexpr int POLL_STEPS = 1000;
constexpr auto POLL_STEP = 5ms;

// Runs sshd in the foreground and kills the whole group (sshd, and with it
// this shell) once its stdin, held by the fixture, reaches end of file.
constexpr std::string_view WATCHDOG = R"("$1" -D -e -f "$2" 2>>"$3" &
read -r _
kill -KILL 0
)";

void write_text(const fs::path& path, std::string_view text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before the check flushes the buffer, so a write that fails only at that point, such
    // as on a full disk, is reported as well.
    out.close();
    if (!out)
        throw std::runtime_error("write " + path.string() + " failed");
    fs::permissions(path, perms);
}

std::string current_user()
{
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr)
        return pw->pw_name;
    throw std::runtime_error("no account entry for uid " + std::to_string(::getuid()));
}

/// The first `name` on PATH (before the fixture changes it).
std::string find_program(std::string_view name)
{
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    // Takes one element per round: "/a:/b" tries /a/name, drops "/a:" and then tries /b/name. When
    // no colon is left, substr takes the whole rest and the loop ends after that try.
    while (true) {
        std::size_t colon = dirs.find(':');
        fs::path candidate = fs::path(dirs.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        if (colon == std::string_view::npos)
            break;
        dirs.remove_prefix(colon + 1);
    }
    throw std::runtime_error("no " + std::string(name) + " on PATH");
}

// An empty passphrase is still passed to -N, since ssh-keygen would otherwise prompt for one. The
// public half lands beside the file with ".pub" added.
void generate_key(const fs::path& file, std::string_view passphrase = {})
{
    auto result = run(SpawnOptions{.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", std::string(passphrase), "-C",
                                            "plimo-test", "-f", file.string()}},
                      {.timeout = 30s});
    if (result.timed_out || result.returncode != 0)
        throw std::runtime_error("ssh-keygen " + file.string() + " failed: " + result.err);
}

// Quotes the path for ssh's option parser, because the default state directory holds a blank, and
// doubles each percent sign, which ssh would otherwise expand as a token. /tmp/a%b becomes
// ControlPath="/tmp/a%%b".
std::string control_path_option(const fs::path& socket)
{
    std::string value = "ControlPath=\"";
    for (char c : socket.string()) {
        if (c == '"' || c == '\\')
            value += '\\';
        else if (c == '%')
            value += '%';
        value += c;
    }
    return value + "\"";
}

// Looks at the entry itself, so a dangling symlink counts as present. A path that cannot be
// examined counts as absent.
bool exists_no_follow(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

/// A process that exists and is not a zombie (a master that exited is not
/// our child, and whoever inherits it may be slow to reap it).
bool pid_alive(int pid)
{
    // Zero stands for an unknown pid. Rejecting it here also keeps the callers from passing 0 to
    // kill, which would signal this process's own group.
    if (pid <= 0)
        return false;
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The process name may itself contain parentheses, so the search runs from the end. In "42 (a)
    // b) S 1" the last one is followed by a blank and then the state letter S.
    std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

} // namespace

struct SshdFixture::Server {
    Process watchdog;
};

SshdFixture::SshdFixture(SshdOptions options) : options_(std::move(options)), user_(current_user())
{
    std::string pattern = (fs::temp_directory_path() / "plimo-sshd-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::system_category(), "mkdtemp " + pattern);
    dir_ = pattern;
    // A constructor that throws gets no destructor call, so the handler below has to do the
    // cleanup for everything made from here on.
    try {
        for (const auto& sub : {fs::path("bin"), fs::path("home") / ".ssh", fs::path("remote-home"),
                                fs::path(options_.state_dir_name)})
            fs::create_directories(dir_ / sub);
        fs::permissions(state_dir(), fs::perms::owner_all);
        generate_key(dir_ / "host_key");
        generate_key(dir_ / "id_key");
        generate_key(dir_ / "pass_key", PASSPHRASE);
        write_text(dir_ / "authorized_keys", slurp(dir_ / "id_key.pub") + slurp(dir_ / "pass_key.pub"));

        // The wrappers resolve the real clients now, before PATH changes.
        real_ssh_ = find_program("ssh");
        // Each wrapper logs its call and then uses exec, so the real client takes over the
        // wrapper's pid, standard streams and exit status. The real path is written into the
        // script, because a search for plain "ssh" at run time would find the wrapper again.
        for (std::string_view program : {"ssh", "sftp"}) {
            // One log line per call: line breaks inside arguments become blanks.
            std::string script = "#!/bin/sh\nline=$(printf '%s' \"" + std::string(program)
                                 + " $*\" | tr '\\n' ' ')\nprintf '%s\\n' \"$line\" >> "
                                 + shlex_quote((dir_ / "client-calls.log").string()) + "\nexec "
                                 + shlex_quote(find_program(program)) + " -F " + shlex_quote(client_config().string())
                                 + " \"$@\"\n";
            write_text(dir_ / "bin" / program, script, fs::perms::owner_all);
        }
        // sshd refuses to start as root without its privilege separation
        // directory, which a machine without a running sshd may lack.
        if (::geteuid() == 0 && !fs::exists("/run/sshd"))
            fs::create_directories("/run/sshd");

        // This settles port_, which the client configuration and the known_hosts entry both
        // contain, so it must come first.
        start_server();
        write_client_config();

        const char* path = std::getenv("PATH");
        std::map<std::string, std::string> env{
            {"PATH", (dir_ / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
            {"HOME", home().string()},
            {"PLIMO_DATA_DIR", state_dir().string()},
        };
        for (const auto& [name, value] : env) {
            const char* old = std::getenv(name.c_str());
            // The old value is recorded before it is overwritten. Changing the environment is the
            // last step of construction, after the server and its files are ready.
            saved_env_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    } catch (...) {
        // The server goes first so that it no longer uses the directory while that is being
        // deleted.
        server_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        throw;
    }
}

SshdFixture::~SshdFixture()
{
    // Iterates over a copy, because stop_master erases the entry from masters_ and would
    // invalidate the iterator. This runs while the client configuration still exists, which the
    // exit request reads.
    for (const auto& entry : std::map(masters_)) {
        try {
            stop_master(entry.first);
        } catch (const std::exception&) {
            // Best effort: the server's end below closes the connection too.
        }
    }
    if (server_) {
        // Closing the pipe lets the watchdog kill its group, itself included. The direct kill is
        // for a watchdog that has not ended after five seconds.
        server_->watchdog.close_stdin();
        if (!server_->watchdog.wait_for(5s))
            server_->watchdog.kill_group(SIGKILL);
        server_.reset();
    }
    for (const auto& [name, value] : saved_env_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

fs::path SshdFixture::state_dir() const { return dir_ / options_.state_dir_name; }
fs::path SshdFixture::home() const { return dir_ / "home"; }
fs::path SshdFixture::remote_home() const { return dir_ / "remote-home"; }
fs::path SshdFixture::client_config() const { return home() / ".ssh" / "config"; }

// Each attempt picks a port, rewrites the configuration, spawns the watchdog and reads the log
// until sshd listens or fails. Success returns with server_ and port_ set; the last failure throws
// with the log's text.
void SshdFixture::start_server()
{
    const fs::path log = dir_ / "sshd.log";
    for (int attempt = 1; attempt <= START_ATTEMPTS; ++attempt) {
        port_ = free_loopback_port();
        std::string remote_path = options_.remote_path.value_or("/usr/local/bin:/usr/bin:/bin");
        // With a prefix of /shims and no replacement, sessions see
        // /shims:/usr/local/bin:/usr/bin:/bin.
        if (options_.remote_path_prefix)
            remote_path = options_.remote_path_prefix->string() + ":" + remote_path;
        // StrictModes is off because sshd would otherwise judge the ownership and modes of the
        // directories above the key file, which here lies under the temporary directory. The high
        // session and startup limits let tests open many connections at once without being
        // refused.
        std::ostringstream config;
        config << "Port " << port_ << "\n"
               << "ListenAddress 127.0.0.1\n"
               << "HostKey " << (dir_ / "host_key").string() << "\n"
               << "PidFile none\n"
               << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
               << "PubkeyAuthentication yes\n"
               << "PasswordAuthentication no\n"
               << "KbdInteractiveAuthentication no\n"
               << "UsePAM no\n"
               << "StrictModes no\n"
               << "PermitRootLogin prohibit-password\n"
               << "AllowUsers " << user_ << "\n"
               << "Subsystem sftp internal-sftp\n"
               << "MaxSessions 100\n"
               << "MaxStartups 100:30:200\n"
               << "UseDNS no\n"
               << "PrintMotd no\n"
               << "PrintLastLog no\n"
               << "LogLevel INFO\n"
               << "SetEnv HOME=" << remote_home().string() << " PATH=" << remote_path << "\n";
        write_text(dir_ / "sshd_config", config.str());
        // Emptied for each attempt, so that a "Cannot bind" from the previous one is not taken for
        // a failure of this one.
        write_text(log, "");

        server_ = std::make_unique<Server>();
        // The argument after the script becomes $0, which makes sshd's path $1, the configuration
        // $2 and the log $3.
        server_->watchdog = Process::spawn(SpawnOptions{
            .argv = {"bash", "-c", std::string(WATCHDOG), "plimo-sshd-watchdog", std::string(SSHD),
                     (dir_ / "sshd_config").string(), log.string()},
            .in = Stdio::Pipe,
            .out = Stdio::Null,
            .err = Stdio::Null,
        });
        const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_);
        for (int step = 0; step < POLL_STEPS; ++step) {
            std::string text = slurp(log);
            if (text.find(listening) != std::string::npos)
                return;
            // A logged failure or an ended watchdog stops the polling at once, and the next
            // attempt begins without waiting out the remaining steps.
            if (text.find("Cannot bind") != std::string::npos || text.find("fatal") != std::string::npos
                || server_->watchdog.poll())
                break;
            std::this_thread::sleep_for(POLL_STEP);
        }
        server_.reset(); // kills the group
        if (attempt == START_ATTEMPTS)
            throw std::runtime_error("sshd did not start: " + slurp(log));
    }
}

// Writes both client files anew from aliases_ and port_, so it can be called again after either
// changes. ssh uses the first value it finds for most options, which is why the named hosts
// precede the "Host *" defaults.
void SshdFixture::write_client_config() const
{
    const std::string key = (dir_ / "id_key").string();
    const auto key_of = [&](ClientKey client_key) {
        switch (client_key) {
        case ClientKey::Authorized:
            return key;
        case ClientKey::Passphrase:
            return (dir_ / "pass_key").string();
        case ClientKey::None:
            break;
        }
        // The word "none" tells ssh to load no identity file. Leaving the option out would make it
        // try the default keys.
        return std::string("none");
    };
    std::ostringstream config;
    const auto server_block = [&](std::string_view name, ClientKey client_key, std::optional<int> port) {
        config << "Host " << name << "\n"
               << "  HostName 127.0.0.1\n"
               << "  Port " << port.value_or(port_) << "\n"
               << "  User " << user_ << "\n"
               << "  IdentityFile " << key_of(client_key) << "\n";
        // known_hosts names the server by its own port.
        if (port)
            config << "  HostKeyAlias [127.0.0.1]:" << port_ << "\n";
    };
    server_block(ALIAS, ClientKey::Authorized, std::nullopt);
    for (const auto& alias : aliases_)
        server_block(alias.name, alias.key, alias.port);
    config << "Host 127.0.0.1\n"
           << "  IdentityFile " << key << "\n"
           << "Host *\n"
           << "  IdentitiesOnly yes\n"
           << "  UserKnownHostsFile " << (dir_ / "known_hosts").string() << "\n"
           << "  GlobalKnownHostsFile /dev/null\n"
           << "  StrictHostKeyChecking yes\n"
           << "  CheckHostIP no\n"
           << "  UpdateHostKeys no\n"
           << "  PasswordAuthentication no\n"
           << "  KbdInteractiveAuthentication no\n"
           << "  LogLevel ERROR\n";
    write_text(client_config(), config.str());

    std::string host_key = slurp(dir_ / "host_key.pub");
    // The public key file reads "type key comment". Cutting at the second blank drops the comment,
    // and if there is none the whole text is kept.
    std::size_t second_blank = host_key.find(' ', host_key.find(' ') + 1);
    write_text(dir_ / "known_hosts",
               "[127.0.0.1]:" + std::to_string(port_) + " " + host_key.substr(0, second_blank) + "\n");
}

void SshdFixture::add_alias(SshAlias alias)
{
    aliases_.push_back(std::move(alias));
    // ssh reads its configuration at startup, so the new alias is visible to clients started after
    // this call.
    write_client_config();
}

void SshdFixture::open_master(const std::string& login_command, const fs::path& control_socket)
{
    auto result = run(SpawnOptions{.argv = {"bash", "-c", login_command}}, {.timeout = 30s});
    if (result.timed_out || result.returncode != 0)
        throw std::runtime_error("login command failed (" + std::to_string(result.returncode) + "): " + result.err
                                 + result.out);
    // The login command can return before the master has made its socket, so the socket's
    // appearance is awaited separately.
    for (int step = 0; step < POLL_STEPS && !exists_no_follow(control_socket); ++step)
        std::this_thread::sleep_for(POLL_STEP);
    if (!exists_no_follow(control_socket))
        throw std::runtime_error("master left no socket at " + control_socket.string());

    int pid = 0;
    // Uses the real client and not the wrapper, so the fixture's own requests do not show up in
    // client_calls().
    auto check = run(SpawnOptions{.argv = {real_ssh_, "-F", client_config().string(), "-o",
                                           control_path_option(control_socket), "-O", "check", "--",
                                           std::string(ALIAS)}},
                     {.timeout = 30s});
    // ssh reports "Master running (pid=1234)" on stderr. Skipping the four characters of "pid="
    // leaves "1234)", and atoi stops at the parenthesis.
    if (auto at = check.err.find("pid="); at != std::string::npos)
        pid = std::atoi(check.err.c_str() + at + 4);
    // Stored even when the pid stayed 0, so the destructor still asks this master to exit through
    // its socket.
    masters_[control_socket] = pid;
}

// Also accepts a socket that open_master never recorded: the pid is then 0, so only the exit
// request and the removal of the socket apply.
void SshdFixture::stop_master(const fs::path& control_socket)
{
    int pid = 0;
    if (auto it = masters_.find(control_socket); it != masters_.end()) {
        pid = it->second;
        masters_.erase(it);
    }
    if (exists_no_follow(control_socket))
        (void)run(SpawnOptions{.argv = {real_ssh_, "-F", client_config().string(), "-o",
                                        control_path_option(control_socket), "-O", "exit", "--", std::string(ALIAS)}},
                  {.timeout = 30s});
    // Waits for both the socket and the process to go, since either can outlast the other. At step
    // 500, after roughly 2.5 seconds, a master that ignored the request, for example one halted by
    // SIGSTOP, is killed, and the rest of the loop gives it time to vanish.
    for (int step = 0; step < POLL_STEPS && (exists_no_follow(control_socket) || pid_alive(pid)); ++step) {
        if (step == POLL_STEPS / 2 && pid_alive(pid))
            ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(POLL_STEP);
    }
    if (pid_alive(pid))
        ::kill(pid, SIGKILL);
    std::error_code ignored;
    // A master ended by SIGKILL cannot remove its own socket, so a leftover is deleted here.
    fs::remove(control_socket, ignored);
}

int SshdFixture::master_pid(const fs::path& control_socket) const
{
    auto it = masters_.find(control_socket);
    return it == masters_.end() ? 0 : it->second;
}

// Takes one snapshot of /proc and then works out the descendants from it. Processes may come and
// go during the scan, so the result describes a moment and not a stable set.
std::vector<int> SshdFixture::session_processes() const
{
    // The listener is the process whose command line names this server's
    // configuration; the parent of each process is the field after its
    // parenthesised name in /proc/PID/stat.
    const std::string config = (dir_ / "sshd_config").string();
    std::set<int> listeners;
    std::vector<std::pair<int, int>> all;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const int pid = std::stoi(name);
        std::string cmdline = slurp(it->path() / "cmdline");
        // The kernel separates arguments with NUL bytes; blanks make the text one readable line
        // for the searches below.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        // The watchdog shell matches too, as its arguments hold both strings. It is thereby
        // treated as a listener and kept out of the result.
        if (cmdline.find(config) != std::string::npos && cmdline.find("sshd") != std::string::npos)
            listeners.insert(pid);
        const std::string stat = slurp(it->path() / "stat");
        const auto close = stat.rfind(')');
        // A process whose stat could not be parsed keeps parent 0, which is never among the
        // listeners, so it is not counted as a descendant.
        int ppid = 0;
        if (close != std::string::npos && close + 2 < stat.size()) {
            std::istringstream rest(stat.substr(close + 2));
            char state = 0;
            rest >> state >> ppid;
        }
        all.emplace_back(pid, ppid);
    }
    std::set<int> below(listeners.begin(), listeners.end());
    // Repeats until a pass adds nothing, because a child may be listed before its parent. With
    // listener 10 and the pairs (12,11), (11,10), the first pass adds 11, the second adds 12 and
    // the third ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : all)
            if (below.contains(ppid) && below.insert(pid).second)
                grew = true;
    }
    std::vector<int> sessions;
    for (int pid : below)
        if (!listeners.contains(pid))
            sessions.push_back(pid);
    return sessions;
}

std::vector<std::string> SshdFixture::client_calls() const
{
    std::vector<std::string> lines;
    std::istringstream in(slurp(dir_ / "client-calls.log"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::size_t SshdFixture::client_call_count(std::string_view program) const
{
    std::size_t count = 0;
    // The blank makes the program's whole name match. A call without arguments is counted too,
    // since the wrapper logs the blank even then.
    const std::string prefix = std::string(program) + " ";
    for (const auto& line : client_calls())
        count += line.starts_with(prefix) ? 1 : 0;
    return count;
}

} // namespace quorv_ai_agent_vyn::common::testing
