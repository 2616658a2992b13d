#include "quorv_ai_agent_vyn/startup/main.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/system/program_path.hpp"
#include "quorv_ai_agent_vyn/startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using quorv_ai_agent_vyn::common::Process;
using startup_test::read_file;
using startup_test::run_backend;
using startup_test::TempDir;
using startup_test::write_file;
using Env = std::map<std::string, std::string>;

constexpr std::string_view USAGE_LINE = "usage: vyn-backend [-h]";

/// A loopback port held open, so that a server started on it cannot bind.
class TakenPort {
public:
    explicit TakenPort(std::uint16_t wanted = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(wanted);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            ::listen(fd_, 1);
            socklen_t len = sizeof addr;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        }
        port_ = wanted != 0 ? wanted : ntohs(addr.sin_port);
    }
    ~TakenPort() { ::close(fd_); }
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class Startup : public ::testing::Test {
protected:
    Env env(Env extra = {}) const
    {
        extra.emplace("PLIMO_DATA_DIR", (dir_ / "state").string());
        extra.emplace("PLIMO_CACHE_DIR", (dir_ / "cache").string());
        return extra;
    }
    // The record a serving backend keeps in plimo.lock.
    static constexpr const char* LOCK_RECORD = "{\n  \"pid\": 1,\n  \"parent\": 0,\n  \"host\": \"h\",\n  \"port\": 5,\n"
                                               "  \"started_at\": \"2026-01-01T00:00:00+00:00\"\n}\n";
    // A serving backend's lock on the state folder: LOCK_RECORD in
    // plimo.lock and the kernel lock, held by a helper process until the
    // test ends; it prints "locked" once it holds it.
    Process hold_instance_lock() const
    {
        fs::create_directories(dir_ / "state");
        write_file(dir_ / "state" / "plimo.lock", LOCK_RECORD);
        return Process::spawn(startup_test::child_options(
            {"python3", "-c",
             "import fcntl,os,sys,time; fd=os.open(sys.argv[1], os.O_RDONLY); "
             "fcntl.flock(fd, fcntl.LOCK_EX); print('locked', flush=True); time.sleep(60)",
             (dir_ / "state").string()},
            {}));
    }
    TempDir dir_;
};

struct CliCase {
    const char* name;
    std::vector<std::string> args;
    Env env;
    int status;
    std::string err_has; // empty: standard error must be empty
    std::string out_has;
};

void PrintTo(const CliCase& c, std::ostream* os)
{
    *os << c.name;
}

class CommandLine : public Startup, public ::testing::WithParamInterface<CliCase> {};

TEST_P(CommandLine, IntegrationExitStatusAndOutput)
{
    const CliCase& c = GetParam();
    const auto r = run_backend(c.args, env(c.env));
    EXPECT_EQ(r.returncode, c.status) << r.err;
    if (c.err_has.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    // Each ends before the server's start: no start line, no lock left.
    EXPECT_EQ(r.err.find("Plimo web UI starting"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "state" / "plimo.lock"));
    if (c.status == 2) {
        EXPECT_TRUE(r.err.starts_with(USAGE_LINE)) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        CliCase{"help", {"--help"}, {}, 0, "", "Plimo \u2014 local agent workspace"},
        CliCase{"help_short_after_command", {"doctor", "-h"}, {}, 0, "",
                "bind address (default: 127.0.0.1; use 0.0.0.0 for LAN)"},
        CliCase{"version", {"--version"}, {}, 0, "", "vyn-backend " PLIMO_VERSION "\n"},
        CliCase{"help_names_every_option", {"--help"}, {}, 0, "", "port to listen on, 0 to 65535"},
        CliCase{"port_not_integer", {"--port", "abc"}, {}, 2, "vyn-backend: error:", ""},
        CliCase{"port_above_range", {"serve", "--port", "99999"}, {}, 2, "out of range 0 to 65535", ""},
        CliCase{"port_just_above_range", {"--port=65536"}, {}, 2, "out of range", ""},
        CliCase{"port_negative", {"--port=-1"}, {}, 2, "out of range", ""},
        CliCase{"port_missing_value", {"serve", "--port"}, {}, 2, "error", ""},
        CliCase{"unknown_command", {"frob"}, {}, 2, "frob", ""},
        CliCase{"unknown_option", {"--bogus"}, {}, 2, "--bogus", ""},
        CliCase{"two_commands", {"doctor", "serve"}, {}, 2, "error", ""},
        CliCase{"bad_env_port_beats_help", {"--help"}, {{"PLIMO_WEB_PORT", "letters"}}, 1,
                "'letters'", ""},
        CliCase{"bad_env_port_beats_doctor", {"doctor", "--port", "80"},
                {{"PLIMO_WEB_PORT", " "}, {"VYN_WEB_PORT", "8o"}}, 1, "VYN_WEB_PORT", ""},
        CliCase{"env_port_above_range_before_the_start_line", {"serve"}, {{"PLIMO_WEB_PORT", "99999"}}, 1,
                "error: PLIMO_WEB_PORT='99999': out of range 0 to 65535", ""},
        CliCase{"env_port_negative_without_command", {}, {{"VYN_WEB_PORT", "-1"}}, 1,
                "VYN_WEB_PORT='-1': out of range", ""},
        CliCase{"bad_parent_pid_is_not_fatal", {"--help"}, {{"PLIMO_PARENT_PID", "xyz"}}, 0,
                "sidecar guard check failed", "Plimo"},
        CliCase{"empty_parent_pid_says_nothing", {"--help"}, {{"PLIMO_PARENT_PID", ""}}, 0, "",
                ""}),
    [](const auto& info) { return std::string(info.param.name); });

/// `serve` up to the server: the start line shows the settings in force.
/// The port is held by the test, so a wired server ends with status 3.
struct ServeCase {
    const char* name;
    std::vector<std::string> args; // "{port}" stands for the held port
    Env env;
    std::string start_line_has;
    bool network_warning;
};

void PrintTo(const ServeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ServeSettings : public Startup, public ::testing::WithParamInterface<ServeCase> {};

TEST_P(ServeSettings, IntegrationStartLine)
{
    const ServeCase& c = GetParam();
    const TakenPort taken;
    std::vector<std::string> args;
    for (std::string a : c.args) {
        if (a.find("{port}") != std::string::npos) {
            a.replace(a.find("{port}"), 6, std::to_string(taken.port()));
        }
        args.push_back(a);
    }
    Env e = c.env;
    for (auto& [k, v] : e) {
        if (const auto pos = v.find("{port}"); pos != std::string::npos) {
            v.replace(pos, 6, std::to_string(taken.port()));
        }
    }
    std::string expected = c.start_line_has;
    if (expected.find("{port}") != std::string::npos) {
        expected.replace(expected.find("{port}"), 6, std::to_string(taken.port()));
    }
    const auto r = run_backend(args, env(e));
    EXPECT_NE(r.returncode, 0);
    const auto line = r.err.find("INFO quorv_ai_agent_vyn Plimo web UI starting \u2014 http://");
    ASSERT_NE(line, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(expected, line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("reachable from the network") != std::string::npos, c.network_warning);
    // Whatever ended serve, the lock is released.
    EXPECT_FALSE(fs::exists(dir_ / "state" / "plimo.lock"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServeSettings,
    ::testing::Values(
        ServeCase{"port_option_without_command", {"--port", "{port}"}, {},
                  "http://127.0.0.1:{port}  router=https://mcp-router.plimo.app  "
                  "reload=False  packaged=False",
                  false},
        ServeCase{"joined_option_after_command", {"serve", "--port={port}"}, {},
                  "http://127.0.0.1:{port}  router=", false},
        ServeCase{"env_port_trimmed", {}, {{"PLIMO_WEB_PORT", " {port} "}},
                  "http://127.0.0.1:{port}  ", false},
        ServeCase{"env_host_blank_falls_to_older_name", {"--port", "{port}"},
                  {{"PLIMO_WEB_HOST", "  "}, {"VYN_WEB_HOST", "0.0.0.0"}},
                  "http://0.0.0.0:{port}  ", true},
        // The line names the router in use: the option over the environment,
        // the environment (trailing "/" dropped) over the compiled-in default.
        ServeCase{"router_url_option_is_the_router_shown",
                  {"--port", "{port}", "--router-url", "https://other.example"},
                  {{"PLIMO_MCP_ROUTER_URL", "https://env.example"}},
                  "router=https://other.example  reload=False", false},
        ServeCase{"router_from_the_environment_is_shown", {"--port", "{port}"},
                  {{"PLIMO_MCP_ROUTER_URL", "https://env.example/"}},
                  "router=https://env.example  reload=False", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Startup, IntegrationDefaultPortIs8080)
{
    const TakenPort taken(8080); // held by us or by someone else: either way taken
    const auto r = run_backend({}, env());
    EXPECT_NE(r.err.find("Plimo web UI starting \u2014 http://127.0.0.1:8080  "), std::string::npos)
        << r.err;
}

TEST_F(Startup, IntegrationRequiredRipgrepMissingEndsWithStatusOne)
{
    const TakenPort taken;
    const std::string port = std::to_string(taken.port());
    const auto lenient = run_backend({"--port", port}, env({{"PLIMO_RG_BIN", "/nonexistent/rg"}}));
    EXPECT_NE(lenient.err.find("WARNING quorv_ai_agent_vyn ripgrep engine smoke check failed \u2014 "
                               "Grep/Glob will not work (install ripgrep or set PLIMO_RG_BIN)"),
              std::string::npos);
    EXPECT_NE(lenient.err.find("Plimo web UI starting"), std::string::npos);

    const auto strict = run_backend(
        {"--port", port}, env({{"PLIMO_RG_BIN", "/nonexistent/rg"}, {"PLIMO_REQUIRE_RG", " TRUE "}}));
    EXPECT_EQ(strict.returncode, 1);
    EXPECT_EQ(strict.err.find("Plimo web UI starting"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "state" / "plimo.lock"));
}

TEST_F(Startup, IntegrationServeWritesRouterUrlAndPurgesLegacyRecord)
{
    fs::create_directories(dir_ / "state");
    write_file(dir_ / "state" / "app.json", "{\"ui_auth\": \"t\", \"keep\": 1}");
    const TakenPort taken;
    (void)run_backend({"--port", std::to_string(taken.port())}, env());
    EXPECT_EQ(read_file(dir_ / "state" / "app.json"), "{\n  \"keep\": 1\n}");
    // The build lays its browser builds beside the program (links to the
    // installed browser), and a build found there wins over the cache.
    bool bundled = false;
    std::error_code ec;
    const fs::path builds = fs::path(VYN_BACKEND_PATH).parent_path() / "browsers";
    for (auto it = fs::recursive_directory_iterator(builds, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        bundled = bundled || (it->path().filename() == "chrome" && fs::exists(it->path()));
    EXPECT_NE(fs::is_directory(dir_ / "cache" / "ms-playwright"), bundled);
}

/// A copy of vyn-backend in a directory of its own, for the checks that
/// look beside the executable.
class CopiedBackend : public Startup {
protected:
    void SetUp() override
    {
        fs::create_directories(bin_);
        fs::copy_file(VYN_BACKEND_PATH, bin_ / "vyn-backend");
    }
    quorv_ai_agent_vyn::common::RunResult run(const std::vector<std::string>& args,
                                              const fs::path& program)
    {
        return run_backend(args, env(), program.string());
    }
    fs::path bin_ = dir_ / "app" / "bin";
};

TEST_F(CopiedBackend, IntegrationBundleVersionCheck)
{
    const std::string mismatch = "refusing to start: bundled app/sidecar version mismatch (app=0.4.1 sidecar=";
    struct Case {
        const char* name;
        std::optional<std::string> beside; // "<dir>": a directory named VERSION
        std::optional<std::string> above;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"same_with_newline", "0.4.1\n", std::nullopt, 0, ""},
        {"letter_v", "v0.4.1", std::nullopt, 73, mismatch + "v0.4.1)\n"},
        {"only_above", std::nullopt, " 9.9.9 ", 73, mismatch + "9.9.9)\n"},
        {"beside_wins", "0.4.1", "9.9.9", 0, ""},
        {"directory_beside_is_passed_over", "<dir>", "1.0", 73, mismatch + "1.0)\n"},
        {"blank_file_does_not_apply", " \n", "1.0", 0, ""},
        {"missing", std::nullopt, std::nullopt, 0, ""},
        {"not_utf8_is_logged_and_start_goes_on", "\xff", std::nullopt, 0, "sidecar guard check failed"},
    };
    for (const Case& c : cases) {
        fs::remove_all(bin_ / "VERSION");
        fs::remove_all(bin_.parent_path() / "VERSION");
        if (c.beside == "<dir>") {
            fs::create_directory(bin_ / "VERSION");
        } else if (c.beside) {
            write_file(bin_ / "VERSION", *c.beside);
        }
        if (c.above) {
            write_file(bin_.parent_path() / "VERSION", *c.above);
        }
        // The check runs before the command line is honoured.
        const auto r = run({"--help"}, bin_ / "vyn-backend");
        EXPECT_EQ(r.returncode, c.status) << c.name;
        if (c.status == 73 || c.err.empty()) {
            EXPECT_EQ(r.err, c.err) << c.name;
        } else {
            EXPECT_TRUE(r.err.starts_with(c.err)) << c.name << ": " << r.err;
        }
    }
    // Started through a link elsewhere, the file beside the link's target counts.
    fs::remove_all(bin_ / "VERSION");
    write_file(bin_ / "VERSION", "2.0");
    fs::create_directory(dir_ / "elsewhere");
    write_file(dir_ / "elsewhere" / "VERSION", "0.4.1");
    fs::create_symlink(bin_ / "vyn-backend", dir_ / "elsewhere" / "vyn-backend");
    EXPECT_EQ(run({"--help"}, dir_ / "elsewhere" / "vyn-backend").returncode, 73);
}

TEST_F(CopiedBackend, IntegrationPackagedWhenBrowserBuildsLieBeside)
{
    EXPECT_NE(run({"doctor"}, bin_ / "vyn-backend").out.find("packaged: False"), std::string::npos);
    fs::create_directory(bin_ / "ms-playwright");
    EXPECT_NE(run({"doctor"}, bin_ / "vyn-backend").out.find("packaged: True"), std::string::npos);
    fs::rename(bin_ / "vyn-backend", bin_ / "vyn-backend-dev");
    EXPECT_NE(run({"doctor"}, bin_ / "vyn-backend-dev").out.find("packaged: False"), std::string::npos);
}

TEST_F(Startup, IntegrationSecondServeRefusedWhileLockHeld)
{
    // The first owner here is this test binary as a helper (see
    // sidecar_guard_test); with the web server wired, the test below uses two
    // vyn-backend processes.
    Process holder = hold_instance_lock();
    ASSERT_TRUE(startup_test::wait_for_line(holder.stdout_fd(), "locked", std::chrono::seconds(30)));
    const auto r = run_backend({"serve"}, env());
    EXPECT_EQ(r.returncode, 1);
    EXPECT_EQ(r.err, "another Plimo instance is already running (pid=1, host=h, port=5); stop it "
                     "first (or use a separate PLIMO_DATA_DIR).\n");
    EXPECT_EQ(read_file(dir_ / "state" / "plimo.lock"), LOCK_RECORD);

    // doctor takes no lock and runs beside the owner.
    const auto doctor = run_backend({"doctor"}, env());
    EXPECT_NE(doctor.out.find("plimo.lock: owner pid=1 is alive (single-instance lock held)"),
              std::string::npos)
        << doctor.out;
    EXPECT_EQ(read_file(dir_ / "state" / "plimo.lock"), LOCK_RECORD);
}


// --- serve with the web server -------------------------------------------------
// These need the web server behind serve_web_app; they are disabled until it
// is wired in.

/// A serving backend started on port 0, so no other test can take its port
/// between a choice and the bind: the port it bound and its launch token
/// come from its start line ("open the web ui at http://HOST:PORT/?token=T").
struct Served {
    Process process;
    std::uint16_t port = 0;
    std::string token;
};

Served spawn_serve(const Env& env, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> argv = {VYN_BACKEND_PATH, "serve", "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto o = startup_test::child_options(argv, env);
    o.out = quorv_ai_agent_vyn::common::Stdio::Null;
    o.err = quorv_ai_agent_vyn::common::Stdio::Pipe;
    return Served{.process = Process::spawn(o)};
}

/// Reads the served backend's standard error until its start line (written
/// once it listens) fills in its port and token; false when none came within
/// `limit`.
bool read_start_line(Served& s, std::chrono::milliseconds limit, std::string& text)
{
    constexpr std::string_view MARK = "open the web ui at http://";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{.fd = s.process.stderr_fd(), .events = POLLIN, .revents = 0};
        if (::poll(&pfd, 1, 20) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::read(s.process.stderr_fd(), chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
        const std::size_t at = text.find(MARK);
        const std::size_t eol = at == std::string::npos ? at : text.find('\n', at);
        if (eol == std::string::npos) {
            continue;
        }
        const std::string line = text.substr(at + MARK.size(), eol - at - MARK.size());
        const std::size_t colon = line.rfind(':', line.find('/'));
        s.port = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
        const std::size_t token = line.find("token=");
        s.token = token == std::string::npos ? "" : line.substr(token + 6);
        return true;
    }
    return false;
}

Served start_serve(const Env& env, const std::vector<std::string>& extra = {})
{
    Served s = spawn_serve(env, extra);
    std::string text;
    if (!read_start_line(s, std::chrono::seconds(30), text)) {
        ADD_FAILURE() << "no start line: " << text;
    }
    return s;
}

/// The whole answer to GET `path` sent with `token`; empty when nothing
/// answers.
std::string http_get(std::uint16_t port, const std::string& path, const std::string& token)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nX-Plimo-Token: " + token + "\r\nConnection: close\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char chunk[4096];
            for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
                answer.append(chunk, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    return answer;
}

/// The status of GET /metrics (a route behind the launch token) sent with
/// `token`; 0 when nothing answers.
int metrics_status(std::uint16_t port, const std::string& token)
{
    const std::string answer = http_get(port, "/metrics", token);
    return answer.size() >= 12 ? std::atoi(answer.c_str() + 9) : 0; // "HTTP/1.1 200"
}

/// The served backend is ours: it answers the token it printed, and only it.
void expect_serving(const Served& s)
{
    ASSERT_NE(s.port, 0);
    EXPECT_EQ(metrics_status(s.port, s.token), 200);
    EXPECT_EQ(metrics_status(s.port, s.token + "x"), 401);
}

TEST_F(Startup, IntegrationTwoServesShareOneLock)
{
    Served first = start_serve(env());
    expect_serving(first);
    const std::string record = read_file(dir_ / "state" / "plimo.lock");
    const auto second = run_backend({"serve", "--port", "0"}, env());
    EXPECT_EQ(second.returncode, 1);
    // The lock records the port asked for; 0 (any port) reads as unknown.
    EXPECT_EQ(second.err, "another Plimo instance is already running (pid=" +
                              std::to_string(first.process.pid()) +
                              ", host=127.0.0.1, port=?); stop it first (or use a separate PLIMO_DATA_DIR).\n");
    EXPECT_EQ(read_file(dir_ / "state" / "plimo.lock"), record);

    first.process.kill_group(SIGKILL);
    first.process.wait();
    Served again = start_serve(env());
    expect_serving(again);
    EXPECT_NE(read_file(dir_ / "state" / "plimo.lock").find("\"pid\": " + std::to_string(again.process.pid())),
              std::string::npos);
    ::kill(again.process.pid(), SIGINT);
    EXPECT_EQ(again.process.wait_for(std::chrono::seconds(30)), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(dir_ / "state" / "plimo.lock"));
}

TEST_F(Startup, IntegrationServeNarrowsAnExistingStateDirectoryToTheUser)
{
    fs::create_directories(dir_ / "state");
    ASSERT_EQ(::chmod((dir_ / "state").c_str(), 0755), 0);
    Served served = start_serve(env());
    expect_serving(served);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::kill(served.process.pid(), SIGINT);
    EXPECT_EQ(served.process.wait_for(std::chrono::seconds(30)), std::optional<int>(0));
}

TEST_F(Startup, IntegrationPortTakenExitsThreeAndReleasesTheLock)
{
    const TakenPort taken;
    const auto r = run_backend({"serve", "--port", std::to_string(taken.port())}, env());
    EXPECT_EQ(r.returncode, 3) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "state" / "plimo.lock"));
}

TEST_F(Startup, IntegrationSignalsStopTheServer)
{
    // Neither stop leaves the smoke test's scratch folder behind, though
    // SIGTERM ends the process by the signal itself.
    const fs::path tmp = dir_ / "tmp";
    fs::create_directories(tmp);
    for (const int sig : {SIGINT, SIGTERM}) {
        Served served = start_serve(env({{"TMPDIR", tmp.string()}}));
        expect_serving(served);
        const std::uint16_t port = served.port;
        Process& p = served.process;
        // An open, unfinished request stands in for a tab's event stream.
        const int conn = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        ASSERT_EQ(::connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const auto start = std::chrono::steady_clock::now();
        ::kill(p.pid(), sig);
        const auto status = p.wait_for(std::chrono::seconds(30));
        RecordProperty(sig == SIGINT ? "sigint_stop_ms" : "sigterm_stop_ms",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count()));
        ::close(conn);
        EXPECT_EQ(status, std::optional<int>(sig == SIGINT ? 0 : -SIGTERM));
        EXPECT_FALSE(fs::exists(dir_ / "state" / "plimo.lock"));
        EXPECT_TRUE(fs::is_empty(tmp)) << strsignal(sig);
    }
}

TEST_F(Startup, IntegrationParentGoneEndsServeWithStatusZero)
{
    Process parent = Process::spawn({.argv = {"sleep", "60"}});
    Served served = start_serve(env({{"PLIMO_PARENT_PID", std::to_string(parent.pid())}}));
    expect_serving(served);
    Process& p = served.process;
    parent.kill_group(SIGKILL);
    parent.wait();
    EXPECT_EQ(p.wait_for(std::chrono::seconds(30)), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(dir_ / "state" / "plimo.lock"));
}

// Libraries that only a rare path needs are loaded by that path, and the
// heaviest ones are linked into the program: a start maps none of them. The
// first /health answer carries the verdict of the start's smoke test.
TEST_F(Startup, IntegrationStartMapsNoLibraryLoadedOnFirstUse)
{
    Served served = start_serve(env());
    expect_serving(served);
    const std::string health = http_get(served.port, "/health", served.token);
    EXPECT_NE(health.find("\"rg_status\":\"ok\""), std::string::npos) << health;
    const std::string maps = read_file(fs::path("/proc") / std::to_string(served.process.pid()) / "maps");
    for (const char* library : {"/libzip.so", "/libsecret-1.so", "/libcrypto.so", "/libssl.so"}) {
        EXPECT_EQ(maps.find(library), std::string::npos) << library;
    }
    ::kill(served.process.pid(), SIGINT);
    EXPECT_EQ(served.process.wait_for(std::chrono::seconds(30)), std::optional<int>(0));
}

// MuPDF runs in the document worker only: the program needs none of its
// libraries.
TEST(BackendProgram, NeedsNoneOfTheDocumentEnginesLibraries)
{
    const quorv_ai_agent_vyn::common::RunResult r =
        quorv_ai_agent_vyn::common::run({.argv = {"readelf", "-d", VYN_BACKEND_PATH}});
    ASSERT_EQ(r.returncode, 0) << r.err;
    EXPECT_NE(r.out.find("(NEEDED)"), std::string::npos);
    for (const char* library : {"mupdf", "jbig2dec", "openjp2", "gumbo", "mujs", "harfbuzz", "freetype", "libjpeg"})
        EXPECT_EQ(r.out.find(library), std::string::npos) << library;
}

// The smoke test's ripgrep runs go through a stand-in that waits for the
// test's go-ahead (bounded), so that the test is provably still running.
class SlowRipgrep {
public:
    explicit SlowRipgrep(const fs::path& dir) : dir_(dir)
    {
        write_file(program(), "#!/bin/sh\necho run >> '" + started().string() + "'\ni=0\nwhile [ ! -e '" + go().string()
                                  + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\nexec rg \"$@\"\n");
        fs::permissions(program(), fs::perms::owner_all);
    }
    [[nodiscard]] fs::path program() const { return dir_ / "slow-rg"; }
    /// Waits (bounded) until a ripgrep run has begun.
    [[nodiscard]] bool wait_started() const
    {
        for (int i = 0; i < 600 && !fs::exists(started()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return fs::exists(started());
    }
    void let_go() const { write_file(go(), ""); }
    /// How many ripgrep runs have begun.
    [[nodiscard]] std::size_t runs() const
    {
        const std::string log = fs::exists(started()) ? read_file(started()) : std::string();
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    }

private:
    [[nodiscard]] fs::path started() const { return dir_ / "rg-started"; }
    [[nodiscard]] fs::path go() const { return dir_ / "rg-go"; }
    fs::path dir_;
};

/// A request sent now and answered later: its socket.
int send_get(std::uint16_t port, const std::string& path, const std::string& token)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nX-Plimo-Token: " + token + "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    return fd;
}

/// The rest of the answer on `fd` (bounded), which it closes.
std::string read_answer(int fd)
{
    const timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

bool answered_within(int fd, std::chrono::milliseconds limit)
{
    pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&pfd, 1, static_cast<int>(limit.count())) > 0;
}

bool answered_yet(int fd)
{
    return answered_within(fd, std::chrono::milliseconds(300));
}

// The port opens while the smoke test still runs: the desktop's readiness
// probe and every route that does not report the engine are answered. The
// health answer reports the verdict, so it waits for it.
TEST_F(Startup, IntegrationServesWhileTheSmokeTestRunsAndHealthWaitsForItsVerdict)
{
    const SlowRipgrep rg(dir_.path());
    Served served = start_serve(env({{"PLIMO_RG_BIN", rg.program().string()}}));
    ASSERT_TRUE(rg.wait_started());
    expect_serving(served);
    EXPECT_TRUE(http_get(served.port, "/", "").starts_with("HTTP/1.1 200")) << http_get(served.port, "/", "");

    const int health = send_get(served.port, "/health", served.token);
    EXPECT_FALSE(answered_yet(health));
    rg.let_go();
    const std::string answer = read_answer(health);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find("\"rg_status\":\"ok\""), std::string::npos) << answer;
    // The answer joined the start-up's test (its two searches) instead of
    // running one of its own.
    EXPECT_EQ(rg.runs(), 2u);
    ::kill(served.process.pid(), SIGINT);
    EXPECT_EQ(served.process.wait_for(std::chrono::seconds(30)), std::optional<int>(0));
}

// A required engine must pass before anyone is answered: the port opens
// (and the start line is written) only after its verdict.
TEST_F(Startup, IntegrationARequiredEngineIsProvedBeforeThePortOpens)
{
    const SlowRipgrep rg(dir_.path());
    Served served = spawn_serve(env({{"PLIMO_RG_BIN", rg.program().string()}, {"PLIMO_REQUIRE_RG", "1"}}));
    ASSERT_TRUE(rg.wait_started());
    std::string text;
    EXPECT_FALSE(read_start_line(served, std::chrono::milliseconds(300), text)) << text;
    rg.let_go();
    ASSERT_TRUE(read_start_line(served, std::chrono::seconds(30), text)) << text;
    expect_serving(served);
    EXPECT_NE(http_get(served.port, "/health", served.token).find("\"rg_status\":\"ok\""), std::string::npos);
    ::kill(served.process.pid(), SIGINT);
    EXPECT_EQ(served.process.wait_for(std::chrono::seconds(30)), std::optional<int>(0));
}

// --- A pass kept from an earlier start ------------------------------------------

/// The `rg` on PATH (the only directory there) is a script over the real
/// one: its runs are logged, and held (bounded) while told to hold, and
/// find nothing while told to be broken, though the file stays the same.
class PlantedRipgrep {
public:
    explicit PlantedRipgrep(const fs::path& dir) : dir_(dir)
    {
        const std::optional<std::string> real = quorv_ai_agent_vyn::common::which("rg");
        real_ = real ? *real : "/usr/bin/rg";
        fs::create_directories(dir_ / "bin");
        plant(program());
    }
    /// Writes the script at `at` (the comment makes a copy differ).
    void plant(const fs::path& at, const std::string& comment = "") const
    {
        write_file(at, "#!/bin/sh\n# " + comment + "\necho run >> '" + runs_log().string() + "'\ni=0\nwhile [ -e '" +
                           hold_flag().string() + "' ] && [ ! -e '" + go_flag().string() +
                           "' ] && [ $i -lt 600 ]; do /bin/sleep 0.05; i=$((i+1)); done\n[ -e '" +
                           broken_flag().string() + "' ] && exit 0\nexec '" + real_ + "' \"$@\"\n");
        fs::permissions(at, fs::perms::owner_all);
    }
    [[nodiscard]] fs::path program() const { return dir_ / "bin" / "rg"; }
    [[nodiscard]] std::string path_variable() const { return (dir_ / "bin").string(); }
    void hold() const
    {
        fs::remove(go_flag());
        write_file(hold_flag(), "");
    }
    void let_go() const { write_file(go_flag(), ""); }
    void set_broken(bool broken) const
    {
        if (broken) {
            write_file(broken_flag(), "");
        } else {
            fs::remove(broken_flag());
        }
    }
    /// How many runs have begun.
    [[nodiscard]] std::size_t runs() const
    {
        const std::string log = fs::exists(runs_log()) ? read_file(runs_log()) : std::string();
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    }
    /// Waits (bounded) until `n` runs have begun.
    [[nodiscard]] bool wait_runs(std::size_t n) const
    {
        for (int i = 0; i < 600 && runs() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return runs() >= n;
    }

private:
    [[nodiscard]] fs::path runs_log() const { return dir_ / "rg-runs"; }
    [[nodiscard]] fs::path hold_flag() const { return dir_ / "rg-hold"; }
    [[nodiscard]] fs::path go_flag() const { return dir_ / "rg-go"; }
    [[nodiscard]] fs::path broken_flag() const { return dir_ / "rg-broken"; }
    fs::path dir_;
    std::string real_;
};

class KeptPass : public Startup {
protected:
    Env serve_env() const
    {
        return env({{"PATH", rg_.path_variable()}, {"TMPDIR", (dir_ / "tmp").string()}});
    }
    [[nodiscard]] fs::path record() const { return dir_ / "cache" / "rg-smoke-pass"; }
    /// Waits (bounded) for `want` to hold.
    static bool eventually(const std::function<bool()>& want)
    {
        for (int i = 0; i < 600 && !want(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return want();
    }
    /// A first start with the planted rg working, to its kept pass.
    void first_start()
    {
        fs::create_directories(dir_ / "tmp");
        Served served = start_serve(serve_env());
        const std::string health = read_answer(send_get(served.port, "/health", served.token));
        EXPECT_NE(health.find("\"rg_status\":\"ok\""), std::string::npos) << health;
        EXPECT_TRUE(eventually([this] { return fs::exists(record()); }));
        stop(served);
    }
    static void stop(Served& served)
    {
        ::kill(served.process.pid(), SIGINT);
        EXPECT_EQ(served.process.wait_for(std::chrono::seconds(30)), std::optional<int>(0));
    }
    static std::string rg_status(const std::string& answer)
    {
        const std::size_t at = answer.find("\"rg_status\":\"");
        return at == std::string::npos ? answer : answer.substr(at + 13, answer.find('"', at + 13) - at - 13);
    }
    PlantedRipgrep rg_{dir_.path()};
};

// A start with the same rg as the start before answers the first /health
// from that start's kept pass, without waiting for a run, and tests again
// once the port is open (held here: the answer came while it was held).
TEST_F(KeptPass, IntegrationTheFirstHealthAnswersAtOnceAndTheTestRunsAgain)
{
    first_start();
    const std::size_t first_runs = rg_.runs();
    rg_.hold();
    Served served = start_serve(serve_env());
    const int first = send_get(served.port, "/health", served.token);
    // Well before a held run lets go by itself.
    ASSERT_TRUE(answered_within(first, std::chrono::seconds(20)));
    const std::string health = read_answer(first);
    EXPECT_EQ(rg_status(health), "ok") << health;
    EXPECT_TRUE(rg_.wait_runs(first_runs + 2));
    rg_.let_go();
    stop(served);
    EXPECT_EQ(rg_.runs(), first_runs + 2);
    EXPECT_TRUE(fs::exists(record()));
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// The same file that passed before now fails: the kept pass answers until
// the test again has failed, then the pass and its record are withdrawn
// and every answer after says "error" (each testing again), until rg works.
TEST_F(KeptPass, IntegrationAPassWhoseTestFailsAgainIsWithdrawn)
{
    first_start();
    rg_.set_broken(true);
    rg_.hold();
    Served served = start_serve(serve_env());
    const int first = send_get(served.port, "/health", served.token);
    ASSERT_TRUE(answered_within(first, std::chrono::seconds(20)));
    EXPECT_EQ(rg_status(read_answer(first)), "ok");
    rg_.let_go();
    EXPECT_TRUE(eventually([&] { return !fs::exists(record()); }));
    EXPECT_EQ(rg_status(read_answer(send_get(served.port, "/health", served.token))), "error");
    EXPECT_EQ(rg_status(read_answer(send_get(served.port, "/health", served.token))), "error");
    rg_.set_broken(false);
    EXPECT_EQ(rg_status(read_answer(send_get(served.port, "/health", served.token))), "ok");
    stop(served);
    // Only the start's own pass is kept: the next start tests first.
    EXPECT_FALSE(fs::exists(record()));
}

// A required engine is proved before the port opens, a kept pass or not.
TEST_F(KeptPass, IntegrationARequiredEngineIsStillTestedBeforeThePortOpens)
{
    first_start();
    const std::size_t first_runs = rg_.runs();
    rg_.hold();
    Env required = serve_env();
    required["PLIMO_REQUIRE_RG"] = "1";
    Served served = spawn_serve(required);
    ASSERT_TRUE(rg_.wait_runs(first_runs + 1));
    std::string text;
    EXPECT_FALSE(read_start_line(served, std::chrono::milliseconds(300), text)) << text;
    rg_.let_go();
    ASSERT_TRUE(read_start_line(served, std::chrono::seconds(30), text)) << text;
    EXPECT_EQ(rg_status(read_answer(send_get(served.port, "/health", served.token))), "ok");
    stop(served);
    EXPECT_EQ(rg_.runs(), first_runs + 2);
}

struct ChangedCase {
    const char* name;
    /// What changes between the two starts.
    std::function<void(const PlantedRipgrep&, const fs::path& record)> change;
    /// The rg_status of the second start's first answer.
    const char* status;
    /// Whether that answer waits for a test (a held one) first.
    bool waits;
};

void PrintTo(const ChangedCase& c, std::ostream* os)
{
    *os << c.name;
}

class KeptPassChanged : public KeptPass, public ::testing::WithParamInterface<ChangedCase> {};

// With another rg than the one that passed, or a record this start cannot
// trust, the kept pass is no answer: the first /health waits for this
// start's own test and tells its verdict, never a stale "ok".
TEST_P(KeptPassChanged, IntegrationTheFirstHealthTellsAFreshVerdict)
{
    const ChangedCase& c = GetParam();
    first_start();
    c.change(rg_, record());
    const std::size_t first_runs = rg_.runs();
    rg_.hold();
    Served served = start_serve(serve_env());
    const int health = send_get(served.port, "/health", served.token);
    if (c.waits) {
        EXPECT_TRUE(rg_.wait_runs(first_runs + 1));
        EXPECT_FALSE(answered_yet(health));
    }
    rg_.let_go();
    const std::string answer = read_answer(health);
    EXPECT_EQ(rg_status(answer), c.status) << answer;
    stop(served);
    EXPECT_EQ(fs::exists(record()), std::string_view(c.status) == "ok");
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

void rewrite(const fs::path& file, const std::function<std::string(std::string)>& change)
{
    write_file(file, change(read_file(file)));
}

INSTANTIATE_TEST_SUITE_P(
    Startup, KeptPassChanged,
    ::testing::Values(
        ChangedCase{"rg_replaced_by_a_broken_one",
                    [](const PlantedRipgrep& rg, const fs::path&) {
                        rg.plant(rg.program().string() + ".new", "another build");
                        fs::rename(rg.program().string() + ".new", rg.program());
                        rg.set_broken(true);
                    },
                    "error", true},
        ChangedCase{"rg_removed", [](const PlantedRipgrep& rg, const fs::path&) { fs::remove(rg.program()); },
                    "error", false},
        ChangedCase{"rg_made_non_executable",
                    [](const PlantedRipgrep& rg, const fs::path&) {
                        fs::permissions(rg.program(), fs::perms::owner_read | fs::perms::owner_write);
                    },
                    "error", false},
        ChangedCase{"record_damaged",
                    [](const PlantedRipgrep&, const fs::path& record) {
                        rewrite(record, [](std::string t) { return t.substr(0, t.size() / 2); });
                    },
                    "ok", true},
        ChangedCase{"record_of_another_version",
                    [](const PlantedRipgrep&, const fs::path& record) {
                        rewrite(record, [](std::string t) {
                            const std::string ours = std::string("version ") + PLIMO_VERSION + "\n";
                            const std::size_t at = t.find(ours);
                            return at == std::string::npos ? t : t.replace(at, ours.size(), "version 0.0.1\n");
                        });
                    },
                    "ok", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct FirstVerdictCase {
    const char* name;
    /// The body of the `rg` this start tests (bash; $REAL names the real one),
    /// or empty for a file that cannot be run.
    std::string body;
    const char* status;
};

void PrintTo(const FirstVerdictCase& c, std::ostream* os)
{
    *os << c.name;
}

class FirstStartVerdict : public Startup, public ::testing::WithParamInterface<FirstVerdictCase> {};

// A first start (no pass kept from an earlier one) answers its first
// /health with the verdict of its own test, its two searches started at
// once: "ok" only when both passed, "error" when either missed, and a pass
// kept for the next start only after a pass. Its scratch folder is gone.
TEST_P(FirstStartVerdict, IntegrationTheFirstHealthTellsThisStartsOwnVerdict)
{
    const FirstVerdictCase& c = GetParam();
    const std::optional<std::string> real = quorv_ai_agent_vyn::common::which("rg");
    const fs::path rg = dir_ / "rg";
    write_file(rg, c.body.empty() ? "not a program\n"
                                  : "#!/bin/bash\nREAL='" + real.value_or("/usr/bin/rg") + "'\n" + c.body + "\n");
    fs::permissions(rg, c.body.empty() ? fs::perms::owner_read | fs::perms::owner_write : fs::perms::owner_all);
    fs::create_directories(dir_ / "tmp");
    Served served = start_serve(env({{"PLIMO_RG_BIN", rg.string()}, {"TMPDIR", (dir_ / "tmp").string()}}));
    const std::string answer = read_answer(send_get(served.port, "/health", served.token));
    const std::size_t at = answer.find("\"rg_status\":\"");
    ASSERT_NE(at, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(at + 13, answer.find('"', at + 13) - at - 13), c.status) << answer;
    ::kill(served.process.pid(), SIGINT);
    EXPECT_EQ(served.process.wait_for(std::chrono::seconds(30)), std::optional<int>(0));
    EXPECT_EQ(fs::exists(dir_ / "cache" / "rg-smoke-pass"), std::string_view(c.status) == "ok");
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Startup, FirstStartVerdict,
    ::testing::Values(
        FirstVerdictCase{"both_searches_work", "exec \"$REAL\" \"$@\"", "ok"},
        FirstVerdictCase{"file_search_finds_nothing", "[[ $1 == -l ]] && exit 0\nexec \"$REAL\" \"$@\"", "error"},
        FirstVerdictCase{"content_search_misses_the_marker",
                         "[[ $1 == -l ]] && exec \"$REAL\" \"$@\"\nprintf '%s/smoke.txt\\0%s\\n' \"${@: -1}\" '1:x'",
                         "error"},
        FirstVerdictCase{"content_search_slower_and_failing",
                         "[[ $1 == -l ]] && exec \"$REAL\" \"$@\"\nsleep 0.3\nexit 0", "error"},
        FirstVerdictCase{"rejects_its_arguments", "echo 'rg: unrecognized flag --hidden' >&2\nexit 2", "error"},
        FirstVerdictCase{"cannot_be_run", "", "error"}),
    [](const auto& info) { return std::string(info.param.name); });

// A host name binds (its IPv4 address first).
TEST_F(Startup, IntegrationServesOnAHostName)
{
    Served served = start_serve(env(), {"--host", "localhost"});
    expect_serving(served);
    ::kill(served.process.pid(), SIGINT);
    EXPECT_EQ(served.process.wait_for(std::chrono::seconds(30)), std::optional<int>(0));
}

// The smoke test starts before the instance lock is taken: a start refused
// by a held lock has begun it too, and ends only once it is over, with its
// scratch folder gone.
TEST_F(Startup, IntegrationARefusedStartWaitsForTheSmokeTestItBegan)
{
    Process holder = hold_instance_lock();
    ASSERT_TRUE(startup_test::wait_for_line(holder.stdout_fd(), "locked", std::chrono::seconds(30)));
    const SlowRipgrep rg(dir_.path());
    fs::create_directories(dir_ / "tmp");
    Served refused =
        spawn_serve(env({{"PLIMO_RG_BIN", rg.program().string()}, {"TMPDIR", (dir_ / "tmp").string()}}));
    ASSERT_TRUE(rg.wait_started());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(refused.process.poll().has_value());
    rg.let_go();
    EXPECT_EQ(refused.process.wait_for(std::chrono::seconds(30)), std::optional<int>(1));
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    EXPECT_EQ(read_file(dir_ / "state" / "plimo.lock"), LOCK_RECORD);
}

} // namespace
