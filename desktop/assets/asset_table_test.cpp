/*
 * Checks the table compiled into this build against the page folder it came from, then the rules
 * for lookup and content types, and finally the packing tool itself. The table tests go through
 * the public functions, so a lookup also exercises address parsing. The packing test runs the tool
 * as a separate process on a small page folder that it writes under the temporary directory and
 * removes at the end.
 */
#include "desktop/assets/asset_table.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;
using plimo::desktop::Asset;
using plimo::desktop::asset_table;
using plimo::desktop::content_type;
using plimo::desktop::decompress;
using plimo::desktop::lookup_asset;
using plimo::desktop::request_path;

namespace {

std::string read_file(const fs::path& file)
{
    // Binary mode keeps the bytes unchanged for the comparison. A file that cannot be opened reads
    // as an empty string.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The path of the entry that answers the address `uri`.
std::string answer_for(std::string_view uri) { return std::string(lookup_asset(asset_table(), request_path(uri)).path); }

} // namespace

TEST(AssetTable, EveryBuiltFileIsServedByteForByte)
{
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(PLIMO_UI_STATIC_DIR)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        // The key is built with forward slashes from the path relative to the folder, so
        // "fonts/f.css" becomes "/static/fonts/f.css".
        const std::string key = "/static/" + fs::relative(entry.path(), PLIMO_UI_STATIC_DIR).generic_string();
        const Asset& asset = lookup_asset(asset_table(), key);
        // A lookup never fails but falls back to the entry page, so the path has to be compared to
        // notice a file missing from the table. The test stops here because comparing the contents
        // of another entry would say nothing.
        ASSERT_EQ(asset.path, key);
        EXPECT_EQ(decompress(asset), read_file(entry.path())) << key;
    }
    // The built files and the page rendered for the window: nothing else.
    EXPECT_EQ(asset_table().size(), files + 1);
}

TEST(AssetTable, EntryPageIsRenderedForTheDesktop)
{
    const std::string page = decompress(lookup_asset(asset_table(), "/index.html"));
    const std::string version = PLIMO_VERSION;
    EXPECT_NE(page.find("window.__PLIMO_DESKTOP__ = \"1\""), std::string::npos);
    EXPECT_NE(page.find("src=\"/static/app.js?v=" + version + "\""), std::string::npos);
    EXPECT_NE(page.find("href=\"/static/app.css?v=" + version + "\""), std::string::npos);
    EXPECT_NE(page.find("/static/vendor/xterm.js?v=" + version), std::string::npos);
    // Only the main sheet is stamped; the others keep their plain links.
    EXPECT_NE(page.find("href=\"/static/tokens.css\""), std::string::npos);
    // Neither placeholder may be left in the page, which shows that both were replaced when it was
    // rendered.
    EXPECT_EQ(page.find("__VYN_VERSION__"), std::string::npos);
    EXPECT_EQ(page.find("__PLIMO_DESKTOP_FLAG__"), std::string::npos);
}

TEST(AssetTable, LookupOrder)
{
    // Each address runs through parsing and lookup together. "%61pp.css" decodes to "app.css" and
    // is found, while "app.css%3Fv=1" decodes to a path containing "?", which is no key, so the
    // entry page answers. The path with ".." is only compared with keys as text and never resolved
    // against a file system.
    struct Case {
        std::string_view uri;
        std::string_view answer;
    } cases[] = {
        {"plimo://localhost/", "/index.html"},
        {"plimo://localhost", "/index.html"},
        {"plimo://localhost/index.html", "/index.html"},
        {"plimo://localhost/static/app.js?v=0.4.1", "/static/app.js"},
        {"plimo://localhost/static/app.js#top", "/static/app.js"},
        {"plimo://localhost/static/app.js/", "/static/app.js"},
        // No such key: "/static/index.html" (the backend's template) answers.
        {"plimo://localhost/static", "/static/index.html"},
        {"plimo://localhost/static/", "/static/index.html"},
        // Unknown files answer with the entry page.
        {"plimo://localhost/static/nothing.js", "/index.html"},
        {"plimo://localhost/static/../../etc/passwd", "/index.html"},
        // Escapes are decoded before the lookup.
        {"plimo://localhost/static/%61pp.css", "/static/app.css"},
        {"plimo://localhost/static/app.css%3Fv=1", "/index.html"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer_for(c.uri), c.answer) << c.uri;
}

TEST(AssetTable, ContentTypes)
{
    // The icon row passes its length of 8 explicitly, since its bytes start with a zero and would
    // otherwise make an empty view. The ".ico" extension would then still give the expected type,
    // and the signature check would go untested.
    struct Case {
        std::string_view path;
        std::string_view bytes;
        std::string_view type;
    } cases[] = {
        {"/index.html", "<!doctype html>", "text/html; charset=utf-8"},
        {"/static/app.css", "body{}", "text/css; charset=utf-8"},
        {"/static/app.js", "1", "text/javascript; charset=utf-8"},
        {"/static/fonts/inter/LICENSE.txt", "x", "text/plain; charset=utf-8"},
        {"/static/favicon.svg", "<svg/>", "image/svg+xml"},
        // Leading bytes win over the name for images and fonts.
        {"/static/favicon.png", "\x89PNG\r\n\x1a\nrest", "image/png"},
        {"/static/a.woff2", "wOF2rest", "font/woff2"},
        {"/static/a.txt", "wOF2rest", "font/woff2"},
        {"/static/favicon.ico", std::string_view("\x00\x00\x01\x00rest", 8), "image/x-icon"},
        // An SVG is never sniffed; an unknown extension is HTML.
        {"/static/x.svg", "\x89PNG\r\n\x1a\n", "image/svg+xml"},
        {"/static/x.weird", "abc", "text/html; charset=utf-8"},
        {"/static/noext", "abc", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type(c.path, c.bytes), c.type) << c.path;
}

TEST(AssetTable, PackingFailsWhenAReferencedFileIsMissing)
{
    // The process id keeps test processes running at the same time out of each other's folder, and
    // `remove_all` clears what an earlier run may have left under the same name.
    const fs::path dir = fs::temp_directory_path() / ("plimo-pack-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "static" / "fonts");
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the tool reads it.
    std::ofstream(dir / "static" / "index.html")
        << "<link rel=\"stylesheet\" href=\"/static/fonts/f.css\"><script src=\"/static/app.js?v=1\"></script>";
    std::ofstream(dir / "static" / "app.js") << "1";
    // The font is named relative to the style sheet, so the reference means
    // "/static/fonts/F.woff2", the path expected in the error message below. That file is left out
    // on purpose.
    std::ofstream(dir / "static" / "fonts" / "f.css") << "@font-face{src:url(F.woff2) format('woff2')}";
    // Runs the tool through the shell and gives its exit code. Its error output replaces the "err"
    // file on each call, so the text read afterwards belongs to the latest run.
    const auto pack = [&] {
        const std::string command = std::string("'") + PLIMO_PACK_ASSETS + "' --static '" + (dir / "static").string() +
                                    "' --version 1 --out '" + (dir / "out.cpp").string() + "' 2>'" +
                                    (dir / "err").string() + "'";
        return WEXITSTATUS(std::system(command.c_str()));
    };
    EXPECT_NE(pack(), 0);
    EXPECT_NE(read_file(dir / "err").find("/static/fonts/f.css refers to /static/fonts/F.woff2"), std::string::npos)
        << read_file(dir / "err");
    EXPECT_FALSE(fs::exists(dir / "out.cpp"));
    // Adding the font is the only change between the two runs, so the success that follows ties
    // the first failure to the missing file.
    std::ofstream(dir / "static" / "fonts" / "F.woff2") << "wOF2";
    EXPECT_EQ(pack(), 0) << read_file(dir / "err");
    EXPECT_TRUE(fs::exists(dir / "out.cpp"));
    fs::remove_all(dir);
}
