#include "quorv_ai_agent_vyn/mcp_os/browser/browser_proxy.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/common/testing/net_test_server.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_client_check.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/address_guard.hpp"

namespace asio = boost::asio;
namespace vc = quorv_ai_agent_vyn::common;
namespace vt = quorv_ai_agent_vyn::common::testing;
namespace mb = quorv_ai_agent_vyn::mcp_os::browser;
namespace fs = std::filesystem;

namespace {

struct CurlRun {
    int code = -1;
    std::string out;
};

// A body whose every piece differs from its neighbours, so that a piece
// lost, doubled or moved shows.
std::string patterned(std::size_t size, unsigned seed)
{
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; text.size() < size; ++i)
        text += std::to_string(i * seed) + ",";
    text.resize(size);
    return text;
}

std::size_t count_lines(vt::LogCapture& log, std::string_view part)
{
    std::size_t lines = 0;
    for (const std::string& line : log.lines())
        lines += line.find(part) != std::string::npos ? 1 : 0;
    return lines;
}

struct BrowserProxyTest : vt::LoopTest {
    std::unique_ptr<vt::TestServer> site;
    std::unique_ptr<mb::BrowserProxy> proxy;
    const std::string big = patterned(24u << 20, 7);
    const std::string upload = patterned(9u << 20, 13);
    std::atomic<int> held{0};

    void SetUp() override
    {
        LoopTest::SetUp();
        site = std::make_unique<vt::TestServer>(loop, [this](vt::TestConn& conn) -> asio::awaitable<void> {
            for (;;) {
                auto request = co_await conn.read_request();
                if (!request)
                    co_return;
                const std::string target(request->target());
                bool written = true;
                if (target == "/big") {
                    written = co_await conn.respond(200, big);
                } else if (target == "/small") {
                    written = co_await conn.respond(200, "small");
                } else if (target == "/echo") {
                    written = co_await conn.respond(200, request->body());
                } else if (target == "/chunked") {
                    std::string framed = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
                    for (std::size_t at = 0; at < big.size(); at += 1000003) {
                        const std::string piece = big.substr(at, 1000003);
                        char size[32];
                        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                        framed += size + piece + "\r\n";
                    }
                    (void)co_await conn.write(framed + "0\r\n\r\n");
                } else if (target == "/until-close") {
                    (void)co_await conn.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big);
                    co_return;
                } else if (target == "/hold") {
                    ++held;
                    co_await vt::TestConn::hang(std::chrono::seconds(120));
                    co_return;
                } else {
                    written = co_await conn.respond(200, "site " + target);
                }
                if (!written)
                    co_return;
            }
        });
        proxy = on_loop([&] {
            return mb::BrowserProxy::start(loop.executor(),
                                           {.workspace_id = "t", .unasked_grace = std::chrono::milliseconds(200)});
        });
    }

    void TearDown() override
    {
        on_loop([&] { proxy.reset(); });
        site.reset();
    }

    // curl through the proxy, from a process that waits for a line first;
    // `admit`: the proxy serves that process's session.
    CurlRun curl(const std::vector<std::string>& args, bool admit)
    {
        std::string command =
            "read go; exec curl -sS --max-time 20 -x http://127.0.0.1:" + std::to_string(proxy->port());
        for (const std::string& arg : args)
            command += " " + vc::shlex_quote(arg);
        vc::Process child = vc::Process::spawn(
            {.argv = {"sh", "-c", command}, .in = vc::Stdio::Pipe, .out = vc::Stdio::Pipe, .err = vc::Stdio::ToStdout});
        if (admit)
            on_loop([&] { proxy->admit_session(child.pid()); });
        (void)!::write(child.stdin_fd(), "\n", 1);
        child.close_stdin();
        CurlRun run;
        char piece[4096];
        for (ssize_t n; (n = ::read(child.stdout_fd(), piece, sizeof piece)) > 0;)
            run.out.append(piece, static_cast<std::size_t>(n));
        run.code = child.wait();
        return run;
    }

    std::size_t refused() { return on_loop([&] { return proxy->refused_clients(); }); }
};

} // namespace

// What the browser's traffic meets: loopback and its names pass, forwarded
// or tunnelled; the metadata service and the link-local range never do, by
// name or by address, and nothing is dialled for them.
TEST_F(BrowserProxyTest, ForwardsAndTunnelsOnlyToApprovedAddresses)
{
    const std::string blocked_local(quorv_ai_agent_vyn::mcp_os::web_detail::BLOCKED_LOCAL);
    const std::string on_localhost = "http://localhost:" + std::to_string(site->port());
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
    };
    const Case cases[] = {
        {{site->url("/a?b=1")}, 0, "site /a?b=1"},
        {{"-p", site->url("/tunnelled")}, 0, "site /tunnelled"},
        {{on_localhost + "/named"}, 0, "site /named"},
        {{"-X", "POST", "--data-binary", "x=1", site->url("/posted")}, 0, "site /posted"},
        // Characters the URL grammar leaves out of a path, which Chromium sends as they are.
        {{"-g", site->url("/p/[x]|{y}")}, 0, "site /p/[x]|{y}"},
        {{"http://169.254.169.254/latest/"}, 0, "blocked host: 169.254.169.254\n"},
        {{"http://metadata.google.internal/"}, 0, "blocked host: metadata.google.internal\n"},
        // Judged on the address: no name in the tables, link-local all the same.
        {{"http://169.254.1.1/"}, 0, blocked_local + "\n"},
        {{"http://[fe80::1]/"}, 0, blocked_local + "\n"},
        // A refused tunnel: curl reports the proxy's 403 to its CONNECT.
        {{"-p", "http://169.254.169.254/"}, 56, "curl: (56) CONNECT tunnel failed, response 403\n"},
        // Chromium's own services, which no page asked for: refused before any look-up.
        {{"http://update.googleapis.com/service/update2/json"}, 0, "no page asked for update.googleapis.com\n"},
        {{"-p", "http://Accounts.Google.com/"}, 56, "curl: (56) CONNECT tunnel failed, response 403\n"},
        {{"http://edgedl.me.gvt1.com/x.crx"}, 0, "no page asked for edgedl.me.gvt1.com\n"},
    };
    const int before = site->connections();
    int expected_visits = 0;
    for (const Case& c : cases) {
        const CurlRun run = curl(c.args, true);
        EXPECT_EQ(run.code, c.code) << c.args.back() << ": " << run.out;
        EXPECT_EQ(run.out, c.out) << c.args.back();
        expected_visits += run.out.starts_with("site ") ? 1 : 0;
    }
    // One upstream connection per request, and none for the refused ones.
    EXPECT_EQ(site->connections() - before, expected_visits);
    EXPECT_EQ(refused(), 0u);
    for (const char* name : {"update.googleapis.com", "accounts.google.com", "edgedl.me.gvt1.com", "redirector.gvt1.com",
                             "content-autofill.googleapis.com"})
        EXPECT_TRUE(mb::is_browser_service_host(name)) << name;
    for (const char* name : {"google.com", "www.google.com", "fonts.googleapis.com", "example.org", "gvt1.com.example"})
        EXPECT_FALSE(mb::is_browser_service_host(name)) << name;
}

// Only processes of the admitted session (the browser's) are served: curl
// in a session of its own, and this test process, get no answer at all.
TEST_F(BrowserProxyTest, ClientsOutsideTheAdmittedSessionAreRefused)
{
    vt::LogCapture log;
    EXPECT_EQ(curl({site->url("/in")}, true).out, "site /in");
    const CurlRun outsider = curl({site->url("/out")}, false);
    // Closed unanswered: an empty reply, or a reset where the request was
    // still unread.
    EXPECT_TRUE(outsider.code == 52 || outsider.code == 56) << outsider.code << ": " << outsider.out;
    EXPECT_EQ(refused(), 1u);

    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), proxy->port()});
    const std::string request = "GET " + site->url("/self") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string reply(64, '\0');
    boost::system::error_code ec;
    const std::size_t n = asio::read(socket, asio::buffer(reply), ec);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_EQ(refused(), 2u);
    EXPECT_EQ(site->connections(), 1);
    // The first is told at once, the second at the end of its interval, or
    // at the latest when the proxy stops.
    EXPECT_EQ(count_lines(log, "browser[t]: proxy refused a client outside the browser"), 1u);
    on_loop([&] { proxy.reset(); });
    EXPECT_EQ(count_lines(log, "browser[t]: proxy refused a client outside the browser"), 1u);
    EXPECT_EQ(count_lines(log, "browser[t]: proxy refused 1 more client outside the browser"), 1u);
}

// The kernel names the socket at one end of a connection by its endpoints:
// the inode this process holds, and its user; a closed end has none.
TEST(BrowserClientCheck, TheSocketOfAnEndpointPairIsFound)
{
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket served = acceptor.accept();
    struct stat st {};
    ASSERT_EQ(::fstat(client.native_handle(), &st), 0);
    const auto found = mb::find_client_socket(client.local_endpoint(), acceptor.local_endpoint());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->inode, st.st_ino);
    EXPECT_EQ(found->uid, ::geteuid());
    // The accepted end is the other socket, looked up the other way round.
    ASSERT_EQ(::fstat(served.native_handle(), &st), 0);
    const auto back = mb::find_client_socket(served.local_endpoint(), served.remote_endpoint());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->inode, st.st_ino);
    // No such pair at all.
    EXPECT_FALSE(mb::find_client_socket({asio::ip::address_v4::loopback(), 1}, acceptor.local_endpoint()));
    // Closed by its owner, it lingers without an inode.
    const auto ended = client.local_endpoint();
    client.close();
    const auto gone = mb::find_client_socket(ended, acceptor.local_endpoint());
    EXPECT_TRUE(!gone || gone->inode == 0);

    // The tree below a process, itself first, its grandchildren included.
    vc::Process child = vc::Process::spawn({.argv = {"sh", "-c", "sleep 30 & sleep 30 & read go"},
                                            .in = vc::Stdio::Pipe, .out = vc::Stdio::Null, .err = vc::Stdio::Null});
    std::vector<int> tree;
    for (int i = 0; i < 400 && tree.size() < 3; ++i) {
        tree = mb::process_tree(child.pid());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(tree.size(), 3u);
    EXPECT_EQ(tree.front(), child.pid());
    for (int pid : tree)
        if (pid != child.pid())
            ::kill(pid, SIGKILL);
    child.close_stdin();
    (void)child.wait();
}

// A flood of clients from outside the browser, while the browser holds a
// connection of its own: each is refused unanswered, the log tells of them
// in two lines, and the walk of the browser's processes is made at most once
// an interval however many come.
TEST_F(BrowserProxyTest, AFloodOfOutsideClientsIsToldOnceAnInterval)
{
    vt::LogCapture log;
    on_loop([&] {
        proxy.reset();
        proxy = mb::BrowserProxy::start(loop.executor(),
                                        {.workspace_id = "t", .refusal_log_interval = std::chrono::hours(1)});
    });
    // The browser's own client: a request held open until the test ends.
    vc::Process holder = vc::Process::spawn(
        {.argv = {"sh", "-c", "read go; exec curl -sS --max-time 120 -x http://127.0.0.1:" + std::to_string(proxy->port())
                                  + " " + site->url("/hold")},
         .in = vc::Stdio::Pipe, .out = vc::Stdio::Null, .err = vc::Stdio::Null});
    on_loop([&] { proxy->admit_session(holder.pid()); });
    (void)!::write(holder.stdin_fd(), "\n", 1);
    holder.close_stdin();
    for (int i = 0; i < 3000 && held == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(held.load(), 1);

    constexpr int CLIENTS = 300;
    constexpr int AT_ONCE = 30;
    const auto started = std::chrono::steady_clock::now();
    asio::io_context io;
    for (int done = 0; done < CLIENTS; done += AT_ONCE) {
        std::vector<asio::ip::tcp::socket> sockets;
        for (int i = 0; i < AT_ONCE; ++i) {
            sockets.emplace_back(io).connect({asio::ip::address_v4::loopback(), proxy->port()});
            const std::string request = "GET " + site->url("/out") + " HTTP/1.1\r\nHost: x\r\n\r\n";
            asio::write(sockets.back(), asio::buffer(request));
        }
        for (auto& socket : sockets) {
            char reply[64];
            boost::system::error_code ec;
            EXPECT_EQ(asio::read(socket, asio::buffer(reply), ec), 0u);
            EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(refused(), static_cast<std::size_t>(CLIENTS));
    const std::uint64_t walks = on_loop([&] { return proxy->process_tree_walks(); });
    // One for the browser's first connection, then one an interval (1 s).
    EXPECT_LE(walks, 2 + static_cast<std::uint64_t>(seconds)) << seconds << " s";
    EXPECT_EQ(site->connections(), 1);
    EXPECT_EQ(count_lines(log, "proxy refused a client outside the browser"), 1u);
    on_loop([&] { proxy.reset(); });
    EXPECT_EQ(count_lines(log, "browser[t]: proxy refused 299 more clients outside the browser"), 1u);
    EXPECT_EQ(count_lines(log, "proxy refused"), 2u);
    (void)holder.wait();
}

// Bodies of every framing pass whole, both ways, forwarded and tunnelled,
// and a kept-alive connection's next request after a body of known length
// is read where that body ends.
TEST_F(BrowserProxyTest, LargeBodiesPassWhole)
{
    const fs::path out = fs::temp_directory_path() / ("bpx-" + std::to_string(::getpid()));
    fs::create_directories(out);
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const std::string upload_file = (out / "upload").string();
    vt::spit(upload_file, upload);
    const Case cases[] = {
        {{"-o", (out / "a").string(), site->url("/big")}, big},
        {{"-o", (out / "a").string(), site->url("/chunked")}, big},
        {{"-o", (out / "a").string(), site->url("/until-close")}, big},
        {{"-o", (out / "a").string(), "-p", site->url("/big")}, big},
        {{"-o", (out / "a").string(), "--data-binary", "@" + upload_file, site->url("/echo")}, upload},
        {{"-o", (out / "a").string(), "-p", "--data-binary", "@" + upload_file, site->url("/echo")}, upload},
        // Two on one connection to the proxy: the second follows the first's body.
        {{"-o", (out / "b").string(), site->url("/big"), "-o", (out / "a").string(), site->url("/small")}, "small"},
    };
    for (const Case& c : cases) {
        fs::remove(out / "a");
        fs::remove(out / "b");
        const CurlRun run = curl(c.args, true);
        EXPECT_EQ(run.code, 0) << c.args.back() << ": " << run.out;
        const std::string got = vt::slurp(out / "a");
        EXPECT_EQ(got.size(), c.expected.size()) << c.args.back();
        EXPECT_TRUE(got == c.expected) << c.args.back();
        if (fs::exists(out / "b"))
            EXPECT_TRUE(vt::slurp(out / "b") == big);
    }
    fs::remove_all(out);
}
