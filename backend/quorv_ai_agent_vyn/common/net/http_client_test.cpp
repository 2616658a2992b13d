/*
 * Drives HttpClient over real sockets against servers that run in the same process on loopback,
 * and checks the bodies, errors and connection counts that come back. The test thread hands each
 * client call to the event loop through on_loop and waits for a plain result; server handlers are
 * coroutines given that same loop. fetch() is the path for requests that should succeed, fail()
 * the one for requests that should end in an HttpError. Handlers either echo what they received,
 * so that an expected body proves what the client sent, or write raw bytes to play a broken or
 * stalled peer. A client must exist before either helper is called, and a test that needs other
 * options replaces the default one first.
 */
#include "quorv_ai_agent_vyn/common/net/http_client.hpp"

#include <fstream>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/common/testing/net_test_server.hpp"
#include "quorv_ai_agent_vyn/common/testing/sanitizers.hpp"

namespace quorv_ai_agent_vyn::common {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
using testing::TestCerts;
using testing::TestConn;
using testing::TestServer;

// An HttpError reduced to values that can outlive it. `phase` is set only when a time limit fired,
// so comparing it with an HttpPhase fails for every other kind of error.
struct Failure {
    HttpErrorKind kind;
    std::string text;
    std::optional<HttpPhase> phase;
};

// Compresses in a single deflate() call, which works because the output buffer is sized up front
// from deflateBound() and Z_FINISH passes the whole input at once.
std::string gzip(std::string_view data)
{
    z_stream z{};
    // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of
    // the zlib wrapper, which is what Content-Encoding: gzip means.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // The buffer was allocated for the worst case; without this cut the body would carry zero
    // bytes after the gzip trailer.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Resident memory of this process in kB, from the kernel's status file. substr(6) skips "VmRSS:",
// and stoul passes over the padding and stops at the unit. Gives 0 when no such line is found.
std::size_t rss_kb()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6));
    return 0;
}

// A loopback port nothing listens on.
std::uint16_t closed_port()
{
    asio::io_context io;
    // Port 0 lets the kernel pick a free port. The acceptor closes when the function returns, so a
    // later connect to that port is refused, as long as nobody else has bound it in between.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// Holds one client per test. SetUp builds a default one that trusts the test CA; construction,
// requests and the final destruction go through on_loop because the client is loop-only.
class HttpClientIntegration : public testing::LoopTest {
protected:
    std::unique_ptr<HttpClient> client;

    enum class TestCa { Trusted, NotTrusted };

    // Replaces the current client, along with its jar and its pool. The test CA is added to
    // whatever options the caller passes, overwriting extra_ca_file, unless NotTrusted is asked
    // for.
    void make_client(HttpClientOptions options = {}, TestCa ca = TestCa::Trusted)
    {
        if (ca == TestCa::Trusted)
            options.tls.extra_ca_file = TestCerts::get().ca_file();
        auto opt = std::make_shared<HttpClientOptions>(std::move(options));
        client = on_loop([this, opt] { return std::make_unique<HttpClient>(loop.executor(), *opt); });
    }

    void SetUp() override
    {
        LoopTest::SetUp();
        make_client();
    }

    void TearDown() override
    {
        // Destroying the client closes its idle sockets, so that has to happen on the loop and not
        // on the test thread.
        on_loop([this] { client.reset(); });
    }

    HttpResponse fetch(HttpRequest req)
    {
        // Capturing `req` by reference is enough: on_loop returns the finished response, so the
        // parameter outlives the coroutine.
        return on_loop([&]() -> asio::awaitable<HttpResponse> { co_return co_await client->request(req); });
    }

    // Caught on the loop: only plain values cross to the test thread.
    Failure fail(HttpRequest req)
    {
        return on_loop([&]() -> asio::awaitable<Failure> {
            try {
                co_await client->request(req);
            } catch (const HttpTimeoutError& e) {
                co_return Failure{e.kind(), e.what(), e.phase()};
            } catch (const HttpError& e) {
                co_return Failure{e.kind(), e.what(), std::nullopt};
            }
            // ADD_FAILURE and not FAIL, because FAIL contains a plain return, which a coroutine
            // may not have. The Failure returned next is a filler; its kind Closed could satisfy a
            // test that expects Closed, so the recorded failure is what makes an unexpected
            // success visible.
            ADD_FAILURE() << "request succeeded";
            co_return Failure{HttpErrorKind::Closed, "", std::nullopt};
        });
    }
};

// Answers every request on a connection with its method, path, and the
// Authorization and Cookie headers it carried, plus what `route` adds.
struct Echo {
    // Called once per request; it may change the status, which starts at 200, and returns extra
    // response headers. An empty function means 200 with none.
    std::function<std::vector<std::pair<std::string, std::string>>(const http::request<http::string_body>&, int&)> route;

    asio::awaitable<void> operator()(TestConn& c) const
    {
        // Serves many requests on one connection, so keep-alive is possible. It ends early when no
        // further request arrives or an answer cannot be written.
        for (int i = 0; i < 100; ++i) {
            auto req = co_await c.read_request();
            if (!req)
                co_return;
            int status = 200;
            auto headers = route ? route(*req, status) : std::vector<std::pair<std::string, std::string>>{};
            // A header that was not sent reads as an empty string, so "auth= cookie=" in an
            // expected body proves that neither went out. A plain GET of /x gives "GET /x auth=
            // cookie= body=".
            std::string body = std::string(req->method_string()) + " " + std::string(req->target()) +
                               " auth=" + std::string((*req)[http::field::authorization]) +
                               " cookie=" + std::string((*req)[http::field::cookie]) + " body=" + req->body();
            if (!co_await c.respond(status, body, headers))
                co_return;
        }
    }
};

// Two requests in a row must share one connection, the second with a compressed body.
TEST_F(HttpClientIntegration, ReusesOneConnectionEncodesQueryAndDecodesGzip)
{
    const std::string text(100000, 'z');
    TestServer server(loop, [&](TestConn& c) -> asio::awaitable<void> {
        for (int i = 0; i < 10; ++i) {
            auto req = co_await c.read_request();
            if (!req)
                co_return;
            std::vector<std::pair<std::string, std::string>> headers;
            std::string body;
            if (req->target().starts_with("/gz")) {
                headers.emplace_back("Content-Encoding", "gzip");
                body = gzip(text);
            } else {
                // Echoing the target and Accept-Encoding lets the test see the exact bytes of the
                // request line and which codings the client asks for.
                body = std::string(req->target()) + " " + std::string((*req)[http::field::accept_encoding]);
            }
            co_await c.respond(200, std::move(body), std::move(headers));
        }
    });
    // The URL already has a query, so the parameters are joined with "&". The space becomes %20,
    // the "&" inside a value %26 so that it does not split the value, and "ü" its two UTF-8 bytes,
    // %C3%BC.
    auto r1 = fetch({.url = server.url("/a?x=1"), .query = {{"after seq", "5&6"}, {"t", "ü"}}});
    EXPECT_EQ(r1.status, 200);
    EXPECT_EQ(r1.body, "/a?x=1&after%20seq=5%266&t=%C3%BC gzip, deflate");
    auto r2 = fetch({.url = server.url("/gz")});
    EXPECT_EQ(r2.body, text);
    // One accepted connection for two requests shows the reuse, and one idle connection shows that
    // it went back to the pool after the second body was read to its end.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(client->idle_connections(), 1u);
}

TEST_F(HttpClientIntegration, RetriesOnFreshConnectionWhenPooledOneWasClosed)
{
    // Answers one request per connection without saying so, then closes.
    TestServer server(loop, [](TestConn& c) -> asio::awaitable<void> {
        // The answer does not announce the close, so the client has reason to pool a connection
        // that is about to die.
        if (co_await c.read_request())
            co_await c.respond(200, "ok");
        c.stream.close();
    });
    EXPECT_EQ(fetch({.url = server.url()}).body, "ok");
    EXPECT_EQ(fetch({.url = server.url()}).body, "ok");
    EXPECT_EQ(fetch({.method = "POST", .url = server.url(), .body = "x"}).body, "ok");
    // Three requests, three connections: no request fails on the dead pooled one, the POST with a
    // body included. The count is the same whether the client notices the close before or after it
    // tries to write.
    EXPECT_EQ(server.connections(), 3);
}

// Each redirect lands on an Echo answer, whose body shows the method, credentials and request body
// that survived the hop.
TEST_F(HttpClientIntegration, RedirectsKeepAuthorizationOnlyWithinTheOrigin)
{
    // The second server differs from the first only in its port, which is enough to make it
    // another origin.
    TestServer other(loop, Echo{});
    const std::string other_url = other.url("/landed");
    TestServer server(loop, Echo{[&](const auto& req, int& status) -> std::vector<std::pair<std::string, std::string>> {
        std::string t(req.target());
        if (t == "/same") {
            status = 302;
            // A relative Location with a fragment: the follow-up request must go to /landed?q=1,
            // as the fragment is never sent.
            return {{"Location", "/landed?q=1#frag"}};
        }
        if (t == "/cross") {
            status = 301;
            return {{"Location", other_url}};
        }
        if (t == "/see-other") {
            status = 303;
            return {{"Location", "/landed"}};
        }
        if (t == "/temporary") {
            // Unlike 303, a 307 must repeat the method and the body, hence "POST ... body=payload"
            // in the cases below.
            status = 307;
            return {{"Location", "/landed"}};
        }
        // Any other path, /landed among them, keeps status 200 and ends the chain.
        return {};
    }});
    struct Case {
        std::string method, path, expected;
    };
    const Case cases[] = {
        {"GET", "/same", "GET /landed?q=1 auth=Bearer tok cookie= body="},
        {"GET", "/cross", "GET /landed auth= cookie= body="},
        {"POST", "/see-other", "GET /landed auth=Bearer tok cookie= body="},
        {"POST", "/temporary", "POST /landed auth=Bearer tok cookie= body=payload"},
    };
    for (const auto& c : cases) {
        auto r = fetch({.method = c.method, .url = server.url(c.path), .headers = {{"Authorization", "Bearer tok"}},
                        .body = c.method == "POST" ? "payload" : ""});
        EXPECT_EQ(r.body, c.expected) << c.path;
        EXPECT_EQ(r.status, 200);
    }
    // With following off, the 302 itself is the result and its Location comes back unresolved,
    // fragment included. Looking it up in lower case also shows that header names match without
    // regard to case.
    auto r = fetch({.url = server.url("/same"), .redirects = Redirects::DoNotFollow});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers.get("location"), "/landed?q=1#frag");
}

TEST_F(HttpClientIntegration, RedirectLoopIsATypedError)
{
    // A small limit keeps the test short; each answer, the one for /again included, redirects to
    // /again, so only the limit can end the chain.
    make_client({.max_redirects = 5});
    TestServer server(loop, Echo{[](const auto&, int& status) -> std::vector<std::pair<std::string, std::string>> {
        status = 302;
        return {{"Location", "/again"}};
    }});
    auto f = fail({.url = server.url("/start")});
    EXPECT_EQ(f.kind, HttpErrorKind::RedirectLoop);
    EXPECT_NE(f.text.find("more than 5 redirects"), std::string::npos) << f.text;
}

// A cookie restored by hand and one set by the server under the same name both stay in the jar,
// yet a single value per name may go out.
TEST_F(HttpClientIntegration, CookiesSetByResponsesGoOutOnePerName)
{
    TestServer server(loop, Echo{[](const auto& req, int&) -> std::vector<std::pair<std::string, std::string>> {
        // The second cookie has no Path; its default is derived from /health and is "/", so it
        // matches /next as well.
        if (req.target() == "/health")
            return {{"Set-Cookie", "vyn-mcp-router-affinity=podA; Path=/; HttpOnly"}, {"Set-Cookie", "x=1"}};
        return {};
    }});
    client->cookies().set("vyn-mcp-router-affinity", "restored");
    fetch({.url = server.url("/health")});
    auto r = fetch({.url = server.url("/next")});
    // The server's podA wins over the restored value, both in the request and in header_all().
    EXPECT_EQ(r.body, "GET /next auth= cookie=vyn-mcp-router-affinity=podA; x=1 body=");
    EXPECT_EQ(client->cookies().header_all(), "vyn-mcp-router-affinity=podA; x=1");
    try {
        // get() by name refuses to choose between the two stored cookies, which also proves that
        // the restored one was not overwritten.
        client->cookies().get("vyn-mcp-router-affinity");
        FAIL() << "no conflict";
    } catch (const CookieConflictError& e) {
        EXPECT_STREQ(e.what(), "Multiple cookies exist with name=vyn-mcp-router-affinity");
    }
}

// The server offers a cookie with each answer, so the second request would carry it if the first
// answer had been stored.
TEST_F(HttpClientIntegration, ClientWithoutCookiesNeitherStoresNorSends)
{
    HttpClientOptions options;
    options.keep_cookies = false;
    make_client(options);
    TestServer server(loop, Echo{[](const auto&, int&) -> std::vector<std::pair<std::string, std::string>> {
        return {{"Set-Cookie", "sid=1; Path=/"}};
    }});
    fetch({.url = server.url("/a")});
    EXPECT_EQ(fetch({.url = server.url("/b")}).body, "GET /b auth= cookie= body=");
    EXPECT_EQ(client->cookies().header_all(), "");
}

TEST_F(HttpClientIntegration, ConnectToPinsEachConnectionToTheGivenAddresses)
{
    // Two servers on one port at two loopback addresses; the URL's name is
    // never resolved.
    std::vector<std::string> seen;
    // Builds a handler that logs its own name and the Host header. `who` is captured by value
    // because the parameter is gone once recorder returns.
    auto recorder = [&seen](std::string who) {
        return [&seen, who](TestConn& c) -> asio::awaitable<void> {
            for (int i = 0; i < 10; ++i) {
                auto req = co_await c.read_request();
                if (!req)
                    co_return;
                seen.push_back(who + " " + std::string((*req)[http::field::host]));
                if (!co_await c.respond(200, who))
                    co_return;
            }
        };
    };
    TestServer a(loop, recorder("a"));
    // Same port as a, on another loopback address, so a single URL can lead to either server and
    // only connect_to decides which.
    TestServer b(loop, recorder("b"), nullptr, "127.0.0.3", a.port());
    // The .invalid domain is reserved and never resolves, so an answer proves that the pinned
    // address was used without a lookup.
    const std::string url = "http://pinned.invalid:" + std::to_string(a.port()) + "/x";
    const auto at_b = asio::ip::make_address("127.0.0.3");
    const auto at_a = asio::ip::make_address("127.0.0.1");
    auto pinned = [&](asio::ip::address to) {
        return HttpRequest{.url = url, .redirects = Redirects::DoNotFollow, .connect_to = {to}};
    };
    EXPECT_EQ(fetch(pinned(at_b)).body, "b");
    // The idle connection to b is not one a request pinned to a may use.
    EXPECT_EQ(fetch(pinned(at_a)).body, "a");
    // Back to b: the connection from the first request is still idle and its peer matches, so it
    // is reused and both counts stay at 1.
    EXPECT_EQ(fetch(pinned(at_b)).body, "b");
    EXPECT_EQ(a.connections(), 1);
    EXPECT_EQ(b.connections(), 1);
    const std::string host = "pinned.invalid:" + std::to_string(a.port());
    // The Host header carries the URL's name and port, never the pinned address.
    EXPECT_EQ(seen, (std::vector<std::string>{"b " + host, "a " + host, "b " + host}));

    // Pinning covers a single hop, so asking for redirects as well is refused with InvalidUrl.
    auto followed = pinned(at_a);
    followed.redirects = Redirects::Follow;
    EXPECT_EQ(fail(followed).kind, HttpErrorKind::InvalidUrl);
}

TEST_F(HttpClientIntegration, StatusErrorNamesCodeAndReason)
{
    TestServer server(loop, Echo{[](const auto&, int& status) -> std::vector<std::pair<std::string, std::string>> {
        status = 502;
        return {};
    }});
    // A 502 is an ordinary answer for request(); only raise_for_status() turns it into an
    // exception.
    auto r = fetch({.url = server.url("/health")});
    try {
        r.raise_for_status();
        FAIL();
    } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.status(), 502);
        EXPECT_EQ(std::string(e.what()), "Server error '502 Bad Gateway' for url '" + server.url("/health") + "'");
    }
}

// Each of the three failures changes one thing against a request that works: the name in the
// certificate, for an IP address and for a host name, or the trusted CA.
TEST_F(HttpClientIntegration, TlsVerifiesCertificateAndName)
{
    const auto& certs = TestCerts::get();
    TestServer good(loop, Echo{}, certs.server_context("server"));
    TestServer wrong(loop, Echo{}, certs.server_context("wrong_name"));
    EXPECT_EQ(fetch({.url = good.url("/x")}).body, "GET /x auth= cookie= body=");

    // The CA is trusted here, so the name check alone can fail. An IP address in the URL is
    // compared with the certificate's addresses, which gives a different text from the host name
    // case below.
    auto mismatch = fail({.url = wrong.url("/x")});
    EXPECT_EQ(mismatch.kind, HttpErrorKind::Tls);
    EXPECT_NE(mismatch.text.find("IP address mismatch"), std::string::npos) << mismatch.text;

    // A host name, mapped to loopback by the resolve hook.
    HttpClientOptions named;
    // Sends any name to loopback, so the connection needs no DNS while the certificate is still
    // checked against the name in the URL.
    named.resolve = [](const std::string&, std::uint16_t) -> asio::awaitable<std::vector<asio::ip::address>> {
        co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
    };
    make_client(named);
    const std::string good_port = std::to_string(good.port());
    const std::string wrong_port = std::to_string(wrong.port());
    EXPECT_EQ(fetch({.url = "https://localhost:" + good_port + "/n"}).status, 200);
    auto name = fail({.url = "https://localhost:" + wrong_port + "/n"});
    EXPECT_EQ(name.kind, HttpErrorKind::Tls);
    EXPECT_NE(name.text.find("hostname mismatch"), std::string::npos) << name.text;

    // Without the test CA: the system store alone does not trust it.
    make_client({}, TestCa::NotTrusted);
    // The same server and path succeeded with the first client; the absent test CA is the only
    // difference.
    auto untrusted = fail({.url = good.url("/x")});
    EXPECT_EQ(untrusted.kind, HttpErrorKind::Tls);
    EXPECT_NE(untrusted.text.find("certificate verify failed"), std::string::npos) << untrusted.text;
}

TEST_F(HttpClientIntegration, EachTimeLimitFiresInItsPhase)
{
    // One connection per origin lets a single open stream exhaust the pool in the last part of the
    // test.
    make_client({.max_connections_per_origin = 1});
    const auto limits = HttpTimeouts::all(300ms);
    // Accepts and never speaks: a TLS handshake waits forever.
    TestServer silent(loop, [](TestConn&) -> asio::awaitable<void> { co_await TestConn::hang(); });
    // Reads the request, never answers.
    TestServer mute(loop, [](TestConn& c) -> asio::awaitable<void> {
        co_await c.read_request();
        co_await TestConn::hang();
    });
    // Answers headers and the start of the body, then stalls.
    TestServer stall(loop, [](TestConn& c) -> asio::awaitable<void> {
        co_await c.read_request();
        // The header block is complete, so that phase ends; 3 of the promised 100 bytes follow,
        // and the wait for the rest counts as ReadBody.
        co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
        co_await TestConn::hang();
    });

    struct Case {
        std::string url;
        std::string body;
        HttpPhase phase;
    };
    // An https URL on a plain server that stays silent: TCP connects, then the handshake gets no
    // reply. The handshake belongs to the connect phase.
    const std::string https_silent = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
    // The 64 MiB body is far more than socket buffers hold, so with a peer that never reads, the
    // write itself must stall. The requests without a body are written at once and stall later.
    const Case cases[] = {
        {https_silent, "", HttpPhase::Connect},
        {silent.url(), std::string(64 << 20, 'w'), HttpPhase::Write},
        {mute.url(), "", HttpPhase::ReadHeaders},
        {stall.url(), "", HttpPhase::ReadBody},
    };
    for (const auto& c : cases) {
        auto f = fail({.method = c.body.empty() ? "GET" : "POST", .url = c.url, .body = c.body, .timeouts = limits});
        EXPECT_EQ(f.kind, HttpErrorKind::Timeout) << f.text;
        EXPECT_EQ(f.phase, c.phase) << f.text;
        EXPECT_NE(f.text.find("timed out after 300 ms"), std::string::npos) << f.text;
    }

    // Pool: the only connection is held by an open stream.
    auto f = on_loop([&]() -> asio::awaitable<Failure> {
        // A longer limit than the second request's, so the stream that holds the connection does
        // not time out first.
        HttpRequest first{.url = stall.url(), .timeouts = HttpTimeouts::all(5s)};
        // stream() returns after the headers, with the body unread. `held` stays in scope until
        // the coroutine ends, which keeps the only connection taken while the second request
        // waits.
        auto held = co_await client->stream(first);
        try {
            HttpRequest second{.url = stall.url(), .timeouts = limits};
            co_await client->request(second);
        } catch (const HttpTimeoutError& e) {
            co_return Failure{e.kind(), e.what(), e.phase()};
        }
        co_return Failure{HttpErrorKind::Closed, "", std::nullopt};
    });
    EXPECT_EQ(f.phase, HttpPhase::PoolAcquire) << f.text;
    EXPECT_NE(f.text.find("wait for a pooled connection"), std::string::npos) << f.text;
}

TEST_F(HttpClientIntegration, BrokenPeersEndInTypedErrors)
{
    // Generous, since none of these failures should come from a time limit; a client that hung
    // would report Timeout and not match the expected kind.
    const auto limits = HttpTimeouts::all(5s);
    struct Case {
        std::string name;
        std::string answer; // written after the request; then the server closes
        HttpErrorKind kind;
        std::string phrase;
    };
    // Where a length is given for a bad coding it matches the bytes sent (9 for "not gzip!"), so
    // the framing is valid and only decoding can fail. Chunk size "10" is hexadecimal, so 16 bytes
    // are promised and 10 arrive. The 1 MB header line exceeds the default 64 KiB limit. The br
    // literal is split because "b" would otherwise be read as part of the \xff escape. "gzip, br"
    // is refused although each coding alone is supported.
    const Case cases[] = {
        {"cut mid-chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789",
         HttpErrorKind::EarlyEnd, "peer closed connection without sending complete message body (incomplete chunked read)"},
        {"cut before length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", HttpErrorKind::EarlyEnd,
         "(received 5 of 100 bytes)"},
        {"no answer", "", HttpErrorKind::EarlyEnd, "peer closed connection without sending a complete response"},
        {"garbage", "SSH-2.0-OpenSSH_9.2\r\n\r\n", HttpErrorKind::Protocol, "invalid HTTP response"},
        {"header line of 1 MB", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'h') + "\r\n\r\n",
         HttpErrorKind::TooLarge, "response header block"},
        {"bad gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 9\r\n\r\nnot gzip!",
         HttpErrorKind::Protocol, "cannot decode the compressed body"},
        {"bad br", "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 10\r\n\r\n\xff\xff\xff\xff" "brotli",
         HttpErrorKind::Protocol, "cannot decode the compressed body"},
        // A coding with no decoder is never handed on as the body's bytes.
        {"unknown coding", "HTTP/1.1 200 OK\r\nContent-Encoding: zstd\r\nContent-Length: 4\r\n\r\n(\xb5/\xfd",
         HttpErrorKind::Protocol, "unsupported content encoding 'zstd'"},
        {"two codings", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip, br\r\nContent-Length: 2\r\n\r\nxy",
         HttpErrorKind::Protocol, "unsupported content encoding 'gzip, br'"},
    };
    for (const auto& c : cases) {
        // A new server per case, so no connection from an earlier case can be reused. It reads the
        // request first, so the client is already waiting for an answer when the bytes or the
        // close arrive.
        TestServer server(loop, [&](TestConn& c2) -> asio::awaitable<void> {
            co_await c2.read_request();
            co_await c2.write(c.answer);
            c2.stream.close();
        });
        auto f = fail({.url = server.url(), .timeouts = limits});
        EXPECT_EQ(f.kind, c.kind) << c.name << ": " << f.text;
        EXPECT_NE(f.text.find(c.phrase), std::string::npos) << c.name << ": " << f.text;
    }

    auto refused = fail({.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/"});
    EXPECT_EQ(refused.kind, HttpErrorKind::Connect);
    EXPECT_NE(refused.text.find("connection refused by 127.0.0.1:"), std::string::npos) << refused.text;

    // The system resolver's own failure, without a query leaving the host: a
    // label longer than DNS's 63 bytes cannot be encoded, so the resolver
    // refuses it at once. (A well-formed unknown name would wait on whatever
    // nameserver the host has, and one that drops queries outlasts the limit.)
    const std::string unencodable = std::string(64, 'n') + ".invalid";
    auto dns = fail({.url = "http://" + unencodable + "/", .timeouts = limits});
    EXPECT_EQ(dns.kind, HttpErrorKind::Resolve) << dns.text;
    EXPECT_NE(dns.text.find("cannot resolve host " + unencodable), std::string::npos) << dns.text;

    // A scheme other than http or https is refused as a bad URL, not reported as a connection
    // failure.
    auto bad = fail({.url = "ftp://127.0.0.1/"});
    EXPECT_EQ(bad.kind, HttpErrorKind::InvalidUrl);
}

TEST_F(HttpClientIntegration, EndlessBodyMeetsTheWholeBodyCap)
{
    TestServer server(loop, [](TestConn& c) -> asio::awaitable<void> {
        co_await c.read_request();
        if (!co_await c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"))
            co_return;
        // The size line is hexadecimal: 10000 is 65536, the same as the 0x10000 bytes that follow.
        // A mismatch would turn the test into one about broken framing.
        const std::string chunk = "10000\r\n" + std::string(0x10000, 'i') + "\r\n";
        // Up to about 6.5 GB without a final chunk; in practice the loop ends when the client
        // drops the connection and the write reports failure.
        for (int i = 0; i < 100000; ++i)
            if (!co_await c.write_ref(chunk))
                co_return;
    });
    // The cap is 1048576 bytes, exactly 16 chunks, so data from the 17th takes the body over it.
    // The cap is set on the request and replaces the client's 128 MiB default.
    auto f = fail({.url = server.url(), .max_body_bytes = 1 << 20});
    EXPECT_EQ(f.kind, HttpErrorKind::TooLarge);
    EXPECT_NE(f.text.find("exceeds 1048576 bytes"), std::string::npos) << f.text;
}

TEST_F(HttpClientIntegration, StreamsAGigabyteInFlatMemory)
{
    // 1 GiB, sent as 1024 blocks of 1 MiB; a client that buffered the body would exceed the 64 MiB
    // allowance many times over.
    constexpr std::size_t total = std::size_t(1) << 30;
    TestServer server(loop, [&](TestConn& c) -> asio::awaitable<void> {
        co_await c.read_request();
        if (!co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n"))
            co_return;
        // One block, never copied: the client's memory is what is measured.
        const std::string block(1 << 20, 'b');
        for (std::size_t sent = 0; sent < total; sent += block.size())
            if (!co_await c.write_ref(block))
                co_return;
    });
    // Taken once server and client exist, so only growth during the transfer counts. The server
    // shares this process, so its memory is part of the figure too.
    const std::size_t before = rss_kb();
    std::size_t peak = before;
    auto received = on_loop([&]() -> asio::awaitable<std::size_t> {
        HttpRequest req{.url = server.url()};
        auto s = co_await client->stream(std::move(req));
        std::size_t n = 0;
        // Each read before the end gives at least one byte, so `total` rounds are enough for the
        // whole body, and a stream that never ended could not loop forever.
        for (std::size_t reads = 0; reads < total; ++reads) {
            auto piece = co_await s.read();
            if (piece.empty())
                break;
            // Only the size is kept, as the view is valid just until the next read.
            n += piece.size();
            // Sampling every 1024th read keeps the cost of parsing /proc out of most rounds while
            // still following the peak.
            if (reads % 1024 == 0)
                peak = std::max(peak, rss_kb());
        }
        co_return n;
    });
    EXPECT_EQ(received, total);
    // AddressSanitizer keeps freed blocks in quarantine, so resident memory
    // there says nothing about what the stream holds.
    if (!testing::ADDRESS_SANITIZER)
        EXPECT_LT(peak - before, 64u * 1024) << "RSS grew by " << (peak - before) << " kB";
    // The stream was read to its end, so its connection went back to the pool instead of being
    // closed.
    EXPECT_EQ(client->idle_connections(), 1u);
}

TEST_F(HttpClientIntegration, ClosedClientRefusesRequests)
{
    on_loop([this] { client->close(); });
    // Kind Closed, rather than Connect, shows that the request was refused before any attempt to
    // reach the port.
    auto f = fail({.url = "http://127.0.0.1:1/"});
    EXPECT_EQ(f.kind, HttpErrorKind::Closed);
}

} // namespace
} // namespace quorv_ai_agent_vyn::common
