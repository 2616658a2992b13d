// The file routes of a real backend process on 127.0.0.1, asked with curl
// (and Chromium for what a browser does with a workspace's HTML).
#include "quorv_ai_agent_vyn/web/fs/fs_api.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/web/testing/test_server_process.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using common::testing::spit;

// One HTTP answer as parse_curl splits it. A status still 0 means that no complete head was found
// in curl's output.
struct CurlAnswer {
    int status = 0;
    std::map<std::string, std::string> headers; // lower-cased names
    std::string body;

    // Gives the text "<absent>" for a missing field, so a test can compare for absence with the
    // same EXPECT_EQ it uses for values. Names must be asked for in lower case, since parse_curl
    // stores them that way.
    std::string header(const std::string& name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? std::string("<absent>") : it->second;
    }
    std::string error() const
    {
        // A body that is not JSON, or has no "error" member, makes the parser throw; the catch
        // turns that into text holding the first 200 bytes, so the failing comparison shows what
        // really came back.
        try {
            return std::string(json::parse(body).at("error").as_string());
        } catch (const std::exception&) {
            return "<no error: " + body.substr(0, 200) + ">";
        }
    }
};

// Splits curl's --include output: the last head (a 100 Continue may come
// first), then the body.
CurlAnswer parse_curl(const std::string& out)
{
    CurlAnswer a;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = out.find("\r\n\r\n", at);
        // Output without a blank line ends the parse early: with no head at all the answer keeps
        // status 0, no headers and an empty body.
        if (end == std::string::npos)
            return a;
        const std::string head = out.substr(at, end - at);
        at = end + 4;
        // Fields of an interim head are dropped here, so only those of the final head remain.
        a.headers.clear();
        std::size_t line_start = 0;
        bool first = true;
        while (line_start < head.size()) {
            std::size_t line_end = head.find("\r\n", line_start);
            if (line_end == std::string::npos)
                line_end = head.size();
            const std::string line = head.substr(line_start, line_end - line_start);
            // Steps over the CRLF. After the last line, which has none within `head`, this lands
            // beyond the end and stops the loop.
            line_start = line_end + 2;
            if (first) {
                // Takes the three digits after the first space: "HTTP/1.1 206 Partial Content"
                // gives 206, whatever the protocol version before it.
                a.status = std::stoi(line.substr(line.find(' ') + 1, 3));
                first = false;
                continue;
            }
            // Splits at the first colon only, so a value with colons of its own, such as the time
            // in Last-Modified, stays whole. A repeated field keeps its last value.
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos)
                a.headers[common::lower(line.substr(0, colon))] = common::strip(line.substr(colon + 1));
        }
        // Only a 100 is followed by another head. Stopping at the first other status also matters
        // for the body, which may itself contain a blank line and must not be searched.
        if (a.status != 100)
            break;
    }
    a.body = out.substr(at);
    return a;
}

// The backend's web application in its own process, its registry holding
// one workspace "ws", a scratch tree, which every request names.
class FsApiIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The workspace is a subfolder of the scratch directory, so the "stopped" path and the
        // browser test's control page lie outside what the routes may show.
        root_ = dir_.path() / "ws";
        fs::create_directories(root_);
        common::SpawnOptions options{.argv = {VYN_WEB_TEST_SERVER, (dir_.path() / "stopped").string()}};
        // Has to be set before the spawn, because the child receives its environment at that
        // moment.
        options.env.set["PLIMO_WORKSPACE_REGISTRY"] = testing::one_workspace_registry(dir_.path(), root_).string();
        options.err = common::Stdio::Null;
        server_ = common::Process::spawn(options);
        testing::ServerAddress address;
        // Waits for the address the server prints on its standard output. The port and token come
        // from there, and a failure here keeps the test body from running.
        ASSERT_TRUE(testing::read_server_address(server_.stdout_fd(), address));
        port_ = address.port;
        token_ = address.token;
    }

    // The address of a route; a request that names no workspace is given
    // the test's own.
    std::string url(const std::string& route_and_query) const
    {
        if (route_and_query.find("workspace_id=") != std::string::npos)
            return "http://127.0.0.1:" + port_ + route_and_query;
        // "/api/fs/tree" gets "?workspace_id=ws", while "/api/fs/tree?path=src" gets
        // "&workspace_id=ws". Nothing is encoded here, so callers pass values already
        // percent-encoded.
        const char* join = route_and_query.find('?') == std::string::npos ? "?" : "&";
        return "http://127.0.0.1:" + port_ + route_and_query + join + "workspace_id=ws";
    }

    // GET through curl with the token header unless `token_header` is
    // false; `extra` are further curl arguments.
    CurlAnswer get(const std::string& route_and_query, std::vector<std::string> extra = {},
                   bool token_header = true) const
    {
        // --include puts the head before the body, as parse_curl needs, and --globoff keeps curl
        // from expanding brackets and braces in the address. Curl's own limit of 30 seconds runs
        // out before the 60 seconds given to the process.
        std::vector<std::string> argv = {"curl", "--silent", "--include", "--max-time", "30", "--globoff"};
        if (token_header) {
            argv.push_back("--header");
            argv.push_back("X-Plimo-Token: " + token_);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url(route_and_query));
        const common::RunResult r = common::run({.argv = argv}, {.timeout = 60s});
        // Without --fail curl exits with 0 for 4xx and 5xx answers too, so this catches transport
        // failures only; statuses are left to the tests.
        EXPECT_EQ(r.returncode, 0) << r.err;
        return parse_curl(r.out);
    }

    fs::path root() const { return root_; }

    // Declared before server_, so it is destroyed after it: the process object goes while its
    // directory still exists.
    process_test::TempDir dir_;
    fs::path root_;
    common::Process server_;
    std::string port_;
    std::string token_;
};

TEST_F(FsApiIntegration, ReadRoutesAnswerTheirStatuses)
{
    spit(root() / "src/a.py", "print(1)\n");
    spit(root() / "src/.env", "x");
    // The control directory really exists, so the 403 below comes from the path rule and not from
    // a missing folder.
    fs::create_directories(root() / ".plimo/meta");

    struct Case {
        std::string query;
        int status;
        std::string error; // empty: not checked
    };
    // Error texts carry the decoded path: "..%2F" is reported as "../". Two spaces count as an
    // empty path, a NUL byte is bad input (400), and bytes that are not UTF-8 simply name nothing
    // (404). The limits "1e30" and "abc" are not decimal integers and fall back to the default
    // instead of failing.
    const Case cases[] = {
        {"/api/fs/tree", 200, ""},
        {"/api/fs/tree?path=..%2F", 403, "path outside workspace: ../"},
        {"/api/fs/tree?path=%20%20", 403, "empty path"},
        {"/api/fs/tree?path=.plimo%2Fmeta", 403, "protected path: .plimo/meta"},
        {"/api/fs/tree?path=a%00b", 400, ""},
        {"/api/fs/tree?path=%ff%fe", 404, ""},
        {"/api/fs/file", 400, "path required"},
        {"/api/fs/file?path=", 400, "path required"},
        {"/api/fs/file?path=src", 404, "src"},
        {"/api/fs/file?path=src%2Fa.py", 200, ""},
        {"/api/fs/raw", 400, "path required"},
        {"/api/fs/search?q=a&limit=1e30", 200, ""},
        {"/api/fs/search?q=%ff&limit=abc", 200, ""},
    };
    for (const Case& c : cases) {
        const CurlAnswer a = get(c.query);
        EXPECT_EQ(a.status, c.status) << c.query << " " << a.body.substr(0, 200);
        EXPECT_EQ(a.header("content-type"), "application/json") << c.query;
        if (!c.error.empty())
            EXPECT_EQ(a.error(), c.error) << c.query;
    }
    // Compares the whole body, so the order of the members is fixed as well. The size 9 is the
    // eight characters of print(1) plus the newline.
    EXPECT_EQ(get("/api/fs/file?path=src%2Fa.py").body,
              R"({"path":"src/a.py","kind":"text","language":"python","content":"print(1)\n","truncated":false,)"
              R"("size":9,"limit":1000000})");
    // show_hidden compares exactly.
    EXPECT_EQ(get("/api/fs/tree?path=src&show_hidden=True").body,
              R"({"path":"src","entries":[{"name":"a.py","path":"src/a.py","type":"file","size":9}]})");
    EXPECT_NE(get("/api/fs/tree?path=src&show_hidden=yes").body.find(".env"), std::string::npos);
    // A path far longer than any the system takes answers, and the server lives on.
    const CurlAnswer huge = get("/api/fs/tree?path=" + std::string(65536, 'x'));
    // Any 4xx will do, as the length may be refused at different stages; a 5xx would mean an
    // unhandled failure.
    EXPECT_GE(huge.status, 400);
    EXPECT_LT(huge.status, 500);
    EXPECT_EQ(get("/api/fs/tree").status, 200);
}

TEST_F(FsApiIntegration, RawServesFilesWithTheirHeaders)
{
    spit(root() / "report.pdf", "%PDF-1.4 x");
    spit(root() / "my file.txt", "0123456789");
    spit(root() / "data.csv", "a,b\n");
    // One link stays inside the root and one leaves it. The first is served under its target's
    // name and type, the second is refused.
    fs::create_symlink("data.csv", root() / "link.txt");
    fs::create_symlink("/etc/hostname", root() / "out.txt");
    spit(root() / ".plimo/meta/x", "secret");
    fs::create_directories(root() / "folder");

    // The token in the query is enough; without any token the route refuses.
    const CurlAnswer by_query = get("/api/fs/raw?path=report.pdf&token=" + token_, {}, false);
    EXPECT_EQ(by_query.status, 200);
    EXPECT_EQ(by_query.body, "%PDF-1.4 x");
    EXPECT_EQ(by_query.header("content-type"), "application/pdf");
    EXPECT_EQ(get("/api/fs/raw?path=report.pdf", {}, false).status, 401);

    struct Case {
        std::string query;
        std::string disposition;
    };
    // The flag is trimmed and lower-cased before it is compared, so "TRUE" and " yes " count,
    // while "on" and "2" do not. The space in "my file.txt" forces the percent-encoded form of the
    // name.
    const Case downloads[] = {
        {"path=report.pdf&download=TRUE", R"(attachment; filename="report.pdf")"},
        {"path=report.pdf&download=%20yes%20", R"(attachment; filename="report.pdf")"},
        {"path=report.pdf&download=1", R"(attachment; filename="report.pdf")"},
        {"path=report.pdf&download=on", "<absent>"},
        {"path=report.pdf&download=2", "<absent>"},
        {"path=my%20file.txt&download=1", "attachment; filename*=utf-8''my%20file.txt"},
        {"path=link.txt&download=1", R"(attachment; filename="data.csv")"},
    };
    for (const Case& c : downloads) {
        const CurlAnswer a = get("/api/fs/raw?" + c.query);
        EXPECT_EQ(a.status, 200) << c.query;
        EXPECT_EQ(a.header("content-disposition"), c.disposition) << c.query;
        EXPECT_EQ(a.header("x-content-type-options"), "nosniff") << c.query;
        EXPECT_EQ(a.header("content-security-policy"), "sandbox") << c.query;
    }
    EXPECT_EQ(get("/api/fs/raw?path=link.txt").header("content-type"), "text/csv; charset=utf-8");

    // Reuses Case, with `disposition` holding the expected error text.
    const Case refusals[] = {
        {"path=out.txt", "path outside workspace: out.txt"},
        {"path=folder", "not found"},
        {"path=.plimo%2Fmeta%2Fx", "protected path: .plimo/meta/x"},
    };
    for (const Case& c : refusals) {
        const CurlAnswer a = get("/api/fs/raw?" + c.query);
        EXPECT_EQ(a.error(), c.disposition) << c.query;
        // Refusals must carry the guard header too, not just served files.
        EXPECT_EQ(a.header("content-security-policy"), "sandbox") << c.query;
    }

    // Both ends of a range are inclusive, so 2-4 of "0123456789" is three bytes, "234".
    const CurlAnswer range = get("/api/fs/raw?path=my%20file.txt", {"--header", "Range: bytes=2-4"});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, "234");
    const std::string tag = get("/api/fs/raw?path=my%20file.txt").header("etag");
    // Stops here without a tag, since the conditional request below would otherwise send
    // "<absent>" as one.
    ASSERT_NE(tag, "<absent>");
    EXPECT_EQ(get("/api/fs/raw?path=my%20file.txt", {"--header", "If-None-Match: " + tag}).status, 304);
    // The file has 10 bytes, so a range starting at 50 cannot be satisfied. A range that does not
    // parse is ignored instead, and the whole file comes with 200.
    EXPECT_EQ(get("/api/fs/raw?path=my%20file.txt", {"--header", "Range: bytes=50-60"}).status, 416);
    const CurlAnswer malformed = get("/api/fs/raw?path=my%20file.txt", {"--header", "Range: bytes=x-y"});
    EXPECT_EQ(malformed.status, 200);
    EXPECT_EQ(malformed.body, "0123456789");
}

// A large download arrives byte for byte, whole and in ranges, with the
// same head fields as any file answer.
TEST_F(FsApiIntegration, LargeDownloadArrivesExact)
{
    // 20 MiB and 7 bytes, 20971527 in all, so the last piece of a transfer in power-of-two blocks
    // is a partial one.
    std::string data((std::size_t{20} << 20) + 7, '\0');
    // A xorshift generator with a fixed start gives the same bytes on each run, and lost, repeated
    // or shifted blocks show up in the comparison. The start must not be zero, because the shifts
    // and XORs would then yield zero forever.
    std::uint32_t x = 2463534242u;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    spit(root() / "big.bin", data);
    const CurlAnswer whole = get("/api/fs/raw?path=big.bin&download=1");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("content-length"), std::to_string(data.size()));
    EXPECT_EQ(whole.header("content-type"), "application/octet-stream");
    EXPECT_EQ(whole.header("content-disposition"), R"(attachment; filename="big.bin")");
    EXPECT_EQ(whole.header("accept-ranges"), "bytes");
    EXPECT_NE(whole.header("etag"), "<absent>");
    EXPECT_NE(whole.header("last-modified"), "<absent>");
    // EXPECT_TRUE on the comparison keeps a failure from printing both 20 MiB strings.
    EXPECT_TRUE(whole.body == data) << "got " << whole.body.size() << " bytes";

    const CurlAnswer range = get("/api/fs/raw?path=big.bin&download=1", {"--header", "Range: bytes=5000000-13999999"});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.header("content-range"), "bytes 5000000-13999999/" + std::to_string(data.size()));
    // From 5000000 to 13999999 inclusive is 9000000 bytes, the length taken from the original.
    EXPECT_TRUE(range.body == data.substr(5000000, 9000000)) << "got " << range.body.size() << " bytes";
}

TEST_F(FsApiIntegration, ChromiumRunsNoScriptOfAWorkspacePage)
{
    if (::access("/usr/bin/chromium", X_OK) != 0)
        GTEST_SKIP() << "chromium is not installed";
    spit(root() / "page.html",
         "<html><body><p id=\"p\">untouched</p>"
         "<script>document.getElementById('p').textContent = 'script ran';</script></body></html>");
    // The same page from a route without the guard headers shows that the
    // browser would run the script.
    spit(dir_.path() / "control.html",
         "<html><body><p id=\"p\">untouched</p>"
         "<script>document.getElementById('p').textContent = 'script ran';</script></body></html>");
    // Returns the DOM as text after the page has loaded, so a script's change is visible in it.
    // The profile folder is named by the address's length, and addresses of equal length would
    // share one. The exit code is not looked at: empty output fails the searches below.
    const auto dump = [&](const std::string& address) {
        const fs::path profile = dir_.path() / ("profile" + std::to_string(address.size()));
        const common::RunResult r = common::run(
            {.argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                      "--disable-background-networking", "--disable-component-update", "--disable-sync",
                      "--user-data-dir=" + profile.string(), "--dump-dom", address}},
            {.timeout = 90s});
        return r.out;
    };
    // The token goes in the query because a browser opening an address sends no X-Plimo-Token
    // header.
    const std::string guarded = dump(url("/api/fs/raw?path=page.html&token=" + token_));
    // The search includes the paragraph's opening markup, because the words "script ran" also
    // stand in the script's source and would be found whether it ran or not.
    EXPECT_NE(guarded.find("id=\"p\">untouched<"), std::string::npos) << guarded;
    const std::string control = dump("file://" + (dir_.path() / "control.html").string());
    EXPECT_NE(control.find("id=\"p\">script ran<"), std::string::npos) << control;
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
