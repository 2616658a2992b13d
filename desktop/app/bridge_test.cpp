/*
 * Runs the bridge's checks against an opener that records instead of opening, so a case can check
 * both the text handed back to the page and what got as far as the opener. The path cases need a
 * real folder tree with symlinks, because the check resolves paths on the file system. The policy
 * test compares a complete string and needs no opener.
 */
#include "desktop/app/bridge.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/app/page_scripts.hpp"

namespace fs = std::filesystem;
using namespace plimo::desktop;

namespace {

// Records what would have been opened.
class RecordingOpener final : public Opener {
public:
    std::optional<std::string> open_uri(const std::string& uri) override
    {
        opened.push_back(uri);
        return std::nullopt;
    }
    std::optional<std::string> reveal(const std::vector<fs::path>& paths) override
    {
        for (const auto& p : paths) revealed.push_back(p.string());
        return std::nullopt;
    }
    // Both lists keep call order and are never cleared, so a test that compares a whole list also
    // proves that no refused call reached the opener.
    std::vector<std::string> opened;
    std::vector<std::string> revealed;
};

} // namespace

TEST(Bridge, UrlScopes)
{
    struct Case {
        std::string_view url;
        bool opens;
    } cases[] = {
        {"https://example.com/a", true},
        {"http://example.com", true},
        {"mailto:someone@example.com", true},
        {"tel:+123", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,x", false},
        // Schemes compare exactly as written.
        {"HTTPS://example.com", false},
        {"plimo://localhost/index.html", false},
        {"", false},
    };
    // The streamed address names the row that failed, and EXPECT_EQ lets the remaining rows run.
    for (const auto& c : cases) EXPECT_EQ(url_allowed(c.url), c.opens) << c.url;
}

TEST(Bridge, OpenPathChecksTheResolvedPath)
{
    // The process id keeps test programs that run at the same time out of each other's folders;
    // the remove_all that follows clears leftovers of an earlier process with the same id.
    const fs::path root = fs::temp_directory_path() / ("plimo-bridge-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path home = root / "home";
    fs::create_directories(home / "docs");
    // "home2" begins with the same letters as "home", so a check that compared plain text prefixes
    // instead of whole path components would wrongly accept home2/b.txt.
    fs::create_directories(root / "home2");
    std::ofstream(home / "docs/a.txt") << "a";
    std::ofstream(root / "home2/b.txt") << "b";
    std::ofstream(root / "outside.txt") << "o";
    fs::create_symlink(root / "outside.txt", home / "link-out");
    fs::create_symlink(home / "docs/a.txt", root / "link-in");

    RecordingOpener opener;
    const auto open_path = [&](const fs::path& p) { return run_bridge_call({.command = "open_path", .path = p.string()}, opener, home); };
    EXPECT_EQ(open_path(home / "docs/a.txt"), std::nullopt);
    EXPECT_EQ(open_path(home / "docs/../docs/a.txt"), std::nullopt);
    // A link outside that leads in counts by where it leads.
    EXPECT_EQ(open_path(root / "link-in"), std::nullopt);
    // link-out lies under home by name but resolves to outside.txt, and missing.txt would lie
    // inside but does not exist. The refusal quotes the path as the page gave it, not the resolved
    // one.
    for (const fs::path& p : {home / "link-out", home / "../outside.txt", root / "home2/b.txt", fs::path("/etc/passwd"),
                              home / "missing.txt", fs::path("")})
        EXPECT_EQ(open_path(p), "Not allowed to open path " + p.string()) << p;
    // Three spellings were accepted and all arrive as the same resolved address; the six refused
    // paths left no entry.
    EXPECT_EQ(opener.opened, (std::vector<std::string>{"file://" + (home / "docs/a.txt").string(),
                                                        "file://" + (home / "docs/a.txt").string(),
                                                        "file://" + (home / "docs/a.txt").string()}));
    fs::remove_all(root);
}

TEST(Bridge, CommandsOutsideTheListAreRefused)
{
    RecordingOpener opener;
    EXPECT_EQ(run_bridge_call({.command = "execute"}, opener, "/"), "Command execute not allowed by ACL");
    EXPECT_EQ(run_bridge_call({.command = "open_url", .url = "file:///etc/passwd"}, opener, "/"),
              "Not allowed to open url file:///etc/passwd");
    EXPECT_EQ(run_bridge_call({.command = "open_url", .url = "https://example.com"}, opener, "/"), std::nullopt);
    // The home folder itself counts as inside, so "/" passes when home is "/".
    EXPECT_EQ(run_bridge_call({.command = "reveal", .paths = {"/"}}, opener, "/"), std::nullopt);
    EXPECT_EQ(opener.opened, std::vector<std::string>{"https://example.com"});
    EXPECT_EQ(opener.revealed, std::vector<std::string>{"/"});
}

TEST(PagePolicy, BackendOriginJoinsConnectAndImageSources)
{
    // The full text is compared, so the order of the directives and the "; " between them matter
    // too; the origin must appear in exactly two places.
    EXPECT_EQ(page_policy("http://127.0.0.1:4321"),
              "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: blob: http://127.0.0.1:4321; font-src 'self' data:; media-src 'self' blob: data:; "
              "connect-src 'self' http://127.0.0.1:4321; frame-src 'none'; object-src 'none'; base-uri 'self'; "
              "form-action 'self'");
}
