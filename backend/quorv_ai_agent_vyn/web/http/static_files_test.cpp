// GET / and GET /static/... of the backend's application over loopback,
// from a static folder of the test's own.
#include "quorv_ai_agent_vyn/web/http/static_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace fs = std::filesystem;
using process_test::TempDir;
using testing::AppServer;
using testing::Reply;

constexpr const char* CONTENT_BASE = "http://127.0.0.1:5/ignored/";
// Expected for the three main names exactly as written in the URL and for a request whose query
// has "v", with or without a value; the other files get HOUR.
constexpr const char* YEAR = "public, max-age=31536000, immutable";
constexpr const char* HOUR = "public, max-age=3600";

// Rewrites an existing file in place, so the path keeps leading to the same file. The temporary
// stream closes at the end of the statement, so the bytes are on disk before the next request.
// Writing also moves the modification time, which is why set_mtime has to come after it.
void write(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

void set_mtime(const fs::path& file, time_t seconds, long nanoseconds)
{
    // utimensat takes the access time first and the modification time second; both get the same
    // value, and only the second reaches tags, stamps and Last-Modified.
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Builds the tag from the file's state on disk, apart from the server's own code. A file of 18
// bytes changed at 1700000000 s and 5 ns gives "17979cfe362a0005-12", quotes included. Call it
// after the last write or set_mtime, since either can change the result.
std::string expected_etag(const fs::path& file)
{
    // stat follows links, so for a link this describes the file it leads to.
    struct stat st {};
    ::stat(file.c_str(), &st);
    std::ostringstream out;
    // std::hex stays in force for the rest of the stream, so the size after the dash is
    // hexadecimal too.
    out << '"' << std::hex
        << static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
               static_cast<unsigned long long>(st.st_mtim.tv_nsec)
        << '-' << static_cast<unsigned long long>(st.st_size) << '"';
    return out.str();
}

// Every test gets a fresh folder and a fresh server, so a test may delete or rewrite files, and
// nothing the server kept from one test can reach another.
class StaticFilesIntegration : public ::testing::Test {
protected:
    StaticFilesIntegration()
        : static_dir(prepare(tmp.path())),
          server("http://127.0.0.1:9", {}, AppSettings{.static_dir = static_dir, .content_base = CONTENT_BASE})
    {
    }

    // Static because it runs while the members are still being built: its result initialises
    // static_dir, which the server is then given. The whole tree therefore exists before the
    // server starts.
    static fs::path prepare(const fs::path& root)
    {
        const fs::path dir = root / "static";
        // app.js is linked twice, so stamping just the first occurrence would show. The links to
        // vendor/xterm.css and tokens.css must stay unstamped, while the one to xterm-addon-fit.js
        // is stamped.
        write(dir / "index.html",
              "<link href=\"/static/app.css\"><link href=\"/static/vendor/xterm.css\">"
              "<link href=\"/static/tokens.css\"><script src=\"/static/app.js\"></script>"
              "<script src=\"/static/app.js\"></script><script src=\"/static/vendor/xterm-addon-fit.js\"></script>"
              "<script>window.__PLIMO_DESKTOP__ = \"__PLIMO_DESKTOP_FLAG__\";</script><footer>v__VYN_VERSION__"
              "</footer>");
        // Each text holds the file's own name, so a body tells which file was really served, also
        // through a link or a path with "..".
        for (const char* name : {"app.js", "app.css", "stt.js", "vendor/x.js", "vendor/xterm.css", "favicon.svg",
                                 "APP.JS", "fonts/a.woff2"})
            write(dir / name, std::string("content of ") + name + "\n");
        write(dir / "i18n.js", "window.i18n = {};\n");
        // The target of the attempts to leave the folder: it exists and is readable, so a 404 for
        // it comes from the folder rule and not from a missing file.
        write(root / "server", "outside the folder\n");
        // "static2" begins with the same letters as "static"; a check that compared path text
        // without a separator would take it for a part of the folder.
        write(root / "static2" / "x.js", "a sibling folder\n");
        // The two links differ only in where they lead: escape.js resolves outside the folder and
        // is refused, alias.js resolves to app.css inside it and is served with the type of the
        // file it reaches.
        fs::create_symlink(root / "server", dir / "escape.js");
        fs::create_symlink(dir / "app.css", dir / "vendor" / "alias.js");
        return dir;
    }

    Reply get(const std::string& path, std::vector<std::string> args = {})
    {
        // curl normally folds "/./" and "/../" before sending; this option makes the path reach
        // the server as the test wrote it. Without it the traversal cases would test curl instead.
        args.insert(args.begin(), "--path-as-is");
        return server.get(path, std::move(args));
    }

    // The order of these three members matters. They are built from top to bottom, each needing
    // the one before, and destroyed in reverse, so the server is gone before its folder is.
    TempDir tmp;
    fs::path static_dir;
    AppServer server;
};

TEST_F(StaticFilesIntegration, ThePageIsStampedPerRequest)
{
    // The newest file is the last of the three and the oldest has the largest fraction, so neither
    // taking the first file nor comparing fractions gives the right stamp. 1700000000.75 becomes
    // 1700000000, not 1700000001.
    set_mtime(static_dir / "app.js", 1600000000, 0);
    set_mtime(static_dir / "app.css", 1500000000, 999999999);
    set_mtime(static_dir / "i18n.js", 1700000000, 750000000); // the fraction is dropped
    const std::string v = std::string(PLIMO_VERSION) + "-1700000000";
    EXPECT_EQ(static_asset_version(static_dir), v);

    struct Case {
        std::optional<std::string> desktop;
        std::string flag;
    };
    // Only the exact text "1" turns the flag on; "true", "yes" and no value at all give "0".
    for (const Case& c : {Case{"1", "1"}, Case{"true", "0"}, Case{"yes", "0"}, Case{std::nullopt, "0"}}) {
        // Named so that it lasts until the end of the iteration; an unnamed temporary would be
        // gone before the request. One server answers all four cases, so the flag has to be read
        // at each request and not once at the start.
        const auto env = server.scoped_env("PLIMO_DESKTOP", c.desktop);
        Reply page = get("/");
        ASSERT_EQ(page.status, 200);
        // The whole body is compared, so a stamp on a link that should have none fails as surely
        // as a missing one.
        EXPECT_EQ(page.body, "<link href=\"/static/app.css?v=" + v +
                                 "\"><link href=\"/static/vendor/xterm.css\"><link href=\"/static/tokens.css\">"
                                 "<script src=\"/static/app.js?v=" + v + "\"></script><script src=\"/static/app.js?v=" +
                                 v + "\"></script><script src=\"/static/vendor/xterm-addon-fit.js?v=" + v +
                                 "\"></script><script>window.__PLIMO_DESKTOP__ = \"" + c.flag +
                                 "\";</script><footer>v" PLIMO_VERSION "</footer>");
        EXPECT_EQ(page.one("content-type"), "text/html; charset=utf-8");
        // Comparing the list of all values, not one of them, also fails when the header is sent
        // twice.
        EXPECT_EQ(page.all("cache-control"), std::vector<std::string>{"no-store"});
        EXPECT_EQ(page.one("content-security-policy"),
                  "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
                  "img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' blob: data:; "
                  "connect-src 'self' http://127.0.0.1:5; frame-src 'none'; object-src 'none'; base-uri 'self'; "
                  "form-action 'self'");
    }

    // The stored template is served as it is under /static/.
    Reply stored = get("/static/index.html");
    // The same file by the other route: no placeholder is replaced, no policy is sent, and the
    // hour rule applies since index.html is not one of the versioned assets.
    EXPECT_EQ(stored.one("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(stored.one("cache-control"), HOUR);
    EXPECT_NE(stored.body.find("__VYN_VERSION__"), std::string::npos);
    EXPECT_TRUE(stored.all("content-security-policy").empty());

    // Without the main files the stamp is 0; without the template, 500.
    for (const char* name : {"app.js", "app.css", "i18n.js"}) fs::remove(static_dir / name);
    // All three had to go: a single one left would still supply its time in place of the "0".
    EXPECT_EQ(static_asset_version(static_dir), std::string(PLIMO_VERSION) + "-0");
    fs::remove(static_dir / "index.html");
    EXPECT_EQ(get("/").status, 500);
}

TEST_F(StaticFilesIntegration, TheDesktopProbeIsAnsweredAsSoonAsTheServerListens)
{
    // A bare HTTP/1.0 request without a template behind it: any answer counts.
    fs::remove(static_dir / "index.html");
    // bash opens the socket itself as descriptor 3, so no HTTP client adds headers or retries.
    // head stops after 12 bytes and need not wait for the connection to close; its limit of 10
    // seconds lies below the 15 of the run, so it ends first.
    const auto r = common::run({.argv = {"bash", "-c",
                                         "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(server.port()) +
                                             "; printf 'GET / HTTP/1.0\\r\\n\\r\\n' >&3; timeout 10 head -c 12 <&3"}},
                               {.timeout = std::chrono::seconds(15)});
    // The 12 bytes are "HTTP/1.0 " and the three digits of the status. Only the first part is
    // checked, since without a template the status is an error.
    EXPECT_TRUE(r.out.starts_with("HTTP/1.0 ")) << r.out;
}

TEST_F(StaticFilesIntegration, FilesTheirTypesAndCacheRules)
{
    struct Case {
        std::string path;
        std::string type;
        std::string cache;
    };
    // The value after "?v=" is not compared with the real version; its presence is enough for the
    // year. The last row asks for the file by its own full path, which is accepted because it
    // resolves inside the folder.
    const std::vector<Case> cases = {
        {"/static/app.js", "text/javascript; charset=utf-8", YEAR},
        {"/static/app.css", "text/css; charset=utf-8", YEAR},
        {"/static/i18n.js", "text/javascript; charset=utf-8", YEAR},
        {"/static/stt.js", "text/javascript; charset=utf-8", HOUR},
        {"/static/stt.js?v=anything", "text/javascript; charset=utf-8", YEAR},
        {"/static/stt.js?v", "text/javascript; charset=utf-8", YEAR},
        {"/static/vendor/x.js", "text/javascript; charset=utf-8", HOUR},
        {"/static/./app.js", "text/javascript; charset=utf-8", HOUR}, // not one of the three as written
        {"/static/vendor/xterm.css", "text/css; charset=utf-8", HOUR},
        {"/static/favicon.svg", "application/octet-stream", HOUR},
        {"/static/fonts/a.woff2", "application/octet-stream", HOUR},
        {"/static/APP.JS", "application/octet-stream", HOUR}, // suffixes compare exactly
        // A link inside that leads to a file inside: the file it leads to.
        {"/static/vendor/alias.js", "text/css; charset=utf-8", HOUR},
        {"/static/vendor/../stt.js", "text/javascript; charset=utf-8", HOUR},
        {"/static/" + static_dir.string() + "/stt.js", "text/javascript; charset=utf-8", HOUR},
    };
    for (const auto& c : cases) {
        Reply r = get(c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.one("content-type"), c.type) << c.path;
        EXPECT_EQ(r.all("cache-control"), std::vector<std::string>{c.cache}) << c.path;
        EXPECT_NE(r.one("last-modified"), "") << c.path;
    }
}

// The whole answer of a static file, head and body, byte for byte.
TEST_F(StaticFilesIntegration, TheFileAnswerIsExact)
{
    const fs::path file = static_dir / "stt.js";
    // 1700000000 is the 22:13:20 of the expected Last-Modified; the 5 nanoseconds can show only in
    // the tag.
    set_mtime(file, 1700000000, 5);
    const auto raw = [&](const std::string& method) {
        // The doubled backslashes leave \r\n for the shell's printf to turn into line ends. The
        // request is printf's format, so a "%" in it would be interpreted. "Connection: close"
        // lets cat finish when the server closes; otherwise it would wait for its timeout.
        const std::string request = method + " /static/stt.js HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n";
        return common::run({.argv = {"bash", "-c",
                                     "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(server.port()) + "; printf '" +
                                         request + "' >&3; timeout 10 cat <&3"}},
                           {.timeout = std::chrono::seconds(15)})
            .out;
    };
    // The order and spelling of the headers are part of the comparison, so adding or moving one in
    // the server breaks this test. The length 18 is that of "content of stt.js" and its line end.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/javascript; charset=utf-8\r\n"
                             "Cache-Control: public, max-age=3600\r\nAccept-Ranges: bytes\r\nETag: " +
                             expected_etag(file) +
                             "\r\nLast-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\nContent-Length: 18\r\n"
                             "Connection: close\r\n\r\n";
    // The first answer reads the file; the later ones are answered from
    // what it kept, byte for byte alike.
    EXPECT_EQ(raw("GET"), head + "content of stt.js\n");
    EXPECT_EQ(raw("GET"), head + "content of stt.js\n");
    // HEAD announces the length 18 of the body it does not send.
    EXPECT_EQ(raw("HEAD"), head);
}

// What a served file left for later answers stands only while the path
// leads to that very file: rewritten in place with the same size and time,
// replaced, turned into a link, removed, each is seen at the next request.
TEST_F(StaticFilesIntegration, AKeptAnswerFollowsTheFileOnDisk)
{
    const fs::path file = static_dir / "vendor" / "x.js";
    // With --compressed curl decodes the answer, so both forms can be compared with the plain
    // text.
    const std::vector<std::string> gzip = {"-H", "Accept-Encoding: gzip", "--compressed"};
    std::string big;
    for (int i = 0; big.size() < 4000; ++i) big += "let v" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
    std::string large;
    // A generator with a fixed seed, so each run sees the same text. The unsigned product wraps at
    // 32 bits by design, and bits 16 to 19 pick a digit: the first x is 1103527590, which shifted
    // by 16 is 16838, whose low four bits are 6, giving '6'.
    for (std::uint32_t x = 1; large.size() < 40000;) {
        x = x * 1103515245u + 12345u;
        large += "0123456789abcdef"[(x >> 16) & 15];
    }
    struct Case {
        const char* what;
        std::function<void()> change;
        int status;
        std::string body;
        std::string first = "content of vendor/x.js\n";
    };
    // As long as the default first text, 23 bytes. With the time set back as well, the tag is the
    // same before and after the change, so the tag alone cannot reveal it; the body must.
    const std::string same_size = "CONTENT OF vendor/x.js\n";
    for (const Case& c : std::vector<Case>{
             {"rewritten, same size and time", [&] {
                  write(file, same_size);
                  set_mtime(file, 1700000000, 5);
              }, 200, same_size},
             {"replaced by another file", [&] {
                  write(static_dir / "vendor" / "new.js", "another file\n");
                  // The rename puts a different file under the old path, where the case before
                  // changed the bytes of the same one.
                  fs::rename(static_dir / "vendor" / "new.js", file);
              }, 200, "another file\n"},
             {"compressible, rewritten", [&] { write(file, big); }, 200, big},
             {"a link out of the folder", [&] {
                  // The old file has to go first, since a link cannot be created over an existing
                  // name.
                  fs::remove(file);
                  fs::create_symlink(tmp.path() / "server", file);
              }, 404, ""},
             {"removed", [&] { fs::remove(file); }, 404, ""},
             {"large, rewritten in place", [&] {
                  // Opening for both reading and writing does not truncate, so 7 bytes change and
                  // the size stays 40000. The stream closes at the end of the lambda, before the
                  // next request.
                  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
                  out.write("changed", 7);
              }, 200, "changed" + large.substr(7), large},
         }) {
        write(file, c.first);
        set_mtime(file, 1700000000, 5);
        // Both forms are asked for twice, so that before the change the plain and the compressed
        // answer have each been given once afresh and once more.
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(get("/static/vendor/x.js").body, c.first) << c.what;
            ASSERT_EQ(get("/static/vendor/x.js", gzip).body, c.first) << c.what;
        }
        c.change();
        for (const auto& args : {std::vector<std::string>{}, gzip}) {
            Reply r = get("/static/vendor/x.js", args);
            EXPECT_EQ(r.status, c.status) << c.what;
            EXPECT_EQ(r.body, c.body) << c.what;
            // Only for 200: after the other cases the path leads outside the folder or to nothing.
            if (c.status == 200) EXPECT_EQ(r.one("etag"), expected_etag(file)) << c.what;
        }
        // Removes the link itself, not its target. Left in place, the next case's write would go
        // through it and overwrite the file outside the folder. If the file is already gone, this
        // does nothing.
        fs::remove(file);
    }
}

TEST_F(StaticFilesIntegration, OneTagAndExactRevalidation)
{
    const fs::path file = static_dir / "stt.js";
    Reply first = get("/static/stt.js");
    ASSERT_EQ(first.all("etag"), std::vector<std::string>{expected_etag(file)});
    const std::string tag = first.one("etag");

    struct Case {
        std::string if_none_match;
        int status;
    };
    // The tag is compared as one exact string once the blanks around it are cut. A weak form, a
    // list containing the tag and "*" therefore all count as no match and get the whole file.
    for (const Case& c : std::vector<Case>{{tag, 304},
                                           {"  " + tag + "\t", 304},
                                           {"W/" + tag, 200},
                                           {tag + ", \"other\"", 200},
                                           {"*", 200}}) {
        Reply r = get("/static/stt.js", {"-H", "If-None-Match: " + c.if_none_match});
        EXPECT_EQ(r.status, c.status) << c.if_none_match;
        if (c.status == 304) {
            std::vector<std::string> names;
            for (const auto& [name, value] : r.headers) names.push_back(name);
            // Exactly these two headers: a type, a length or a Last-Modified on the 304 would fail
            // here.
            EXPECT_EQ(names, (std::vector<std::string>{"cache-control", "etag"}));
            EXPECT_EQ(r.one("etag"), tag);
            EXPECT_EQ(r.body, "");
        } else {
            EXPECT_EQ(r.body, "content of stt.js\n");
        }
    }

    // Both ends of a range count, so 0-6 is the seven bytes of "content". The tag remains that of
    // the whole file, and 900 lies past its 18 bytes, hence the 416.
    Reply range = get("/static/stt.js", {"-H", "Range: bytes=0-6"});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, "content");
    EXPECT_EQ(range.one("etag"), tag);
    EXPECT_EQ(get("/static/stt.js", {"-H", "Range: bytes=900-999"}).status, 416);

    // A rewrite changes the tag; the old one no longer matches.
    write(file, "a longer content of stt.js\n");
    // The new text has 27 bytes, so the tag now ends in "-1b" instead of "-12", whatever the time.
    Reply changed = get("/static/stt.js", {"-H", "If-None-Match: " + tag});
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.one("etag"), expected_etag(file));
}

// A file the client takes compressed is compressed once per version of it:
// every answer sends the same kept bytes, whole, with their length, and a
// rewritten file (a new build) is compressed afresh.
TEST_F(StaticFilesIntegration, CompressedOncePerVersionOfTheFile)
{
    // One copy small enough to be kept in memory, one that is not (noisy
    // text compresses to about half).
    std::string plain;
    for (int i = 0; plain.size() < 70000; ++i) plain += "const line" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
    std::string noisy;
    // Sixteen different digits carry 4 bits in each 8-bit character, which is why the text can
    // shrink to about half and hardly further.
    for (std::uint32_t x = 1; noisy.size() < 300000;) {
        x = x * 1103515245u + 12345u;
        noisy += "0123456789abcdef"[(x >> 16) & 15];
    }
    // Without --compressed the bodies stay as sent, so the compressed bytes themselves can be
    // examined; "decoded" below adds the option.
    const std::vector<std::string> gzip = {"-H", "Accept-Encoding: gzip, br"};
    std::vector<std::string> decoded = gzip;
    decoded.push_back("--compressed");
    for (const auto& [name, text] : {std::pair{std::string("vendor/big.js"), plain}, std::pair{std::string("noisy.js"), noisy}}) {
        const fs::path file = static_dir / name;
        write(file, text);
        const std::string path = "/static/" + name;
        Reply first = get(path, gzip);
        Reply again = get(path, gzip);
        for (const Reply* r : {&first, &again}) {
            ASSERT_EQ(r->status, 200) << name;
            EXPECT_EQ(r->one("content-encoding"), "gzip") << name;
            EXPECT_EQ(r->one("vary"), "Accept-Encoding") << name;
            // The compressed answer carries the same tag as the plain file, computed from the file
            // and not from the bytes sent.
            EXPECT_EQ(r->all("etag"), std::vector<std::string>{expected_etag(file)}) << name;
            EXPECT_EQ(r->one("cache-control"), HOUR) << name;
            EXPECT_EQ(r->one("content-type"), "text/javascript; charset=utf-8") << name;
            EXPECT_NE(r->one("last-modified"), "") << name;
            // The length counts the compressed bytes and no transfer encoding is used, so the
            // whole result is known before the head goes out.
            EXPECT_EQ(r->one("content-length"), std::to_string(r->body.size())) << name;
            EXPECT_TRUE(r->all("transfer-encoding").empty()) << name;
            ASSERT_GE(r->body.size(), 2u);
            // The two bytes that open every gzip stream.
            EXPECT_EQ(r->body.substr(0, 2), "\x1f\x8b") << name;
            EXPECT_LT(r->body.size(), text.size() * 2 / 3) << name;
        }
        EXPECT_EQ(first.body, again.body) << name;
        EXPECT_EQ(get(path, decoded).body, text) << name;

        // Without gzip, or as a range: the file itself.
        EXPECT_EQ(get(path).body, text) << name;
        std::vector<std::string> range = gzip;
        // A range counts in the file's own bytes, so the gzip offer is ignored and bytes 0-4 are
        // the first five characters of the text.
        range.insert(range.end(), {"-H", "Range: bytes=0-4"});
        Reply part = get(path, range);
        EXPECT_EQ(part.status, 206) << name;
        EXPECT_EQ(part.body, text.substr(0, 5)) << name;

        // A new build of the file: its new bytes, compressed again.
        std::string rebuilt = text;
        // Five characters for five: the size stays, so in the tag only the time can differ.
        rebuilt.replace(0, 5, "let  ");
        write(file, rebuilt);
        // 100 seconds after 22:13:20, hence the 22:15:00 expected below.
        set_mtime(file, 1700000100, 0);
        Reply fresh = get(path, decoded);
        EXPECT_EQ(fresh.one("content-encoding"), "gzip") << name;
        EXPECT_EQ(fresh.one("etag"), expected_etag(file)) << name;
        EXPECT_EQ(fresh.one("last-modified"), "Tue, 14 Nov 2023 22:15:00 GMT") << name;
        EXPECT_EQ(fresh.body, rebuilt) << name;
    }
    // Too small to gain: as it is.
    EXPECT_TRUE(get("/static/stt.js", gzip).all("content-encoding").empty());
}

// A static file is compressed only when that makes its answer smaller: a
// script whose bytes do not shrink, and the packed formats (fonts, images,
// archives, whose names give no text type), go out as they are, on the
// first request and on the later ones answered from what was kept. No
// answer is larger than its file; each decodes to the file's bytes.
TEST_F(StaticFilesIntegration, NoAnswerIsLargerThanItsFile)
{
    std::string noise;
    for (std::uint32_t x = 7; noise.size() < 100000;) {
        x = x * 1103515245u + 12345u;
        // The top byte of the state takes any of 256 values, so unlike the digits above there is
        // nothing here for gzip to gain.
        noise.push_back(static_cast<char>(x >> 24));
    }
    std::string script;
    for (int i = 0; script.size() < 16384; ++i) script += "export const v" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
    struct Case {
        std::string name;
        std::string bytes;
        bool compressed;
    };
    // Two separate reasons to stay uncompressed. The noise under .js and .css has a text type but
    // does not shrink; the picture of 20000 zero bytes would shrink greatly, but its suffix gives
    // no text type.
    const Case cases[] = {
        {"packed/noise-small.js", noise.substr(0, 12000), false},
        {"packed/noise-large.js", noise, false},
        {"packed/noise.css", noise.substr(0, 30000), false},
        {"packed/font.woff2", noise.substr(0, 16384), false},
        {"packed/picture.png", std::string(20000, '\0'), false},
        {"packed/archive.zip", noise.substr(0, 20000), false},
        {"packed/script.js", script, true},
    };
    const std::vector<std::string> gzip = {"-H", "Accept-Encoding: gzip, br"};
    std::vector<std::string> decoded = gzip;
    decoded.push_back("--compressed");
    for (const Case& c : cases) {
        write(static_dir / c.name, c.bytes);
        const std::string path = "/static/" + c.name;
        // The first round meets a new file, the later ones what was kept; the decision must come
        // out the same each time.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(c.name + " round " + std::to_string(round));
            Reply r = get(path, gzip);
            ASSERT_EQ(r.status, 200);
            EXPECT_EQ(r.one("content-encoding") == "gzip", c.compressed);
            EXPECT_EQ(r.one("content-length"), std::to_string(r.body.size()));
            if (c.compressed) {
                EXPECT_LT(r.body.size(), c.bytes.size());
            } else {
                // A plain truth check instead of EXPECT_EQ, so a failure does not print up to
                // 100000 binary bytes.
                EXPECT_TRUE(r.body == c.bytes);
            }
            EXPECT_TRUE(get(path, decoded).body == c.bytes);
        }
    }
}

TEST_F(StaticFilesIntegration, NothingOutsideTheFolderNorAnythingButFiles)
{
    // "%2e%2e" is ".." once decoded and "%00" a NUL, so the rules must hold for the decoded path.
    // The name of 4096 letters is longer than a file system accepts; that error too must end as a
    // 404 and not as a 500.
    for (const std::string& path : std::vector<std::string>{"/static/../server", "/static/vendor/../../server", "/static//etc/passwd",
                                   "/static/escape.js", "/static/vendor", "/static/", "/static/../static2/x.js",
                                   "/static/missing.js", "/static/%2e%2e/server", "/static/app.js%00.png",
                                   "/static/" + std::string(4096, 'a')}) {
        Reply r = get(path);
        EXPECT_EQ(r.status, 404) << path.substr(0, 60);
        EXPECT_EQ(r.body, "") << path.substr(0, 60);
        EXPECT_TRUE(r.all("content-type").empty()) << path.substr(0, 60);
    }
    // Shows that the refusals above come from the paths: the same server still serves an ordinary
    // file.
    EXPECT_EQ(get("/static/app.js").status, 200);
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
