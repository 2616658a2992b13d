/*
 * Drives the path rules through environment variables and temporary directories, then compares the
 * results with exact strings, file contents and mode bits. Two parameterized suites cover where
 * the state and cache directories resolve and how one obsolete member is removed from app.json.
 * Plain tests cover the packaged flag, the choice of browser build directory and the narrowing of
 * directory permissions. Variables are set before the call under test, since the expected results
 * follow from them.
 */
#include "quorv_ai_agent_vyn/paths/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace paths = quorv_ai_agent_vyn::paths;
using startup_test::read_file;
using startup_test::ScopedEnv;
using startup_test::TempDir;
using startup_test::write_file;

// The fallback paths under /var/tmp end in the numeric user id, so the expected strings need the
// id of whoever runs the tests.
const std::string UID = std::to_string(::getuid());

struct DirCase {
    // Also becomes the suffix of the generated test name, so it must be unique in its suite and
    // use only letters, digits and underscores.
    const char* name;
    std::map<std::string, std::string> env; // "{home}" stands for a real directory
    std::string home;                        // HOME; "{home}", "/", "" or "{missing}"
    std::string state;
    std::string cache;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure instead
// of a dump of the object's bytes.
void PrintTo(const DirCase& c, std::ostream* os)
{
    *os << c.name;
}

class StateAndCacheDirs : public ::testing::TestWithParam<DirCase> {};

TEST_P(StateAndCacheDirs, FollowTheRulesAndCreateNothing)
{
    const DirCase& c = GetParam();
    TempDir home;
    // Expands the placeholders in inputs and expected values alike: for user 1000,
    // "/var/tmp/plimo-{uid}" becomes "/var/tmp/plimo-1000". Each search restarts at the beginning
    // of the string, so a replacement value must not contain its own key or the loop would not
    // end.
    auto fill = [&](std::string s) {
        for (const auto& [key, value] :
             {std::pair{std::string("{home}"), home.path().string()},
              std::pair{std::string("{missing}"), (home / "missing").string()},
              std::pair{std::string("{uid}"), UID}}) {
            for (auto pos = s.find(key); pos != std::string::npos; pos = s.find(key)) {
                s.replace(pos, key.size(), value);
            }
        }
        return s;
    };
    ScopedEnv env;
    // A variable the case does not list is passed as nullopt rather than skipped, so that a value
    // inherited from the calling shell does not decide the result.
    for (const char* name : {"PLIMO_DATA_DIR", "VYN_DATA_DIR", "PLIMO_CACHE_DIR", "VYN_CACHE_DIR",
                             "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
        env.set(name, c.env.contains(name) ? std::optional(fill(c.env.at(name))) : std::nullopt);
    }
    env.set("HOME", fill(c.home));
    EXPECT_EQ(paths::state_dir().string(), fill(c.state));
    EXPECT_EQ(paths::cache_dir().string(), fill(c.cache));
    EXPECT_EQ(paths::app_json_path().string(), fill(c.state) + "/app.json");
    // Resolving a path must have no side effects. The "{missing}" home lies inside this directory
    // too, so creating it would also show up here.
    EXPECT_TRUE(fs::is_empty(home.path())) << "asking created something";
}

// An override is trimmed and used as it stands, while an XDG base gets "/plimo" appended: " /xs "
// gives "/xs/plimo". When HOME is unusable and no cache variable is set, the cache goes below the
// state directory, so "/d" gives "/d/cache".
INSTANTIATE_TEST_SUITE_P(
    Linux, StateAndCacheDirs,
    ::testing::Values(
        DirCase{"home", {}, "{home}", "{home}/.local/state/plimo", "{home}/.cache/plimo"},
        DirCase{"override_trimmed_not_appended",
                {{"PLIMO_DATA_DIR", "  /srv/state \t"}, {"PLIMO_CACHE_DIR", " /srv/cache "}},
                "{home}", "/srv/state", "/srv/cache"},
        DirCase{"blank_override_falls_to_older_name",
                {{"PLIMO_DATA_DIR", "  "}, {"VYN_DATA_DIR", "/a"}, {"VYN_CACHE_DIR", "/c"}},
                "{home}", "/a", "/c"},
        DirCase{"tilde_not_expanded", {{"PLIMO_DATA_DIR", "~/x"}}, "{home}", "~/x",
                "{home}/.cache/plimo"},
        DirCase{"relative_stays_relative", {{"PLIMO_DATA_DIR", "rel/dir"}}, "{home}", "rel/dir",
                "{home}/.cache/plimo"},
        DirCase{"xdg", {{"XDG_STATE_HOME", " /xs "}, {"XDG_CACHE_HOME", "/xc"}}, "{home}",
                "/xs/plimo", "/xc/plimo"},
        DirCase{"xdg_blank_is_unset", {{"XDG_STATE_HOME", " \t "}, {"XDG_CACHE_HOME", ""}},
                "{home}", "{home}/.local/state/plimo", "{home}/.cache/plimo"},
        DirCase{"xdg_root", {{"XDG_STATE_HOME", "/"}}, "{home}", "/plimo", "{home}/.cache/plimo"},
        DirCase{"home_is_root", {}, "/", "/var/tmp/plimo-{uid}", "/var/tmp/plimo-{uid}/cache"},
        DirCase{"home_missing", {}, "{missing}", "/var/tmp/plimo-{uid}",
                "/var/tmp/plimo-{uid}/cache"},
        DirCase{"home_empty", {}, "", "/var/tmp/plimo-{uid}", "/var/tmp/plimo-{uid}/cache"},
        DirCase{"no_home_with_data_override", {{"PLIMO_DATA_DIR", "/d"}}, "/", "/d", "/d/cache"},
        DirCase{"no_home_with_xdg_state", {{"XDG_STATE_HOME", "/xs"}}, "/", "/xs/plimo",
                "/xs/plimo/cache"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PurgeCase {
    const char* name;
    std::optional<std::string> before; // absent: no file
    std::optional<std::string> after;  // absent: no file
};

void PrintTo(const PurgeCase& c, std::ostream* os)
{
    *os << c.name;
}

class PurgeLegacyUiAuth : public ::testing::TestWithParam<PurgeCase> {};

TEST_P(PurgeLegacyUiAuth, RemovesOnlyTheObsoleteMember)
{
    const PurgeCase& c = GetParam();
    TempDir dir;
    ScopedEnv env;
    // The override is taken without a suffix, which puts the app.json to be purged directly in the
    // temporary directory.
    env.set("PLIMO_DATA_DIR", dir.path().string());
    const fs::path file = dir / "app.json";
    if (c.before) {
        write_file(file, *c.before);
    }
    paths::purge_legacy_ui_auth();
    // Fatal on purpose: the content comparison below makes sense only if the file's presence is as
    // expected.
    ASSERT_EQ(fs::exists(file), c.after.has_value());
    if (c.after) {
        EXPECT_EQ(read_file(file), *c.after);
    }
}

// Input with nothing to remove, or that cannot be parsed, must come back byte for byte, including
// odd spacing and the final newline. A real removal rewrites the file with two-space indentation,
// the remaining members in their order and non-ASCII text unescaped. If no member remains, the
// file itself goes.
INSTANTIATE_TEST_SUITE_P(
    Cases, PurgeLegacyUiAuth,
    ::testing::Values(
        PurgeCase{"missing", std::nullopt, std::nullopt},
        PurgeCase{"array_untouched", "[{\"ui_auth\": 1}]", "[{\"ui_auth\": 1}]"},
        PurgeCase{"no_member_not_rewritten", "{ \"a\":1 }\n", "{ \"a\":1 }\n"},
        PurgeCase{"only_member_deletes_file", "{\"ui_auth\": {\"token\": \"t\"}}", std::nullopt},
        PurgeCase{"others_kept_in_order_as_utf8",
                  "{\"z\": 1, \"ui_auth\": \"t\", \"name\": \"\u041f\u0440\u0438\u0432\u0435\u0442\"}",
                  "{\n  \"z\": 1,\n  \"name\": \"\u041f\u0440\u0438\u0432\u0435\u0442\"\n}"},
        PurgeCase{"not_utf8_untouched", "{\"ui_auth\": \"\xff\"}", "{\"ui_auth\": \"\xff\"}"},
        PurgeCase{"not_json_untouched", "{\"ui_auth\": ", "{\"ui_auth\": "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IsPackaged, EnvironmentFlag)
{
    ScopedEnv env;
    // Surrounding blanks and letter case are ignored, but "on" does not count as true.
    for (const auto& [value, expected] : {std::pair{" TRUE ", true}, {"yes", true}, {"1", true},
                                          {"on", false}, {"0", false}, {"", false}}) {
        env.set("PLIMO_PACKAGED", value);
        EXPECT_EQ(paths::is_packaged(), expected) << value;
    }
}

TEST(BrowserBuilds, EnvironmentValueWinsUntouchedElseCacheLocationIsCreatedPrivate)
{
    TempDir dir;
    ScopedEnv env;
    env.set("PLIMO_CACHE_DIR", (dir / "cache").string());
    env.set("PLAYWRIGHT_BROWSERS_PATH", " /nowhere/builds ");
    EXPECT_EQ(paths::ensure_playwright_browsers_env(), "/nowhere/builds");
    // Only the returned path is trimmed; the variable keeps its blanks, and no cache directory is
    // made.
    EXPECT_STREQ(std::getenv("PLAYWRIGHT_BROWSERS_PATH"), " /nowhere/builds ");
    EXPECT_FALSE(fs::exists(dir / "cache"));

    // "0" is not taken as a location, so the call has to choose a directory itself.
    env.set("PLAYWRIGHT_BROWSERS_PATH", "0");
    // The build lays its browser builds beside the programs, where the
    // bundled location is looked for; those then win over the cache.
    if (auto bundled = paths::bundled_browsers_dir()) {
        EXPECT_EQ(paths::ensure_playwright_browsers_env(), *bundled);
        EXPECT_FALSE(fs::exists(dir / "cache"));
        return;
    }
    const fs::path expected = dir / "cache" / "ms-playwright";
    EXPECT_EQ(paths::ensure_playwright_browsers_env(), expected);
    EXPECT_EQ(std::string(std::getenv("PLAYWRIGHT_BROWSERS_PATH")), expected.string());
    struct stat st {};
    // Both the new leaf and its new parent must be 0700; checking the leaf alone would miss a
    // parent left open to others.
    ASSERT_EQ(::stat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The variable now holds the path set by the first call, and a repeated call must settle on
    // the same one.
    EXPECT_EQ(paths::ensure_playwright_browsers_env(), expected);
}

TEST(PrivateDirectory, AWiderStateDirectoryIsNarrowedOnlyWhenItIsARealDirectory)
{
    TempDir dir;
    struct Case {
        const char* name;
        mode_t mode;
        bool narrowed;
        mode_t after;
    };
    // Only group and other bits trigger a change: 0755 has 055 set and becomes 0700, while 0500
    // has none and is not widened to 0700.
    const Case cases[] = {
        {"group and others may read", 0755, true, 0700},
        {"group may write", 0770, true, 0700},
        {"already private", 0700, false, 0700},
        {"owner only, no write", 0500, false, 0500},
    };
    for (const Case& c : cases) {
        const fs::path d = dir / c.name;
        fs::create_directory(d);
        // The mode is set separately because the umask can clear bits when a directory is created.
        ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
        EXPECT_EQ(paths::tighten_private_directory(d), c.narrowed) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(d.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.after) << c.name;
        ::chmod(d.c_str(), 0700);
    }
    // A link to a wide directory is left alone, as is a missing one.
    fs::create_directory(dir / "wide");
    ASSERT_EQ(::chmod((dir / "wide").c_str(), 0755), 0);
    fs::create_directory_symlink(dir / "wide", dir / "link");
    EXPECT_FALSE(paths::tighten_private_directory(dir / "link"));
    EXPECT_FALSE(paths::tighten_private_directory(dir / "missing"));
    // chmod follows symbolic links, so the target's own mode is checked to show that it was not
    // changed through the link.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "wide").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

} // namespace
