/*
 * Checks the workspace browser's helper functions on fixed inputs, and the browser itself by
 * launching real Chromium builds or small shell scripts in their place. The integration tests
 * share one fixture: it gives the test its own scratch folder, environment variables, event loop,
 * Python web server and a list of the status messages sent. The test body runs on its own thread
 * and reaches the browser through on_loop, then polls with eventually() for effects that arrive
 * later as events. The usual order is start_server, make_browser, ready and then load, since page
 * addresses need the server's port and load needs a launched page. Two tests have DISABLED_ names
 * and are run by a third one, which starts this same program again inside private namespaces.
 */
#include "quorv_ai_agent_vyn/mcp_os/browser/browser.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/common/testing/secret_service_fixture.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/testing/python_site.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/testing/scratch.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace vc = quorv_ai_agent_vyn::common;
namespace mb = quorv_ai_agent_vyn::mcp_os::browser;

namespace {

// The parent folders are created on the way and an existing file is overwritten. The default mode
// gives the owner read and write but no execute right, so the tests that start a shell script as a
// fake Chromium must pass owner_all.
void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write)
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement. The mode
    // is set after that, and a script written here can be started straight away, because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

TEST(BrowserBuilds, ResolutionPrefersHeadlessShellThenTheNewestBuild)
{
    const fs::path root = mb::testing::browser_scratch("pb", "builds");
    auto make = [&](const std::string& build, const std::string& program) {
        // The programs are empty files without an execute bit, yet the answers below name them.
        // Resolution therefore goes by folder names and by the program being there, not by whether
        // it could run.
        write_file(root / build / "chrome-linux" / program, "");
    };
    // Both a folder that does not exist and one without builds give an empty answer instead of
    // throwing.
    EXPECT_FALSE(mb::resolve_chromium_executable(root / "missing"));
    EXPECT_FALSE(mb::resolve_chromium_executable(root));
    // The numbers are chosen so that comparing names as text would fail: as text "chromium-999"
    // sorts after "chromium-1148", and "chromium-tip" after both. The expected 1148 shows that
    // builds are compared as numbers and that a name without a number does not win.
    make("chromium-999", "chrome");
    make("chromium-1140", "chrome");
    make("chromium-1148", "chrome");
    make("chromium-tip", "chrome");
    EXPECT_EQ(mb::resolve_chromium_executable(root), root / "chromium-1148/chrome-linux/chrome");
    // A "chromium-*" folder named headless is never full Chromium; a build
    // without its program is passed over.
    make("chromium-2000-HEADLESS", "chrome");
    fs::create_directories(root / "chromium-3000/chrome-linux");
    EXPECT_EQ(mb::resolve_chromium_executable(root), root / "chromium-1148/chrome-linux/chrome");
    // Number 1100 is lower than 1148 and still wins, so the kind of build is decided before the
    // number is looked at.
    make("chromium_headless_shell-1100", "headless_shell");
    EXPECT_EQ(mb::resolve_chromium_executable(root), root / "chromium_headless_shell-1100/chrome-linux/headless_shell");
    fs::remove_all(root);
}

TEST(BrowserBuilds, CommandLineKeepsTheSandboxForOtherUsers)
{
    const std::vector<std::string> tail{"--disable-dev-shm-usage", "--disable-gpu", "--disable-quic", "--no-first-run",
                                        "--disable-background-networking", "--disable-component-update",
                                        "--disable-sync", "--disable-client-side-phishing-detection",
                                        "--safebrowsing-disable-auto-update", "--disable-breakpad",
                                        "--disable-domain-reliability", "--metrics-recording-only",
                                        "--disable-default-apps", "--disable-component-extensions-with-background-pages",
                                        "--disable-features=AutofillServerCommunication,OptimizationHints,"
                                        "OptimizationHintsFetching,OptimizationGuideModelDownloading,MediaRouter,"
                                        "DialMediaRouteProvider,Translate,CertificateTransparencyComponentUpdater,"
                                        "NetworkTimeServiceQuerying,WebUIOmniboxPopup,WebUIOmniboxAimPopup,WebUIOmniboxFullPopup",
                                        "--disable-popup-blocking",
                                        "--webrtc-ip-handling-policy=disable_non_proxied_udp",
                                        "--password-store=gnome-libsecret", "--proxy-server=http://127.0.0.1:4567",
                                        "--proxy-bypass-list=<-loopback>", "about:blank"};
    // The third argument is the user id. For 0 the list gets --no-sandbox between the profile
    // folder and the shared tail, because Chromium refuses to run as root with its sandbox on. For
    // 1000 the list goes from the profile folder straight to the tail.
    std::vector<std::string> root{"/b/chrome", "--headless", "--remote-debugging-pipe", "--user-data-dir=/w/.plimo/browser",
                                  "--no-sandbox"};
    root.insert(root.end(), tail.begin(), tail.end());
    EXPECT_EQ(mb::chromium_command_line("/b/chrome", "/w/.plimo/browser", 0, 4567), root);
    std::vector<std::string> user{"/b/chrome", "--headless", "--remote-debugging-pipe", "--user-data-dir=/w/.plimo/browser"};
    user.insert(user.end(), tail.begin(), tail.end());
    EXPECT_EQ(mb::chromium_command_line("/b/chrome", "/w/.plimo/browser", 1000, 4567), user);
}

TEST(BrowserLogout, SetCookieValuesThatClearACookie)
{
    // The current time is an argument, so the date cases below give the same answers whenever the
    // test is run.
    const std::int64_t now = 1'750'000'000; // Sun, 15 Jun 2025 15:06:40 GMT
    struct Case {
        const char* value;
        bool logout;
    };
    // An expiry equal to the current second already counts as a logout. With a zone the time is
    // first brought to UTC: 16:06:40 +0100 is 15:06:40, which is now, so true; 16:06:41 +0100 is
    // one second ahead, so false; 11:06:40 EDT is four hours behind UTC and again gives 15:06:40.
    // Two-digit years split into 1975 for 75 and 2049 for 49. An empty cookie value without an
    // expiry does not count.
    const Case cases[] = {
        {"a=1; Max-Age=0", true},
        {"a=1; max-age=05", true},
        {"a=1; Max-Age=-10", true},
        {"a=1; Max-Age=-5", false},
        {"a=1; Max-Age = 0", false},
        {"Max-Age=0", false},
        {"a=; Path=/", false},
        {"", false},
        {"a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", true},
        {"a=1; Expires=Sun, 15 Jun 2025 15:06:40 GMT", true},          // this very second
        {"a=1; Expires=Mon, 16 Jun 2025 15:06:40 GMT", false},         // a day ahead
        {"a=1; Expires=Sun, 15 Jun 2025 15:06:40", true},              // no zone: UTC
        {"a=1; Expires=Sun, 15 Jun 2025 11:06:40 EDT", true},          // named zone
        {"a=1; Expires=Sun, 15 Jun 2025 16:06:40 +0100", true},
        {"a=1; Expires=Sun, 15 Jun 2025 16:06:41 +0100", false},
        {"a=1; Expires=Sunday, 15-Jun-25 15:06:40 GMT", true},          // RFC 850, two-digit year
        {"a=1; Expires=Sat, 15 Jun 75 15:06:40 GMT", true},            // 1975
        {"a=1; Expires=Tue, 15 Jun 49 15:06:40 GMT", false},           // 2049
        {"a=1; Expires=never; Max-Age=0", true},
        {"a=1; Expires=", false},
        {"a=1\nb=2; Max-Age=0", true}, // several lines are one value
    };
    // The header text is added to the failure message, since the line number is the same for the
    // whole table.
    for (const Case& c : cases)
        EXPECT_EQ(mb::set_cookie_is_logout(c.value, now), c.logout) << c.value;
    EXPECT_TRUE(mb::same_host("http://127.0.0.1:1/a", "https://127.0.0.1:2/b"));
    EXPECT_FALSE(mb::same_host("http://a.example/", "http://b.example/"));
    // An address that cannot be parsed, here for its unclosed bracket, does not even match itself.
    // Two addresses that parse but have no host, as on the next line, do match.
    EXPECT_FALSE(mb::same_host("http://[::1/", "http://[::1/"));
    EXPECT_TRUE(mb::same_host("about:blank", "data:x"));
}

// A scripted web server on 127.0.0.1 for the pages the tests open.
constexpr const char* FIXTURE_SERVER = R"PY(
import http.server, socketserver, sys, time
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def reply(self, status, body=b'', headers=()):
        self.send_response(status)
        for k, v in headers: self.send_header(k, v)
        self.send_header('Content-Type', 'text/html')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers(); self.wfile.write(body)
    def do_GET(self):
        p = self.path
        if p == '/console':
            return self.reply(200, b'<script>console.log("hello", 5); console.warn("careful")</script>')
        if p == '/missing':
            return self.reply(404, b'no')
        if p.startswith('/refused'):
            return self.reply(200, b'<img src="http://127.0.0.1:%s/x.png">' % sys.argv[2].encode())
        if p == '/logout':
            return self.reply(200, b'bye', [('Set-Cookie', 'sid=; Max-Age=0; Path=/'), ('Set-Cookie', 'x=1')])
        if p == '/setcookie':
            return self.reply(200, b'hi', [('Set-Cookie', 'keep=1; Max-Age=86400; Path=/')])
        if p == '/redirect-metadata':
            return self.reply(302, b'', [('Location', 'http://169.254.169.254/latest/')])
        if p == '/redirect-ok':
            return self.reply(302, b'', [('Location', '/landed')])
        if p.startswith('/frame-to/'):
            return self.reply(200, b'<iframe src="http://%s/"></iframe>' % p[len('/frame-to/'):].encode())
        if p.startswith('/relocate-to/'):
            return self.reply(200, b'<script>addEventListener("load", () => { location = "http://%s/"; })</script>'
                              % p[len('/relocate-to/'):].encode())
        if p == '/frames':
            return self.reply(200, b'<iframe src="http://2852039166/"></iframe>')
        if p == '/relocate':
            return self.reply(200, b'<script>addEventListener("load", () => { location = "http://[::ffff:a9fe:a9fe]/"; })</script>')
        if p.startswith('/popup'):
            to = (p[len('/popup'):] or '/landed').encode()
            return self.reply(200, b'<a id="l" target="_blank" href="%s" style="display:block;width:100vw;height:100vh">go</a>' % to)
        if p == '/late':
            # Quick the first time, slow after.
            H.late_hits = getattr(H, 'late_hits', 0) + 1
            if H.late_hits > 1: time.sleep(4)
            return self.reply(200, b'<title>late</title>late')
        if p.startswith('/slow'):
            # Told to the test, then answered long after it has looked.
            open(sys.argv[1] + '.slow', 'a').write(p + '\n')
            time.sleep(20)
            return self.reply(200, b'<title>slow</title>slow')
        if p == '/open-blank':
            return self.reply(200, b'<button onclick="window.open()" style="width:100vw;height:100vh">open</button>')
        return self.reply(200, b'<title>ok</title>landed')
    def log_message(self, *a): pass
class S(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
srv = S(('127.0.0.1', 0), H)
open(sys.argv[1], 'w').write(str(srv.server_address[1]))
srv.serve_forever()
)PY";

// The namespaces' hosts file: a name for the metadata address, names for a
// LAN address, one of which a test moves to the metadata address.
constexpr const char* NAMESPACE_HOSTS = "127.0.0.1 localhost\n169.254.169.254 meta.plimo.test\n"
                                        "10.0.0.5 lan.plimo.test rebind.plimo.test\n";

// The namespaces' server, on ports 80 and 443 of loopback, the LAN address
// and the metadata address. Each connection writes "<address>:<port>
// connection" to the file argv[1], each request "<address>:<port> <path>";
// argv[2] appears once it listens. /probe/<host>/<tag> is a page that asks
// <host> for a style sheet, an imported one, a background image, an image,
// a fetch, a WebSocket and an https fetch.
constexpr const char* NAMESPACE_SERVER = R"PY(
import http.server, socketserver, sys, threading
lock = threading.Lock()
def log(text):
    with lock, open(sys.argv[1], 'a') as f: f.write(text + '\n')
PROBE = """<!DOCTYPE html><title>probe</title>
<style>@import url("http://{h}/css-import{t}");</style>
<link rel="stylesheet" href="http://{h}/css-link{t}">
<style>body {{ background: url("http://{h}/css-url{t}"); }}</style>
<img src="http://{h}/img{t}">
<script>
fetch("http://{h}/fetch{t}").catch(() => {{}});
fetch("https://{h}/tls{t}").catch(() => {{}});
try {{ new WebSocket("ws://{h}/ws{t}"); }} catch (e) {{}}
</script>probe"""
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    timeout = 10
    def where(self):
        a = self.connection.getsockname()
        return '%s:%d' % (a[0], a[1])
    def setup(self):
        super().setup()
        log(self.where() + ' connection')
    def do_GET(self):
        log(self.where() + ' ' + self.path)
        body, kind = b'ok', 'text/plain'
        if self.path.startswith('/probe/'):
            host, tag = self.path[len('/probe/'):].split('/', 1)
            body, kind = PROBE.format(h=host, t=tag).encode(), 'text/html'
        elif self.path == '/rebind':
            body, kind = b'<title>rebind</title>lan page', 'text/html'
        elif self.path == '/secret':
            body = ('secret of ' + self.where()).encode()
        elif self.path.startswith('/css'):
            kind = 'text/css'
        self.send_response(200)
        self.send_header('Content-Type', kind)
        self.send_header('Access-Control-Allow-Origin', '*')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
class S(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
servers = [S((a, p), H) for a in ('127.0.0.1', '10.0.0.5', '169.254.169.254') for p in (80, 443)]
for s in servers: threading.Thread(target=s.serve_forever, daemon=True).start()
open(sys.argv[2], 'w').write('yes')
threading.Event().wait()
)PY";

// One call of the status callback. The callback's first argument is dropped in make_browser, as a
// test has one browser at a time.
struct Status {
    std::string status;
    std::string message;
};

// The order of the fields matters: `cache` is built from `dir`, so `dir` must come first. TearDown
// runs before the fields are destroyed, so the browser is closed while the environment variables
// still hold and the web server still runs.
struct BrowserIntegration : vc::testing::LoopTest {
    // The folder is named after the running test, which keeps the profile and files of one test
    // out of the way of another.
    fs::path dir = mb::testing::browser_scratch("pb", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    vc::testing::ScopedEnv browsers{"PLAYWRIGHT_BROWSERS_PATH", PLIMO_TEST_BROWSERS_DIR};
    vc::testing::ScopedEnv cache{"PLIMO_CACHE_DIR", (dir / "cache").string()};
    // Filled on the loop by the callback from make_browser, in the order the statuses were sent. A
    // test that wants to see just the statuses of its next step clears the list first.
    std::vector<Status> statuses;
    std::shared_ptr<mb::WorkspaceBrowser> browser;
    std::optional<vc::Process> server;
    int port = 0;

    // Closing is a coroutine that takes the browser's lock, so it has to run on the loop. Tests
    // that have closed the browser themselves come through here as well: hard_reset checks each
    // part before ending it and finds nothing left to do. The folder goes last, because Chromium
    // writes to the profile in it until it has stopped.
    void TearDown() override
    {
        if (browser)
            on_loop([&]() -> asio::awaitable<void> { co_await browser->close(); });
        browser.reset();
        fs::remove_all(dir);
    }

    // The two limits below replace whatever the caller set, while the other settings are kept,
    // such as the popup_navigation_timeout that one test shortens. Calling this again puts a new
    // browser in place of the old one, so a test that launched the old one closes it first.
    void make_browser(const fs::path& root, mb::BrowserSettings settings = {})
    {
        // This limits how long on_extra_page waits for a popup's address. A popup from a bare
        // window.open() never gets one, so the tests would otherwise sit out the full default.
        settings.popup_load_wait = std::chrono::milliseconds(1500);
        settings.stop_grace = std::chrono::seconds(3);
        // The browser is built inside a coroutine because it needs the loop's own executor.
        browser = on_loop([&]() -> asio::awaitable<std::shared_ptr<mb::WorkspaceBrowser>> {
            auto ex = co_await asio::this_coro::executor;
            mb::OnStatusFn on_status = [this](std::string, std::string status, std::string message) -> asio::awaitable<void> {
                statuses.push_back({status, message});
                co_return;
            };
            // It must be owned by a shared_ptr: its coroutines call shared_from_this, which throws
            // for an object that has no such owner. The blanks around ws1 are deliberate, as the
            // launch test expects them to be trimmed off. No frame callback is given.
            co_return std::make_shared<mb::WorkspaceBrowser>(ex, " ws1 ", root, mb::OnFrameFn{}, on_status, settings);
        });
    }

    void start_server()
    {
        // The script binds to port 0, so the system picks a free one, and writes the number to the
        // file named by its first argument. The second argument is the port that the /refused page
        // puts into its image address. The first argument also gives the name of the file, with
        // .slow added, in which /slow requests are noted.
        port = mb::testing::start_python_site(server, FIXTURE_SERVER, dir / "port", {std::to_string(unused_port())});
        ASSERT_NE(port, 0);
    }

    static int unused_port()
    {
        // A port that was free a moment ago and has no listener now.
        return 9; // discard: nothing listens there on this machine's loopback
    }

    std::string page_url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // Launches the browser if needed: nullopt means ready, otherwise the text is the reason for
    // the failure. The lock is held for the whole launch, so a crash recovery or a popup's
    // redirect, which both wait for that lock, cannot step in halfway.
    std::optional<std::string> ready()
    {
        return on_loop([&]() -> asio::awaitable<std::optional<std::string>> {
            auto guard = co_await browser->lock.lock();
            co_return co_await browser->ensure_ready();
        });
    }

    // The browser is loop-only: its addresses are read there, not from the
    // test's thread while the loop is taking in the page's events.
    std::string page_address()
    {
        return on_loop([&]() -> asio::awaitable<std::string> { co_return browser->url(); });
    }
    std::string last_address()
    {
        return on_loop([&]() -> asio::awaitable<std::string> { co_return browser->last_url(); });
    }

    // Loads `path` in the main page: nullopt, or the browser's error text.
    std::optional<std::string> load(const std::string& url)
    {
        // The load goes straight to the page and not through navigate(), so last_url() keeps its
        // old value. Several tests rely on this: a change of last_url() after a click can then
        // come from the popup's redirect alone. The lock is released on return, which lets a
        // waiting redirect go ahead.
        return on_loop([&]() -> asio::awaitable<std::optional<std::string>> {
            auto guard = co_await browser->lock.lock();
            auto page = browser->page();
            if (!page)
                co_return std::string("no page");
            auto failure = co_await vc::caught(page->goto_url(url, std::chrono::seconds(20)));
            co_return failure ? std::optional<std::string>(vc::error_text(failure)) : std::nullopt;
        });
    }

    json::value evaluate(const std::string& expression)
    {
        // With awaitPromise a fetch chain is waited for and its final value returned. The reply
        // has no "value" when the expression yields undefined, as a loop over console.log does,
        // and the answer is then a JSON null. The browser must be launched, since page() is used
        // without a check.
        return on_loop([&]() -> asio::awaitable<json::value> {
            json::value reply = co_await browser->page()->send(
                "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
            co_return reply.at("result").as_object().if_contains("value") ? reply.at("result").at("value") : json::value();
        });
    }

    // The point is (400, 300) whatever the size of the viewport. It hits because the pages used
    // with it stretch their link or button over the full width and height. Both events are needed,
    // since a press without its release is no click. The lock is not taken here, so the popup that
    // follows can have it.
    void click_middle()
    {
        on_loop([&]() -> asio::awaitable<void> {
            for (const char* type : {"mousePressed", "mouseReleased"})
                (void)co_await browser->page()->send("Input.dispatchMouseEvent", {{"type", type},
                                                                                 {"x", 400},
                                                                                 {"y", 300},
                                                                                 {"button", "left"},
                                                                                 {"clickCount", 1}});
        });
    }

    // Counts lines, not occurrences: a line that holds the text twice adds one.
    static std::size_t lines_with(vc::testing::LogCapture& log, std::string_view text)
    {
        std::size_t n = 0;
        for (const std::string& line : log.lines())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    std::vector<std::string> status_names() const
    {
        std::vector<std::string> names;
        for (const Status& s : statuses)
            names.push_back(s.status);
        return names;
    }
};

// Lists the sockets a process holds open, by the inode numbers that the tables in /proc/net use as
// well, so that the two can be matched.
std::set<std::string> socket_inodes(int pid)
{
    std::set<std::string> inodes;
    std::error_code ec;
    // The error_code forms are used because a process may end while its folder is being read. That
    // ends the loop and returns what was found so far, instead of throwing.
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code rc;
        const std::string target = fs::read_symlink(it->path(), rc).string();
        // The link target reads like "socket:[12345]". The first 8 characters are the prefix and
        // the last one is the bracket, so for this text of 14 characters substr(8, 5) gives
        // "12345".
        if (target.starts_with("socket:["))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// The inet sockets that anyone on the network could reach: TCP listeners and
// UDP sockets bound without a peer. A connected client socket (Chromium's own
// name lookups at start, such as its sign-in's account listing, which no
// switch turns off) reaches out but takes nothing in.
std::set<std::string> listening_inet_inodes()
{
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
        const bool tcp = std::string_view(table).find("tcp") != std::string_view::npos;
        std::ifstream in(table);
        std::string line;
        // The first line holds the column titles.
        std::getline(in, line);
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            // Ten fields are enough, as the inode is the tenth, f[9]. Reading stops there, and a
            // line with fewer fields is skipped, so the indexes below stay in range.
            std::vector<std::string> f;
            for (std::string field; f.size() < 10 && fields >> field;)
                f.push_back(field);
            if (f.size() < 10)
                continue;
            const std::string& remote = f[2];
            // The peer is written in hex as address:port. Without one it is made up of zeros and
            // the colon, as in 00000000:0000, and then nothing else is found in it.
            const bool unconnected = remote.find_first_not_of("0:") == std::string::npos;
            // TCP rows are judged by their state, where 0A means listening. UDP has no such state,
            // so there a missing peer is the sign.
            if (tcp ? f[3] == "0A" : unconnected)
                inodes.insert(f[9]);
        }
    }
    return inodes;
}

} // namespace

TEST_F(BrowserIntegration, LaunchIsReadyOnTheWorkspaceProfile)
{
    make_browser(dir / "ws");
    EXPECT_EQ(browser->workspace_id, "ws1");
    // Without a page the browser gives about:blank as its address, so a caller need not ask first
    // whether it has been launched.
    EXPECT_EQ(page_address(), "about:blank");
    EXPECT_EQ(browser->viewport(), (std::pair<int, int>{1600, 900}));
    // Two callers at once start one Chromium: both run on the loop before
    // either is answered.
    vc::testing::LogCapture log;
    const auto answers = on_loop([&]() -> asio::awaitable<std::vector<std::optional<std::string>>> {
        auto ex = co_await asio::this_coro::executor;
        // Both places start with a filler text, since nullopt is what success looks like. The wait
        // below ends once both have turned to nullopt. The vector has its final size from the
        // start, so the references handed to the two coroutines stay valid.
        std::vector<std::optional<std::string>> out(2, std::string("not answered"));
        int started = 0;
        int started_at_first_answer = 0;
        for (int i = 0; i < 2; ++i)
            vc::spawn(ex,
                      [](std::shared_ptr<mb::WorkspaceBrowser> b, std::optional<std::string>& answer, int& started,
                         int& at_first) -> asio::awaitable<void> {
                          // The count goes up before the call can suspend, and the first caller to
                          // be answered stores how far it had come. A stored 2 proves that the
                          // second call had begun before the first was answered; with 1 the two
                          // would have run one after the other and the test would show nothing
                          // about sharing a launch.
                          ++started;
                          answer = co_await b->ensure_ready();
                          if (at_first == 0)
                              at_first = started;
                      }(browser, out[i], started, started_at_first_answer),
                      "ensure ready");
        // At most 1200 waits of 25 ms, which is 30 seconds. Sleeping here gives the loop back to
        // the two callers.
        for (int i = 0; i < 1200 && (out[0] || out[1]); ++i)
            co_await vc::sleep_for(std::chrono::milliseconds(25));
        EXPECT_EQ(started_at_first_answer, 2);
        co_return out;
    });
    EXPECT_FALSE(answers[0]) << *answers[0];
    EXPECT_FALSE(answers[1]) << *answers[1];
    std::size_t launches = 0;
    for (const std::string& line : log.lines())
        launches += line.find("chromium started") != std::string::npos ? 1 : 0;
    // The second caller joins the launch under way: one start line in the log, and one pair of
    // statuses instead of two.
    EXPECT_EQ(launches, 1u);
    ASSERT_EQ(status_names(), (std::vector<std::string>{"loading", "ready"})) << statuses.back().message;
    EXPECT_EQ(statuses[0].message, "Starting Chromium\u2026");
    // The profile lies inside the workspace, which may be a git repository. A .gitignore holding
    // "*" keeps everything in that folder, the file itself included, out of its commits.
    EXPECT_EQ(vc::testing::slurp(dir / "ws/.plimo/browser/.gitignore"), "*\n");
    EXPECT_EQ(page_address(), "about:blank");
    EXPECT_EQ(evaluate("innerWidth + 'x' + innerHeight"), "1600x900");
    EXPECT_TRUE(browser->cdp_session());

    // Process id and folder are noted while the browser runs, because close() takes the driver
    // away and the checks at the end need both.
    const int pid = browser->driver()->pid();
    const fs::path tmpdir = browser->launch_tmpdir();
    EXPECT_EQ(fs::status(tmpdir).permissions() & fs::perms::all, fs::perms::owner_all);
    // Nothing in Chromium's process group listens on the network: DevTools
    // speaks over the pipe only.
    const std::set<std::string> inet = listening_inet_inodes();
    for (int member : process_test::group_members(pid))
        for (const std::string& inode : socket_inodes(member))
            EXPECT_EQ(inet.count(inode), 0u) << "pid " << member << " socket " << inode;
    // Its singleton socket lives in the launch's private folder.
    const fs::path singleton = fs::read_symlink(dir / "ws/.plimo/browser/SingletonSocket");
    // The profile's SingletonSocket is a link to a socket one folder below the launch's own
    // folder, hence the two steps up.
    EXPECT_EQ(singleton.parent_path().parent_path(), tmpdir);

    on_loop([&]() -> asio::awaitable<void> { co_await browser->close(); });
    EXPECT_FALSE(browser->launched());
    EXPECT_FALSE(browser->driver());
    // The processes of the group may take a moment to disappear, so this is polled. The launch
    // folder is checked once without waiting, because hard_reset removes it before close()
    // returns.
    EXPECT_TRUE(eventually([&] { return process_test::group_members(pid).empty(); }));
    EXPECT_FALSE(fs::exists(tmpdir));
}

TEST_F(BrowserIntegration, FailedLaunchesGiveTheirTexts)
{
    // No build at all.
    vc::testing::ScopedEnv empty{"PLAYWRIGHT_BROWSERS_PATH", (dir / "empty").string()};
    fs::create_directories(dir / "empty");
    make_browser(dir / "ws");
    const std::string no_build = "Bundled Chromium not found. Reinstall the application or set "
                                 "PLAYWRIGHT_BROWSERS_PATH to a directory containing chromium-*.";
    // Three starts are tried and give the same text. The fourth call is turned down by the count
    // of failures before any start: the statuses stay at 6, three pairs of "loading" and "error".
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ready(), no_build);
    EXPECT_EQ(ready(), "Chromium failed to start repeatedly; open Browser panel again after fixing the environment, "
                       "or restart Plimo.");
    EXPECT_EQ(statuses.size(), 6u);
    EXPECT_EQ(statuses[1].status, "error");
    EXPECT_EQ(statuses[1].message, no_build);
    // A launch that finds no program must end before it creates folders.
    EXPECT_FALSE(fs::exists(dir / "cache"));
}

TEST_F(BrowserIntegration, ProfileThroughALinkOrBelowAFileIsRefused)
{
    // Here a plain file stands where a folder is needed, so the profile folder cannot be created
    // below it.
    write_file(dir / "file", "x");
    make_browser(dir / "file" / "ws");
    EXPECT_TRUE(ready().value_or("").starts_with("Cannot create browser profile dir: ")) << *ready();
    fs::create_directories(dir / "ws");
    fs::create_directories(dir / "elsewhere");
    // The workspace's .plimo is a link that leads out of the workspace. The launch must be
    // refused, and the target must stay empty: following the link, even just to create the folder,
    // would put the profile somewhere else.
    fs::create_symlink(dir / "elsewhere", dir / "ws" / ".plimo");
    statuses.clear();
    make_browser(dir / "ws");
    const auto refusal = ready();
    EXPECT_TRUE(refusal.value_or("").starts_with("Cannot create browser profile dir: ")) << refusal.value_or("");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_EQ(status_names(), (std::vector<std::string>{"loading", "error"}));
}

TEST_F(BrowserIntegration, AProgramThatExitsAtOnceFailsTheLaunch)
{
    const fs::path builds = dir / "builds";
    // The fake program writes two lines to stderr and exits without a word on the debugging pipe.
    // The launch then has to notice the exit and take its explanation from stderr.
    write_file(builds / "chromium-1/chrome-linux/chrome", "#!/bin/sh\necho 'starting' >&2\necho 'cannot open display' >&2\nexit 1\n",
               fs::perms::owner_all);
    vc::testing::ScopedEnv fake{"PLAYWRIGHT_BROWSERS_PATH", builds.string()};
    make_browser(dir / "ws");
    const auto failure = ready();
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->starts_with("Failed to start Chromium: ")) << *failure;
    EXPECT_NE(failure->find("cannot open display"), std::string::npos) << *failure;
    EXPECT_EQ(status_names(), (std::vector<std::string>{"loading", "error"}));
    // A failed start leaves no driver and no page behind, so the next call begins afresh. The
    // failure is counted, which is what later leads to the refusal after repeated failures.
    EXPECT_FALSE(browser->driver());
    EXPECT_FALSE(browser->page());
    EXPECT_FALSE(browser->launched());
    EXPECT_EQ(browser->start_failures(), 1);
}

TEST_F(BrowserIntegration, AFailedLaunchNamesTheLineThatSaysWhy)
{
    // Chromium's fatal line comes first and its helpers' complaints after
    // it; a program without such lines is told by its last one.
    struct Case {
        std::string name;
        std::string stderr_lines;
        std::string wanted;
        std::string unwanted;
    };
    // The "fatal" case has an ERROR line before the FATAL one, and another ERROR and a plain line
    // after it, so neither the first nor the last line would do. The "error" case shows that an
    // ERROR line is preferred to a plain last line such as "bye". In "plain" nothing is marked,
    // and the last line is taken.
    const std::vector<Case> cases = {
        {"plain", "starting\ncannot open display\n", "cannot open display", "starting"},
        {"fatal", "[1:1:0101/000000.1:ERROR:a.cc(1)] open /sys/x: No such file\n"
                  "[1:1:0101/000000.2:FATAL:process_singleton_posix.cc(315)] Socket path too long: /x\n"
                  "[2:2:0101/000000.3:ERROR:zygote_linux.cc(662)] write: Broken pipe (32)\n"
                  "the end\n",
         "FATAL:process_singleton_posix.cc(315)] Socket path too long: /x", "Broken pipe"},
        {"error", "starting\n[1:1:0101/000000.1:ERROR:ozone.cc(9)] Missing X server or $DISPLAY\nbye\n",
         "Missing X server or $DISPLAY", "bye"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path builds = dir / ("builds-" + c.name);
        // The text stands between single quotes in the script, so $DISPLAY reaches stderr as
        // written and is not filled in by the shell. For the same reason a case's text must not
        // contain a single quote.
        write_file(builds / "chromium-1/chrome-linux/chrome",
                   "#!/bin/sh\nprintf '%s' '" + c.stderr_lines + "' >&2\nexit 1\n", fs::perms::owner_all);
        vc::testing::ScopedEnv fake{"PLAYWRIGHT_BROWSERS_PATH", builds.string()};
        statuses.clear();
        // A new browser for each case starts its count of failures at zero, so the text for
        // repeated failures cannot take the place of the one under test.
        make_browser(dir / "ws");
        const auto failure = ready();
        ASSERT_TRUE(failure);
        EXPECT_TRUE(failure->starts_with("Failed to start Chromium: ")) << *failure;
        EXPECT_NE(failure->find(c.wanted), std::string::npos) << *failure;
        EXPECT_EQ(failure->find(c.unwanted), std::string::npos) << *failure;
        ASSERT_EQ(status_names(), (std::vector<std::string>{"loading", "error"}));
        EXPECT_EQ(statuses.back().message, *failure);
        on_loop([&]() -> asio::awaitable<void> { co_await browser->close(); });
        browser.reset();
    }
}

TEST_F(BrowserIntegration, LongCacheAndTemporaryFoldersStillLaunch)
{
    // Folders whose paths leave no room for a socket below them.
    auto deep = [&](const std::string& name) {
        fs::path path = dir / name;
        // Adds folder names of 60 equal letters until the path has at least 200 characters. Linux
        // allows about 108 bytes for the path of a Unix socket, so none fits below such a folder,
        // while a single name stays well under the limit of 255.
        while (path.string().size() < 200)
            path /= std::string(60, name.front());
        fs::create_directories(path);
        return path;
    };
    const fs::path long_cache = deep("cache-long");
    const fs::path long_run = deep("run-long");
    const fs::path long_tmp = deep("tmp-long");
    const fs::path short_run = dir / "run";
    fs::create_directories(short_run);
    fs::permissions(short_run, fs::perms::owner_all);
    struct Case {
        std::string name;
        std::optional<std::string> runtime;
        std::optional<std::string> tmp;
        fs::path expected_base;
        fs::path root;
    };
    const fs::path long_root = deep("ws-long");
    // The expected folders show the order of choice. With the cache path too long, the runtime
    // folder is used if a socket path fits below it. If it does not fit or is not set, and the
    // temporary folder is too long as well, /tmp is taken. A long workspace path changes nothing,
    // as the socket does not live in the workspace.
    const std::vector<Case> cases = {
        {"long cache, short runtime folder", short_run.string(), std::nullopt, short_run, dir / "ws"},
        {"long cache, runtime and temporary folders", long_run.string(), long_tmp.string(), "/tmp", dir / "ws"},
        {"long cache, no runtime folder", std::nullopt, long_tmp.string(), "/tmp", dir / "ws"},
        {"long workspace folder", short_run.string(), std::nullopt, short_run, long_root},
    };
    // This covers the fixture's own cache setting until the end of the test.
    vc::testing::ScopedEnv cache_env{"PLIMO_CACHE_DIR", long_cache.string()};
    ASSERT_GE(long_cache.string().size(), 200u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vc::testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", c.runtime};
        vc::testing::ScopedEnv tmp{"TMPDIR", c.tmp};
        statuses.clear();
        make_browser(c.root);
        const auto failure = ready();
        ASSERT_FALSE(failure) << *failure;
        EXPECT_EQ(evaluate("1 + 1"), 2);
        const fs::path tmpdir = browser->launch_tmpdir();
        EXPECT_EQ(tmpdir.parent_path(), c.expected_base);
        EXPECT_EQ(fs::status(tmpdir).permissions() & fs::perms::all, fs::perms::owner_all);
        const fs::path singleton = fs::read_symlink(c.root / ".plimo/browser/SingletonSocket");
        EXPECT_EQ(singleton.parent_path().parent_path(), tmpdir);
        // The full path of the socket is measured, including the folder Chromium adds, and 100
        // leaves some room below the limit of the system.
        EXPECT_LT(singleton.string().size(), 100u) << singleton;
        EXPECT_TRUE(fs::is_empty(long_cache)) << "nothing of the launch goes to the cache folder";
        const int pid = browser->driver()->pid();
        on_loop([&]() -> asio::awaitable<void> { co_await browser->close(); });
        browser.reset();
        // The first three cases use the same profile folder. Chromium allows one process per
        // profile, so the old one has to be gone before the next case starts.
        EXPECT_TRUE(eventually([&] { return process_test::group_members(pid).empty(); }));
        EXPECT_FALSE(fs::exists(tmpdir));
    }
}

TEST_F(BrowserIntegration, PageEventsFillTheLogsAndALogoutClearsTheSnapshot)
{
    start_server();
    make_browser(dir / "ws");
    ASSERT_FALSE(ready());
    EXPECT_FALSE(load(page_url("/console")));
    // Console messages travel as events apart from the load's own answer, so they may still be on
    // their way when load returns.
    EXPECT_TRUE(eventually([&] { return browser->console_ring().size() >= 2; }));
    ASSERT_GE(browser->console_ring().size(), 2u);
    EXPECT_EQ(browser->console_ring().entries()[0].type, "log");
    // The arguments of one console call are joined by a blank, so ("hello", 5) becomes "hello 5".
    // The call console.warn is reported by Chromium under the type "warning".
    EXPECT_EQ(browser->console_ring().entries()[0].text, "hello 5");
    EXPECT_TRUE(browser->console_ring().entries()[0].location.starts_with(page_url("/console") + ":"));
    EXPECT_EQ(browser->console_ring().entries()[1].type, "warning");
    // 1001 more messages: the newest 1000 are kept.
    (void)evaluate("for (let i = 0; i <= 1000; ++i) console.log('m' + i)");
    // The loop writes m0 to m1000. With room for 1000 entries, the two older messages and m0 have
    // been pushed out, which makes m1 the oldest one left.
    EXPECT_TRUE(eventually([&] { return browser->console_ring().entries().back().text == "m1000"; }));
    EXPECT_EQ(browser->console_ring().size(), 1000u);
    EXPECT_EQ(browser->console_ring().entries().front().text, "m1");

    // A 404 answer with a body is a finished load, so there is no error text here; the status
    // shows in the network log instead.
    EXPECT_FALSE(load(page_url("/missing")));
    EXPECT_FALSE(load(page_url("/refused")));
    EXPECT_TRUE(eventually([&] {
        for (const auto& e : browser->network_logs().entries())
            if (e.url == page_url("/refused"))
                return true;
        return false;
    }));
    bool listed_404 = false;
    for (const auto& e : browser->network_logs().entries()) {
        EXPECT_EQ(e.url.find(":9/x.png"), std::string::npos) << "a refused request is not listed";
        listed_404 = listed_404 || (e.url == page_url("/missing") && e.status == 404 && e.method == "GET");
    }
    EXPECT_TRUE(listed_404);

    // A clearing Set-Cookie from the page's host on another port: logout.
    write_file(browser->storage_state_path(), "{}");
    // The snapshot exists twice, as a file and in memory. Both are filled here, so that the checks
    // below can tell whether the logout clears both.
    browser->set_last_good_for_test(json::object{{"cookies", json::array()}});
    const std::string other_port = "http://127.0.0.1:" + std::to_string(port) + "/logout";
    EXPECT_FALSE(load(page_url("/landed")));
    on_loop([&]() -> asio::awaitable<void> {
        (void)co_await browser->page()->send("Runtime.evaluate",
                                             {{"expression", "fetch('" + other_port + "').then(r => r.text())"},
                                              {"awaitPromise", true}});
    });
    EXPECT_TRUE(eventually([&] { return !fs::exists(browser->storage_state_path()); }));
    EXPECT_FALSE(browser->last_good());
    EXPECT_GT(browser->logout_at(), 0.0);

    // From localhost under a 127.0.0.1 page: another host, nothing happens.
    write_file(browser->storage_state_path(), "{}");
    on_loop([&]() -> asio::awaitable<void> {
        (void)co_await browser->page()->send(
            "Runtime.evaluate",
            {{"expression", "fetch('http://localhost:" + std::to_string(port) + "/logout', {mode: 'no-cors'}).then(r => 1, e => 0)"},
             {"awaitPromise", true}});
    });
    EXPECT_TRUE(fs::exists(browser->storage_state_path()));
}

TEST_F(BrowserIntegration, AClearingSetCookieCountsInWhateverOrderItsEventsCome)
{
    // A response's raw headers travel apart from its request's other events:
    // Chromium sends them before the request is announced, between, or after
    // it ended. Each order is a logout; a request of another host, or raw
    // headers whose request never comes, are not.
    start_server();
    make_browser(dir / "ws");
    ASSERT_FALSE(ready());
    EXPECT_FALSE(load(page_url("/landed")));
    const std::string mine = page_url("/logout");
    const std::string other = "http://localhost:" + std::to_string(port) + "/logout";
    // One order of events. The names in `order` stand for Chromium's network events and are
    // translated in the loop below; a name other than "will", "extra" and "finished" is sent as a
    // failure.
    struct Case {
        std::string name;
        std::vector<std::string> order; // "will", "extra", "finished", "failed"
        std::string url;
        bool logout;
    };
    const std::vector<Case> cases = {
        {"raw headers first", {"extra", "will", "finished"}, mine, true},
        {"raw headers between", {"will", "extra", "finished"}, mine, true},
        {"raw headers after the end", {"will", "finished", "extra"}, mine, true},
        {"raw headers after a failure", {"will", "failed", "extra"}, mine, true},
        {"another host, raw headers first", {"extra", "will", "finished"}, other, false},
        {"a request never announced", {"extra"}, mine, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(browser->storage_state_path(), "{}");
        // A new request id for each case. With one shared id, headers left waiting from one case
        // could be joined to a request of the next.
        const std::string id = "order-" + std::to_string(++n);
        // The events are handed to the page's session directly, because a real server cannot force
        // their order. Of the events sent here, requestWillBeSent alone carries the address, while
        // the cookie comes with the extra info, so the browser has to bring the two together by
        // the request id.
        on_loop([&] {
            const auto session = browser->page()->session();
            for (const std::string& step : c.order) {
                json::object params{{"requestId", id}};
                if (step == "will") {
                    params["request"] = json::object{{"method", "GET"}, {"url", c.url}};
                    session->dispatch("Network.requestWillBeSent", params);
                } else if (step == "extra") {
                    params["headers"] = json::object{{"set-cookie", "sid=; Max-Age=0; Path=/"}};
                    session->dispatch("Network.responseReceivedExtraInfo", params);
                } else if (step == "finished") {
                    session->dispatch("Network.loadingFinished", params);
                } else {
                    session->dispatch("Network.loadingFailed", params);
                }
            }
        });
        // Read without polling: the snapshot must be gone by the time the last event has been
        // dispatched.
        EXPECT_EQ(!fs::exists(browser->storage_state_path()), c.logout);
    }
}

TEST_F(BrowserIntegration, PopupsEndInTheMainPage)
{
    start_server();
    make_browser(dir / "ws");
    ASSERT_FALSE(ready());
    EXPECT_FALSE(load(page_url("/popup")));
    click_middle();
    // The load before the click did not touch last_url(), so the new value can come only from
    // on_extra_page, which sets it after the main page has loaded the popup's address.
    EXPECT_TRUE(eventually([&] { return browser->last_url() == page_url("/landed"); }));
    EXPECT_EQ(page_address(), page_url("/landed"));
    EXPECT_TRUE(eventually([&] { return browser->context()->pages().size() == 1; }));

    // How many popups the browser has closed: a popup can come and go
    // between two looks at the page list on a loaded machine.
    auto closed = [&] {
        // The connection counts the commands it has sent by name. A method that was never sent has
        // no entry, hence the zero.
        const auto& sent = browser->context()->connection()->sent_by_method();
        const auto it = sent.find("Target.closeTarget");
        return it == sent.end() ? std::size_t{0} : it->second;
    };

    // window.open() without an address: the popup closes, the page stays.
    EXPECT_FALSE(load(page_url("/open-blank")));
    std::size_t before = on_loop([&]() -> asio::awaitable<std::size_t> { co_return closed(); });
    click_middle();
    EXPECT_TRUE(eventually([&] { return closed() > before; }));
    // One page left is not enough to go on: on_extra_page may still be running after the popup has
    // closed. With no task left, nothing can change the page's address between this line and the
    // next check.
    EXPECT_TRUE(eventually([&] { return browser->context()->pages().size() == 1 && browser->tasks_running() == 0; }));
    EXPECT_EQ(page_address(), page_url("/open-blank"));

    // A popup the address policy refuses (a file: page opening another)
    // closes; nothing navigates, nothing is logged.
    write_file(dir / "pages/a.html",
               "<a target=\"_blank\" href=\"b.html\" style=\"display:block;width:100vw;height:100vh\">go</a>");
    write_file(dir / "pages/b.html", "<title>b</title>b");
    const std::string file_page = "file://" + (dir / "pages/a.html").string();
    EXPECT_FALSE(load(file_page));
    vc::testing::LogCapture log(64, spdlog::level::debug);
    before = on_loop([&]() -> asio::awaitable<std::size_t> { co_return closed(); });
    click_middle();
    EXPECT_TRUE(eventually([&] { return closed() > before; }));
    EXPECT_TRUE(eventually([&] { return browser->context()->pages().size() == 1 && browser->tasks_running() == 0; }));
    EXPECT_EQ(page_address(), file_page);
    // The value still comes from the first part of the test. Neither load() nor a popup that is
    // turned down changes it.
    EXPECT_EQ(last_address(), page_url("/landed"));
    // on_extra_page returns before the redirect when the address is refused, so there is no failed
    // redirect to log.
    EXPECT_EQ(log.text().find("popup redirect"), std::string::npos) << log.text();
}

TEST_F(BrowserIntegration, APopupWaitsForTheLockAndALateRedirectLeavesOneDebugLine)
{
    start_server();
    mb::BrowserSettings settings;
    // Short enough for the late page (4 s) to outlast it, long enough for
    // the quick redirect on a loaded two-core machine.
    settings.popup_navigation_timeout = std::chrono::milliseconds(2500);
    make_browser(dir / "ws", settings);
    ASSERT_FALSE(ready());
    EXPECT_FALSE(load(page_url("/popup")));
    // While an operation holds the lock the popup closes, but the main page
    // stays until the release.
    on_loop([&]() -> asio::awaitable<void> {
        // Holding the lock stands in for a long operation. The popup is closed without the lock,
        // but on_extra_page must take it before it moves the main page. The click is sent from
        // here because click_middle would wait for the loop from within the loop.
        auto guard = co_await browser->lock.lock();
        for (const char* type : {"mousePressed", "mouseReleased"})
            (void)co_await browser->page()->send(
                "Input.dispatchMouseEvent",
                {{"type", type}, {"x", 400}, {"y", 300}, {"button", "left"}, {"clickCount", 1}});
        // Remembers that two pages were seen. Without it the loop would end at once, since the
        // count is 1 before the popup opens as well as after it has closed.
        bool opened = false;
        for (int i = 0; i < 400 && !(opened && browser->context()->pages().size() == 1); ++i) {
            opened = opened || browser->context()->pages().size() == 2;
            co_await vc::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_TRUE(opened);
        EXPECT_EQ(browser->context()->pages().size(), 1u);
        // Gives a redirect that ignored the lock time to show. Afterwards the page is still the
        // one clicked on, last_url() still has its first value, and at least one task is waiting
        // for the lock.
        co_await vc::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(browser->url(), page_url("/popup"));
        EXPECT_EQ(browser->last_url(), "about:blank");
        EXPECT_GE(browser->tasks_running(), 1u);
    });
    EXPECT_TRUE(eventually([&] { return browser->last_url() == page_url("/landed"); }));

    // A redirect that outlasts its limit: one debug line, the browser
    // still usable.
    vc::testing::LogCapture log(64, spdlog::level::debug);
    EXPECT_FALSE(load(page_url("/popup/late")));
    click_middle();
    EXPECT_TRUE(eventually([&] { return log.text().find("popup redirect failed: ") != std::string::npos; }));
    EXPECT_TRUE(eventually([&] { return browser->tasks_running() == 0; }));
    std::size_t lines = 0;
    for (const std::string& line : log.lines())
        lines += line.find("popup redirect failed: ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(lines, 1u) << log.text();
    // When the redirect runs out of time, goto_url throws before last_url_ is assigned, so the
    // earlier address stays.
    EXPECT_EQ(last_address(), page_url("/landed"));
    // The page must take a new load after the one that was given up.
    EXPECT_FALSE(load(page_url("/landed")));
    EXPECT_EQ(page_address(), page_url("/landed"));
}

TEST_F(BrowserIntegration, CrashRecoveryResetsAndTheNextUseRelaunches)
{
    start_server();
    make_browser(dir / "ws");
    ASSERT_FALSE(ready());
    EXPECT_FALSE(load(page_url("/console")));
    ASSERT_TRUE(eventually([&] { return browser->console_ring().size() >= 2; }));
    const int first_pid = browser->driver()->pid();
    const fs::path first_tmp = browser->launch_tmpdir();

    // The page crashes while an operation holds the lock: "reconnecting" at
    // once, the reset only after the release.
    on_loop([&]() -> asio::awaitable<void> {
        auto guard = co_await browser->lock.lock();
        // The crash command gets no useful answer, as the page that should reply is gone. It runs
        // as a task of its own with a limit of 5 seconds and its error swallowed, so that this
        // coroutine can go on watching the statuses.
        vc::spawn(co_await asio::this_coro::executor,
                  [](std::shared_ptr<mb::WorkspaceBrowser> b) -> asio::awaitable<void> {
                      (void)co_await vc::caught([](std::shared_ptr<mb::WorkspaceBrowser> c) -> asio::awaitable<void> {
                          (void)co_await c->page()->send("Page.crash", {}, std::chrono::seconds(5));
                      }(b));
                  }(browser),
                  "crash");
        // on_crash sends its status before it asks for the lock, so "reconnecting" arrives even
        // though the lock is held here. The reset comes after the lock, so the browser still
        // counts as launched.
        for (int i = 0; i < 400 && statuses.back().status != "reconnecting"; ++i)
            co_await vc::sleep_for(std::chrono::milliseconds(25));
        EXPECT_EQ(statuses.back().status, "reconnecting");
        EXPECT_EQ(statuses.back().message, "Chromium crashed");
        EXPECT_TRUE(browser->launched());
    });
    EXPECT_TRUE(eventually([&] { return !browser->launched() && !browser->driver(); }));
    EXPECT_TRUE(eventually([&] { return process_test::group_members(first_pid).empty(); }));
    EXPECT_FALSE(fs::exists(first_tmp));
    // The reset ends the process and its connections but leaves the collected console messages, so
    // they can still be read after a crash.
    EXPECT_GE(browser->console_ring().size(), 2u);
    // A second recovery of a reset browser is harmless.
    on_loop([&]() -> asio::awaitable<void> { co_await browser->on_crash(); });

    ASSERT_FALSE(ready());
    EXPECT_FALSE(load(page_url("/landed")));
    // The end of the browser process takes the same road.
    const int second_pid = browser->driver()->pid();
    ::kill(second_pid, SIGKILL);
    // This time the whole browser process was killed, not just a page, and the same recovery has
    // to clear it away. It runs by itself: no call of the test asks for it.
    EXPECT_TRUE(eventually([&] { return !browser->launched() && !browser->driver(); }));
    EXPECT_TRUE(eventually([&] { return process_test::group_members(second_pid).empty(); }));
    ASSERT_FALSE(ready());
    EXPECT_FALSE(load(page_url("/landed")));
    EXPECT_EQ(page_address(), page_url("/landed"));
}

TEST_F(BrowserIntegration, AKillDuringANavigationAnswersTheStopAndTheRestart)
{
    start_server();
    make_browser(dir / "ws");
    ASSERT_FALSE(ready());
    // The server adds a line to this file when a /slow request comes in, before it sleeps for 20
    // seconds. The file is therefore the sign that a load is under way.
    const fs::path asked = dir / "port.slow";
    // Bounded and generous: the answer waits for a new Chromium.
    auto wait_until = [&](auto done) {
        for (int i = 0; i < 6; ++i)
            if (eventually(done))
                return true;
        return false;
    };
    struct Case {
        std::string name;
        // False kills the browser process and leaves its helpers to end by themselves; true sends
        // the signal to the negated process id, which reaches the whole group.
        bool whole_group;
    };
    for (const Case& c : {Case{"the browser process", false}, Case{"its whole process group", true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(load(page_url("/landed")));
        // The file of the round before must go, or the wait for the request would be over before
        // the new request was made.
        fs::remove(asked);
        const std::string known = last_address();
        const int pid = browser->driver()->pid();
        const std::string slow = page_url("/slow/" + std::to_string(pid));
        // The task outlives the on_loop call that starts it, so the place for its answer is shared
        // between the two. The optional inside tells "not answered yet" from an answer.
        auto answer = std::make_shared<std::optional<json::object>>();
        on_loop([&]() -> asio::awaitable<void> {
            vc::spawn(co_await asio::this_coro::executor,
                      [](std::shared_ptr<mb::WorkspaceBrowser> b, std::string url,
                         std::shared_ptr<std::optional<json::object>> out) -> asio::awaitable<void> {
                          *out = co_await b->navigate(std::move(url));
                      }(browser, slow, answer),
                      "navigate");
        });
        // The browser is killed only after the server has the request. Killed earlier, it might
        // die before the navigation began, and that would be a different case.
        ASSERT_TRUE(wait_until([&] { return fs::exists(asked); }));
        statuses.clear();
        ::kill(c.whole_group ? -pid : pid, SIGKILL);
        ASSERT_TRUE(wait_until([&] { return answer->has_value(); }));
        const json::object result = on_loop([&]() -> asio::awaitable<json::object> { co_return **answer; });
        const std::string text(result.at("content").at(0).at("text").as_string());
        EXPECT_TRUE(result.at("isError").as_bool()) << text;
        // navigate() itself notices the loss, starts Chromium again and reports both in one
        // answer, instead of waiting out its limit on a page that is gone.
        EXPECT_EQ(text, "Navigation failed for " + slow
                            + ": Chromium stopped during the load (it crashed or was killed) and was started again; "
                              "the page was lost, and the browser shows a blank page");
        EXPECT_TRUE(browser->launched());
        EXPECT_NE(browser->driver()->pid(), pid);
        EXPECT_TRUE(eventually([&] { return process_test::group_members(pid).empty(); }));
        EXPECT_EQ(page_address(), "about:blank");
        // The lost load does not become the last address; the value from before the navigation is
        // kept.
        EXPECT_EQ(last_address(), known);
        // on_crash was waiting for the lock while navigate() restarted the browser. It then finds
        // that the launch number has changed and returns. Had it gone on, it would have reset the
        // new browser, which the next check would show.
        EXPECT_TRUE(eventually([&] { return browser->tasks_running() == 0; }));
        // The recovery that waited for the lock leaves the new browser be,
        // and the next answer says nothing more of the old one.
        EXPECT_TRUE(browser->launched());
        // The answer above has already told of the loss, so no note may be left over to tell it
        // twice.
        EXPECT_EQ(on_loop([&]() -> asio::awaitable<std::vector<std::string>> { co_return browser->take_page_notes(); }),
                  std::vector<std::string>{});
        EXPECT_EQ(statuses.back().status, "error");
        EXPECT_EQ(statuses.back().message, text);
    }

    // A browser that stops between calls: the first answer after its
    // relaunch says the page was lost.
    ASSERT_FALSE(load(page_url("/landed")));
    const int pid = browser->driver()->pid();
    ::kill(pid, SIGKILL);
    // Nobody is navigating now, so on_crash does the reset and the browser stays down until the
    // next use. The address was kept by note_crash when the crash was seen, and the note after the
    // relaunch names it.
    ASSERT_TRUE(wait_until([&] { return !browser->launched() && !browser->driver(); }));
    ASSERT_FALSE(ready());
    EXPECT_EQ(on_loop([&]() -> asio::awaitable<std::vector<std::string>> { co_return browser->take_page_notes(); }),
              std::vector<std::string>{"Chromium had stopped (it crashed or was killed) and was started again: the "
                                       "page at "
                                       + page_url("/landed") + " was lost, and the browser shows a blank page"});
}

TEST_F(BrowserIntegration, DocumentsOfBlockedHostsAreRefused)
{
    start_server();
    make_browser(dir / "ws");
    ASSERT_FALSE(ready());
    // The first address is allowed and the server's redirect leads to a blocked one, so the check
    // has to be made again for the target of a redirect, not just for the address asked for.
    EXPECT_EQ(load(page_url("/redirect-metadata")), "net::ERR_BLOCKED_BY_CLIENT");
    EXPECT_EQ(page_address().find("169.254"), std::string::npos);
    EXPECT_FALSE(load(page_url("/redirect-ok")));
    EXPECT_EQ(page_address(), page_url("/landed"));

    // The load succeeds because only the frame inside the page is refused; the page around it is
    // untouched.
    EXPECT_FALSE(load(page_url("/frames")));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const json::value tree = on_loop([&]() -> asio::awaitable<json::value> {
        co_return co_await browser->page()->send("Page.getFrameTree");
    });
    const json::value& child = tree.at("frameTree").at("childFrames").at(0).at("frame");
    // The refused frame shows Chromium's error page and keeps the wanted address apart as
    // unreachableUrl. The page wrote it as the single number 2852039166, which is 169*2^24 +
    // 254*2^16 + 169*2^8 + 254, and Chromium has turned it into the dotted form.
    EXPECT_EQ(child.at("url"), "chrome-error://chromewebdata/");
    EXPECT_EQ(child.at("unreachableUrl"), "http://169.254.169.254/");
    // The page's own relocation, once loaded, is refused.
    EXPECT_FALSE(load(page_url("/relocate")));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(page_address().find("169.254"), std::string::npos) << page_address();
    EXPECT_EQ(page_address().find("a9fe"), std::string::npos) << page_address();
}

// Where a page may reach the metadata address for real: the test re-runs
// itself in private user, mount and network namespaces, with its own hosts
// file bound over /etc/hosts, only loopback up, and the metadata address
// and a LAN address on it.
TEST_F(BrowserIntegration, TheMetadataAddressIsOutOfReachInPrivateNamespaces)
{
    // Tries the same three namespaces with a command that does nothing. Many containers forbid
    // them, and the test is then skipped instead of failing.
    const vc::RunResult probe = vc::run({.argv = {"unshare", "-rmn", "true"}, .err = vc::Stdio::Pipe});
    if (probe.returncode != 0)
        GTEST_SKIP() << "no private user, mount and network namespaces here (unshare -rmn: " << vc::strip(probe.err)
                     << ")";
    write_file(dir / "hosts", NAMESPACE_HOSTS);
    // readlink adds no end mark to the text, so its length is taken from the return value when the
    // string is built.
    std::vector<char> self(4096);
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    ASSERT_GT(n, 0);
    const std::string exe(self.data(), static_cast<std::size_t>(n));
    // If any step of the setup fails, the shell ends with 77, which tells a broken setup from
    // failing tests. The exec puts the test program in the shell's place, so its exit code is the
    // one seen here. The filter matches names that begin with DISABLED_, which leaves this test
    // out and keeps it from starting itself again.
    const std::string script = "ip link set lo up && ip addr add 169.254.169.254/32 dev lo"
                               " && ip addr add 10.0.0.5/32 dev lo && mount --bind "
                               + vc::shlex_quote((dir / "hosts").native()) + " /etc/hosts || exit 77; exec "
                               + vc::shlex_quote(exe)
                               + " --gtest_also_run_disabled_tests"
                                 " --gtest_filter=BrowserIntegration.DISABLED_*InNamespaces";
    // The path of the hosts file is handed on in the environment, because the inner test must
    // rewrite the very file that is bound over /etc/hosts.
    const vc::RunResult r = vc::run({.argv = {"unshare", "-rmn", "sh", "-c", script},
                                     .env = {.set = {{"PLIMO_TEST_IN_NAMESPACES", "1"},
                                                     {"PLIMO_TEST_HOSTS_FILE", (dir / "hosts").string()}}},
                                     .out = vc::Stdio::Pipe,
                                     .err = vc::Stdio::Pipe},
                                    {.timeout = std::chrono::seconds(240)});
    ASSERT_NE(r.returncode, 77) << r.err;
    EXPECT_EQ(r.returncode, 0) << r.out << r.err;
    // An exit code of 0 would also come from skipped tests or from a filter that matches nothing.
    // The count shows that both inner tests ran and passed, and it has to be raised when another
    // test of that name pattern is added.
    EXPECT_NE(r.out.find("[  PASSED  ] 2 tests"), std::string::npos) << r.out << r.err;
}

// The half that runs in the namespaces; disabled so that only the test
// above runs it.
TEST_F(BrowserIntegration, DISABLED_HostsFileNameInNamespaces)
{
    if (std::getenv("PLIMO_TEST_IN_NAMESPACES") == nullptr)
        GTEST_SKIP() << "runs only inside TheMetadataAddressIsOutOfReachInPrivateNamespaces";
    start_server();
    make_browser(dir / "ws");
    vc::testing::LogCapture log;
    ASSERT_FALSE(ready());
    // The log is not cleared between the steps, so the expected counts add up: 1 after the direct
    // load, 2 after the frame, 3 after the relocation.
    auto refusals = [&] { return lines_with(log, "refused a document request to a blocked host"); };
    EXPECT_EQ(load("http://meta.plimo.test/latest/"), "net::ERR_BLOCKED_BY_CLIENT");
    EXPECT_EQ(refusals(), 1u);
    // The surrounding page loads normally. The name in the frame's address looks harmless, and
    // what it resolves to decides.
    EXPECT_FALSE(load(page_url("/frame-to/meta.plimo.test")));
    EXPECT_TRUE(eventually([&] { return refusals() == 2; }));
    EXPECT_FALSE(load(page_url("/relocate-to/meta.plimo.test")));
    EXPECT_TRUE(eventually([&] { return refusals() == 3; }));
    EXPECT_FALSE(page_address().starts_with("http://meta.plimo.test")) << page_address();
    EXPECT_FALSE(load(page_url("/redirect-ok")));
    EXPECT_EQ(page_address(), page_url("/landed"));
}

// Every kind of request a page makes, to each spelling of the metadata
// address and to addresses a page may reach. The server listens on all of
// them and writes a line per connection and per request; the metadata
// address must see no connection at all.
TEST_F(BrowserIntegration, DISABLED_PageRequestsInNamespaces)
{
    if (std::getenv("PLIMO_TEST_IN_NAMESPACES") == nullptr)
        GTEST_SKIP() << "runs only inside TheMetadataAddressIsOutOfReachInPrivateNamespaces";
    const fs::path hits = dir / "hits";
    const fs::path listening = dir / "listening";
    // The server is given the file for its notes and the file it creates once its sockets listen.
    // It is kept in the fixture's `server`, which start_server does not fill in this test.
    server.emplace(vc::Process::spawn({.argv = {"python3", "-c", NAMESPACE_SERVER, hits.string(), listening.string()},
                                       .out = vc::Stdio::Null,
                                       .err = vc::Stdio::Null}));
    for (int i = 0; i < 200 && !fs::exists(listening); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(listening));
    // The file is read afresh each time, as the server keeps adding to it; if it does not exist
    // yet, the count is 0. A prefix without a port or path, like the one on the test's last line,
    // counts connections and requests together.
    auto count = [&](std::string_view prefix) {
        std::ifstream in(hits);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.starts_with(prefix) ? 1 : 0;
        return n;
    };
    make_browser(dir / "ws");
    vc::testing::LogCapture log;
    ASSERT_FALSE(ready());
    // A shorter phrase than in the test above, so that refusals of other requests than documents
    // are counted too.
    auto refusals = [&] { return lines_with(log, "to a blocked host"); };

    // The probe page asks its host for these over http, and once over https.
    const char* const kinds[] = {"css-link", "css-import", "css-url", "img", "fetch", "ws"};
    struct Case {
        const char* host;
        const char* address; // where its requests land; null: nowhere
    };
    const Case cases[] = {
        {"169.254.169.254", nullptr},
        {"2852039166", nullptr},         // the same address as one number
        {"[::ffff:a9fe:a9fe]", nullptr}, // and IPv4-mapped
        {"meta.plimo.test", nullptr},    // a name the hosts file gives it
        {"10.0.0.5", "10.0.0.5"},
        {"lan.plimo.test", "10.0.0.5"},
        {"127.0.0.1", "127.0.0.1"},
        {"localhost", "127.0.0.1"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string tag = "?c=" + std::to_string(i);
        const std::size_t refused_before = refusals();
        // The server speaks plain HTTP on port 443 too, so an https request gets no further than
        // its handshake and no path is ever noted. The connection itself is the proof, and as it
        // carries no tag, the count from before the load is needed.
        const std::string tls = c.address ? std::string(c.address) + ":443 connection" : std::string();
        const std::size_t tls_before = c.address ? count(tls) : 0;
        EXPECT_FALSE(load("http://127.0.0.1/probe/" + std::string(c.host) + "/" + tag)) << c.host;
        if (c.address == nullptr) {
            // The probe page makes six kinds of http request and one over https, so at least 7
            // refusals must be added. More are accepted, since the browser may try one again.
            EXPECT_TRUE(eventually([&] { return refusals() >= refused_before + std::size(kinds) + 1; }))
                << c.host << ": " << refusals() - refused_before << " refusals";
            continue;
        }
        for (const char* kind : kinds) {
            const std::string line = std::string(c.address) + ":80 /" + kind + tag;
            EXPECT_TRUE(eventually([&] { return count(line) > 0; })) << c.host << ": no " << line;
        }
        EXPECT_TRUE(eventually([&] { return count(tls) > tls_before; })) << c.host << ": no tunnel";
    }

    // A name that pointed to the LAN when its page loaded, and to the
    // metadata address when the page fetches from its own origin: the proxy
    // resolves it again for the new connection, and refuses it.
    EXPECT_FALSE(load("http://rebind.plimo.test/rebind"));
    EXPECT_EQ(evaluate("document.title"), "rebind");
    // Shows that the page really came from the LAN address, so that the later refusal is due to
    // the changed name.
    EXPECT_EQ(count("10.0.0.5:80 /rebind"), 1u);
    const char* hosts_path = std::getenv("PLIMO_TEST_HOSTS_FILE");
    ASSERT_NE(hosts_path, nullptr);
    // Rewritten in place: the bind mount holds the file, not its name.
    std::ofstream(hosts_path, std::ios::trunc)
        << "127.0.0.1 localhost\n169.254.169.254 meta.plimo.test rebind.plimo.test\n";
    // The page fetches from its own origin, so nothing in the browser's view has changed; only the
    // name now leads elsewhere. A network failure is turned into text, so a string comes back
    // either way.
    const json::value body = evaluate("fetch('/secret').then(r => r.text(), e => 'failed: ' + e)");
    ASSERT_TRUE(body.is_string()) << body;
    // The server answers /secret with a body that begins with "secret of" and its address. That
    // word would be there had any of its addresses been reached, while "blocked" comes from the
    // refusal.
    EXPECT_EQ(std::string(body.get_string()).find("secret"), std::string::npos) << body;
    EXPECT_NE(std::string(body.get_string()).find("blocked"), std::string::npos) << body;

    // This covers the whole test: neither a connection nor a request reached the metadata address
    // on port 80 or 443.
    EXPECT_EQ(count("169.254.169.254:"), 0u);
}

TEST_F(BrowserIntegration, CookiesAreSealedWithTheSecretServiceKey)
{
    // The key store has to be running before Chromium starts, since the command line tells
    // Chromium to fetch its key from there.
    vc::testing::SecretServiceFixture::shared();
    start_server();
    make_browser(dir / "ws");
    ASSERT_FALSE(ready());
    // The cookie has a lifetime of 86400 seconds, one day. A cookie without a lifetime ends with
    // the session and would be no good for a check of what is kept on disk.
    EXPECT_FALSE(load(page_url("/setcookie")));
    // Closing the browser writes its cookie database out.
    on_loop([&]() -> asio::awaitable<void> { co_await browser->close(); });
    const fs::path db = dir / "ws/.plimo/browser/Default/Cookies";
    ASSERT_TRUE(fs::exists(db));
    // The database is opened for reading only, and the first three bytes of the sealed value are
    // printed. They name the scheme the cookie was sealed with, so no key is needed for the check.
    const vc::RunResult r = vc::run(
        {.argv = {"python3", "-c",
                  "import sqlite3, sys\n"
                  "c = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)\n"
                  "print(','.join(v[:3].decode() for (v,) in c.execute(\"select encrypted_value from cookies where name='keep'\")))\n",
                  db.string()},
         .err = vc::Stdio::Pipe});
    ASSERT_EQ(r.returncode, 0) << r.err;
    // "v11": the key from the keyring; "v10" would be Chromium's built-in one.
    EXPECT_EQ(vc::strip(r.out), "v11");
}

// As another user the renderer sandbox stays on. Where the tests run as
// root, a fake build drops to nobody and runs Debian's Chromium with the
// command line it was given, less the flag only root needs.
TEST_F(BrowserIntegration, AsAnotherUserTheRenderersAreSandboxed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to nobody";
    const auto real = mb::resolve_chromium_executable(PLIMO_TEST_BROWSERS_DIR);
    ASSERT_TRUE(real);
    const fs::path builds = dir / "builds";
    // The script hands the profile and the launch folder to nobody and makes the folders above
    // them passable. The last loop takes each argument off the front and puts it back at the end
    // unless it is --no-sandbox: A, --no-sandbox, B becomes A, B in the same order. Through exec
    // the process id stays the same, so driver()->pid() is Chromium's own.
    write_file(builds / "chromium-1/chrome-linux/chrome",
               "#!/bin/sh\n"
               "for a do case \"$a\" in --user-data-dir=*) profile=${a#--user-data-dir=};; esac; done\n"
               "chown -R nobody:nogroup \"$profile\" \"$TMPDIR\" && chmod o+x \"$profile/..\" \"$TMPDIR/..\" || exit 1\n"
               "for a do shift; [ \"$a\" = --no-sandbox ] || set -- \"$@\" \"$a\"; done\n"
               "exec setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=\"$TMPDIR\" "
                   + vc::shlex_quote(fs::canonical(*real).native()) + " \"$@\"\n",
               fs::perms::owner_all);
    vc::testing::ScopedEnv fake{"PLAYWRIGHT_BROWSERS_PATH", builds.string()};
    make_browser(dir / "ws");
    ASSERT_FALSE(ready());
    EXPECT_FALSE(load("data:text/html,<title>t</title>hi"));
    EXPECT_EQ(evaluate("document.title"), "t");
    const int pid = browser->driver()->pid();
    // First makes sure that the change of user took place: 65534 is the id of nobody. Had Chromium
    // stayed root, the checks below would say nothing about another user.
    EXPECT_NE(vc::testing::slurp(fs::path("/proc") / std::to_string(pid) / "status").find("\nUid:\t65534\t"),
              std::string::npos);
    std::string cmdline = vc::testing::slurp(fs::path("/proc") / std::to_string(pid) / "cmdline");
    EXPECT_EQ(cmdline.find("--no-sandbox"), std::string::npos);
    EXPECT_NE(cmdline.find("--remote-debugging-pipe"), std::string::npos);
    const fs::path own_ns = fs::read_symlink("/proc/self/ns/user");
    int renderers = 0;
    for (int member : process_test::group_members(pid)) {
        const fs::path proc = fs::path("/proc") / std::to_string(member);
        // The process group also holds the browser process and other helpers, so the renderers are
        // picked out by the type on their command line.
        if (vc::testing::slurp(proc / "cmdline").find("--type=renderer") == std::string::npos)
            continue;
        ++renderers;
        // Two signs of the sandbox are looked for: Seccomp 2 means that a system call filter is in
        // force, and a user namespace other than the test's own means that the process has been
        // cut off from it.
        EXPECT_NE(vc::testing::slurp(proc / "status").find("\nSeccomp:\t2\n"), std::string::npos) << member;
        std::error_code ec;
        EXPECT_NE(fs::read_symlink(proc / "ns/user", ec), own_ns) << member;
    }
    // Without a renderer the loop would have checked nothing and the test would pass for the wrong
    // reason.
    EXPECT_GE(renderers, 1);
}
