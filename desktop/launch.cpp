#include "desktop/launch.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "desktop/launch_detail.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/web/http/app.hpp"

namespace plimo::desktop {

namespace fs = std::filesystem;
namespace common = quorv_ai_agent_vyn::common;

namespace {

void write_all_stderr(std::string_view text) noexcept
{
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool regular_file_exists(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Paths without a parent directory ("", "/") skip the version lock.
bool has_parent(const fs::path& path)
{
    return !path.empty() && path.has_relative_path();
}

} // namespace

// --- Backend program and version lock ----------------------------------------

fs::path program_dir()
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    return self.parent_path();
}

fs::path find_sidecar(const fs::path& program_dir)
{
    // On Linux the bundle's resource folder is the program's own folder.
    const fs::path& resource_dir = program_dir;
    static constexpr const char* IN_RESOURCES[] = {"vyn-backend", "vyn-backend.exe", "sidecar/vyn",
                                                   "sidecar/vyn.exe"};
    static constexpr const char* BESIDE_PROGRAM[] = {"vyn-backend", "vyn-backend.exe", "sidecar/vyn",
                                                     "sidecar/vyn.exe", "vyn", "vyn.exe"};
    for (const char* name : IN_RESOURCES)
        if (regular_file_exists(resource_dir / name))
            return resource_dir / name;
    for (const char* name : BESIDE_PROGRAM)
        if (regular_file_exists(program_dir / name))
            return program_dir / name;
    return program_dir / BESIDE_PROGRAM[0];
}

std::optional<std::string> version_refusal(const fs::path& backend, std::string_view app_version)
{
    if (!has_parent(backend))
        return std::nullopt;
    const fs::path version_file = backend.parent_path() / "VERSION";
    if (!regular_file_exists(version_file))
        return std::string("sidecar/VERSION missing (old sidecar?)");
    std::ifstream in(version_file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !common::is_valid_utf8(text))
        return std::nullopt;
    const std::string_view found = common::strip_view(text);
    const std::string_view expected = common::strip_view(app_version);
    if (found.empty() || found == expected)
        return std::nullopt;
    return "app=" + std::string(expected) + " sidecar=" + std::string(found);
}

std::string refusal_line(std::string_view detail)
{
    return "plimo: refusing to start: bundled app/sidecar version mismatch (" + std::string(detail) + ")\n";
}

// --- SidecarChild ---------------------------------------------------------------

void SidecarChild::place(common::Process child)
{
    std::lock_guard lock(mutex_);
    child_ = std::move(child);
}

std::optional<common::Process> SidecarChild::take()
{
    std::lock_guard lock(mutex_);
    return std::exchange(child_, std::nullopt);
}

bool SidecarChild::holds_child() const
{
    std::lock_guard lock(mutex_);
    return child_.has_value();
}

int SidecarChild::pidfd() const
{
    std::lock_guard lock(mutex_);
    return child_ ? child_->pidfd() : -1;
}

std::optional<int> SidecarChild::reap_if_ended()
{
    std::lock_guard lock(mutex_);
    if (!child_)
        return std::nullopt;
    return child_->poll();
}

std::string describe_backend_end(int returncode)
{
    if (returncode >= 0)
        return "exit status " + std::to_string(returncode);
    const char* name = sigabbrev_np(-returncode);
    return "killed by signal " + std::to_string(-returncode) + (name ? " (" + std::string(name) + ")" : "");
}

// --- Launch steps -----------------------------------------------------------------

namespace detail {

int choose_port()
{
    common::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock)
        throw std::runtime_error(std::string("bind ephemeral: ") + std::strerror(errno));
    int on = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0
        || ::listen(sock.get(), 128) != 0)
        throw std::runtime_error(std::string("bind ephemeral: ") + std::strerror(errno));
    socklen_t len = sizeof addr;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error(std::string("local_addr: ") + std::strerror(errno));
    return ntohs(addr.sin_port);
}

std::optional<std::string> router_url_for_backend()
{
    std::optional<std::string> value;
    for (const char* name : {"PLIMO_MCP_ROUTER_URL", "VYN_MCP_ROUTER_URL"}) {
        const char* raw = std::getenv(name);
        if (raw != nullptr && common::is_valid_utf8(raw)) {
            value = raw;
            break;
        }
    }
    if (!value || common::strip_view(*value).empty())
        return std::nullopt;
    return value;
}

std::optional<fs::path> browsers_dir(const fs::path& program_dir, const fs::path& backend)
{
    const fs::path& resource_dir = program_dir;
    for (const fs::path& dir : {program_dir, backend.parent_path(), resource_dir}) {
        std::error_code ec;
        if (fs::is_directory(dir / BROWSERS_DIR_NAME, ec))
            return dir / BROWSERS_DIR_NAME;
    }
    return std::nullopt;
}

std::map<std::string, std::string> backend_environment(const fs::path& program_dir, const fs::path& backend,
                                                       const std::string& launch_token)
{
    std::map<std::string, std::string> env{
        {"PLIMO_PACKAGED", "1"},
        {"PLIMO_DESKTOP", "1"},
        {"PLIMO_PERSIST_TUNNEL_TASKS", "1"},
        {"PLIMO_PARENT_PID", std::to_string(::getpid())},
        {std::string(quorv_ai_agent_vyn::web::LAUNCH_TOKEN_ENV), launch_token},
    };
    if (auto router = router_url_for_backend())
        env["PLIMO_MCP_ROUTER_URL"] = *router;
    if (auto browsers = browsers_dir(program_dir, backend))
        env["PLAYWRIGHT_BROWSERS_PATH"] = browsers->string();
    return env;
}

std::string js_string(std::string_view value)
{
    std::string out = "\"";
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == '<') {
            // "<" too, so that the text can never close a script element.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

} // namespace detail

LaunchedBackend start_backend(SidecarChild& sidecar, const LaunchOptions& options)
{
    const fs::path dir = options.program_dir.empty() ? program_dir() : options.program_dir;

    // 1. The version lock: a refusal ends the process before anything starts.
    if (auto detail = version_refusal(find_sidecar(dir))) {
        write_all_stderr(refusal_line(*detail));
        std::fflush(nullptr);
        std::_Exit(VERSION_REFUSAL_EXIT);
    }

    // 2-3. The port is only known to be free now; the backend binds it next,
    // and the readiness probe later checks that it was the backend that did.
    const int port = detail::choose_port();
    append_sidecar_log("plimo: starting sidecar on 127.0.0.1:" + std::to_string(port) + "\n");

    // 4-6. The command and its environment.
    fs::path backend = find_sidecar(dir);
    if (backend.string().find('/') == std::string::npos)
        backend = fs::path(".") / backend; // never a search of PATH
    const std::string token = quorv_ai_agent_vyn::web::generate_launch_token();
    common::SpawnOptions spawn{
        .argv = {backend.string(), "serve", "--host", std::string(LOOPBACK_HOST), "--port", std::to_string(port)},
        .env = {.set = detail::backend_environment(dir, backend, token)},
        .in = common::Stdio::Null,
        .out = common::Stdio::Null,
        .err = common::Stdio::Null,
        // A group of its own, so that the exit path can end it with all it
        // started in its group, and a terminal's Ctrl-C reaches only us.
        .new_session = common::NewSession::Yes,
    };

    // 7. Both output streams append to the backend log, else to the null device.
    common::UniqueFd log(open_log_file(SIDECAR_LOG_NAME));
    if (log) {
        spawn.out = common::Stdio::File;
        spawn.err = common::Stdio::File;
        spawn.files = {-1, log.get(), log.get()};
    }

    // 8. Start.
    common::Process child;
    try {
        child = common::Process::spawn(spawn);
    } catch (const common::SpawnError& e) {
        throw LaunchError("failed to start vyn backend sidecar: " + e.code().message());
    }
    log.reset();
    const int pid = child.pid();
    append_sidecar_log("plimo: sidecar spawned, pid=" + std::to_string(pid) + "\n");
    sidecar.place(std::move(child));

    // 11. The address and the page's start-up script, known before the
    // backend answers.
    LaunchedBackend launched;
    launched.port = port;
    launched.pid = pid;
    launched.pidfd = sidecar.pidfd();
    launched.base_url = "http://" + std::string(LOOPBACK_HOST) + ":" + std::to_string(port);
    launched.launch_token = token;
    launched.init_script = "window.__VYN_BACKEND__ = " + detail::js_string(launched.base_url)
        + "; window.__VYN_UI_ORIGIN__ = " + detail::js_string(PAGE_ORIGIN)
        + "; window.__PLIMO_LAUNCH_TOKEN__ = " + detail::js_string(token) + ";";
    return launched;
}

void await_backend(const LaunchedBackend& launched, const LaunchOptions& options)
{
    // 9-10. Wait until it answers; on time-out the child keeps running and
    // ends by watching our pid.
    const auto start = std::chrono::steady_clock::now();
    switch (detail::readiness_probe(start, launched.port, options.ready_limit, launched.pid, launched.pidfd)) {
    case detail::Readiness::Ready:
        break;
    case detail::Readiness::TimedOut: {
        std::string failure = "vyn backend did not become ready in time; sidecar log tail:\n" + sidecar_log_tail();
        append_crash_log(failure + "\n");
        throw LaunchError(failure);
    }
    case detail::Readiness::Ended: {
        // Read without reaping: the SidecarChild still owns the child.
        siginfo_t info{};
        std::string how = "ended";
        if (::waitid(P_PID, static_cast<id_t>(launched.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == launched.pid)
            how = describe_backend_end(info.si_code == CLD_EXITED ? info.si_status : -info.si_status);
        std::string failure = "vyn backend ended before it answered (" + how + "); sidecar log tail:\n" +
                              sidecar_log_tail();
        append_crash_log(failure + "\n");
        throw LaunchError(failure);
    }
    }
    append_sidecar_log("plimo: sidecar ready\n");
}

LaunchedBackend launch_backend(SidecarChild& sidecar, const LaunchOptions& options)
{
    LaunchedBackend launched = start_backend(sidecar, options);
    trace_startup_step("backend spawned");
    await_backend(launched, options);
    trace_startup_step("backend ready");
    return launched;
}

void trace_startup_step(std::string_view step) noexcept
{
    const char* path = std::getenv("PLIMO_STARTUP_TRACE");
    if (path == nullptr || *path == '\0')
        return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    char line[160];
    const int n = std::snprintf(line, sizeof line, "%.*s %lld.%06ld\n", static_cast<int>(std::min<std::size_t>(step.size(), 100)),
                                step.data(), static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
    if (n <= 0)
        return;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    // One write of one short line: appends from several threads stay whole.
    (void)!::write(fd, line, static_cast<std::size_t>(std::min(n, static_cast<int>(sizeof line) - 1)));
    ::close(fd);
}

void stop_backend(SidecarChild& sidecar, std::chrono::milliseconds grace) noexcept
{
    std::optional<common::Process> child = sidecar.take();
    if (!child || child->pid() < 0)
        return;
    try {
        // SIGTERM lets the backend run its stop steps (jobs, terminals, the
        // tunnel). The wait watches the pidfd without reaping, so the group
        // id stays taken until the SIGKILL below has reached what is left.
        child->kill_group(SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd exited{child->pidfd(), POLLIN, 0};
            int r = ::poll(&exited, 1, static_cast<int>(left.count()));
            if (r > 0 || (r < 0 && errno != EINTR))
                break;
        }
        child->kill_group(SIGKILL);
        child->wait();
    } catch (...) {
        // The Process destructor kills the group and reaps the child.
    }
}

} // namespace plimo::desktop
