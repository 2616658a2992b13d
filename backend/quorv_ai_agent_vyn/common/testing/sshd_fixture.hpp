// Test support: a throwaway OpenSSH server on 127.0.0.1 and a client set-up
// that reaches it without a password, for every test of the SSH transport.
//
// One SshdFixture owns, in a fresh temporary directory:
// - an sshd (Debian's openssh-server) on a free loopback port, with its own
//   configuration, host key and authorized key; no system configuration is
//   read. Remote sessions log in as the current user with HOME set to
//   remote_home() (so the user's real shell start-up files stay out) and
//   PATH set to a plain system path (with an optional prefix for shims, or
//   replaced altogether).
// - a client configuration (client_config()) with the Host alias ALIAS for
//   the server, the host "127.0.0.1" for explicit-mode descriptors, the
//   fixture's key and known_hosts; more aliases through add_alias().
// - `ssh` and `sftp` wrappers in a directory put first on PATH, which read
//   that configuration ("-F") and log each call (client_calls()): OpenSSH
//   takes ~/.ssh from the password database, never from $HOME, so the
//   wrappers are how code that runs plain "ssh" lands on the fixture.
//
// While it lives, the fixture sets in this process's environment: PATH (the
// wrappers first), HOME (home(), whose .ssh/config is the client
// configuration) and PLIMO_DATA_DIR (state_dir(), whose name holds a blank
// by default). Construct it before any thread spawns children; the
// destructor restores the three variables.
//
// Stopping: the destructor stops every master opened through it and kills
// the server's whole process group; if the test process dies first, the
// server's watchdog sees its pipe close and kills the group itself.
//
// Typical use:
//   SshdFixture sshd;
//   SshConnection conn(SshHost({.host = std::string(SshdFixture::ALIAS)}));
//   sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
//   conn.run("true");
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorv_ai_agent_vyn::common::testing {

/// The key an alias's clients offer: the one the server accepts, one the
/// server accepts too but that opens only with `SshdFixture::PASSPHRASE`
/// (typed at the prompt of an interactive login; batch connections skip it
/// and are refused), or none at all (batch connections are then refused
/// with "Permission denied").
enum class ClientKey { Authorized, Passphrase, None };

struct SshAlias {
    std::string name;
    ClientKey key = ClientKey::Authorized;
    /// A loopback port to connect to instead of the server's own (e.g. a
    /// proxy in front of it); the server's host key is still expected.
    std::optional<int> port;
};

struct SshdOptions {
    /// Directory created in the fixture's temporary directory and set as
    /// PLIMO_DATA_DIR. The default holds a blank, so every test covers it.
    std::string state_dir_name = "state dir";
    /// Put before the plain PATH of remote sessions (e.g. shims of remote
    /// tools).
    std::optional<std::filesystem::path> remote_path_prefix;
    /// Replaces the plain PATH of remote sessions ("/usr/local/bin:/usr/bin:
    /// /bin"), e.g. with a directory of chosen tools for a host that lacks
    /// one the system directories hold. The prefix still goes in front.
    std::optional<std::string> remote_path;
};

class SshdFixture {
public:
    /// The Host alias of the client configuration that names the server.
    static constexpr std::string_view ALIAS = "plimo-sshd";
    /// The passphrase of the key of ClientKey::Passphrase.
    static constexpr std::string_view PASSPHRASE = "plimo test passphrase";

    /// Starts the server and waits until it listens. Throws
    /// std::runtime_error (with the server's log) when it cannot start.
    explicit SshdFixture(SshdOptions options = {});
    ~SshdFixture();
    SshdFixture(const SshdFixture&) = delete;
    SshdFixture& operator=(const SshdFixture&) = delete;

    [[nodiscard]] int port() const noexcept { return port_; }
    /// The login user on the server: the current user.
    [[nodiscard]] const std::string& user() const noexcept { return user_; }
    [[nodiscard]] const std::filesystem::path& dir() const noexcept { return dir_; }
    [[nodiscard]] std::filesystem::path state_dir() const;
    [[nodiscard]] std::filesystem::path home() const;
    [[nodiscard]] std::filesystem::path remote_home() const;
    [[nodiscard]] std::filesystem::path client_config() const;

    /// Adds a Host alias for the server to the client configuration.
    void add_alias(SshAlias alias);

    /// Runs a master's login command line as the UI's terminal would (bash
    /// -c, with the master put in the background by its ControlPersist) and
    /// waits until `control_socket` exists. Throws std::runtime_error with
    /// the command's output when it fails.
    void open_master(const std::string& login_command, const std::filesystem::path& control_socket);

    /// Ends the master behind `control_socket` ("-O exit", then SIGKILL to
    /// its pid if it is still there) and waits until its socket is gone.
    void stop_master(const std::filesystem::path& control_socket);

    /// The pid of the master opened for `control_socket` (0 when unknown),
    /// e.g. to stop it with SIGSTOP and so make its clients hang.
    [[nodiscard]] int master_pid(const std::filesystem::path& control_socket) const;

    /// The sshd processes serving connections now (every descendant of this
    /// server's listener), e.g. to stop them with SIGSTOP so that the host
    /// stops answering while its master stays up.
    [[nodiscard]] std::vector<int> session_processes() const;

    /// One line per run of the wrapped clients: the program ("ssh" or
    /// "sftp") and its arguments separated by blanks (line breaks inside an
    /// argument read as blanks too).
    [[nodiscard]] std::vector<std::string> client_calls() const;
    /// How many calls of `program` client_calls() holds.
    [[nodiscard]] std::size_t client_call_count(std::string_view program) const;

private:
    struct Server;

    void write_client_config() const;
    void start_server();

    SshdOptions options_;
    std::filesystem::path dir_;
    std::string user_;
    std::string real_ssh_; // the client the wrappers run, for the fixture's own requests
    int port_ = 0;
    std::vector<SshAlias> aliases_;
    std::unique_ptr<Server> server_;
    std::map<std::filesystem::path, int> masters_; // socket -> master pid (0: unknown)
    std::map<std::string, std::optional<std::string>> saved_env_;
};

} // namespace quorv_ai_agent_vyn::common::testing
