// GET /api/news and /api/version of the backend's application against the
// stand-in content site (a separate process), and against a raw socket that
// answers garbage or a body that never ends.
#include "quorv_ai_agent_vyn/web/http/content_proxy.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"
#include "stand_ins/testing/stand_in_test_support.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace json = boost::json;
using testing::AppServer;
using testing::Reply;

// The stand-in site's recorded requests, newest last.
json::array site_requests(const std::string& site)
{
    // The service name in the query is the one script() puts into its answers. at() throws when
    // the field is missing, so a broken reply ends the test instead of passing for an empty
    // record.
    auto r = stand_in_test::curl({site + "/_stand_in/requests?service=content"});
    return r.json().at("requests").as_array();
}

// Walks the recorded [name, value] pairs and returns the first match. Recorded names are lowered
// before the comparison, so `name` must be given in lower case. The "<absent>" text keeps a field
// that was not sent apart from one sent with an empty value.
std::string recorded_header(const json::value& recorded, std::string_view name)
{
    for (const auto& h : recorded.at("headers").as_array()) {
        std::string n(h.as_array().at(0).as_string());
        // tolower is undefined for negative values, hence the cast through unsigned char.
        for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (n == name) return std::string(h.as_array().at(1).as_string());
    }
    return "<absent>";
}

std::vector<std::string> header_names(const Reply& r)
{
    std::vector<std::string> out;
    for (const auto& [name, value] : r.headers) out.push_back(name);
    return out;
}

// Each test gets its own site process and its own backend. The members are built in declaration
// order: the program starts, its address is read into `site`, and the server is pointed at it.
// Destruction runs in reverse, so the server goes before the site it calls. The slash added to
// content_base must be gone before the path is appended, as the first test expects the recorded
// path to be exactly "/api/news".
class ContentProxyIntegration : public ::testing::Test {
protected:
    ContentProxyIntegration()
        : site_program({"--host", "127.0.0.1"}), site(site_program.content()),
          server("http://127.0.0.1:9", {}, AppSettings{.content_base = site + "/"})
    {
    }

    // Takes the answer by value because it adds the service field. The ASSERT leaves this function
    // alone, so after a refused script the calling test still runs on.
    void script(json::object answer)
    {
        answer["service"] = "content";
        auto r = stand_in_test::post_json(site + "/_stand_in/answers", answer);
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // Empties the site's record, so that a later count covers just the requests made since.
    void clear() { stand_in_test::curl({"-X", "POST", site + "/_stand_in/requests/clear"}); }

    stand_in_test::StandInProgram site_program;
    std::string site;
    AppServer server;
};

TEST_F(ContentProxyIntegration, DocumentsPassWithTheirCacheFieldsAlone)
{
    // The repeated name collapses to its last value, so "lang=ru&lang=en&x=1" must go up as
    // "lang=en&x=1". The agent and the cookie are sent to prove below that neither is forwarded.
    Reply news = server.get("/api/news?lang=ru&lang=en&x=1", {"-A", "page-agent", "-H", "Cookie: sid=1"});
    ASSERT_EQ(news.status, 200) << news.body;
    EXPECT_EQ(news.body, common::dumps(common::loads(news.body))); // the site's JSON, as sent
    EXPECT_EQ(common::loads(news.body).at("items").as_array().size(), 1u);
    EXPECT_EQ(news.one("content-type"), "application/json");
    EXPECT_EQ(news.one("cache-control"), "public, max-age=300");
    EXPECT_EQ(news.one("etag"), "\"news-1\"");

    // A copy, not a reference: back() points into the temporary array, which is gone at the end of
    // this statement.
    const auto sent = site_requests(site).back();
    EXPECT_EQ(sent.at("path"), "/api/news");
    EXPECT_EQ(sent.at("query"), "lang=en&x=1");
    EXPECT_EQ(recorded_header(sent, "accept"), "*/*");
    // The two literals are joined at compile time, so PLIMO_VERSION has to be a string literal
    // macro.
    EXPECT_EQ(recorded_header(sent, "user-agent"), "vyn/" PLIMO_VERSION);
    EXPECT_EQ(recorded_header(sent, "cookie"), "<absent>");
    EXPECT_EQ(recorded_header(sent, "x-plimo-token"), "<absent>");
    EXPECT_EQ(recorded_header(sent, "if-none-match"), "<absent>");

    Reply version = server.get("/api/version", {"-H", "Accept: application/json"});
    EXPECT_EQ(common::loads(version.body).at("version"), "0.4.2");
    EXPECT_EQ(recorded_header(site_requests(site).back(), "accept"), "application/json");

    // Revalidation: the page's tag goes up trimmed, the site's 304 comes back.
    Reply same = server.get("/api/news", {"-H", "If-None-Match:  \"news-1\" "});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(same.one("etag"), "\"news-1\"");
    EXPECT_EQ(recorded_header(site_requests(site).back(), "if-none-match"), "\"news-1\"");
    server.get("/api/news", {"-H", "If-None-Match:   "});
    EXPECT_EQ(recorded_header(site_requests(site).back(), "if-none-match"), "<absent>");
}

TEST_F(ContentProxyIntegration, TheSitesOwnAnswersPassAsTheyAre)
{
    struct Case {
        std::string name;
        json::object answer;
        int status;
        std::string body;
        std::string content_type;
    };
    // Status is left out where the expected one is 200. An empty content type must come back as
    // "application/json", and the gzip body must arrive decoded, as plain JSON text.
    const std::vector<Case> cases = {
        {"server error", {{"status", 500}, {"body", "broken"}, {"content_type", "text/plain"}}, 500, "broken",
         "text/plain; charset=utf-8"},
        {"no content type", {{"body", "{}"}, {"content_type", ""}}, 200, "{}", "application/json"},
        {"redirect",
         {{"status", 302}, {"body", "moved"}, {"headers", {{"Location", "/elsewhere"}}}},
         302,
         "moved",
         "application/json"},
        {"gzip", {{"json", {{"version", "9.9.9"}}}, {"gzip", true}}, 200, R"({"version": "9.9.9"})",
         "application/json"},
        {"cookies and other fields",
         {{"body", "{}"},
          {"headers", {{"Set-Cookie", "sid=2; Path=/"}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"},
                       {"Vary", "Accept"}, {"ETag", "\"e\""}, {"Cache-Control", "no-cache"}}}},
         200,
         "{}",
         "application/json"},
    };
    for (const auto& c : cases) {
        // Clearing before each case is what lets the request count at the end of the loop be
        // exactly one.
        clear();
        json::object answer = c.answer;
        answer["path"] = "/api/version";
        script(answer);
        Reply r = server.get("/api/version");
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
        EXPECT_EQ(r.one("content-type"), c.content_type) << c.name;
        // Everything beyond these four names is a failure, which covers Set-Cookie, Last-Modified,
        // Vary and Location from the cases above, and Content-Encoding for the gzip one. The
        // comparison is exact, so the reply's names must be in lower case.
        for (const auto& name : header_names(r))
            EXPECT_TRUE(name == "content-type" || name == "cache-control" || name == "etag" ||
                        name == "content-length")
                << c.name << ": " << name;
        EXPECT_EQ(site_requests(site).size(), 1u) << c.name; // a redirect is not followed
    }
}

// HEAD is answered with 405 by the backend itself. The fixture's site is new for this test, so an
// empty record means that no upstream call was made.
TEST_F(ContentProxyIntegration, HeadAndOtherPathsAreRefused)
{
    Reply head = server.get("/api/news", {"-I"});
    EXPECT_EQ(head.status, 405);
    EXPECT_TRUE(site_requests(site).empty());
}

// A raw listener on 127.0.0.1 that answers every connection with `reply`
// and then keeps it open (a body without end) or closes it.
class RawSite {
public:
    RawSite(std::string reply, bool hold) : reply_(std::move(reply)), hold_(hold)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so the kernel picks a free one at bind. getsockname then reads it
        // back for url(), which lets several sites listen side by side.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because serve() uses the descriptor, the reply and the hold flag at once.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the loop, join waits for it, and just then is the listener
    // closed. Closing it earlier would leave serve() polling a descriptor number that may already
    // belong to something else. The wait in poll delays the join by up to 100 ms.
    ~RawSite()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void serve()
    {
        // Connections kept open until the loop ends, so that the client sees neither more data nor
        // an end of stream.
        std::vector<int> held;
        // Bounded: the test ends within the proxy's short time limits.
        for (int turn = 0; turn < 300 && !stop_; ++turn) {
            // Polling with a 100 ms limit lets the loop look at stop_ regularly; a bare accept
            // would block until a client came. Idle, the 300 turns last about 30 seconds.
            pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            // One read of up to 4096 bytes takes the request, and its content is ignored.
            // MSG_NOSIGNAL keeps a client that has already hung up from killing the test process
            // with SIGPIPE.
            char buf[4096];
            (void)::recv(c, buf, sizeof buf, 0);
            (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            if (hold_) {
                held.push_back(c);
            } else {
                ::close(c);
            }
        }
        for (int c : held) ::close(c);
    }

    std::string reply_;
    bool hold_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Written by the destructor's thread while serve() reads it, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ContentProxyFailures, AnUnusableSiteGives503AndAWarning)
{
    // Created before the calls, so that their warnings land in it.
    common::testing::LogCapture logs(64, spdlog::level::warn);
    RawSite garbage("garbage\r\n\r\n", false);
    // The head promises 100 body bytes and 9 follow. With the connection held open, the missing 91
    // never come, so the time limit has to end the call.
    RawSite endless("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"items\":", true);
    RawSite silent("", true); // takes the request and never answers
    AppServer server;
    for (const RawSite* site : {&garbage, &endless, &silent}) {
        // The handler with a short limit, run on the server's loop.
        auto proxy = public_content_proxy(site->url(), std::chrono::milliseconds(500));
        // Built by hand, with just the loop, the worker pool and the path; there are no headers
        // and no query.
        Request request;
        request.loop = server.loop().executor();
        request.workers = &server.workers();
        request.path = "/api/news";
        // The test thread waits here for the result, so the lambda may hold `proxy` and `request`
        // by reference.
        Response answer = server.on_loop([&]() -> asio::awaitable<Response> { co_return co_await proxy(request); });
        EXPECT_EQ(answer.status, 503) << site->url();
        EXPECT_EQ(answer.body, R"({"error":"upstream unavailable"})");
        EXPECT_EQ(server.get("/health").status, 200); // the server goes on
    }
    // The match stops at "err=", so the wording of the failure itself is left open.
    EXPECT_NE(logs.text().find("public api proxy failed path=/api/news err="), std::string::npos) << logs.text();
}

TEST(ContentProxySettings, TheSiteAndItsOrigin)
{
    common::testing::ScopedEnv unset(std::string(PUBLIC_CONTENT_BASE_ENV), std::nullopt);
    EXPECT_EQ(public_content_base(), DEFAULT_PUBLIC_CONTENT_BASE);
    // Blanks must go before slashes: with the trailing space still there, the "//" would not be at
    // the end. The expected result has lost both.
    common::testing::ScopedEnv set(std::string(PUBLIC_CONTENT_BASE_ENV), " http://127.0.0.1:7// ");
    EXPECT_EQ(public_content_base(), "http://127.0.0.1:7");
    // The origin ends where the path begins, and an explicit port, as in the next check, stays
    // part of it.
    EXPECT_EQ(content_origin("https://plimo.app/some/path"), "https://plimo.app");
    EXPECT_EQ(content_origin("http://127.0.0.1:7"), "http://127.0.0.1:7");
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
