#include "quorv_ai_agent_vyn/mcp_os/web/web_fetch.hpp"

#include <iconv.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <brotli/encode.h>
#include <zlib.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/common/testing/net_test_server.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/address_guard.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/web_fetch_detail.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
namespace http = boost::beast::http;
namespace asio = boost::asio;
namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace vc = quorv_ai_agent_vyn::common;
namespace wd = quorv_ai_agent_vyn::mcp_os::web_detail;
using vc::testing::ScopedEnv;
using vc::testing::TestCerts;
using vc::testing::TestConn;
using vc::testing::TestServer;

namespace {

using namespace std::chrono_literals;

const std::string BLOCKED_TEXT(wd::BLOCKED_LOCAL);

struct Answer {
    std::string text;
    bool error = false;
    friend bool operator==(const Answer&, const Answer&) = default;
};
std::ostream& operator<<(std::ostream& os, const Answer& a) { return os << (a.error ? "error: " : "ok: ") << a.text; }

Answer call(std::string_view tool, json::object args)
{
    json::value v(std::move(args));
    const json::object result = vm::call_tool(tool, v);
    EXPECT_EQ(result.size(), 2u);
    return {std::string(result.at("content").as_array().at(0).as_object().at("text").as_string()),
            result.at("isError").as_bool()};
}

std::string gzip(std::string_view data)
{
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string brotli(std::string_view data)
{
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    std::size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                          reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

std::string cp1251(std::string_view utf8)
{
    const iconv_t cd = ::iconv_open("CP1251", "UTF-8");
    std::string out(utf8.size(), '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t in_left = utf8.size();
    char* dst = out.data();
    std::size_t dst_left = out.size();
    (void)::iconv(cd, &in, &in_left, &dst, &dst_left);
    ::iconv_close(cd);
    out.resize(out.size() - dst_left);
    return out;
}

// One routed page server on 127.0.0.1 (the guard's test allowance) under the
// scripted names pub.test and a.pub.test; 127.0.0.2 and 127.0.0.3 stay
// local addresses the guard refuses unless a test allows them.
struct WebToolsTest : vc::testing::LoopTest {
    using Route = std::function<asio::awaitable<bool>(TestConn&, const http::request<http::string_body>&)>;
    std::map<std::string, Route> routes;
    std::mutex seen_mutex;
    std::vector<std::string> seen;
    std::map<std::string, std::vector<std::string>> names;
    std::unique_ptr<TestServer> server;
    ScopedEnv flag{"VYN_ALLOW_LOCAL_FETCH", std::nullopt};

    static void SetUpTestSuite() { wd::set_pool_tls_for_tests({.extra_ca_file = TestCerts::get().ca_file()}); }

    void SetUp() override
    {
        LoopTest::SetUp();
        wd::set_guard_test_allowance({asio::ip::make_address("127.0.0.1")});
        names = {{"pub.test", {"127.0.0.1"}}, {"a.pub.test", {"127.0.0.1"}}, {"meta.test", {"169.254.169.254"}}};
        wd::set_guard_resolver_for_tests([this](const std::string& host) {
            boost::system::error_code ec;
            (void)asio::ip::make_address(host, ec);
            if (!ec)
                return wd::ResolveAnswer{{host}, {}};
            const std::lock_guard lock(seen_mutex);
            const auto it = names.find(host);
            return it == names.end() ? wd::ResolveAnswer{{}, "Name or service not known"} : wd::ResolveAnswer{it->second, {}};
        });
        server = std::make_unique<TestServer>(loop, handler("pub"));
    }
    void TearDown() override
    {
        server.reset();
        wd::set_guard_resolver_for_tests(nullptr);
        wd::set_guard_test_allowance({});
    }

    TestServer::Handler handler(std::string who)
    {
        return [this, who](TestConn& c) -> asio::awaitable<void> {
            for (int i = 0; i < 50; ++i) {
                auto req = co_await c.read_request();
                if (!req)
                    co_return;
                const std::string target(req->target());
                {
                    const std::lock_guard lock(seen_mutex);
                    seen.push_back(who + " " + target + " cookie=" + std::string((*req)[http::field::cookie]));
                }
                const auto it = routes.find(target.substr(0, target.find('?')));
                bool keep = false;
                if (it != routes.end())
                    keep = co_await it->second(c, *req);
                else
                    keep = co_await c.respond(404, "");
                if (!keep)
                    co_return;
            }
        };
    }

    std::string url(const std::string& path, const std::string& host = "pub.test") const
    {
        return "http://" + host + ":" + std::to_string(server->port()) + path;
    }
    std::vector<std::string> requests()
    {
        const std::lock_guard lock(seen_mutex);
        return seen;
    }

    static Route page(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {})
    {
        return [=](TestConn& c, const auto&) -> asio::awaitable<bool> { co_return co_await c.respond(status, body, headers); };
    }
    static Route redirect(std::string location, int status = 302)
    {
        return page(status, "moved", {{"Location", location}});
    }
    // A body that never ends: chunks until the client goes away.
    static Route endless(std::string chunk)
    {
        return [chunk](TestConn& c, const auto&) -> asio::awaitable<bool> {
            if (!co_await c.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"))
                co_return false;
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
            const std::string framed = size + chunk + "\r\n";
            for (int i = 0; i < 20000; ++i) // 1.3 GB at most
                if (!co_await c.write_ref(framed))
                    co_return false;
            co_return false;
        };
    }
    static Route stalled()
    {
        return [](TestConn& c, const auto&) -> asio::awaitable<bool> {
            co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
            co_await TestConn::hang(30s);
            co_return false;
        };
    }
};

TEST_F(WebToolsTest, FetchReturnsThePageTextUnderItsHeader)
{
    routes["/"] = page(200, "<p>Hi <a href='/x'>x</a></p>", {{"Content-Type", "text/html; charset=utf-8"}});
    EXPECT_EQ(call("WebFetch", {{"url", "  " + url("/") + " "}}),
              (Answer{"URL: " + url("/") + "\nStatus: 200\nContent-Type: text/html\n---\nHi \n[link href=" + url("/x") +
                          "]\nx",
                      false}));
}

TEST_F(WebToolsTest, FetchEdgeCases)
{
    const std::string k1(1024, 'a');
    routes["/cap"] = page(200, k1, {{"Content-Type", "text/plain"}});
    routes["/cap1"] = page(200, k1 + "b", {{"Content-Type", "text/plain"}});
    routes["/404"] = page(404, "");
    routes["/404b"] = page(404, "Not Found\n");
    routes["/500"] = page(500, "<p>readable</p>", {{"Content-Type", "text/html"}});
    routes["/r1"] = redirect("/r2");
    routes["/r2"] = redirect(url("/ok", "a.pub.test"), 301);
    routes["/ok"] = page(200, "done", {{"Content-Type", "text/plain"}});
    routes["/pdf"] = page(200, std::string("%PDF\0\0", 6), {{"Content-Type", "application/pdf"}});
    routes["/nul"] = page(200, std::string("a\0b", 3), {{"Content-Type", "application/json"}});
    routes["/untyped"] = page(200, "  <p>x</p>");
    routes["/letter"] = page(200, "x <p>");
    routes["/cp1251"] = page(200, "\xcf\xf0\xe8", {{"Content-Type", "text/plain; charset=windows-1251"}});
    routes["/emoji"] = page(200, std::string(999, 'e') + "\U0001F600", {{"Content-Type", "text/plain"}});
    routes["/emoji1"] = page(200, std::string(1000, 'e') + "\U0001F600", {{"Content-Type", "text/plain"}});
    routes["/stall"] = stalled();
    const std::string head = "\nStatus: 200\nContent-Type: ";
    struct Row {
        json::object args;
        Answer want;
    };
    const std::vector<Row> rows = {
        {{{"url", url("/cap")}, {"max_bytes", 10}}, {"URL: " + url("/cap") + head + "text/plain\n---\n" + k1, false}},
        {{{"url", url("/cap1")}, {"max_bytes", "1024"}},
         {"URL: " + url("/cap1") + head + "text/plain\nNote: content truncated\n---\n" + k1, false}},
        {{{"url", url("/404")}}, {"HTTP 404 for " + url("/404"), true}},
        {{{"url", url("/404b")}}, {"HTTP 404 for " + url("/404b") + "\nNot Found", true}},
        {{{"url", url("/500")}}, {"HTTP 500 for " + url("/500") + "\n<p>readable</p>", true}},
        {{{"url", url("/r1")}}, {"URL: " + url("/ok", "a.pub.test") + head + "text/plain\n---\ndone", false}},
        {{{"url", url("/pdf?a'b")}},
         {"binary content-type (application/pdf); not returned as text. Use Download with url=\"" + url("/pdf?a'b") +
              "\" and a workspace path to save the file.",
          true}},
        {{{"url", url("/nul")}}, {"URL: " + url("/nul") + head + "application/json\n---\nab", false}},
        {{{"url", url("/untyped")}}, {"URL: " + url("/untyped") + head + "unknown\n---\nx", false}},
        {{{"url", url("/letter")}}, {"URL: " + url("/letter") + head + "unknown\n---\nx <p>", false}},
        {{{"url", url("/cp1251")}}, {"URL: " + url("/cp1251") + head + "text/plain\n---\nПри", false}},
        {{{"url", url("/emoji")}, {"max_chars", 50}},
         {"URL: " + url("/emoji") + head + "text/plain\n---\n" + std::string(999, 'e') + "\U0001F600", false}},
        {{{"url", url("/emoji1")}, {"max_chars", 1000.9}},
         {"URL: " + url("/emoji1") + head + "text/plain\nNote: content truncated\n---\n" + std::string(1000, 'e'), false}},
        {{{"url", url("/stall")}, {"timeout_seconds", "2.5"}}, {"timeout after 2.5s", true}},
        {{{"url", url("/stall")}, {"timeout_seconds", "nan"}}, {"timeout after 1.0s", true}},
        {{{"url", url("/stall")}, {"timeout_seconds", true}}, {"timeout after 1.0s", true}},
        {{{"url", url("/stall")}, {"timeout_seconds", 0.2}}, {"timeout after 1.0s", true}},
        {{{"url", url("/ok")}, {"timeout_seconds", "inf"}}, {"URL: " + url("/ok") + head + "text/plain\n---\ndone", false}},
        {{{"url", nullptr}}, {"url is required", true}},
        {{{"url", 5}}, {"only http/https URLs are allowed", true}},
        {{{"url", "http://nowhere.test/"}}, {"", true}},
    };
    for (const Row& row : rows) {
        const Answer got = call("WebFetch", row.args);
        if (row.want.text.empty()) {
            EXPECT_TRUE(got.error && got.text.starts_with("fetch failed: ")) << got;
            continue;
        }
        EXPECT_EQ(got, row.want) << json::serialize(row.args);
    }
    json::object bad{{"url", url("/ok")}, {"timeout_seconds", "abc"}};
    json::value v(bad);
    EXPECT_THROW((void)vm::call_tool("WebFetch", v), std::invalid_argument);
    json::value bad_int(json::object{{"url", url("/ok")}, {"max_bytes", "3.5"}});
    EXPECT_THROW((void)vm::call_tool("WebFetch", bad_int), std::invalid_argument);
}

TEST_F(WebToolsTest, BodiesAreReadInTheirContentCodingAndDeclaredCharset)
{
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const std::string hello = "<p>Привет, мир</p>";
    const std::string pdf = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n" + std::string(5000, 'x');
    struct Row {
        std::string path;
        std::string body;
        Headers headers;
        json::object extra;
        Answer want; // text after the "Content-Type: " line; a whole error text when error
    };
    const auto typed = [](std::string type) { return Headers{{"Content-Type", std::move(type)}}; };
    const auto times = [](std::string_view unit, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += unit;
        return out;
    };
    const std::vector<Row> rows = {
        {"/br", brotli("plain text, brotli-coded"), {{"Content-Type", "text/plain"}, {"Content-Encoding", "br"}}, {},
         {"text/plain\n---\nplain text, brotli-coded", false}},
        {"/br-html", brotli(hello), {{"Content-Type", "text/html"}, {"Content-Encoding", "BR"}}, {},
         {"text/html\n---\nПривет, мир", false}},
        // The coded bytes are never passed on as the page.
        {"/zstd", "(\xb5/\xfd\x04", {{"Content-Type", "text/plain"}, {"Content-Encoding", "zstd"}}, {},
         {"unsupported content encoding 'zstd'", true}},
        // A declared binary type is refused whatever its first bytes hold.
        {"/pdf", pdf, typed("application/pdf"), {}, {"application/pdf", true}},
        {"/png", "\x89PNG\r\n\x1a\n-no-nul-here", typed("image/png"), {}, {"image/png", true}},
        {"/zip", "PK\x03\x04-no-nul", typed("application/zip"), {}, {"application/zip", true}},
        {"/octets", "looks like text", typed("application/octet-stream"), {}, {"application/octet-stream", true}},
        {"/docx", "PK", typed("application/vnd.openxmlformats-officedocument.wordprocessingml.document"), {},
         {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", true}},
        {"/svg", "<svg><text>hi</text></svg>", typed("image/svg+xml"), {}, {"image/svg+xml\n---\n<svg><text>hi</text></svg>", false}},
        // Character sets: the header, then the markup's own declaration.
        {"/cp-header", cp1251(hello), typed("text/html; charset=\"Windows-1251\""), {}, {"text/html\n---\nПривет, мир", false}},
        {"/cp-meta", "<html><head><meta charset=windows-1251></head>" + cp1251(hello), typed("text/html"), {},
         {"text/html\n---\nПривет, мир", false}},
        {"/cp-equiv",
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">" + cp1251(hello), {}, {},
         {"unknown\n---\nПривет, мир", false}},
        {"/cp-xml", "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a>" + cp1251("Пр") + "</a>",
         typed("application/xml"), {}, {"application/xml\n---\n<?xml version=\"1.0\" encoding=\"windows-1251\"?><a>Пр</a>", false}},
        // latin1 is read as browsers read it: windows-1252 (0x80 is the euro sign).
        {"/latin1", "caf\xe9 \x80", typed("text/plain; charset=latin1"), {}, {"text/plain\n---\ncafé €", false}},
        {"/koi8", "\xf0\xd2\xc9", typed("text/plain; charset=KOI8-R"), {}, {"text/plain\n---\nПри", false}},
        // Beyond the label table, a name iconv knows.
        {"/iconv", "\xcf\xf0\xe8", typed("text/plain; charset=CP1251"), {}, {"text/plain\n---\nПри", false}},
        // The header wins over the page's own declaration.
        {"/both", "<meta charset=koi8-r>" + cp1251("При"), typed("text/html; charset=windows-1251"), {},
         {"text/html\n---\nПри", false}},
        // JSON is UTF-8 whatever it declares.
        {"/json", "{\"a\": \"При\"}", typed("application/json; charset=windows-1251"), {},
         {"application/json\n---\n{\"a\": \"При\"}", false}},
        // A label no decoder knows: the UTF-8 road, and the answer says so.
        {"/unknown", "caf\xc3\xa9", typed("text/plain; charset=x-no-such-set"), {},
         {"text/plain\nNote: unknown charset 'x-no-such-set'; decoded as UTF-8\n---\ncafé", false}},
        // Decoded before the character cap: 1500 letters of two UTF-8 bytes each.
        {"/cut", cp1251(times("я", 1500)), typed("text/plain; charset=windows-1251"), {{"max_chars", 1000}},
         {"text/plain\nNote: content truncated\n---\n" + times("я", 1000), false}},
    };
    for (const Row& row : rows)
        routes[row.path] = page(200, row.body, row.headers);
    for (const Row& row : rows) {
        json::object args = row.extra;
        args["url"] = url(row.path);
        const Answer got = call("WebFetch", args);
        if (!row.want.error) {
            EXPECT_EQ(got, (Answer{"URL: " + url(row.path) + "\nStatus: 200\nContent-Type: " + row.want.text, false}))
                << row.path;
        } else if (row.want.text.find(' ') == std::string::npos) {
            EXPECT_EQ(got, (Answer{"binary content-type (" + row.want.text + "); not returned as text. Use Download with url='" +
                                       url(row.path) + "' and a workspace path to save the file.",
                                   true}))
                << row.path;
        } else {
            EXPECT_TRUE(got.error && got.text.starts_with("fetch failed: ") &&
                        got.text.find(row.want.text) != std::string::npos)
                << row.path << ": " << got;
        }
    }
}

// A body of one byte every two seconds, until `stop` (at most two minutes).
WebToolsTest::Route dripping(std::atomic<int>& started, std::atomic<bool>& stop)
{
    return [&started, &stop](TestConn& c, const auto&) -> asio::awaitable<bool> {
        if (!co_await c.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\n"))
            co_return false;
        ++started;
        for (int i = 0; i < 60 && !stop; ++i) {
            if (!co_await c.write("."))
                break;
            co_await TestConn::hang(2s);
        }
        co_return false;
    };
}

// Slow web calls through the local tool endpoint, on the backend's own pool
// size, leave the file tools their threads: every Read answers while six
// web calls wait on a server that trickles.
TEST_F(WebToolsTest, SlowWebCallsLeaveTheFileToolsTheirThreads)
{
    process_test::TempDir dir;
    vc::testing::spit(dir.path() / "a.txt", "1234567");
    vm::register_task_workspace("t-web", dir.path());
    vc::WorkerPool pool(4);
    vm::McpEndpoint endpoint{.pool = &pool};
    std::atomic<int> started{0};
    std::atomic<bool> stop{false};
    routes["/drip"] = dripping(started, stop);

    const auto tools_call = [](int id, std::string name, json::object args) {
        return json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                                            {"params", json::object{{"name", std::move(name)}, {"arguments", std::move(args)}}}});
    };
    std::atomic<int> web_answers{0};
    // However the test ends, the drips stop and the calls end before what
    // they use goes.
    struct EndCalls {
        std::atomic<bool>& stop;
        std::atomic<int>& answers;
        ~EndCalls()
        {
            stop = true;
            for (int i = 0; i < 3000 && answers < 6; ++i)
                std::this_thread::sleep_for(10ms);
        }
    } end_calls{stop, web_answers};
    for (int i = 0; i < 6; ++i) {
        json::object args{{"url", url("/drip")}, {"timeout_seconds", 3}};
        if (i % 2 == 1)
            args["path"] = "d" + std::to_string(i) + ".txt";
        const std::string body = tools_call(i, i % 2 == 0 ? "WebFetch" : "Download", std::move(args));
        // The body is the coroutine's own parameter: a lambda's captures
        // would end with the lambda, before the call.
        auto task = [](const vm::McpEndpoint& e, std::string body, std::atomic<int>& answers) -> asio::awaitable<void> {
            (void)co_await vm::handle_mcp(e, std::move(body), "t-web");
            ++answers;
        };
        loop.spawn(task(endpoint, body, web_answers), "web call");
    }
    for (int i = 0; i < 2000 && started < 6; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(started.load(), 6);

    for (int i = 0; i < 20; ++i) {
        const std::string body = tools_call(100 + i, "Read", json::object{{"path", "a.txt"}});
        auto read = [&endpoint, body]() -> asio::awaitable<std::optional<vm::McpAnswer>> {
            auto answer = vm::handle_mcp(endpoint, body, "t-web");
            try {
                co_return co_await vc::with_timeout(std::move(answer), 2s, "Read");
            } catch (const vc::TimeoutError&) {
                co_return std::nullopt;
            }
        };
        const std::optional<vm::McpAnswer> got = on_loop(read);
        ASSERT_TRUE(got) << "Read " << i << " had no answer while the web calls waited";
        const json::value& text = got->body.at("result").at("content").at(0).at("text");
        EXPECT_NE(std::string(text.as_string()).find("1234567"), std::string::npos) << text;
    }
    EXPECT_EQ(web_answers.load(), 0) << "the web calls were still waiting on the server";

    stop = true;
    for (int i = 0; i < 3000 && web_answers < 6; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(web_answers.load(), 6);
    vm::unregister_task_workspace("t-web");
}

TEST_F(WebToolsTest, HugeAndCompressedBodiesStopAtTheCap)
{
    routes["/endless"] = endless(std::string(64 * 1024, 'z'));
    const std::string bomb = gzip(std::string(200 * 1024 * 1024, 'q'));
    routes["/bomb"] = page(200, bomb, {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}});
    for (const char* path : {"/endless", "/bomb"}) {
        const Answer got = call("WebFetch", {{"url", url(path)}, {"max_chars", 100000}});
        EXPECT_FALSE(got.error) << got.text.substr(0, 200);
        EXPECT_NE(got.text.find("Note: content truncated\n---\n"), std::string::npos) << path;
    }
}

TEST_F(WebToolsTest, RedirectsAreFollowedHopByHopBehindTheGuard)
{
    for (int i = 0; i < 6; ++i)
        routes["/c" + std::to_string(i)] = redirect("/c" + std::to_string(i + 1));
    routes["/c6"] = page(200, "end", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(call("WebFetch", {{"url", url("/c1")}}).text, "URL: " + url("/c6") + "\nStatus: 200\nContent-Type: text/plain\n---\nend");
    EXPECT_EQ(call("WebFetch", {{"url", url("/c0")}}), (Answer{"too many redirects", true}));

    // A server on a refused address records nothing.
    std::atomic<int> reached{0};
    TestServer local(loop, [&](TestConn&) -> asio::awaitable<void> { ++reached; co_return; }, nullptr, "127.0.0.2",
                     server->port());
    routes["/to-local"] = redirect("http://127.0.0.2:" + std::to_string(server->port()) + "/x");
    routes["/to-meta"] = redirect("http://meta.test/latest/meta-data/");
    routes["/to-ftp"] = redirect("ftp://pub.test/x");
    routes["/to-nohost"] = redirect("http:///x");
    EXPECT_EQ(call("WebFetch", {{"url", url("/to-local")}}), (Answer{BLOCKED_TEXT, true}));
    EXPECT_EQ(call("Download", {{"url", url("/to-local")}, {"path", "x.bin"}}), (Answer{BLOCKED_TEXT, true}));
    EXPECT_EQ(call("WebFetch", {{"url", url("/to-meta")}}), (Answer{BLOCKED_TEXT, true}));
    EXPECT_EQ(call("WebFetch", {{"url", url("/to-ftp")}}), (Answer{"only http/https URLs are allowed", true}));
    EXPECT_EQ(call("WebFetch", {{"url", url("/to-nohost")}}), (Answer{"invalid URL: missing host", true}));
    EXPECT_EQ(local.connections(), 0);
    EXPECT_EQ(reached.load(), 0);
}

TEST_F(WebToolsTest, ANameIsResolvedOncePerHopAndOnlyThatAddressIsReached)
{
    // Answers the guard's address first and another one after: a rebinding
    // name. Both are allowed here, so only the binding keeps the second out.
    wd::set_guard_test_allowance({asio::ip::make_address("127.0.0.1"), asio::ip::make_address("127.0.0.3")});
    TestServer other(loop, handler("other"), nullptr, "127.0.0.3", server->port());
    int asked = 0;
    wd::set_guard_resolver_for_tests([&](const std::string&) {
        return wd::ResolveAnswer{{asked++ == 0 ? "127.0.0.1" : "127.0.0.3"}, {}};
    });
    routes["/"] = page(200, "first", {{"Content-Type", "text/plain"}});
    const std::size_t before = wd::guard_resolutions();
    EXPECT_EQ(call("WebFetch", {{"url", url("/", "rebind.pub.test")}}).text.substr(0, 4), "URL:");
    EXPECT_EQ(wd::guard_resolutions(), before + 1);
    EXPECT_EQ(other.connections(), 0);
    EXPECT_EQ(requests(), (std::vector<std::string>{"pub / cookie="}));
}

TEST_F(WebToolsTest, TheUrlIsRequestedInItsPercentEncodedForm)
{
    routes["/wiki/%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0"] = page(200, "m", {{"Content-Type", "text/plain"}});
    routes["/p%25zz"] = page(200, "z", {{"Content-Type", "text/plain"}});
    names["xn--e1afmkfd.xn--p1ai"] = {"127.0.0.1"};
    const Answer moscow = call("WebFetch", {{"url", url("/wiki/\u041c\u043e\u0441\u043a\u0432\u0430")}});
    EXPECT_TRUE(moscow.text.starts_with("URL: " + url("/wiki/%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0") + "\n")) << moscow;
    const Answer pct = call("WebFetch", {{"url", url("/p%zz?q=a b")}});
    EXPECT_TRUE(pct.text.starts_with("URL: " + url("/p%25zz?q=a%20b") + "\n")) << pct;
    const Answer idn = call("WebFetch", {{"url", url("/p%zz", "\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444")}});
    EXPECT_TRUE(idn.text.starts_with("URL: " + url("/p%25zz", "xn--e1afmkfd.xn--p1ai") + "\n")) << idn;
}

TEST_F(WebToolsTest, HostileUrlsAndLocationsEndAsErrorsOrBoundedAnswers)
{
    routes["/ok"] = page(200, "ok", {{"Content-Type", "text/plain"}});
    routes["/nul-loc"] = redirect(std::string("/o\0k", 4));
    routes["/bad-utf8-loc"] = redirect("/\xff\xfe?\xc3");
    routes["/%FF%FE"] = page(200, "bytes", {{"Content-Type", "text/plain"}});
    routes["/o%00k"] = page(200, "nul", {{"Content-Type", "text/plain"}});
    routes["/huge-loc"] = redirect("/" + std::string(1 << 20, 'l'));

    // Bytes outside the URI set leave as escapes, whatever they are.
    EXPECT_EQ(call("WebFetch", {{"url", url("/bad-utf8-loc")}}).text,
              "URL: " + url("/%FF%FE?%C3") + "\nStatus: 200\nContent-Type: text/plain\n---\nbytes");
    EXPECT_EQ(call("WebFetch", {{"url", url(std::string("/o\0k", 4))}}).text,
              "URL: " + url("/o%00k") + "\nStatus: 200\nContent-Type: text/plain\n---\nnul");
    // The client's parser takes no NUL in a header.
    const Answer nul_loc = call("WebFetch", {{"url", url("/nul-loc")}});
    EXPECT_TRUE(nul_loc.error && nul_loc.text.starts_with("fetch failed: ")) << nul_loc;
    // Larger than any server takes in its request line: a failure, not a
    // hang or a crash.
    for (const std::string& huge : {url("/" + std::string(10 << 20, 'u')), url("/huge-loc")}) {
        const Answer got = call("WebFetch", {{"url", huge}});
        EXPECT_TRUE(got.error) << got.text.substr(0, 200);
        EXPECT_TRUE(got.text.starts_with("fetch failed: ") || got.text.starts_with("HTTP 4")) << got.text.substr(0, 200);
    }
    EXPECT_EQ(call("WebFetch", {{"url", url("/ok")}}).text.substr(0, 5), "URL: ");
}

TEST_F(WebToolsTest, NoCookieOfOneCallGoesOutWithTheNext)
{
    routes["/set"] = page(200, "s", {{"Set-Cookie", "sid=secret; Path=/"}});
    routes["/next"] = page(200, "n");
    call("WebFetch", {{"url", url("/set")}});
    call("WebFetch", {{"url", url("/next")}});
    EXPECT_EQ(requests(), (std::vector<std::string>{"pub /set cookie=", "pub /next cookie="}));
}

TEST_F(WebToolsTest, CertificatesAreVerifiedOnceWithNoSecondTry)
{
    const auto& certs = TestCerts::get();
    TestServer good(loop, handler("good"), certs.server_context("server"));
    TestServer expired(loop, handler("expired"), certs.server_context("expired"));
    TestServer self_signed(loop, handler("self"), certs.server_context("self_signed"));
    routes["/"] = page(200, "tls", {{"Content-Type", "text/plain"}});
    auto https = [](const TestServer& s) { return "https://pub.test:" + std::to_string(s.port()) + "/"; };
    EXPECT_EQ(call("WebFetch", {{"url", https(good)}}).text, "URL: " + https(good) + "\nStatus: 200\nContent-Type: text/plain\n---\ntls");
    for (const TestServer* s : {&expired, &self_signed}) {
        const Answer fetch = call("WebFetch", {{"url", https(*s)}});
        EXPECT_TRUE(fetch.error && fetch.text.starts_with("fetch failed: ")) << fetch;
        const Answer download = call("Download", {{"url", https(*s)}, {"path", "t.bin"}});
        EXPECT_TRUE(download.error && download.text.starts_with("download failed: ")) << download;
        EXPECT_EQ(s->connections(), 2);
    }
}

TEST(WebClientPool, ThirtyTwoThreadsBuildOneClientAndAFailedBuildIsTriedAgain)
{
    std::atomic<int> attempts{0};
    wd::WebClientPool pool({}, [&] {
        if (attempts++ == 0)
            throw std::runtime_error("first build fails");
    });
    EXPECT_THROW(pool.client(), std::runtime_error);
    std::vector<std::thread> threads;
    std::vector<vc::HttpClient*> got(32);
    for (int i = 0; i < 32; ++i)
        threads.emplace_back([&, i] { got[i] = &pool.client(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(pool.builds(), 1u);
    for (auto* c : got)
        EXPECT_EQ(c, got[0]);
}

struct DownloadTest : WebToolsTest {
    process_test::TempDir tmp;
    fs::path root = tmp.path() / "w";
    std::optional<vm::WorkspaceRootScope> bound;

    void SetUp() override
    {
        WebToolsTest::SetUp();
        fs::create_directories(root / ".plimo/meta");
        bound.emplace(root);
    }
    void TearDown() override
    {
        bound.reset();
        WebToolsTest::TearDown();
    }
    std::vector<std::string> files()
    {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file())
                out.push_back(fs::relative(e.path(), root).native());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(DownloadTest, EdgeCases)
{
    const std::string k1(1024, 'd');
    routes["/f"] = page(200, k1, {{"Content-Type", "image/jpeg"}});
    routes["/f1"] = page(200, k1 + "x", {{"Content-Type", "image/jpeg"}});
    routes["/404"] = page(404, "gone");
    routes["/r"] = redirect("/f");
    struct Row {
        json::object args;
        Answer want;
        int requests;
    };
    const std::string ok_tail = "\nURL: " + url("/f") + "\nContent-Type: image/jpeg";
    const std::vector<Row> rows = {
        {{{"url", url("/f")}, {"path", "   "}}, {"path is required", true}, 0},
        {{{"url", url("/f")}}, {"path is required", true}, 0},
        {{{"url", url("/f")}, {"path", ".plimo/x"}}, {"protected path: .plimo", true}, 0},
        {{{"url", url("/f")}, {"path", "sub/../.plimo/meta/a"}}, {"protected path: .plimo", true}, 0},
        {{{"url", url("/f")}, {"path", "../outside.bin"}}, {"path outside workspace: ../outside.bin", true}, 1},
        {{{"url", url("/f1")}, {"path", "big.bin"}, {"max_bytes", 100}},
         {"download exceeds max_bytes=1024 for " + url("/f1"), true}, 1},
        {{{"url", url("/404")}, {"path", "nf.bin"}}, {"HTTP 404 for " + url("/404"), true}, 1},
        {{{"url", url("/r")}, {"path", "images/a.jpg"}, {"max_bytes", 1024}},
         {"downloaded 1024 bytes \u2192 images/a.jpg" + ok_tail, false}, 2},
        {{{"url", url("/f")}, {"path", (root / "abs.jpg").native()}}, {"downloaded 1024 bytes \u2192 abs.jpg" + ok_tail, false}, 1},
        {{{"url", url("/f")}, {"path", "new/dir/c.jpg"}, {"create_dirs", false}},
         {"downloaded 1024 bytes \u2192 new/dir/c.jpg" + ok_tail, false}, 1},
    };
    for (const Row& row : rows) {
        const std::size_t before = requests().size();
        EXPECT_EQ(call("Download", row.args), row.want) << json::serialize(row.args);
        EXPECT_EQ(requests().size() - before, static_cast<std::size_t>(row.requests)) << json::serialize(row.args);
    }
    EXPECT_EQ(files(), (std::vector<std::string>{"abs.jpg", "images/a.jpg", "new/dir/c.jpg"}));
    EXPECT_FALSE(fs::exists(tmp.path() / "outside.bin"));
    EXPECT_EQ(vc::testing::slurp(root / "images/a.jpg"), k1);
}

TEST_F(DownloadTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary)
{
    routes["/f"] = page(200, "new", {{"Content-Type", "text/plain"}});
    vc::testing::spit(root / "ro/a.txt", "old");
    ::chmod((root / "ro").c_str(), 0555);
    // root writes through any mode; there the destination is a folder with
    // a file in it, which the final rename cannot replace either.
    const bool as_root = ::geteuid() == 0;
    json::value args(json::object{{"url", url("/f")}, {"path", as_root ? "ro" : "ro/a.txt"}});
    EXPECT_ANY_THROW((void)vm::call_tool("Download", args));
    ::chmod((root / "ro").c_str(), 0755);
    EXPECT_EQ(vc::testing::slurp(root / "ro/a.txt"), "old");
    EXPECT_EQ(files(), (std::vector<std::string>{"ro/a.txt"}));
}

TEST_F(DownloadTest, AFolderSwappedForALinkDuringTheTransferCannotMoveTheWrite)
{
    fs::create_directories(root / "d");
    fs::create_directories(tmp.path() / "elsewhere");
    routes["/f"] = [this](TestConn& c, const auto&) -> asio::awaitable<bool> {
        // The destination's folder becomes a link out of the workspace
        // after the path was checked and before the bytes arrive.
        fs::remove_all(root / "d");
        fs::create_directory_symlink(tmp.path() / "elsewhere", root / "d");
        co_return co_await c.respond(200, "payload");
    };
    json::value args(json::object{{"url", url("/f")}, {"path", "d/f.bin"}});
    try {
        const json::object r = vm::call_tool("Download", args);
        EXPECT_TRUE(r.at("isError").as_bool()) << json::serialize(r);
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere/f.bin"));
}

// A workspace on the fixture host: the file lands there, where Read and the
// file tree look, not in the local stub; the refusals are the local ones.
struct DownloadSshTest : WebToolsTest {
    vc::testing::SshdFixture sshd;
    vm::SshConnection conn{vm::SshHost({.host = std::string(vc::testing::SshdFixture::ALIAS)})};
    process_test::TempDir tmp;
    fs::path stub = tmp.path() / "stub";
    fs::path ws = sshd.dir() / "remote files/ws";
    std::optional<vm::WorkspaceBindingScope> bound;

    void SetUp() override
    {
        WebToolsTest::SetUp();
        sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
        fs::create_directories(ws / ".plimo/meta");
        fs::create_directories(stub / ".plimo");
        bound.emplace(vm::WorkspaceBinding{
            .local_root = stub,
            .remote = std::make_shared<const vm::SshHost>(
                vm::SshHostFields{.host = std::string(vc::testing::SshdFixture::ALIAS), .remote_path = ws.native()})});
    }
    void TearDown() override
    {
        bound.reset();
        WebToolsTest::TearDown();
    }
    static std::vector<std::string> files_in(const fs::path& dir)
    {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file())
                out.push_back(fs::relative(e.path(), dir).native());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(DownloadSshTest, TheFileLandsOnTheHostWithTheLocalRefusals)
{
    const std::string k1(1024, 'd');
    routes["/f"] = page(200, k1, {{"Content-Type", "image/jpeg"}});
    routes["/f1"] = page(200, k1 + "x", {{"Content-Type", "image/jpeg"}});
    routes["/404"] = page(404, "gone");
    // Promises more than it sends, then hangs up.
    routes["/cut"] = [](TestConn& c, const auto&) -> asio::awaitable<bool> {
        co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial");
        co_return false;
    };
    vc::testing::spit(ws / "keep.bin", "old");
    const std::string ok_tail = "\nURL: " + url("/f") + "\nContent-Type: image/jpeg";
    struct Row {
        json::object args;
        Answer want;
    };
    const std::vector<Row> rows = {
        {{{"url", url("/f")}, {"path", "images/a.jpg"}}, {"downloaded 1024 bytes \u2192 images/a.jpg" + ok_tail, false}},
        {{{"url", url("/f")}, {"path", (ws / "abs.jpg").native()}}, {"downloaded 1024 bytes \u2192 abs.jpg" + ok_tail, false}},
        {{{"url", url("/f")}, {"path", "keep.bin"}}, {"downloaded 1024 bytes \u2192 keep.bin" + ok_tail, false}},
        {{{"url", url("/f")}, {"path", " "}}, {"path is required", true}},
        {{{"url", url("/f")}, {"path", ".plimo/x"}}, {"protected path: .plimo", true}},
        {{{"url", url("/f")}, {"path", "../outside.bin"}}, {"path outside workspace: ../outside.bin", true}},
        {{{"url", url("/f1")}, {"path", "big.bin"}, {"max_bytes", 1024}},
         {"download exceeds max_bytes=1024 for " + url("/f1"), true}},
        {{{"url", url("/404")}, {"path", "nf.bin"}}, {"HTTP 404 for " + url("/404"), true}},
        {{{"url", "http://127.0.0.2/"}, {"path", "l.bin"}}, {BLOCKED_TEXT, true}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(call("Download", row.args), row.want) << json::serialize(row.args);
    const Answer in_meta = call("Download", {{"url", url("/f")}, {"path", (ws / ".plimo/meta/x").native()}});
    EXPECT_TRUE(in_meta.error && in_meta.text.starts_with("protected path: ")) << in_meta;
    EXPECT_EQ(vc::testing::slurp(ws / "images/a.jpg"), k1);
    EXPECT_EQ(vc::testing::slurp(ws / "keep.bin"), k1);

    // A transfer cut short writes nothing over the old file.
    vc::testing::spit(ws / "keep.bin", "old");
    const Answer cut = call("Download", {{"url", url("/cut")}, {"path", "keep.bin"}});
    EXPECT_TRUE(cut.error && cut.text.starts_with("download failed: ")) << cut;
    EXPECT_EQ(vc::testing::slurp(ws / "keep.bin"), "old");

    EXPECT_EQ(files_in(ws), (std::vector<std::string>{"abs.jpg", "images/a.jpg", "keep.bin"}));
    EXPECT_EQ(files_in(stub), (std::vector<std::string>{}));
    EXPECT_FALSE(fs::exists(ws.parent_path() / "outside.bin"));
}

// --- On a private loopback ------------------------------------------------------
//
// The guard with the system resolver, as the tools meet it: the test re-runs
// itself under `unshare -rmn`, where `lo` also carries a public-looking
// address, a private one and the metadata service's three, a hosts file of
// its own is bind-mounted over /etc/hosts, resolv.conf is empty and nothing
// leads out. A recording server listens on port 80 of every address, so a
// refusal can be checked to have reached nothing anywhere.

const std::vector<std::string> NETNS_ADDRESSES = {"127.0.0.1",       "::1",          "198.18.0.1",
                                                  "10.77.0.1",       "169.254.169.254", "100.100.100.200",
                                                  "fd00:ec2::254"};

constexpr std::string_view NETNS_HOSTS = "127.0.0.1 localhost\n"
                                         "::1 localhost\n"
                                         "198.18.0.1 pub.test\n"
                                         "10.77.0.1 intranet.test xn--e1afmkfd.xn--p1ai\n"
                                         "169.254.169.254 meta.test\n"
                                         "198.18.0.1 mixed-a.test\n"
                                         "::1 mixed-a.test\n"
                                         "::1 mixed-b.test\n"
                                         "198.18.0.1 mixed-b.test\n";

TEST(WebToolsOnAPrivateLoopback, RunInANetworkNamespace)
{
    const vc::RunResult probe = vc::run({.argv = {"unshare", "-rmn", "ip", "link", "set", "lo", "up"}});
    if (probe.returncode != 0)
        GTEST_SKIP() << "no user and network namespace with ip here: " << probe.err;
    process_test::TempDir tmp;
    tmp.write("hosts", std::string(NETNS_HOSTS));
    tmp.write("resolv.conf", "");
    std::vector<char> self(4096);
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    ASSERT_GT(n, 0);
    std::string script = "set -e; ip link set lo up; ";
    for (const std::string& a : NETNS_ADDRESSES) {
        if (a == "127.0.0.1" || a == "::1")
            continue;
        script += a.find(':') != std::string::npos ? "ip -6 addr add " + a + "/128 dev lo nodad; "
                                                   : "ip addr add " + a + "/32 dev lo; ";
    }
    script += "mount --bind " + vc::shlex_quote((tmp.path() / "hosts").native()) + " /etc/hosts; ";
    script += "mount --bind " + vc::shlex_quote((tmp.path() / "resolv.conf").native()) + " /etc/resolv.conf; ";
    script += "exec " + vc::shlex_quote(std::string(self.data(), static_cast<std::size_t>(n))) +
              " --gtest_also_run_disabled_tests --gtest_filter='WebOnPrivateLoopback.DISABLED_*'";
    const vc::RunResult r = vc::run({.argv = {"unshare", "-rmn", "sh", "-c", script},
                                     .env = {.set = {{"PLIMO_TEST_WEB_NETNS", "1"}}}},
                                    {.timeout = std::chrono::seconds(240)});
    EXPECT_EQ(r.returncode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 5 tests"), std::string::npos) << r.out;
}

// The half that runs in the namespace; disabled so that only the test above
// runs it.
struct WebOnPrivateLoopback : vc::testing::LoopTest {
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> reached; // address -> "target host" per request
    std::vector<std::unique_ptr<TestServer>> servers;
    ScopedEnv flag{"VYN_ALLOW_LOCAL_FETCH", std::nullopt};

    static void SetUpTestSuite()
    {
        if (std::getenv("PLIMO_TEST_WEB_NETNS") != nullptr)
            wd::set_pool_tls_for_tests({.extra_ca_file = TestCerts::get().ca_file()});
    }

    void SetUp() override
    {
        if (std::getenv("PLIMO_TEST_WEB_NETNS") == nullptr)
            GTEST_SKIP() << "runs only inside WebToolsOnAPrivateLoopback.RunInANetworkNamespace";
        LoopTest::SetUp();
        for (const std::string& a : NETNS_ADDRESSES)
            servers.push_back(std::make_unique<TestServer>(loop, recorder(a), nullptr, a, 80));
    }
    void TearDown() override
    {
        servers.clear();
        wd::set_guard_resolver_for_tests(nullptr);
    }

    TestServer::Handler recorder(std::string address)
    {
        return [this, address](TestConn& c) -> asio::awaitable<void> {
            for (int i = 0; i < 50; ++i) {
                auto req = co_await c.read_request();
                if (!req)
                    co_return;
                const std::string target(req->target());
                {
                    const std::lock_guard lock(mutex);
                    reached[address].push_back(target + " " + std::string((*req)[http::field::host]));
                }
                std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "text/plain"}};
                int status = 200;
                const auto hop = [&](std::string location) {
                    status = 302;
                    headers.emplace_back("Location", std::move(location));
                };
                if (target.starts_with("/r/") && target != "/r/0")
                    hop("/r/" + std::to_string(std::stoi(target.substr(3)) - 1));
                else if (target == "/to-loopback")
                    hop("http://127.0.0.1/x");
                else if (target == "/to-meta")
                    hop("http://meta.test/latest/meta-data/");
                else if (target == "/to-ftp")
                    hop("ftp://pub.test/x");
                else if (target == "/to-nohost")
                    hop("http:///x");
                if (!co_await c.respond(status, address + " " + target, headers))
                    co_return;
            }
        };
    }
    std::map<std::string, std::vector<std::string>> take()
    {
        const std::lock_guard lock(mutex);
        return std::exchange(reached, {});
    }
    int connections() const
    {
        int total = 0;
        for (const auto& s : servers)
            total += s->connections();
        return total;
    }
    static std::string fetched(const std::string& url, const std::string& body)
    {
        return "URL: " + url + "\nStatus: 200\nContent-Type: text/plain\n---\n" + body;
    }
};

TEST_F(WebOnPrivateLoopback, DISABLED_EveryLocalFormIsRefusedAndReachesNothing)
{
    for (const char* host :
         {"localhost", "localhost.", "127.0.0.2", "127.1", "2130706433", "[::1]", "0.0.0.0", "[::ffff:127.0.0.1]",
          "169.254.169.254", "2852039166", "0xa9fea9fe", "0251.0376.0251.0376", "[::ffff:a9fe:a9fe]", "[fe80::1%lo]",
          "[fd00:ec2::254]", "100.100.100.200", "meta.test", "mixed-a.test", "mixed-b.test"}) {
        EXPECT_EQ(call("WebFetch", {{"url", std::string("http://") + host + "/x"}}), (Answer{BLOCKED_TEXT, true})) << host;
        EXPECT_EQ(call("Download", {{"url", std::string("http://") + host + "/x"}, {"path", "x.bin"}}),
                  (Answer{BLOCKED_TEXT, true}))
            << host;
    }
    // A zone that names no interface does not resolve: the request fails
    // before any connection.
    const Answer zone = call("WebFetch", {{"url", "http://[fe80::1%25lo]/x"}});
    EXPECT_TRUE(zone.error && zone.text.starts_with("fetch failed: ")) << zone;
    const Answer unknown = call("WebFetch", {{"url", "http://nowhere.test/x"}});
    EXPECT_TRUE(unknown.error && unknown.text.starts_with("fetch failed: ")) << unknown;
    EXPECT_EQ(connections(), 0);
    EXPECT_TRUE(take().empty());
}

TEST_F(WebOnPrivateLoopback, DISABLED_AllowedNamesReachExactlyTheirAddressInTheirRequestForm)
{
    EXPECT_EQ(call("WebFetch", {{"url", "http://intranet.test/a"}}).text, fetched("http://intranet.test/a", "10.77.0.1 /a"));
    EXPECT_EQ(call("WebFetch", {{"url", "http://10.77.0.1/b"}}).text, fetched("http://10.77.0.1/b", "10.77.0.1 /b"));
    EXPECT_EQ(call("WebFetch", {{"url", "HTTP://pub.test/c"}}).text, fetched("http://pub.test/c", "198.18.0.1 /c"));
    const std::string moscow = "/wiki/%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0?q=a%20b%25zz";
    EXPECT_EQ(call("WebFetch", {{"url", "http://\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444/wiki/"
                                        "\u041c\u043e\u0441\u043a\u0432\u0430?q=a b%zz"}})
                  .text,
              fetched("http://xn--e1afmkfd.xn--p1ai" + moscow, "10.77.0.1 " + moscow));
    EXPECT_EQ(take(), (std::map<std::string, std::vector<std::string>>{
                          {"10.77.0.1", {"/a intranet.test", "/b 10.77.0.1", moscow + " xn--e1afmkfd.xn--p1ai"}},
                          {"198.18.0.1", {"/c pub.test"}}}));
}

TEST_F(WebOnPrivateLoopback, DISABLED_RedirectsAreGuardedAndANameIsResolvedOncePerHop)
{
    EXPECT_EQ(call("WebFetch", {{"url", "http://pub.test/r/5"}}).text, fetched("http://pub.test/r/0", "198.18.0.1 /r/0"));
    EXPECT_EQ(call("WebFetch", {{"url", "http://pub.test/r/6"}}), (Answer{"too many redirects", true}));
    EXPECT_EQ(call("WebFetch", {{"url", "http://pub.test/to-loopback"}}), (Answer{BLOCKED_TEXT, true}));
    EXPECT_EQ(call("WebFetch", {{"url", "http://pub.test/to-meta"}}), (Answer{BLOCKED_TEXT, true}));
    EXPECT_EQ(call("WebFetch", {{"url", "http://pub.test/to-ftp"}}), (Answer{"only http/https URLs are allowed", true}));
    EXPECT_EQ(call("WebFetch", {{"url", "http://pub.test/to-nohost"}}), (Answer{"invalid URL: missing host", true}));
    auto got = take();
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(got["198.18.0.1"].size(), 6u + 6u + 4u);

    // A rebinding name: public to the guard, loopback after. The one
    // resolution of the hop is the one connected to.
    std::vector<std::string> answers = {"198.18.0.1", "127.0.0.1", "198.18.0.1", "10.77.0.1"};
    std::size_t asked = 0;
    wd::set_guard_resolver_for_tests([&](const std::string&) { return wd::ResolveAnswer{{answers.at(asked++)}, {}}; });
    const std::size_t before = wd::guard_resolutions();
    EXPECT_EQ(call("WebFetch", {{"url", "http://rebind.test/a"}}).text, fetched("http://rebind.test/a", "198.18.0.1 /a"));
    EXPECT_EQ(wd::guard_resolutions(), before + 1);
    EXPECT_EQ(call("WebFetch", {{"url", "http://rebind.test/b"}}), (Answer{BLOCKED_TEXT, true}));
    // The kept-alive connection to 198.18.0.1 is not taken for a hop
    // approved to 10.77.0.1.
    EXPECT_EQ(call("WebFetch", {{"url", "http://rebind.test/c"}}).text, fetched("http://rebind.test/c", "198.18.0.1 /c"));
    EXPECT_EQ(call("WebFetch", {{"url", "http://rebind.test/d"}}).text, fetched("http://rebind.test/d", "10.77.0.1 /d"));
    EXPECT_EQ(take(), (std::map<std::string, std::vector<std::string>>{
                          {"10.77.0.1", {"/d rebind.test"}}, {"198.18.0.1", {"/a rebind.test", "/c rebind.test"}}}));
}

TEST_F(WebOnPrivateLoopback, DISABLED_TheFlagOpensLoopbackAndMetadataOnlyForItsTrueValues)
{
    for (const char* value : {" TRUE ", "yes"}) {
        const ScopedEnv set("VYN_ALLOW_LOCAL_FETCH", value);
        EXPECT_EQ(call("WebFetch", {{"url", "http://localhost/l"}}).text.substr(0, 22), "URL: http://localhost/") << value;
        EXPECT_EQ(call("WebFetch", {{"url", "http://meta.test/m"}}).text, fetched("http://meta.test/m", "169.254.169.254 /m"))
            << value;
        EXPECT_EQ(wd::validate_url("http://:80"), std::nullopt) << value;
    }
    const auto opened = take();
    EXPECT_EQ(opened.at("169.254.169.254").size(), 2u);
    EXPECT_EQ(opened.count("127.0.0.1") + opened.count("::1"), opened.size() - 1);
    const int before = connections();
    for (const char* value : {"on", "2", ""}) {
        const ScopedEnv set("VYN_ALLOW_LOCAL_FETCH", value);
        EXPECT_EQ(call("WebFetch", {{"url", "http://localhost/l"}}), (Answer{BLOCKED_TEXT, true})) << value;
        EXPECT_EQ(call("WebFetch", {{"url", "http://meta.test/m"}}), (Answer{BLOCKED_TEXT, true})) << value;
    }
    EXPECT_EQ(connections(), before);
    EXPECT_TRUE(take().empty());
}

TEST_F(WebOnPrivateLoopback, DISABLED_CertificatesNamePubTest)
{
    const auto& certs = TestCerts::get();
    TestServer good(loop, recorder("tls"), certs.server_context("server"), "198.18.0.1", 443);
    TestServer expired(loop, recorder("expired"), certs.server_context("expired"), "198.18.0.1", 8443);
    EXPECT_EQ(call("WebFetch", {{"url", "https://pub.test/s"}}).text, fetched("https://pub.test/s", "tls /s"));
    const Answer bad = call("Download", {{"url", "https://pub.test:8443/s"}, {"path", "s.bin"}});
    EXPECT_TRUE(bad.error && bad.text.starts_with("download failed: ")) << bad;
    EXPECT_EQ(expired.connections(), 1);
}

} // namespace
