/*
 * Checks how git repositories are discovered and how their status is read and parsed. The tests
 * follow the data: limits from the environment, the folder walk that finds roots, the parser for
 * NUL-separated status records, and then real or scripted git runs. The parser tests feed raw
 * bytes and compare JSON text, while the run tests build repositories in a temporary folder.
 * Several tests put a scripted git in front on PATH and read its log to see which commands ran.
 * Others plant a helper that leaves a marker file, so a run that should not have happened can be
 * seen on disk.
 */
#include "quorv_ai_agent_vyn/web/git/git_status.hpp"
#include "quorv_ai_agent_vyn/web/git/git_status_detail.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/web/testing/git_repo.hpp"

namespace quorv_ai_agent_vyn::web::git_status {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using common::testing::ScopedEnv;
using common::testing::spit;
using testing::commit_all;
using testing::FakeBin;
using testing::git;
using testing::init_repo;

// Boost.JSON objects keep insertion order, so comparing the serialized text checks paths, statuses
// and their order in one go.
std::string files_text(const RootStatus& s)
{
    return json::serialize(s.files);
}

// --- Limits ----------------------------------------------------------------------------

TEST(GitStatusLimits, SettingsAreParsedAndClamped)
{
    // An empty value stands for a variable that is not set, which is a different case from one set
    // to an empty string.
    struct Case {
        const char* name;
        std::optional<std::string> value;
        double expected;
    };
    // Two outcomes are kept apart: text that is no number gives the default, while a number out of
    // range moves to the nearest bound. For the depth, "abc" and "3.0" give the default 5 and "0"
    // gives 1. For the timeout, "0.1" rises to 0.5, "1e999" falls to 30 and "1__2" gives the
    // default 2. A single underscore between digits is accepted, as in "1_000".
    const Case cases[] = {
        {"VYN_GIT_MAX_DEPTH", "9", 5},
        {"VYN_GIT_MAX_DEPTH", "0", 1},
        {"VYN_GIT_MAX_DEPTH", " 3 ", 3},
        {"VYN_GIT_MAX_DEPTH", "3.0", 5},
        {"VYN_GIT_MAX_DEPTH", "abc", 5},
        {"VYN_GIT_MAX_DEPTH", "x", 5},
        {"VYN_GIT_MAX_DEPTH", "", 5},
        {"VYN_GIT_MAX_DEPTH", "-99999999999999999999999", 1},
        {"VYN_GIT_MAX_ROOTS", std::nullopt, 200},
        {"VYN_GIT_MAX_ROOTS", "99999999999999999999999", 2000},
        {"VYN_GIT_MAX_ROOTS", "1_000", 1000},
        {"VYN_GIT_STATUS_TIMEOUT", "0.1", 0.5},
        {"VYN_GIT_STATUS_TIMEOUT", "1e1", 10.0},
        {"VYN_GIT_STATUS_TIMEOUT", "nan", 0.5},
        {"VYN_GIT_STATUS_TIMEOUT", "inf", 30.0},
        {"VYN_GIT_STATUS_TIMEOUT", "-Infinity", 0.5},
        {"VYN_GIT_STATUS_TIMEOUT", std::nullopt, 2.0},
        {"VYN_GIT_STATUS_TIMEOUT", "\t.75\n", 0.75},
        {"VYN_GIT_STATUS_TIMEOUT", "1_2.5", 12.5},
        {"VYN_GIT_STATUS_TIMEOUT", "1__2", 2.0},  // doubled underscore
        {"VYN_GIT_STATUS_TIMEOUT", "0x10", 2.0},  // no hexadecimal
        {"VYN_GIT_STATUS_TIMEOUT", "5.", 5.0},
        {"VYN_GIT_STATUS_TIMEOUT", ".", 2.0},
        {"VYN_GIT_STATUS_TIMEOUT", "1e", 2.0},
        {"VYN_GIT_STATUS_TIMEOUT", "1e999", 30.0},
        {"VYN_GIT_STATUS_TIMEOUT", "\u0661\u0660.\u0665", 10.5}, // Arabic-Indic digits
        {"VYN_GIT_STATUS_TIMEOUT", "1\u00A0", 1.0},                 // no-break space trimmed
        {"VYN_GIT_STATUS_TIMEOUT", "1\u00A02", 2.0},                // but not inside
        {"VYN_GIT_CACHE_TTL", "0", 0.2},
        {"VYN_GIT_CACHE_TTL", "+61", 60.0},
        {"VYN_GIT_STATUS_WORKERS", "100", 64},
        {"VYN_GIT_STATUS_WORKERS", "0", 1},
    };
    for (const Case& c : cases) {
        // The variable changes on each pass and the limits are read again after it, so read_limits
        // must look at the environment on every call rather than keep an earlier result.
        ScopedEnv env(c.name, c.value);
        const Limits l = read_limits();
        const std::string name = c.name;
        // Whole-number limits are widened to double so that one column of expected values serves
        // every setting. The values are small enough to convert exactly, which is why plain
        // equality works. The last arm takes whatever name is left, so a case for a new variable
        // needs its own arm here.
        const double got = name == "VYN_GIT_MAX_DEPTH"        ? static_cast<double>(l.max_discover_depth)
                           : name == "VYN_GIT_MAX_ROOTS"      ? static_cast<double>(l.max_roots)
                           : name == "VYN_GIT_STATUS_TIMEOUT" ? l.git_timeout_s
                           : name == "VYN_GIT_CACHE_TTL"      ? l.cache_ttl_s
                                                              : static_cast<double>(l.status_workers);
        EXPECT_EQ(got, c.expected) << c.name << "=" << c.value.value_or("<unset>");
    }
}

TEST(GitStatusLimits, DefaultWorkersFollowTheProcessorCount)
{
    // Four workers per processor with a ceiling of 32: 2 processors give 8, 8 give 32, and 64
    // would give 256 but stay at 32.
    EXPECT_EQ(default_status_workers(8), 32);
    EXPECT_EQ(default_status_workers(64), 32);
    EXPECT_EQ(default_status_workers(2), 8);
    EXPECT_EQ(default_status_workers(1), 4);
    EXPECT_EQ(default_status_workers(0), 16); // unknown counts as 4
}

// --- Discovery ---------------------------------------------------------------------------

class GitDiscovery : public ::testing::Test {
protected:
    // A folder with a ".git" directory, as discovery sees a repository.
    void repo(const fs::path& rel) { fs::create_directories(ws() / rel / ".git"); }
    // Gives the roots relative to the workspace in the order discovery returned them, so a test
    // can check the order as well as the set. The workspace itself becomes ".".
    std::vector<std::string> found(const Discovery& d) const
    {
        std::vector<std::string> out;
        for (const fs::path& p : d.roots)
            out.push_back(p == ws() ? "." : p.lexically_relative(ws()).string());
        return out;
    }
    const fs::path& ws() const { return dir_.path(); }

    // GoogleTest builds a new fixture object for each test, so every test starts with its own
    // empty workspace.
    process_test::TempDir dir_;
};

TEST_F(GitDiscovery, FindsNestedRepositoriesAndSkipsNoise)
{
    // A repository at the top must not end the walk, since the ones below it are expected as well.
    repo(".");
    repo("a/b/two-down");
    // A ".git" that is a plain file marks a root just as a folder does.
    spit(ws() / "sub" / ".git", "gitdir: ../.git/modules/sub\n"); // a submodule
    repo("a/b/two-down/inner");
    // Each of these holds a real ".git" folder, so only the name of a folder on the way down can
    // keep it out of the result.
    for (const char* skipped : {"node_modules/r", ".venv/r", "vendor/r", "target/r", ".config/r", "x/.git/r"})
        repo(skipped);
    // Names with a leading dot are not all passed over: ".config/r" above is left out, while these
    // two are found.
    repo(".github/r");
    repo(".gitlab/r");
    repo("1/2/3/4/5");   // level 5: tested
    repo("1/2/3/4/5/6"); // level 6: too deep
    process_test::TempDir elsewhere;
    fs::create_directories(elsewhere.path() / "linked" / ".git");
    // The target lies outside the workspace and is a repository, so following the link would add
    // "link-to-repo" to the names.
    fs::create_directory_symlink(elsewhere.path() / "linked", ws() / "link-to-repo");

    const Discovery d = discover_git_roots(ws(), {.max_depth = 5, .max_roots = 200});
    // The order has to be checked on this list before the sort below destroys it.
    std::vector<std::string> names = found(d);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "."); // the root first
    // A repository comes before those nested in it.
    const auto outer = std::find(names.begin(), names.end(), "a/b/two-down");
    // Both searches are asserted to succeed before the iterators are compared, because an end
    // iterator would make the comparison meaningless.
    const auto inner = std::find(names.begin(), names.end(), "a/b/two-down/inner");
    ASSERT_NE(outer, names.end());
    ASSERT_NE(inner, names.end());
    EXPECT_LT(outer, inner);
    // The order between unrelated folders is not part of what is tested, so the full set is
    // compared after sorting.
    std::sort(names.begin(), names.end());
    // "x" holds a ".git" folder, so it is a root; nothing inside ".git" is.
    EXPECT_EQ(names, (std::vector<std::string>{".", ".github/r", ".gitlab/r", "1/2/3/4/5", "a/b/two-down",
                                               "a/b/two-down/inner", "sub", "x"}));
    // Leaving out the level 6 repository because of its depth does not count as truncation; the
    // root limit of 200 was not reached.
    EXPECT_FALSE(d.truncated);
}

TEST_F(GitDiscovery, LimitsAndOddRoots)
{
    repo(".");
    spit(ws() / "file.txt", "x");
    repo("deep/a/b");

    // One root allowed and anything left to look at: truncated.
    const Discovery one = discover_git_roots(ws(), {.max_depth = 5, .max_roots = 1});
    // The workspace itself takes the single place, and "deep" is still waiting to be visited.
    EXPECT_EQ(found(one), std::vector<std::string>{"."});
    EXPECT_TRUE(one.truncated);

    // A lower depth from the environment stops above deep/a/b; "9" cannot
    // go past 5.
    {
        ScopedEnv depth("VYN_GIT_MAX_DEPTH", "2");
        // "deep/a/b" lies at level 3, so a depth of 2 ends the walk at "deep/a". Leaving out
        // max_roots keeps its default.
        const Discovery shallow = discover_git_roots(ws(), {.max_depth = read_limits().max_discover_depth});
        EXPECT_EQ(found(shallow), std::vector<std::string>{"."});
    }
    {
        ScopedEnv depth("VYN_GIT_MAX_DEPTH", "9");
        // The clamp happens in read_limits, which turns 9 into 5 before the walk starts; level 3
        // is then within reach.
        EXPECT_EQ(found(discover_git_roots(ws(), {.max_depth = read_limits().max_discover_depth})),
                  (std::vector<std::string>{".", "deep/a/b"}));
    }

    // The last root found at the depth limit with nothing left: not truncated.
    process_test::TempDir plain_ws;
    fs::create_directories(plain_ws.path() / "only" / ".git");
    const Discovery exact = discover_git_roots(plain_ws.path(), {.max_depth = 1, .max_roots = 1});
    // One root fills the limit of one exactly. Reaching the limit alone does not set the flag;
    // something must be left to look at.
    EXPECT_EQ(exact.roots.size(), 1U);
    EXPECT_FALSE(exact.truncated);

    // A root that is a plain file, or missing: nothing.
    const Discovery file = discover_git_roots(ws() / "file.txt", {});
    EXPECT_TRUE(file.roots.empty());
    EXPECT_FALSE(file.truncated);
    EXPECT_TRUE(discover_git_roots(ws() / "missing", {}).roots.empty());
}

TEST_F(GitDiscovery, UnreadableFoldersArePassedOver)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every folder whatever its mode";
    repo("locked/r");
    repo("open/r");
    // With no permissions at all the folder can be neither listed nor entered, so "locked/r" stays
    // hidden, and the walk must go on to "open/r" instead of failing.
    fs::permissions(ws() / "locked", fs::perms::none);
    const Discovery d = discover_git_roots(ws(), {});
    // Access is given back right after the walk so that the temporary tree can be entered again
    // when it is removed.
    fs::permissions(ws() / "locked", fs::perms::owner_all);
    EXPECT_EQ(found(d), std::vector<std::string>{"open/r"});
}

TEST(GitDiscoveryNames, SkipSetIsExact)
{
    // Names match as a whole and by case: "build" is skipped but "Build" is not, "target" is but
    // "targets" is not.
    for (const char* name : {"node_modules", ".plimo", "build", "Pods", ".next", "target", ".git"})
        EXPECT_TRUE(is_skip_dir_name(name)) << name;
    for (const char* name : {"Build", "src", "targets", ".github"})
        EXPECT_FALSE(is_skip_dir_name(name)) << name;
}

// --- Porcelain parse -----------------------------------------------------------------------

TEST(GitPorcelain, RecordsTable)
{
    using namespace std::string_literals;
    // The expected files are kept as text, so a right set of paths in the wrong order fails as
    // well.
    struct Case {
        std::string raw;
        std::optional<std::string> branch;
        std::string files; // as JSON, in order
    };
    // The "s" suffix is needed wherever a NUL is inside: a string built from a plain literal would
    // end at the first NUL and lose the later records. In the header, the branch name stops before
    // "...", so "main...origin/main [ahead 1]" gives "main", and a detached head gives "HEAD".
    const Case cases[] = {
        {"", std::nullopt, "{}"},
        {"## main...origin/main [ahead 1]\0"s, "main", "{}"},
        {"## main...origin/main [behind 2]\0"s, "main", "{}"},
        {"## No commits yet on trunk\0"s, "trunk", "{}"},
        {"## HEAD (no branch)\0"s, "HEAD", "{}"},
        {"## feature/x\0"s, "feature/x", "{}"},
        {"## \0"s, std::nullopt, "{}"},
        // The worked example: rename takes the next field, "??" folder loses its "/".
        {"## main...origin/main [ahead 1]\0 M src/app.py\0R  docs/new.md\0docs/old.md\0UU merge.txt\0 M .gitignore\0?? tmp/\0"s,
         "main",
         R"({"src/app.py":"modified","docs/new.md":"renamed","docs/old.md":"renamed","merge.txt":"conflict",)"
         R"(".gitignore":"modified","tmp":"untracked"})"},
        {"C  copy.txt\0orig.txt\0"s, std::nullopt, R"({"copy.txt":"copied","orig.txt":"copied"})"},
        // A rename at the very end without its source is an ordinary record.
        {"R  last.txt\0"s, std::nullopt, R"({"last.txt":"renamed"})"},
        // Stronger status kept either way round.
        {" M a\0 D a\0"s, std::nullopt, R"({"a":"deleted"})"},
        {" D a\0 M a\0"s, std::nullopt, R"({"a":"deleted"})"},
        // Unmerged pairs.
        {"AA both\0DD gone\0AU au\0UD ud\0"s, std::nullopt,
         R"({"both":"conflict","gone":"conflict","au":"conflict","ud":"conflict"})"},
        {"!! ignored.log\0"s, std::nullopt, R"({"ignored.log":"ignored"})"},
        // Too short, no blank as third character, unknown code, empty path: skipped.
        {"M\0MMx\0   \0  x\0?? ./\0 M ok\0"s, std::nullopt, R"({"ok":"modified"})"},
        // Blanks and newlines in names, "./" pairs, backslashes.
        {"?? with space.txt\0 M line\nfeed\0A  ././dot\\slash\0 M .github/ci.yml\0"s, std::nullopt,
         R"({"with space.txt":"untracked","line\nfeed":"modified","dot/slash":"added",".github/ci.yml":"modified"})"},
        // Bytes that are not UTF-8 become U+FFFD.
        {" M caf\xE9.txt\0"s, std::nullopt, "{\"caf\xEF\xBF\xBD.txt\":\"modified\"}"},
        // A rename whose next field is empty does not consume it.
        {"R  new\0\0 M z\0"s, std::nullopt, R"({"new":"renamed","z":"modified"})"},
    };
    for (const Case& c : cases) {
        const RootStatus s = parse_porcelain_z(c.raw);
        // The raw input is printed as a JSON string so that the NULs and line breaks in it show up
        // in a failure message.
        EXPECT_EQ(s.branch, c.branch) << json::serialize(json::string(c.raw));
        EXPECT_EQ(files_text(s), c.files) << json::serialize(json::string(c.raw));
    }
}

TEST(GitPorcelain, ClassifyPreferAndPrefixes)
{
    // An empty key means the pair carries no status, and the parser then leaves the record out.
    struct XY {
        std::string_view xy;
        std::optional<std::string_view> key;
    };
    // The table fixes which letter wins when the two columns differ. Conflict pairs come first, so
    // "AA" and "DD" are not read as added or deleted. After that a rename beats a change ("RM"),
    // an addition beats a deletion ("AD" is added) and a deletion beats a change ("MD" is
    // deleted). Other pairs that are not blank fall back to modified. The last entry is three
    // bytes but two characters, and still counts as a pair.
    const XY codes[] = {
        {"??", UNTRACKED}, {"!!", IGNORED},  {"UU", CONFLICT}, {"AU", CONFLICT}, {"AA", CONFLICT},
        {"DD", CONFLICT},  {"RM", RENAMED},  {" R", RENAMED},  {"C ", COPIED},   {"AM", ADDED},
        {"AD", ADDED},     {"MD", DELETED},  {" D", DELETED},  {"A ", ADDED},    {"T ", MODIFIED},
        {"?x", MODIFIED},  {"? ", MODIFIED}, {" M", MODIFIED}, {"  ", std::nullopt}, {"M", std::nullopt},
        {"", std::nullopt}, {"\xC3\xA9 ", MODIFIED},
    };
    for (const XY& c : codes)
        EXPECT_EQ(classify_xy(c.xy), c.key) << "'" << c.xy << "'";

    // With no earlier status the new one is taken. Otherwise the stronger one stays, whichever
    // side it comes from.
    EXPECT_EQ(prefer_status(std::nullopt, UNTRACKED), UNTRACKED);
    EXPECT_EQ(prefer_status(MODIFIED, DELETED), DELETED);
    EXPECT_EQ(prefer_status(DELETED, MODIFIED), DELETED);
    EXPECT_EQ(prefer_status(RENAMED, COPIED), COPIED); // equal goes to the new one
    // Two names outside the known set rank alike, so the rule for equals applies and the newer one
    // wins.
    EXPECT_EQ(prefer_status("other", "unknown"), "unknown");

    // Gives the folders above a path from the outside in, without the last part. In "a//b/" the
    // empty parts drop out, which leaves "a" and "b", and "b" is taken as the name.
    EXPECT_EQ(dir_prefixes("a/b/c.txt"), (std::vector<std::string>{"a", "a/b"}));
    EXPECT_EQ(dir_prefixes("a//b/"), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(dir_prefixes("c.txt").empty());
    EXPECT_TRUE(dir_prefixes("").empty());
}

TEST(GitPorcelain, AnyBytesGiveWellFormedEntries)
{
    // Bounded pseudo-random inputs from an alphabet of the format's own
    // bytes; a fixed seed keeps every run alike.
    constexpr std::string_view ALPHABET = std::string_view("\0\0 #MRCUDA?!T/\\.\nab\xff\xc3\xa9", 22);
    // Unsigned 32-bit arithmetic wraps in a defined way, so the same seed yields the same inputs
    // on every platform.
    std::uint32_t state = 12345;
    auto next = [&] {
        state = state * 1664525U + 1013904223U;
        // The low bits of a generator of this kind repeat after a short period, so the lowest
        // eight are dropped before the remainder is taken.
        return state >> 8U;
    };
    // The full list of statuses the parser may give out; a new one has to be added here too or the
    // check below fails.
    const std::string_view keys[] = {CONFLICT, DELETED, RENAMED, COPIED, ADDED, MODIFIED, UNTRACKED, IGNORED};
    for (int round = 0; round < 3000; ++round) {
        std::string raw;
        // Lengths run from 0 to 63, so empty input and records cut off in the middle both come up.
        const std::size_t len = next() % 64;
        for (std::size_t i = 0; i < len; ++i)
            raw += ALPHABET[next() % ALPHABET.size()];
        const RootStatus s = parse_porcelain_z(raw);
        for (const auto& [path, key] : s.files) {
            // These rules hold for any input, so they are checked instead of exact results: a path
            // has no "./" in front and no "/" at the end, and is valid UTF-8 even though the
            // alphabet holds stray bytes.
            EXPECT_FALSE(path.empty());
            EXPECT_FALSE(path.ends_with("/")) << path;
            EXPECT_FALSE(path.starts_with("./")) << path;
            EXPECT_TRUE(common::is_valid_utf8(path)) << path;
            EXPECT_NE(std::find(std::begin(keys), std::end(keys), std::string_view(key.as_string())), std::end(keys));
        }
        // An absent branch is allowed, an empty one is not: a header without a name must give no
        // value.
        if (s.branch)
            EXPECT_FALSE(s.branch->empty());
        // The same bytes as a diff: every number comes from a header or a count.
        for (const std::int64_t n : parse_unified_diff(raw).added)
            EXPECT_GE(n, 0);
    }
}

// --- Running git -------------------------------------------------------------------------------

TEST(GitGuard, EveryDriverAndTransportTheConfigurationDefinesIsSwitchedOff)
{
    using namespace std::string_literals;
    using Options = std::optional<std::vector<std::string>>;
    // The arguments expected for one filter name. The three commands are emptied, and
    // "required=false" is needed with them because git treats a required filter that cannot run as
    // an error.
    auto filter = [](const std::string& name) {
        const std::string key = "filter." + name + ".";
        return std::vector<std::string>{"-c", key + "clean=",   "-c", key + "smudge=",
                                        "-c", key + "process=", "-c", key + "required=false"};
    };
    auto joined = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // An absent result differs from an empty list: empty means there is nothing to switch off,
    // absent means the configuration cannot be switched off at all.
    struct Case {
        std::string config; // as `git config -z --list` prints it
        Options options;
    };
    // Each entry is a key, a line break, a value and a NUL. The name is what lies between the
    // first and the last dot, so "filter.A.x.process" names "A.x", while "filter.clean" has no
    // name and adds nothing. Names come out in byte order, with "A.x" before "b". Git splits a
    // "-c" argument at its first "=", which is why a name holding "=" makes the whole result
    // absent.
    const Case cases[] = {
        {"", std::vector<std::string>{}},
        {"core.bare\nfalse\0diff.x.textconv\ncat\0filter.clean\nx\0protocol.allow\nalways\0"s,
         std::vector<std::string>{}},
        // Each name once, in order, whatever the variable; names keep their
        // case, dots and blanks.
        {"filter.b.smudge\ns\0filter.b.clean\nc\0filter.A.x.process\np\0filter.s p.clean\0"s,
         joined({filter("A.x"), filter("b"), filter("s p")})},
        {"protocol.file.allow\nalways\0protocol.ssh.deny\nx\0filter..clean\nc"s,
         joined({filter(""), {"-c", "protocol.file.allow=never"}})},
        // A name no "-c" setting can carry.
        {"filter.a=b.clean\nc\0"s, std::nullopt},
        {"protocol.a=b.allow\nalways\0"s, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(driver_off_options(c.config), c.options) << c.config;
}

// The overlay asks git where the work tree is only when the configuration
// names one: the key itself, as git prints it, and nothing that merely
// holds the words.
TEST(GitGuard, OnlyACoreWorktreeKeyNamesAWorkTree)
{
    using namespace std::string_literals;
    struct Case {
        std::string config;
        bool named;
    };
    // The false case holds near misses: a longer key, a key that only ends in the right words, and
    // a value equal to the key. A match has to start at the beginning of an entry and stop at a
    // line break, a NUL or the end of the text.
    const Case cases[] = {
        {"", false},
        {"core.bare\nfalse\0core.worktreex\n/o\0alias.core.worktree\nx\0user.name\ncore.worktree\0"s, false},
        {"core.bare\nfalse\0core.worktree\n../elsewhere\0"s, true},
        {"core.worktree\n/o"s, true},  // the last entry, without its NUL
        {"core.worktree\0"s, true},    // a key without a value
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::names_work_tree(c.config), c.named) << c.config;
}

// Shared base for the tests that run git, with one temporary folder per test and the workspace one
// level down in it.
class GitRun : public ::testing::Test {
protected:
    // Scripts, logs and other repositories are put next to this folder rather than in it, so they
    // do not appear as untracked files in the status.
    fs::path ws() const { return dir_.path() / "ws"; }

    process_test::TempDir dir_;
};

TEST_F(GitRun, StatusOfARealRepository)
{
    init_repo(ws());
    spit(ws() / "keep.txt", "1\n");
    spit(ws() / "old name.txt", "move me\n");
    spit(ws() / "gone.txt", "x\n");
    commit_all(ws());
    spit(ws() / "keep.txt", "2\n");
    // "git mv" stages the move, so git reports one rename record with two paths, and both are
    // expected as renamed.
    git(ws(), {"mv", "old name.txt", "new name.txt"});
    fs::remove(ws() / "gone.txt");
    // Git prints a wholly untracked folder as one entry with a "/" at the end, so "fresh" is
    // expected instead of "fresh/a.txt".
    spit(ws() / "fresh" / "a.txt", "new\n");

    const RootStatus s = status_for_root(ws());
    EXPECT_EQ(s.branch, "main");
    EXPECT_EQ(files_text(s), R"({"gone.txt":"deleted","keep.txt":"modified","new name.txt":"renamed",)"
                             R"("old name.txt":"renamed","fresh":"untracked"})");

    // A folder that is no repository prints nothing: no branch, no files.
    fs::create_directories(dir_.path() / "plain");
    // An absent branch together with no files is how a failed or empty run appears to callers; no
    // exception is thrown.
    const RootStatus none = status_for_root(dir_.path() / "plain");
    EXPECT_EQ(none.branch, std::nullopt);
    EXPECT_TRUE(none.files.empty());
}

TEST_F(GitRun, ABrokenRepositoryInsideAnotherReportsNothing)
{
    init_repo(ws());
    spit(ws() / "outer.txt", "o\n");
    fs::create_directories(ws() / "broken" / ".git");
    // Git does not accept a ".git" folder with such a HEAD and would go on searching upwards. The
    // ceiling set for each run is the parent of the root, here the outer repository, so the search
    // ends there. Without it the outer branch and files would be reported as those of "broken".
    spit(ws() / "broken" / ".git" / "HEAD", "garbage");
    spit(ws() / "broken" / "inner.txt", "i\n");
    const RootStatus s = status_for_root(ws() / "broken");
    EXPECT_EQ(s.branch, std::nullopt);
    EXPECT_TRUE(s.files.empty()) << files_text(s);
}

TEST_F(GitRun, NoGitOnPathStartsNothing)
{
    init_repo(ws());
    // The folder named here is never created, so the search for a git program finds nothing.
    ScopedEnv path("PATH", (dir_.path() / "empty-bin").string());
    EXPECT_FALSE(git_available());
    EXPECT_EQ(run_git({"status"}, ws(), 2s), std::nullopt);
    const RootStatus s = status_for_root(ws());
    EXPECT_EQ(s.branch, std::nullopt);
    EXPECT_TRUE(s.files.empty());
}

TEST_F(GitRun, TimeOutEndsTheWholeGroup)
{
    // When the scripted git is killed its child loses its parent. As subreaper this process
    // inherits the child and can collect it, which lets the test tell an ended helper from one
    // still running.
    process_test::become_subreaper();
    fs::create_directories(ws());
    const fs::path pid_file = dir_.path() / "helper.pid";
    FakeBin bin(dir_.path() / "bin");
    // The background sleep lasts far longer than the one second limit, so it can only be gone in
    // time if it was killed. Its process id is written before the wait, so that the test can find
    // it afterwards.
    bin.script("git", "sleep 30 &\necho $! > '" + pid_file.string() + "'\nwait");
    EXPECT_EQ(run_git({"status"}, ws(), 1s), std::nullopt);
    const std::vector<int> pids = process_test::parse_pids(common::testing::slurp(pid_file));
    // Exactly one id shows that the script got as far as starting its helper before time ran out;
    // without that the next check would prove nothing.
    ASSERT_EQ(pids.size(), 1U);
    // The helper git started went with the group.
    EXPECT_TRUE(process_test::reap_orphan(pids[0]).has_value() || !process_test::proc_stat(pids[0]));
}

TEST_F(GitRun, CommandLineAndEnvironment)
{
    init_repo(ws());
    const fs::path log = dir_.path() / "argv.txt";
    FakeBin bin(dir_.path() / "bin");
    // A stand-in that logs each run and answers the configuration read with
    // one filter driver, every other command with "out".
    const std::string to_log = " >> '" + log.string() + "'\n";
    // Writes one argument per line, then the two environment variables, so the log can be compared
    // as plain text and arguments with blanks stay unambiguous.
    const std::string logged = "printf '%s\\n' \"$@\"" + to_log + "echo \"locks=$GIT_OPTIONAL_LOCKS\"" + to_log
                               + "echo \"ceiling=$GIT_CEILING_DIRECTORIES\"" + to_log;
    // The arguments are joined with blanks around them, so the pattern matches whole words
    // wherever the guard options before them end.
    const std::string is_config_read = "case \" $* \" in *' config -z --list --includes '*) ";
    bin.script("git", logged + is_config_read + "printf 'filter.f.clean\\nx\\0'; exit 0 ;; esac\necho out");
    // One call makes git run twice: first to read the configuration, then for the command itself,
    // and only the output of the second comes back.
    EXPECT_EQ(run_git({"status", "-z"}, ws(), 5s), "out\n");
    // These options come before the subcommand in both runs, because git reads "-c" only there.
    // The list of protocols spells out each transport as well as the general setting, since a
    // specific setting in the configuration would override the general one.
    const std::string guard = "-c\ncore.fsmonitor=false\n-c\ncore.hooksPath=/dev/null\n-c\nprotocol.allow=never\n"
                              "-c\nprotocol.file.allow=never\n-c\nprotocol.git.allow=never\n"
                              "-c\nprotocol.ssh.allow=never\n-c\nprotocol.ext.allow=never\n"
                              "-c\nsafe.directory="
                              + ws().string() + "\n";
    // Zero for the locks keeps a status from taking optional locks, which could get in the way of
    // git commands the user is running. The ceiling is the parent of the working folder.
    const std::string env = "locks=0\nceiling=" + dir_.path().string() + "\n";
    // The first run has only the fixed options, as the filter names are not known yet. The second
    // adds the four settings for the filter "f" that the first run reported.
    EXPECT_EQ(common::testing::slurp(log),
              guard + "config\n-z\n--list\n--includes\n" + env + guard
                  + "-c\nfilter.f.clean=\n-c\nfilter.f.smudge=\n-c\nfilter.f.process=\n-c\nfilter.f.required=false\n"
                    "status\n-z\n"
                  + env);
    // Silent: nothing.
    bin.script("git", is_config_read + "exit 0 ;; esac\necho err >&2");
    // The text goes to the error stream, and only standard output counts, so there is no result.
    EXPECT_EQ(run_git({"status"}, ws(), 5s), std::nullopt);
    // The exit status of the command is not looked at...
    bin.script("git", is_config_read + "exit 0 ;; esac\necho partial; exit 128");
    EXPECT_EQ(run_git({"status"}, ws(), 5s), "partial\n");
    // ...but a configuration git could not read runs nothing more.
    fs::remove(log);
    // Now the configuration read fails too. Without the full list of drivers they could not all be
    // switched off, so the command itself must not start.
    bin.script("git", logged + "echo partial; exit 128");
    EXPECT_EQ(run_git({"status"}, ws(), 5s), std::nullopt);
    // The log was removed just before, so a single entry here shows that only the configuration
    // read was started.
    EXPECT_EQ(common::testing::slurp(log), guard + "config\n-z\n--list\n--includes\n" + env);
    // A missing working folder cannot start git.
    EXPECT_EQ(run_git({"status"}, dir_.path() / "missing", 5s), std::nullopt);
}

// The repository's own configuration names a status-refresh helper that
// writes a marker file: no run of ours may start it.
class GitOwnership : public GitRun {
protected:
    // The file exists only once the helper has run, so its presence is the evidence the tests look
    // for.
    fs::path marker() const { return dir_.path() / "marker" / "ran"; }

    fs::path hook_script()
    {
        fs::create_directories(dir_.path() / "marker");
        // The helper may run as another user, who must be able to create the marker here.
        fs::permissions(dir_.path() / "marker", fs::perms::all);
        // Readable and executable for everyone for the same reason: git may start it under a
        // different user.
        const fs::path script = dir_.path() / "hook.sh";
        spit(script, "#!/bin/sh\necho ran >> '" + marker().string() + "'\nexit 1\n");
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                    | fs::perms::others_read | fs::perms::others_exec);
        return script;
    }

    // A committed repository at `dir` with the helper configured and a
    // modified file.
    void hooked_repo(const fs::path& dir, const std::vector<std::string>& as_user = {})
    {
        // The optional prefix is a command such as setpriv that switches the user, so the whole
        // history can be made by someone else. The real git is called by path, which keeps a
        // scripted one on PATH out of the setup.
        auto run = [&](std::vector<std::string> args) {
            std::vector<std::string> argv = as_user;
            argv.push_back(testing::real_git());
            argv.insert(argv.end(), args.begin(), args.end());
            const common::RunResult r = common::run({.argv = argv, .cwd = dir, .env = testing::git_test_env()},
                                                    {.timeout = 60s});
            ASSERT_EQ(r.returncode, 0) << args.front() << ": " << r.err;
        };
        spit(dir / "f.txt", "1\n");
        run({"init", "-q", "-b", "main"});
        run({"add", "f.txt"});
        run({"commit", "-q", "-m", "c"});
        // The helper is configured only after the add and the commit, so the setup itself does not
        // leave a marker.
        run({"config", "core.fsmonitor", hook_script().string()});
        spit(dir / "f.txt", "2\n");
    }
};

TEST_F(GitOwnership, OwnRepositoryRunsNoConfiguredHelper)
{
    fs::create_directories(ws());
    hooked_repo(ws());
    // The configuration does start the helper for git as it stands...
    common::run({.argv = {testing::real_git(), "status"}, .cwd = ws(), .env = testing::git_test_env()},
                {.timeout = 60s});
    // A control for the test itself: if plain git did not start the helper either, a missing
    // marker further down would say nothing.
    ASSERT_TRUE(fs::exists(marker())) << "git did not run the configured helper; the test proves nothing";
    // The control run left the marker behind, so it has to go before our own run is judged.
    fs::remove(marker());
    // ...but never for ours.
    const RootStatus s = status_for_root(ws());
    EXPECT_EQ(s.branch, "main");
    EXPECT_EQ(files_text(s), R"({"f.txt":"modified"})");
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(owned_by_this_user(ws()));
}

TEST_F(GitOwnership, ForeignRepositoryShowsNoStatusAndRunsNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a repository owned by another user needs root (setpriv)";
    constexpr const char* OTHER = "65534";
    const std::vector<std::string> as_other = {"setpriv", "--reuid", OTHER, "--regid", OTHER, "--clear-groups"};
    // The other user needs to pass through the temporary folder to reach the repository in it.
    fs::permissions(dir_.path(), fs::perms::all);
    const fs::path foreign = dir_.path() / "foreign";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    // Tries the switch with a harmless command first, so a system that does not permit it skips
    // the test instead of failing it.
    const common::RunResult probe = common::run({.argv = {"setpriv", "--reuid", OTHER, "--regid", OTHER,
                                                          "--clear-groups", "true"}},
                                                {.timeout = 10s});
    if (probe.returncode != 0)
        GTEST_SKIP() << "setpriv cannot switch users here: " << probe.err;
    hooked_repo(foreign, as_other);
    EXPECT_FALSE(owned_by_this_user(foreign));
    // The helper stays switched off for a foreign folder too, but no "safe.directory" is given.
    // Git's own ownership check therefore remains in force and refuses the repository.
    const std::vector<std::string> guard = git_guard_options(foreign);
    EXPECT_EQ(std::count(guard.begin(), guard.end(), "core.fsmonitor=false"), 1);
    EXPECT_EQ(std::find_if(guard.begin(), guard.end(), [](const std::string& o) { return o.starts_with("safe."); }),
              guard.end());

    const RootStatus s = status_for_root(foreign);
    EXPECT_EQ(s.branch, std::nullopt);
    EXPECT_TRUE(s.files.empty());
    // An empty status alone could also come from a helper that ran and failed, so the marker is
    // checked separately.
    EXPECT_FALSE(fs::exists(marker()));

    // Found by discovery and listed, still without running anything.
    const Discovery d = discover_git_roots(dir_.path(), {});
    // Discovery only looks for ".git" and does not ask who owns it, so the folder is listed even
    // though its status stays empty.
    EXPECT_EQ(d.roots, std::vector<fs::path>{foreign});
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(GitOwnership, ALinkedGitDirectoryMustBeOursToo)
{
    fs::create_directories(ws());
    // The path in the file is relative to the folder that holds it, so this leads to "real.git"
    // next to the workspace.
    spit(ws() / ".git", "gitdir: ../real.git\n");
    fs::create_directories(dir_.path() / "real.git");
    EXPECT_TRUE(owned_by_this_user(ws()));
    // A link whose target does not exist has no owner to compare, and the answer is no rather than
    // the owner of the link file.
    spit(ws() / ".git", "gitdir: ../nowhere.git\n");
    EXPECT_FALSE(owned_by_this_user(ws()));
    // Without a "gitdir:" line there is nothing to follow, and that is refused as well.
    spit(ws() / ".git", "garbage");
    EXPECT_FALSE(owned_by_this_user(ws()));
    fs::remove(ws() / ".git");
    EXPECT_TRUE(owned_by_this_user(ws())); // a plain folder of ours
    EXPECT_FALSE(owned_by_this_user(dir_.path() / "missing"));
}

// --- Placing roots and finding a file's repository ---------------------------------------------------

TEST_F(GitRun, StatusOnePlacesRootsAndLeavesOutsidersAlone)
{
    init_repo(ws());
    init_repo(ws() / "libs" / "a");
    spit(ws() / "libs" / "a" / "n.txt", "n");
    const fs::path count = dir_.path() / "count";
    FakeBin bin(dir_.path() / "bin");
    // Replaces git with one that notes each run in the file, so the test can tell how many runs a
    // call costs.
    bin.counting_git(count);

    const std::optional<PlacedRoot> top = status_one(ws(), ws());
    // The configuration read and the status (no "core.worktree").
    EXPECT_EQ(testing::line_count(count), 2U);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->rel_root, "");
    EXPECT_EQ(top->status.branch, "main");
    const std::optional<PlacedRoot> nested = status_one(ws(), ws() / "libs" / "a");
    ASSERT_TRUE(nested);
    // The place is given relative to the workspace with "/" between the parts, and is empty for
    // the workspace itself.
    EXPECT_EQ(nested->rel_root, "libs/a");
    EXPECT_EQ(files_text(nested->status), R"({"n.txt":"untracked"})");
    // Two more runs for the nested repository: the configuration is read again for each root.
    EXPECT_EQ(testing::line_count(count), 4U);

    init_repo(dir_.path() / "outside");
    // Both a sibling and a folder above the workspace are refused. The place is checked before git
    // is started, so the count stays at 4.
    EXPECT_FALSE(status_one(ws(), dir_.path() / "outside"));
    EXPECT_FALSE(status_one(ws() / "libs" / "a", ws()));
    EXPECT_EQ(testing::line_count(count), 4U); // no git run for them
}

TEST_F(GitRun, FindGitRootFor)
{
    init_repo(ws());
    init_repo(ws() / "libs" / "x");
    spit(ws() / "libs" / "x" / "src" / "a.c", "a");
    spit(ws() / "plain" / "b.txt", "b");
    // The lookup takes its upper bound from this scope and not from an argument, so it has to be
    // in place before the first call.
    const mcp_os::WorkspaceRootScope scope(ws());

    // The nearest repository above the file wins over the outer one.
    EXPECT_EQ(find_git_root_for(ws() / "libs" / "x" / "src" / "a.c"), ws() / "libs" / "x");
    EXPECT_EQ(find_git_root_for(ws() / "plain" / "b.txt"), ws());
    EXPECT_EQ(find_git_root_for(ws()), ws());
    // Neither the file nor its folder exists; the search goes up to the first folder that does and
    // continues from there.
    EXPECT_EQ(find_git_root_for(ws() / "missing" / "deeper.txt"), ws());

    // A repository whose configuration places its work tree elsewhere is none.
    init_repo(ws() / "placed");
    // Such a repository has its own ".git" but describes the files of another folder, so its
    // status would be shown at the wrong place. The search does not fall back to the outer
    // repository either.
    git(ws() / "placed", {"config", "core.worktree", (ws() / "libs").string()});
    EXPECT_EQ(find_git_root_for(ws() / "placed"), std::nullopt);
    // Without git nothing is asked, and nothing will run.
    {
        ScopedEnv path("PATH", (dir_.path() / "empty-bin").string());
        // The setting can only be learned by running git, so without it the folder is accepted by
        // its ".git" alone.
        EXPECT_EQ(find_git_root_for(ws() / "placed"), ws() / "placed");
    }

    // Without a repository in the workspace: nothing, even inside an outer one.
    const fs::path bare_ws = ws() / "plain";
    // Narrows the workspace to "plain", which lies inside the outer repository but has no ".git"
    // of its own. The climb must stop at that bound and not reach the outer one.
    const mcp_os::WorkspaceRootScope inner(bare_ws);
    EXPECT_EQ(find_git_root_for(bare_ws / "b.txt"), std::nullopt);
}

} // namespace
} // namespace quorv_ai_agent_vyn::web::git_status
