#include "quorv_ai_agent_vyn/mcp_os/browser/browser_proxy.hpp"

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/common/testing/net_test_server.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/address_guard.hpp"

namespace asio = boost::asio;
namespace vc = quorv_ai_agent_vyn::common;
namespace vt = quorv_ai_agent_vyn::common::testing;
namespace mb = quorv_ai_agent_vyn::mcp_os::browser;

namespace {

struct CurlRun {
    int code = -1;
    std::string out;
};

struct BrowserProxyTest : vt::LoopTest {
    std::unique_ptr<vt::TestServer> site;
    std::unique_ptr<mb::BrowserProxy> proxy;

    void SetUp() override
    {
        LoopTest::SetUp();
        site = std::make_unique<vt::TestServer>(loop, [](vt::TestConn& conn) -> asio::awaitable<void> {
            for (;;) {
                auto request = co_await conn.read_request();
                if (!request)
                    co_return;
                const bool written = co_await conn.respond(200, "site " + std::string(request->target()));
                if (!written)
                    co_return;
            }
        });
        proxy = on_loop([&] { return mb::BrowserProxy::start(loop.executor(), {.workspace_id = "t"}); });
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
    std::size_t lines = 0;
    for (const std::string& line : log.lines())
        lines += line.find("browser[t]: proxy refused a client outside the browser") != std::string::npos ? 1 : 0;
    EXPECT_EQ(lines, 2u);
}
