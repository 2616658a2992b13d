// The window with the compiled-in page on a virtual display (run by ctest
// under scripts/on-virtual-display.sh): plimo-window-probe opens it exactly
// as plimo-desktop does, against a fake backend that records what the page
// sends, and runs a script in the page.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "testing/recording_handler.hpp"

namespace fs = std::filesystem;
namespace common = quorv_ai_agent_vyn::common;
using common::testing::slurp;
using common::testing::spit;

namespace {

constexpr std::string_view TOKEN = "Tok3n_for-the-window-tests_0123456789abcdefg";

struct ProbeRun {
    std::map<std::string, std::string> env;
    // Keeps the window up after the result until the probe's input is
    // closed.
    bool hold = false;
    // A command line the probe runs under.
    std::vector<std::string> wrapper;
};

class WindowIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = tmp_.path() / "home";
        fs::create_directories(home_);
        // A default handler for web addresses and files that records what it
        // is given instead of opening it.
        handler_.emplace(tmp_.path(), "x-scheme-handler/https;x-scheme-handler/http;text/plain;");
        spit(tmp_.path() / "config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=plimo-test-handler.desktop\n"
             "x-scheme-handler/http=plimo-test-handler.desktop\ntext/plain=plimo-test-handler.desktop\n");

        backend_ = common::Process::spawn({
            .argv = {"python3", PLIMO_FAKE_BACKEND, (tmp_.path() / "requests.jsonl").string()},
            .in = common::Stdio::Null,
            .out = common::Stdio::Pipe,
            .err = common::Stdio::Inherit,
        });
        const std::string line = read_line(backend_.stdout_fd());
        ASSERT_TRUE(line.starts_with("port=")) << line;
        backend_url_ = "http://127.0.0.1:" + line.substr(5);
    }

    // Opens the window and runs `script` (an async function body) once the
    // page has loaded; `result` gives what it returned.
    common::Process start_probe(const std::string& script, ProbeRun run = {})
    {
        run.env["XDG_DATA_HOME"] = (tmp_.path() / "share").string();
        run.env["XDG_CONFIG_HOME"] = (tmp_.path() / "config").string();
        run.env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
        std::vector<std::string> argv = std::move(run.wrapper);
        argv.insert(argv.end(), {PLIMO_WINDOW_PROBE, "--backend", backend_url_, "--token", std::string(TOKEN), "--data",
                                 (tmp_.path() / "data").string(), "--cache", (tmp_.path() / "cache").string(),
                                 "--home", home_.string(), "--script", script, "--linger-ms", "500"});
        if (run.hold) argv.insert(argv.end(), {"--hold-ms", "120000"});
        return common::Process::spawn({
            .argv = std::move(argv),
            .env = {.set = std::move(run.env)},
            .in = run.hold ? common::Stdio::Pipe : common::Stdio::Null,
            .out = common::Stdio::Pipe,
            .err = common::Stdio::Inherit,
        });
    }

    // Everything the probe printed (it ends by itself within its own time
    // limit).
    static std::string output(common::Process& probe)
    {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(probe.stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

    // The probe's result as JSON, or "error=...".
    static std::string result(common::Process& probe)
    {
        const std::string out = output(probe);
        const int status = probe.wait();
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("result=")) return line.substr(7);
            if (line.starts_with("error=")) return line;
        }
        return "no result (exit " + std::to_string(status) + ")";
    }

    std::string probe(const std::string& script)
    {
        auto p = start_probe(script);
        return result(p);
    }

    // One line from `fd` (bounded).
    static std::string read_line(int fd)
    {
        std::string line;
        char c = 0;
        while (line.size() < 4096 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    process_test::TempDir tmp_;
    fs::path home_;
    std::optional<plimo_window_test::RecordingHandler> handler_;
    common::Process backend_;
    std::string backend_url_;
};

// Waits in the page until the page itself has opened its UI session with
// the backend (bounded by the probe's own limit).
constexpr std::string_view UNTIL_SESSION =
    "for (let i = 0; i < 400; i++) {"
    "  if (performance.getEntriesByType('resource').some(e => e.name.includes('/api/ui/session'))) break;"
    "  await new Promise(r => setTimeout(r, 50));"
    "}";

// A process's name as the kernel keeps it (its first 15 characters).
std::string comm_of(int pid)
{
    std::string name = slurp("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// The namespace of `kind` ("mnt", "net", ...) that a process is in.
std::string namespace_of(int pid, std::string_view kind)
{
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + std::string(kind), ec).string();
}

struct WebProcess {
    int pid = 0;
    // The names of the processes between the window's process and it.
    std::vector<std::string> between;
};

// The web processes that the window's process `window_pid` started,
// directly or through others.
std::vector<WebProcess> web_processes_below(int window_pid)
{
    std::vector<WebProcess> found;
    for (int pid : process_test::all_pids()) {
        if (comm_of(pid) != "WebKitWebProces") continue;
        WebProcess web{.pid = pid};
        for (int at = pid, depth = 0; depth < 64; ++depth) {
            const auto st = process_test::proc_stat(at);
            if (!st || st->ppid <= 1) break;
            if (st->ppid == window_pid) {
                found.push_back(web);
                break;
            }
            at = st->ppid;
            web.between.push_back(comm_of(at));
        }
    }
    return found;
}

} // namespace

TEST_F(WindowIntegration, WebProcessRunsInsideBubblewrap)
{
    auto probe = start_probe("return document.title;", {.hold = true});
    std::string unsandboxed;
    std::string result;
    for (int i = 0; i < 10 && result.empty(); ++i) {
        const std::string line = read_line(probe.stdout_fd());
        if (line.starts_with("unsandboxed=")) unsandboxed = line;
        if (line.starts_with("result=") || line.starts_with("error=") || line.empty()) result = line;
    }
    EXPECT_EQ(result, "result=\"Plimo\"");
    EXPECT_EQ(unsandboxed, "");

    // The page is shown, so its web process is running now: below a
    // bubblewrap, in a file system and a network of its own (it reaches the
    // backend only through WebKit's network process).
    const auto web = web_processes_below(probe.pid());
    ASSERT_FALSE(web.empty());
    for (const auto& process : web) {
        EXPECT_TRUE(std::ranges::find(process.between, "bwrap") != process.between.end())
            << "web process " << process.pid << " has no bwrap above it";
        EXPECT_NE(namespace_of(process.pid, "mnt"), namespace_of(::getpid(), "mnt"));
        EXPECT_NE(namespace_of(process.pid, "net"), namespace_of(::getpid(), "net"));
    }
    probe.close_stdin();
    EXPECT_EQ(probe.wait_for(std::chrono::seconds(60)), std::optional<int>(0));
    if (!probe.returncode()) probe.kill_group(SIGKILL);
}

TEST_F(WindowIntegration, WhereBubblewrapCannotMakeNamespacesThePageShowsWithoutTheSandbox)
{
    const auto namespaces = common::run({.argv = {"unshare", "--user", "--map-root-user", "true"},
                                         .in = common::Stdio::Null},
                                        {.timeout = std::chrono::seconds(30)});
    if (namespaces.returncode != 0) GTEST_SKIP() << "this machine gives no user namespaces: " << namespaces.err;
    // A user namespace that may hold one more, which the inner unshare
    // spends: the probe, not root in there, then cannot make the user
    // namespace that bubblewrap needs, as on a system that restricts them.
    // As that user it cannot reach the session bus either, so the toolkit's
    // accessibility bridge stays off (it would leave its strings behind).
    auto probe = start_probe(
        "return document.title;",
        {.wrapper = {"unshare", "--user", "--map-root-user", "sh", "-c",
                     "echo 1 > /proc/sys/user/max_user_namespaces && export NO_AT_BRIDGE=1 && "
                     "exec unshare --user --map-user=1000 --map-group=1000 \"$@\"",
                     "sh"}});
    const std::string out = output(probe);
    EXPECT_EQ(probe.wait(), 0) << out;
    EXPECT_TRUE(out.starts_with("unsandboxed=bwrap: ")) << out;
    EXPECT_NE(out.find("\nresult=\"Plimo\"\n"), std::string::npos) << out;
}

TEST_F(WindowIntegration, PageTalksToTheBackendWithItsOriginAndToken)
{
    const std::string out = probe(std::string(UNTIL_SESSION) +
                                  "return [document.title, location.href, window.__VYN_BACKEND__,"
                                  " window.__VYN_UI_ORIGIN__, window.__PLIMO_DESKTOP__,"
                                  " window.__PLIMO_LAUNCH_TOKEN__ === '" + std::string(TOKEN) + "'];");
    EXPECT_EQ(out, "[\"Plimo\",\"plimo://localhost/index.html\",\"" + backend_url_ +
                       "\",\"http://plimo.localhost\",\"1\",true]");
    // Every request the page made came from the page origin and, preflights
    // aside (they never carry credentials), with the launch token.
    std::istringstream lines(slurp(tmp_.path() / "requests.jsonl"));
    int requests = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.find("\"origin\": \"plimo://localhost\""), std::string::npos) << line;
        if (line.find("\"method\": \"OPTIONS\"") != std::string::npos) continue;
        ++requests;
        EXPECT_NE(line.find("\"token\": \"" + std::string(TOKEN) + "\""), std::string::npos) << line;
    }
    EXPECT_GE(requests, 2);
}

TEST_F(WindowIntegration, PolicyKeepsThePageToTheBackend)
{
    const std::string out = probe(
        "const blocked = [];"
        "document.addEventListener('securitypolicyviolation', e => blocked.push(e.violatedDirective));"
        "const image = (src) => new Promise(res => { const i = new Image();"
        "  i.onload = () => res('loaded'); i.onerror = () => res('failed'); i.src = src; });"
        "const fetched = (url, init) => fetch(url, init).then(r => r.status, () => 'failed');"
        "const result = [await fetched(window.__VYN_BACKEND__ + '/pixel.png'),"
        "  await image(window.__VYN_BACKEND__ + '/pixel.png'),"
        "  await fetched('http://127.0.0.2:9/x'),"
        "  await fetched('http://127.0.0.2:9/x', { method: 'POST', body: 'secret' }),"
        "  await image('http://127.0.0.2:9/x.png')];"
        "await new Promise(r => setTimeout(r, 100));"
        "return [result, blocked.sort()];");
    EXPECT_EQ(out, "[[200,\"loaded\",\"failed\",\"failed\",\"failed\"],[\"connect-src\",\"connect-src\",\"img-src\"]]");
}

TEST_F(WindowIntegration, BridgeKeepsItsScopes)
{
    spit(home_ / "notes.txt", "hello");
    fs::create_symlink("/etc", home_ / "outside");
    const std::string out = probe(
        "const call = (p) => p.then(() => 'ok', e => String(e && e.message || e));"
        "const b = window.__PLIMO_BRIDGE__;"
        "return [await call(b.openUrl('file:///etc/passwd')),"
        "  await call(b.openPath('/etc/passwd')),"
        "  await call(b.openPath('" + (home_ / "outside/passwd").string() + "')),"
        "  await call(b.openPath('" + (home_ / "../home/../../").string() + "')),"
        "  await call(window.webkit.messageHandlers.plimo.postMessage({ command: 'execute' })),"
        "  await call(b.openPath('" + (home_ / "notes.txt").string() + "'))];");
    EXPECT_EQ(out, "[\"Not allowed to open url file:///etc/passwd\",\"Not allowed to open path /etc/passwd\","
                   "\"Not allowed to open path " + (home_ / "outside/passwd").string() + "\","
                   "\"Not allowed to open path " + (home_ / "../home/../../").string() + "\","
                   "\"Command execute not allowed by ACL\",\"ok\"]");
    // The handler is given the file (GIO passes a local file as its path).
    handler_->wait_for(1);
    EXPECT_EQ(handler_->lines(), std::vector<std::string>{(home_ / "notes.txt").string()});
}

TEST_F(WindowIntegration, BlankLinkOpensInTheSystemBrowserOnce)
{
    const std::string out = probe(
        "const a = document.createElement('a');"
        "a.href = 'https://example.com/page'; a.target = '_blank'; a.textContent = 'out';"
        "document.body.appendChild(a); a.click();"
        "const b = document.createElement('a'); b.href = 'file:///etc/passwd'; b.target = '_blank';"
        "document.body.appendChild(b); b.click();"
        "await new Promise(r => setTimeout(r, 300));"
        "return location.href;");
    EXPECT_EQ(out, "\"plimo://localhost/index.html\"");
    handler_->wait_for(1);
    EXPECT_EQ(handler_->lines(), std::vector<std::string>{"https://example.com/page"});
}

TEST_F(WindowIntegration, ABackendThatIsGoneIsSaidInBothLanguagesAndTypedTextStays)
{
    // What plimo-desktop's notice does in the page, then a send with Enter
    // and a sign-in, neither of which may go out or take the text away.
    const std::string out = probe(std::string(UNTIL_SESSION) +
        "const input = document.getElementById('composer-input');"
        "input.value = 'keep this text'; input.dispatchEvent(new Event('input', { bubbles: true }));"
        "const sent = performance.getEntriesByType('resource').length;"
        "window.__PLIMO_BACKEND_GONE__ = true; window.dispatchEvent(new Event('vyn-backend-gone'));"
        "input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));"
        "document.getElementById('chat-auth-gate-btn').click();"
        "await new Promise(r => setTimeout(r, 500));"
        "const notice = document.getElementById('backend-gone');"
        "const en = notice.textContent;"
        "document.querySelector('#lang-seg [data-lang-mode=\"ru\"]').click();"
        "const posts = performance.getEntriesByType('resource').slice(sent)"
        "  .filter(e => /api\\/(ui\\/cmd|auth\\/login)/.test(e.name)).length;"
        "return [!notice.classList.contains('hidden'), en, notice.textContent, input.value,"
        "  document.querySelectorAll('.msg-user').length, document.querySelectorAll('.app-toast').length, posts,"
        "  document.getElementById('conn-status').title];");
    EXPECT_EQ(out,
              "[true,"
              "\"The Plimo backend has stopped. Restart the window to continue: close it and open Plimo again.\","
              "\"Локальный сервер Plimo остановился. Перезапустите окно, чтобы продолжить: закройте его и снова "
              "откройте Plimo.\","
              "\"keep this text\",0,0,0,"
              "\"Локальный сервер Plimo остановился. Перезапустите окно, чтобы продолжить: закройте его и снова "
              "откройте Plimo.\"]");
}

TEST_F(WindowIntegration, LocalStorageSurvivesARestart)
{
    EXPECT_EQ(probe("const before = localStorage.getItem('kept'); localStorage.setItem('kept', 'yes'); return before;"),
              "null");
    EXPECT_EQ(probe("return localStorage.getItem('kept');"), "\"yes\"");
}

TEST_F(WindowIntegration, ResumeReportedByLogindWakesThePage)
{
    // A private system bus, on which a fake logind owns org.freedesktop.login1.
    const fs::path socket = tmp_.path() / "system_bus";
    spit(tmp_.path() / "system.conf",
         "<busconfig><type>system</type><listen>unix:path=" + socket.string() +
             "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
             "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>");
    auto bus = common::Process::spawn({
        .argv = {"dbus-daemon", "--config-file=" + (tmp_.path() / "system.conf").string(), "--nofork",
                 "--print-address=1"},
        .in = common::Stdio::Null,
        .out = common::Stdio::Pipe,
        .err = common::Stdio::Inherit,
    });
    const std::string address = read_line(bus.stdout_fd());
    ASSERT_TRUE(address.starts_with("unix:")) << address;
    auto logind = common::Process::spawn({
        .argv = {PLIMO_FAKE_LOGIND},
        .env = {.set = {{"DBUS_SYSTEM_BUS_ADDRESS", address}}},
        .in = common::Stdio::Pipe,
        .out = common::Stdio::Pipe,
        .err = common::Stdio::Inherit,
    });
    ASSERT_EQ(read_line(logind.stdout_fd()), "owned");

    auto probe = start_probe(
        "let woken = 0; window.addEventListener('vyn-wake', () => { woken += 1; });"
        "await fetch(window.__VYN_BACKEND__ + '/listening');"
        "for (let i = 0; i < 400 && woken === 0; i++) await new Promise(r => setTimeout(r, 50));"
        "await new Promise(r => setTimeout(r, 300));"
        "return woken;",
        {.env = {{"DBUS_SYSTEM_BUS_ADDRESS", address}}});
    for (int i = 0; i < 1200 && slurp(tmp_.path() / "requests.jsonl").find("/listening") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // Only logind's own "resumed" counts: a peer that does not own the name
    // cannot fake one, and going to sleep wakes nothing.
    const auto spoof = common::run({
        .argv = {"gdbus", "emit", "--system", "--object-path", "/org/freedesktop/login1", "--signal",
                 "org.freedesktop.login1.Manager.PrepareForSleep", "false"},
        .env = {.set = {{"DBUS_SYSTEM_BUS_ADDRESS", address}}},
        .in = common::Stdio::Null,
    }, {.timeout = std::chrono::seconds(30)});
    EXPECT_EQ(spoof.returncode, 0) << spoof.err;
    const auto say = [&](std::string_view what) {
        const std::string line = std::string(what) + "\n";
        ASSERT_EQ(::write(logind.stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ASSERT_EQ(read_line(logind.stdout_fd()), "sent");
    };
    say("sleep");
    say("resume");
    EXPECT_EQ(result(probe), "1");
    logind.close_stdin();
    logind.wait_for(std::chrono::seconds(10));
    bus.kill_group(SIGTERM);
}
