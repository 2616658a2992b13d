/*
 * Runs a private D-Bus session with a keyring daemon as a child process and points this process's
 * bus variable at it. The constructor builds a directory tree, spawns the session, and waits for
 * one "bus=" line on the child's stdout before it touches the environment. From then on lookup()
 * and store() run secret-tool, which finds the session through that variable. The pipe to the
 * child's stdin is what keeps the session alive: closing it is the request to stop. NoSessionBus
 * uses the same save and restore helpers to point the variable at nothing.
 */
#include "quorv_ai_agent_vyn/common/testing/secret_service_fixture.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "quorv_ai_agent_vyn/common/system/process.hpp"

namespace quorv_ai_agent_vyn::common::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* BUS_VARIABLE = "DBUS_SESSION_BUS_ADDRESS";
// Serves both as the overall deadline and as the timeout of each single poll, so a partial line
// arriving late can stretch the wait beyond 30 seconds.
constexpr int READY_WAIT_MS = 30000;

// Starts the keyring inside the session, reports the bus address, then
// waits for stdin (held by the fixture) to close; the session ends with it.
constexpr std::string_view SESSION_SCRIPT = R"sh(eval "$(printf plimo-test | gnome-keyring-daemon --unlock --components=secrets)" || exit 1
echo "bus=$DBUS_SESSION_BUS_ADDRESS"
read -r _
)sh";

std::atomic<bool> g_started{false};

// Copies the value, because a later setenv may invalidate the pointer getenv returned. An unset
// variable gives nullopt and an empty one gives "", so restore_env can bring back either state.
std::optional<std::string> getenv_opt(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value)
{
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

// Flattens pairs into the alternating arguments secret-tool expects: {{"a","1"},{"b","2"}} becomes
// a 1 b 2.
std::vector<std::string> attribute_args(const std::vector<std::pair<std::string, std::string>>& attributes)
{
    std::vector<std::string> args;
    for (const auto& [name, value] : attributes) {
        args.push_back(name);
        args.push_back(value);
    }
    return args;
}

fs::path make_temp_dir()
{
    // mkdtemp replaces the X characters in place, so it needs this writable string, which
    // afterwards holds the real path.
    std::string pattern = (fs::temp_directory_path() / "plimo-keyring-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + " failed");
    return fs::path(pattern);
}

} // namespace

struct SecretServiceFixture::Session {
    Process process;
};

SecretServiceFixture& SecretServiceFixture::shared()
{
    // Never destroyed before exit: the session must outlive every libsecret
    // call of the process, including those in static destructors.
    static SecretServiceFixture* fixture = new SecretServiceFixture();
    return *fixture;
}

bool SecretServiceFixture::started() noexcept
{
    return g_started.load();
}

SecretServiceFixture::SecretServiceFixture() : dir_(make_temp_dir()), session_(std::make_unique<Session>())
{
    for (const char* sub : {"home", "data", "config", "run"})
        fs::create_directories(dir_ / sub);
    // A runtime directory has to be accessible to its owner alone, since the control socket lives
    // there.
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    Environment env{.set = {{"HOME", (dir_ / "home").string()},
                            {"XDG_DATA_HOME", (dir_ / "data").string()},
                            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                            {"XDG_RUNTIME_DIR", (dir_ / "run").string()}},
                    .unset = {BUS_VARIABLE, "DISPLAY", "GNOME_KEYRING_CONTROL"}};
    session_->process = Process::spawn({.argv = {"dbus-run-session", "--", "sh", "-c", std::string(SESSION_SCRIPT)},
                                        .env = env,
                                        .in = Stdio::Pipe,
                                        .out = Stdio::Pipe,
                                        .err = Stdio::Null});
    std::string output;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(READY_WAIT_MS);
    // Bounded: one short line is expected before the deadline.
    while (output.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
        pollfd p{.fd = session_->process.stdout_fd(), .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, READY_WAIT_MS) <= 0)
            break;
        char chunk[512];
        ssize_t n = ::read(session_->process.stdout_fd(), chunk, sizeof chunk);
        if (n <= 0)
            break;
        output.append(chunk, static_cast<std::size_t>(n));
    }
    // For "bus=unix:path=/t\n" the newline is at 16, so the address is the 12 characters from
    // position 4. A bare "bus=\n" has its newline at 4 and counts as a failed start.
    const std::string prefix = "bus=";
    std::size_t nl = output.find('\n');
    if (output.rfind(prefix, 0) != 0 || nl == std::string::npos || nl == prefix.size())
        throw std::runtime_error("the throwaway Secret Service did not start: " + output);
    bus_address_ = output.substr(prefix.size(), nl - prefix.size());
    saved_address_ = getenv_opt(BUS_VARIABLE);
    ::setenv(BUS_VARIABLE, bus_address_.c_str(), 1);
    g_started = true;
}

SecretServiceFixture::~SecretServiceFixture()
{
    // End of file on stdin releases the script's read, and the session then ends by itself. The
    // group is killed only if that takes over five seconds, and the directory is removed after
    // that.
    session_->process.close_stdin();
    if (!session_->process.wait_for(5s))
        session_->process.kill_group(SIGKILL);
    restore_env(BUS_VARIABLE, saved_address_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    g_started = false;
}

std::optional<std::string>
SecretServiceFixture::lookup(const std::vector<std::pair<std::string, std::string>>& attributes) const
{
    std::vector<std::string> argv = {"secret-tool", "lookup"};
    for (auto& a : attribute_args(attributes))
        argv.push_back(std::move(a));
    RunResult r = run({.argv = argv}, {.timeout = 30s});
    if (r.timed_out)
        throw std::runtime_error("secret-tool lookup timed out");
    // secret-tool exits with 1 and prints nothing when no entry matches.
    if (r.returncode != 0)
        return std::nullopt;
    return r.out;
}

void SecretServiceFixture::store(const std::vector<std::pair<std::string, std::string>>& attributes,
                                 const std::string& secret) const
{
    std::vector<std::string> argv = {"secret-tool", "store", "--label=plimo test"};
    for (auto& a : attribute_args(attributes))
        argv.push_back(std::move(a));
    // The secret travels over stdin, which keeps it out of the argument list that other processes
    // can read.
    RunResult r = run({.argv = argv}, {.input = secret, .timeout = 30s});
    if (r.timed_out || r.returncode != 0)
        throw std::runtime_error("secret-tool store failed: " + r.err);
}

// Nested instances must end in reverse order, as each puts back the value it found.
NoSessionBus::NoSessionBus() : saved_(getenv_opt(BUS_VARIABLE))
{
    ::setenv(BUS_VARIABLE, "unix:path=/nonexistent/plimo-no-session-bus", 1);
}

NoSessionBus::~NoSessionBus()
{
    restore_env(BUS_VARIABLE, saved_);
}

} // namespace quorv_ai_agent_vyn::common::testing
