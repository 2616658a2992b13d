#include "desktop/launch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/launch_detail.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"

namespace fs = std::filesystem;
namespace dt = plimo::desktop;
namespace common = quorv_ai_agent_vyn::common;
using common::testing::ScopedEnv;
using process_test::TempDir;
using namespace std::chrono_literals;

namespace {

std::string slurp(const fs::path& path)
{
    return common::testing::slurp(path);
}

void spit(const fs::path& path, std::string_view text)
{
    common::testing::spit(path, text);
}

unsigned mode_of(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Environment variables set for one test, restored afterwards.
class Env {
public:
    Env() = default;
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;
    // Latest first, so that a variable set twice ends as it began.
    ~Env()
    {
        while (!scoped_.empty())
            scoped_.pop_back();
    }
    Env& set(const std::string& name, const std::optional<std::string>& value)
    {
        scoped_.push_back(std::make_unique<ScopedEnv>(name, value));
        return *this;
    }

private:
    std::vector<std::unique_ptr<ScopedEnv>> scoped_;
};

// A listening socket of this process on 127.0.0.1 (IPv4) or [::] (IPv6,
// dual-stack) at `port` (0: any free port).
struct Listener {
    common::UniqueFd fd;
    int port = 0;
};

Listener listen_here(bool v6, int port = 0)
{
    Listener l;
    l.fd.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(l.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (v6) {
        int off = 0;
        ::setsockopt(l.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    }
    if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(l.fd.get(), 4) != 0)
        return {};
    len = sizeof storage;
    ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&storage), &len);
    l.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return l;
}

} // namespace

// --- Log files ------------------------------------------------------------------

TEST(DesktopLogs, FolderComesFromLocalAppDataThenTemp)
{
    struct Case {
        std::optional<std::string> local_app_data, temp;
        std::optional<fs::path> expected;
    } cases[] = {
        {"/a", "/b", fs::path("/a/plimo")},
        {std::nullopt, "/b", fs::path("/b/plimo")},
        {"", "/b", fs::path("plimo")}, // set but empty: relative to the current folder
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Env env;
        env.set("LOCALAPPDATA", c.local_app_data).set("TEMP", c.temp);
        EXPECT_EQ(dt::log_dir(), c.expected);
        EXPECT_EQ(dt::crash_log_path(), c.expected ? std::optional(*c.expected / "plimo_crash.log") : std::nullopt);
        EXPECT_EQ(dt::sidecar_log_path(),
                  c.expected ? std::optional(*c.expected / "plimo_sidecar.log") : std::nullopt);
    }
}

TEST(DesktopLogs, TailQuotesTheLastFortyLinesWithoutCarriageReturns)
{
    std::string fifty;
    std::string last_forty;
    for (int i = 1; i <= 50; ++i) {
        fifty += "line " + std::to_string(i) + "\r\n";
        if (i > 10)
            last_forty += (i > 11 ? "\n" : "") + ("line " + std::to_string(i));
    }
    struct Case {
        std::string text, tail;
    } cases[] = {
        {fifty, last_forty},
        {"a\nb\r\nc\n", "a\nb\nc"}, // no empty line after the final line feed
        {"a\nlast", "a\nlast"},    // a last line without line feed counts
        {"a\rb\n", "a\rb"},        // a carriage return inside a line stays
        {"\n\n", "\n"},            // two empty lines
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dt::log_tail(c.text), c.tail) << c.text;
}

TEST(DesktopLogs, FolderIsPrivateAndLinksAreNeverFollowed)
{
    TempDir base;
    Env env;
    env.set("LOCALAPPDATA", std::nullopt).set("TEMP", (base.path() / "new" / "tmp").string());
    const fs::path dir = base.path() / "new" / "tmp" / "plimo";

    dt::append_crash_log("one\n");
    dt::append_crash_log("two\n");
    EXPECT_EQ(slurp(dir / "plimo_crash.log"), "one\ntwo\n");
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "plimo_crash.log"), 0600u);

    // A folder of ours left open to others is closed again before use.
    fs::permissions(dir, fs::perms::all);
    dt::append_crash_log("three\n");
    EXPECT_EQ(mode_of(dir), 0700u);

    // A link in the file's place is not written through.
    const fs::path victim = base.write("victim", "precious\n");
    fs::remove(dir / "plimo_crash.log");
    fs::create_symlink(victim, dir / "plimo_crash.log");
    dt::append_crash_log("planted\n");
    EXPECT_EQ(slurp(victim), "precious\n");
    EXPECT_LT(dt::open_log_file("plimo_crash.log"), 0);

    // A link in the folder's place is not used at all.
    const fs::path elsewhere = base.path() / "elsewhere";
    fs::create_directory(elsewhere);
    env.set("TEMP", (base.path() / "linked").string());
    fs::create_directory(base.path() / "linked");
    fs::create_directory_symlink(elsewhere, base.path() / "linked" / "plimo");
    dt::append_crash_log("planted\n");
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // Without a log folder nothing is written and nothing fails.
    env.set("TEMP", std::nullopt);
    dt::append_crash_log("nowhere\n");
    EXPECT_EQ(dt::sidecar_log_tail(), "(no sidecar log)");
}

// --- Backend program and version lock ----------------------------------------

TEST(DesktopSidecar, CandidatesAreTriedInOrder)
{
    TempDir dir;
    const fs::path d = dir.path();
    EXPECT_EQ(dt::find_sidecar(d), d / "vyn-backend"); // none exists: the first all the same
    fs::create_directories(d / "sidecar");
    // Added from the last candidate to the first, each takes over.
    for (const char* name : {"vyn.exe", "vyn", "sidecar/vyn.exe", "sidecar/vyn", "vyn-backend.exe", "vyn-backend"}) {
        spit(d / name, "");
        EXPECT_EQ(dt::find_sidecar(d), d / name);
    }
    // Only regular files count.
    fs::remove(d / "vyn-backend");
    fs::create_directory(d / "vyn-backend");
    EXPECT_EQ(dt::find_sidecar(d), d / "vyn-backend.exe");
}

TEST(DesktopSidecar, VersionLockComparesTheTrimmedFile)
{
    TempDir dir;
    const fs::path backend = dir.path() / "vyn-backend";
    const fs::path version = dir.path() / "VERSION";
    struct Case {
        const char* label;
        std::optional<std::string> file; // nothing: no VERSION file
        std::optional<std::string> refusal;
    } cases[] = {
        {"line feed", "0.4.1\n", std::nullopt},
        {"spaces", "  0.4.1  ", std::nullopt},
        {"empty", "", std::nullopt},
        {"blank", " \n\t\n", std::nullopt},
        {"not UTF-8", "\xff\xfe", std::nullopt},
        {"newer", "0.4.2", "app=0.4.1 sidecar=0.4.2"},
        {"older, padded", "\n0.4.0 \n", "app=0.4.1 sidecar=0.4.0"},
        {"missing", std::nullopt, "sidecar/VERSION missing (old sidecar?)"},
    };
    for (const auto& c : cases) {
        fs::remove(version);
        if (c.file)
            spit(version, *c.file);
        EXPECT_EQ(dt::version_refusal(backend, "0.4.1"), c.refusal) << c.label;
    }
    fs::remove(version);
    fs::create_directory(version);
    EXPECT_EQ(dt::version_refusal(backend, "0.4.1"), "sidecar/VERSION missing (old sidecar?)");
    EXPECT_EQ(dt::refusal_line("app=0.4.1 sidecar=0.4.2"),
              "plimo: refusing to start: bundled app/sidecar version mismatch (app=0.4.1 sidecar=0.4.2)\n");
}

// --- Environment ------------------------------------------------------------------

TEST(DesktopLaunchEnvironment, RouterAddressIsPassedOnlyWhenNotBlank)
{
    const std::optional<std::string> unset;
    struct Case {
        std::optional<std::string> plimo, vyn, passed;
    } cases[] = {
        {" http://r.example/ ", "http://v", " http://r.example/ "}, // taken unchanged
        {"   ", "http://v", unset},                                 // set but blank: the other is not read
        {unset, "http://v", "http://v"},
        {std::string("\xff"), "http://v", "http://v"}, // not text: as if unset
        {unset, " ", unset},
        {unset, unset, unset},
    };
    for (const auto& c : cases) {
        Env env;
        env.set("PLIMO_MCP_ROUTER_URL", c.plimo).set("VYN_MCP_ROUTER_URL", c.vyn);
        EXPECT_EQ(dt::detail::router_url_for_backend(), c.passed);
    }
}

TEST(DesktopLaunchEnvironment, BrowserBuildsFolderIsTheFirstThatExists)
{
    TempDir program, backend_dir;
    const fs::path backend = backend_dir.path() / "vyn-backend";
    EXPECT_EQ(dt::detail::browsers_dir(program.path(), backend), std::nullopt);
    spit(program.path() / "ms-playwright", ""); // a file is not a folder
    fs::create_directory(backend_dir.path() / "ms-playwright");
    EXPECT_EQ(dt::detail::browsers_dir(program.path(), backend), backend_dir.path() / "ms-playwright");
    fs::remove(program.path() / "ms-playwright");
    fs::create_directory(program.path() / "ms-playwright");
    EXPECT_EQ(dt::detail::browsers_dir(program.path(), backend), program.path() / "ms-playwright");
}

// --- Listener ownership -------------------------------------------------------------

TEST(DesktopListenerOwner, OnlyAProcessOwnListenersCount)
{
    Listener v4 = listen_here(false);
    ASSERT_GT(v4.port, 0);
    EXPECT_TRUE(dt::detail::port_served_by(v4.port, ::getpid()));
    EXPECT_FALSE(dt::detail::port_served_by(v4.port, ::getppid()));

    // A dual-stack listener on the same port reaches 127.0.0.1 as well.
    Listener v6 = listen_here(true);
    if (v6.port > 0)
        EXPECT_EQ(dt::detail::listening_socket_inodes(v6.port).size(), 1u);

    const int closed_port = v4.port;
    v4.fd.reset();
    EXPECT_FALSE(dt::detail::port_served_by(closed_port, ::getpid()));
}

TEST(DesktopProbe, SilenceAndRefusalAreNotReady)
{
    // Nobody accepts here: the connection stands, but no byte and no close
    // come within the read time-out.
    Listener silent = listen_here(false);
    ASSERT_GT(silent.port, 0);
    EXPECT_FALSE(dt::detail::probe_once(silent.port));
    const int closed_port = silent.port;
    silent.fd.reset();
    EXPECT_FALSE(dt::detail::probe_once(closed_port));
}

// --- Launch against a fake backend ----------------------------------------------------

class DesktopLaunchIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        process_test::become_subreaper();
        backend_ = bundle_.path() / "vyn-backend";
        fs::copy_file(PLIMO_FAKE_BACKEND_PATH, backend_);
        bundle_.write("VERSION", "0.4.1\n");
        record_ = bundle_.path() / "record.txt";
        env_.set("LOCALAPPDATA", std::nullopt)
            .set("TEMP", logs_.path().string())
            .set("FAKE_BACKEND_RECORD", record_.string())
            .set("FAKE_BACKEND_MODE", "close")
            .set("FAKE_BACKEND_LOG_LINES", std::nullopt)
            .set("FAKE_BACKEND_IGNORE_TERM", std::nullopt)
            .set("PLIMO_MCP_ROUTER_URL", std::nullopt)
            .set("VYN_MCP_ROUTER_URL", std::nullopt);
    }
    void TearDown() override { dt::stop_backend(sidecar_, 1s); }

    dt::LaunchedBackend launch(std::chrono::milliseconds limit = dt::READY_LIMIT)
    {
        return dt::launch_backend(sidecar_, {.program_dir = bundle_.path(), .ready_limit = limit});
    }
    std::string launch_error(std::chrono::milliseconds limit)
    {
        try {
            (void)launch(limit);
        } catch (const dt::LaunchError& e) {
            return e.what();
        }
        return "(launched)";
    }

    // The record's lines with the given prefix ("arg=", "env=PLIMO_"), prefix removed.
    std::vector<std::string> recorded(const std::string& prefix) const
    {
        std::vector<std::string> found;
        const std::string text = slurp(record_);
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            if (line.rfind(prefix, 0) == 0)
                found.push_back(line.substr(prefix.size()));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return found;
    }
    std::optional<std::string> recorded_env(const std::string& name) const
    {
        auto values = recorded("env=" + name + "=");
        if (values.empty())
            return std::nullopt;
        return values.front();
    }
    fs::path log_file(const char* name) const { return logs_.path() / "plimo" / name; }

    TempDir bundle_, logs_;
    fs::path backend_, record_;
    Env env_;
    dt::SidecarChild sidecar_;
};

TEST_F(DesktopLaunchIntegration, StartsTheBackendWithItsCommandEnvironmentAndStreams)
{
    fs::create_directory(bundle_.path() / "ms-playwright");
    fs::create_directory(logs_.path() / "plimo");
    fs::permissions(logs_.path() / "plimo", fs::perms::owner_all);
    spit(log_file("plimo_sidecar.log"), "from an earlier start\n");
    env_.set("FAKE_BACKEND_LOG_LINES", "2")
        .set("PLIMO_MCP_ROUTER_URL", " http://127.0.0.1:9/router ")
        .set("PLIMO_LAUNCH_TOKEN", "stale-token-from-the-desktops-own-environment");

    const dt::LaunchedBackend launched = launch();
    const std::string port = std::to_string(launched.port);
    ASSERT_TRUE(sidecar_.holds_child());

    EXPECT_EQ(recorded("arg="),
              (std::vector<std::string>{backend_.string(), "serve", "--host", "127.0.0.1", "--port", port}));
    const std::map<std::string, std::optional<std::string>> expected_env{
        {"PLIMO_PACKAGED", "1"},
        {"PLIMO_DESKTOP", "1"},
        {"PLIMO_PERSIST_TUNNEL_TASKS", "1"},
        {"PLIMO_PARENT_PID", std::to_string(::getpid())},
        {"PLIMO_MCP_ROUTER_URL", " http://127.0.0.1:9/router "},
        {"PLAYWRIGHT_BROWSERS_PATH", (bundle_.path() / "ms-playwright").string()},
        {"PLIMO_LAUNCH_TOKEN", launched.launch_token},
        {"FAKE_BACKEND_MODE", "close"}, // the rest of ours is inherited
    };
    for (const auto& [name, value] : expected_env)
        EXPECT_EQ(recorded_env(name), value) << name;
    EXPECT_EQ(launched.launch_token.size(), 43u);
    EXPECT_EQ(slurp(record_.string() + ".request"), "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(recorded("stdin="), std::vector<std::string>{"null"});
    EXPECT_EQ(recorded("pid="), std::vector<std::string>{std::to_string(launched.pid)});
    // A group of its own, so that the exit path can end it whole.
    EXPECT_EQ(process_test::proc_stat(launched.pid)->pgrp, launched.pid);

    EXPECT_EQ(launched.base_url, "http://127.0.0.1:" + port);
    EXPECT_EQ(launched.init_script, "window.__VYN_BACKEND__ = \"http://127.0.0.1:" + port
                                        + "\"; window.__VYN_UI_ORIGIN__ = \"http://plimo.localhost\";"
                                          " window.__PLIMO_LAUNCH_TOKEN__ = \""
                                        + launched.launch_token + "\";");
    // The launch's own lines go to the backend log, the normal one, among
    // the backend's output (its "spawned" line races the backend's first
    // lines); the crash log is for failures and stays unwritten.
    std::string sidecar_log = slurp(log_file("plimo_sidecar.log"));
    const std::string spawned = "plimo: sidecar spawned, pid=" + std::to_string(launched.pid) + "\n";
    ASSERT_NE(sidecar_log.find(spawned), std::string::npos) << sidecar_log;
    sidecar_log.erase(sidecar_log.find(spawned), spawned.size());
    EXPECT_EQ(sidecar_log, "from an earlier start\nplimo: starting sidecar on 127.0.0.1:" + port
                               + "\nlog line 1\r\nlog line 2\r\nan error line\nplimo: sidecar ready\n");
    EXPECT_EQ(mode_of(log_file("plimo_sidecar.log")), 0600u);
    EXPECT_FALSE(fs::exists(log_file("plimo_crash.log")));

    // Every start has a token of its own.
    dt::stop_backend(sidecar_, 1s);
    fs::remove(record_);
    EXPECT_NE(launch().launch_token, launched.launch_token);
}

TEST_F(DesktopLaunchIntegration, VersionMismatchEndsTheProcessWith73BeforeAnythingStarts)
{
    // The default ("fast") style forks without exec, so the child uses
    // this test's folders and what it leaves there can be checked.
    bundle_.write("VERSION", "0.4.2\n");
    EXPECT_EXIT((void)launch(2s), ::testing::ExitedWithCode(73),
                "^plimo: refusing to start: bundled app/sidecar version mismatch \\(app=0\\.4\\.1 sidecar=0\\.4\\.2\\)\n$");
    fs::remove(bundle_.path() / "VERSION");
    fs::create_directory(bundle_.path() / "VERSION");
    EXPECT_EXIT((void)launch(2s), ::testing::ExitedWithCode(73),
                "^plimo: refusing to start: bundled app/sidecar version mismatch "
                "\\(sidecar/VERSION missing \\(old sidecar\\?\\)\\)\n$");
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_FALSE(fs::exists(log_file("plimo_crash.log")));
}

TEST_F(DesktopLaunchIntegration, SilentBackendTimesOutAfterSixtySecondsWithTheLogTail)
{
    env_.set("FAKE_BACKEND_MODE", "silent").set("FAKE_BACKEND_LOG_LINES", "50");
    const auto start = std::chrono::steady_clock::now();
    const std::string error = launch_error(dt::READY_LIMIT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60s);

    // The log's last 40 lines: the backend's 50 and its error line, with the
    // launch's own lines among them (where "spawned" lands races the
    // backend's lines).
    const std::string tail = dt::log_tail(slurp(log_file("plimo_sidecar.log")));
    EXPECT_TRUE(tail.starts_with("log line 1")) << tail;
    // On a busy machine the launch's "spawned" line may even come after
    // all of the backend's lines.
    std::string backend_lines;
    std::istringstream lines(tail);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("plimo: sidecar spawned, pid="))
            continue;
        backend_lines += (backend_lines.empty() ? "" : "\n") + line;
    }
    EXPECT_TRUE(backend_lines.ends_with("log line 49\nlog line 50\nan error line")) << tail;
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 39);
    const std::string expected = "vyn backend did not become ready in time; sidecar log tail:\n" + tail;
    EXPECT_EQ(error, expected);
    // The failure is the crash log's only entry.
    EXPECT_EQ(slurp(log_file("plimo_crash.log")), expected + "\n");
    // The child is left running, for the exit path or its own parent watch.
    ASSERT_TRUE(sidecar_.holds_child());
    auto child = sidecar_.take();
    EXPECT_EQ(child->poll(), std::nullopt);
    sidecar_.place(std::move(*child));
}

TEST_F(DesktopLaunchIntegration, WithoutALogFolderTheTailSaysSoAndNothingIsWritten)
{
    env_.set("TEMP", std::nullopt).set("FAKE_BACKEND_MODE", "exit").set("FAKE_BACKEND_LOG_LINES", "3");
    EXPECT_EQ(launch_error(1s), "vyn backend ended before it answered (exit status 0); sidecar log tail:\n(no sidecar log)");
    EXPECT_EQ(recorded("stdin="), std::vector<std::string>{"null"});
    EXPECT_FALSE(fs::exists("plimo"));
    EXPECT_TRUE(fs::is_empty(logs_.path()));
}

// A backend that ends before it answers (a second start, refused by the
// running one's lock) ends the wait at once, not after the whole limit,
// and its last lines, which say why, come with the failure.
TEST_F(DesktopLaunchIntegration, ABackendThatEndsBeforeItAnswersEndsTheWaitWithItsReason)
{
    env_.set("FAKE_BACKEND_MODE", "exit").set("FAKE_BACKEND_EXIT_STATUS", "1").set("FAKE_BACKEND_LOG_LINES", "2");
    const std::string error = launch_error(dt::READY_LIMIT);
    const std::string head = "vyn backend ended before it answered (exit status 1); sidecar log tail:\n";
    ASSERT_TRUE(error.starts_with(head)) << error;
    // The backend may write its lines before or after the launcher notes its
    // spawn in the same log: the tail holds them, in either order.
    EXPECT_NE(error.find("\nan error line"), std::string::npos) << error;
    EXPECT_EQ(error.substr(head.size()), dt::log_tail(slurp(log_file("plimo_sidecar.log"))));
    EXPECT_EQ(slurp(log_file("plimo_crash.log")), error + "\n");
    // Left unreaped for the SidecarChild, whose reap reads the same status.
    ASSERT_TRUE(sidecar_.holds_child());
    EXPECT_EQ(sidecar_.reap_if_ended(), std::optional<int>(1));
}

TEST_F(DesktopLaunchIntegration, AnotherProcessOnThePortIsNeverTakenForTheBackend)
{
    // The backend's helper, a process of its own, binds the port instead of
    // it and answers every probe; the launch must still fail.
    env_.set("FAKE_BACKEND_MODE", "foreign");
    const std::string error = launch_error(3s);
    EXPECT_TRUE(error.starts_with("vyn backend did not become ready in time")) << error;
    EXPECT_FALSE(slurp(record_.string() + ".accepts").empty()); // the probes did reach it
}

TEST_F(DesktopLaunchIntegration, AProgramThatCannotStartIsReported)
{
    fs::permissions(backend_, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(launch_error(1s), "failed to start vyn backend sidecar: Permission denied");
    EXPECT_FALSE(sidecar_.holds_child());
}

TEST_F(DesktopLaunchIntegration, TheRealBackendIsReadyAndStopsWithItsStopSteps)
{
    // The bundle's layout: the backend beside the desktop with VERSION.
    fs::remove(backend_);
    fs::create_symlink(VYN_BACKEND_PATH, backend_);
    const fs::path state = logs_.path() / "state";
    env_.set("PLIMO_DATA_DIR", state.string())
        .set("PLIMO_CACHE_DIR", (logs_.path() / "cache").string())
        .set("XDG_CACHE_HOME", std::nullopt)
        .set("XDG_STATE_HOME", std::nullopt);

    const dt::LaunchedBackend launched = launch();
    EXPECT_TRUE(dt::detail::port_served_by(launched.port, launched.pid));
    EXPECT_TRUE(fs::exists(state / "plimo.lock"));
    dt::stop_backend(sidecar_);
    // Its stop steps ran: the instance lock is given back.
    EXPECT_FALSE(fs::exists(state / "plimo.lock"));
    EXPECT_TRUE(process_test::group_members(launched.pid).empty());
}

// --- Exit path --------------------------------------------------------------------------

TEST_F(DesktopLaunchIntegration, StopLetsTheBackendRunItsStopStepsThenEndsItsGroup)
{
    env_.set("FAKE_BACKEND_MODE", "trap");
    const dt::LaunchedBackend launched = launch();
    const int helper = std::stoi(recorded("helper=").at(0)); // ignores SIGTERM
    dt::stop_backend(sidecar_);
    EXPECT_FALSE(sidecar_.holds_child());
    EXPECT_TRUE(fs::exists(record_.string() + ".term"));
    EXPECT_EQ(process_test::reap_orphan(helper), -SIGKILL);
    EXPECT_FALSE(process_test::proc_stat(launched.pid).has_value()); // reaped
    EXPECT_TRUE(process_test::group_members(launched.pid).empty());

    dt::stop_backend(sidecar_); // nothing left: nothing to do
}

TEST_F(DesktopLaunchIntegration, ABackendThatEndsIsReapedAtOnceAndTheExitPathStillEndsItsGroup)
{
    env_.set("FAKE_BACKEND_MODE", "trap");
    const dt::LaunchedBackend launched = launch();
    const int helper = std::stoi(recorded("helper=").at(0)); // stays in the group
    EXPECT_EQ(sidecar_.reap_if_ended(), std::nullopt);
    ASSERT_EQ(::kill(launched.pid, SIGKILL), 0);
    // The pidfd turns readable when it has ended (bounded wait).
    pollfd ended{sidecar_.pidfd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 30'000), 1);
    EXPECT_EQ(sidecar_.reap_if_ended(), -SIGKILL);
    EXPECT_FALSE(process_test::proc_stat(launched.pid).has_value()); // no zombie left
    EXPECT_EQ(dt::describe_backend_end(-SIGKILL), "killed by signal 9 (KILL)");
    EXPECT_EQ(dt::describe_backend_end(3), "exit status 3");

    dt::stop_backend(sidecar_, 500ms);
    EXPECT_EQ(process_test::reap_orphan(helper), -SIGKILL);
    EXPECT_FALSE(sidecar_.holds_child());
    EXPECT_EQ(sidecar_.pidfd(), -1);
}

TEST_F(DesktopLaunchIntegration, StopKillsABackendThatIgnoresSigterm)
{
    env_.set("FAKE_BACKEND_IGNORE_TERM", "1");
    const dt::LaunchedBackend launched = launch();
    dt::stop_backend(sidecar_, 500ms);
    EXPECT_FALSE(process_test::proc_stat(launched.pid).has_value());
    EXPECT_TRUE(process_test::group_members(launched.pid).empty());
}
