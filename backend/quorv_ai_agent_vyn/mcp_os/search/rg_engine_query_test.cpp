/*
 * Checks how search arguments are turned into ripgrep argument lists and how output paths and
 * result pages are cut down afterwards. Ripgrep itself is not run: the tests compare the returned
 * strings and vectors, so the order of arguments counts as much as their content. Most tests walk
 * a table of cases and print the failing input. Only the target test touches the disk, because it
 * needs real files and a symbolic link to resolve.
 */
#include "quorv_ai_agent_vyn/mcp_os/search/rg_engine.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace quorv_ai_agent_vyn::mcp_os;
using Strings = std::vector<std::string>;

// Builds expected lists from the same constant the code uses, with the extra globs last, so the
// other cases need no edit when an exclusion is added.
Strings excludes_and(std::initializer_list<std::string> more)
{
    Strings globs(EXCLUDE_GLOBS.begin(), EXCLUDE_GLOBS.end());
    globs.insert(globs.end(), more);
    return globs;
}

TEST(RgQuery, GlobsStartWithTheSevenExcludesAndWidenTheUserGlob)
{
    // The exclusions are spelled out once here, since a comparison through excludes_and could not
    // notice a change to the constant itself.
    EXPECT_EQ(merge_globs(nullptr),
              (Strings{"!**/.plimo/**", "!**/.git/**", "!**/.svn/**", "!**/.hg/**", "!**/.bzr/**",
                       "!**/.jj/**", "!**/.sl/**"}));
    struct Case {
        json::value glob;
        Strings expected;
    };
    // The last three cases reach the same result by different routes: blanks are stripped to
    // nothing after the truth test, while the empty text and null already stop at it.
    const Case cases[] = {
        {"*.py", excludes_and({"**/*.py"})},
        {" *.md ", excludes_and({"**/*.md"})},
        {"*.{ts,tsx}", excludes_and({"**/*.{ts,tsx}"})},
        {"src/*.py", excludes_and({"src/*.py"})},
        {"**/test_*.py", excludes_and({"**/test_*.py"})},
        // A negated glob keeps excluding at any depth.
        {"!*.log", excludes_and({"!**/*.log"})},
        {"   ", excludes_and({})},
        {"", excludes_and({})},
        {nullptr, excludes_and({})},
    };
    // The address of each value is passed because a null pointer, tested above, stands for an
    // argument that was not given at all.
    for (const Case& c : cases)
        EXPECT_EQ(merge_globs(&c.glob), c.expected) << c.glob;
}

TEST(RgQuery, TargetIsTheResolvedRootOrAFileAlone)
{
    process_test::TempDir dir;
    quorv_ai_agent_vyn::common::testing::spit(dir.path() / "src" / "a.py", "x\n");
    // Both roots below go through this link, so the expected paths under src show that it was
    // resolved. They are built from dir.path() directly, which requires the temporary directory's
    // own path to contain no links.
    fs::create_directory_symlink(dir.path() / "src", dir.path() / "link");
    const json::value glob = "*.md";

    const SearchTarget tree = search_paths_and_globs(dir.path() / "link", &glob);
    EXPECT_EQ(tree.paths, Strings{(dir.path() / "src").string()});
    EXPECT_EQ(tree.globs, excludes_and({"**/*.md"}));
    // A directory is searched to any depth, so no limit may be set.
    EXPECT_FALSE(tree.max_depth);

    // A missing root is searched as it is (and finds nothing).
    EXPECT_EQ(search_paths_and_globs(dir.path() / "gone", nullptr).paths,
              Strings{(dir.path() / "gone").string()});

    // A file root: its own directory one level deep, its exact name, no user glob.
    const SearchTarget file = search_paths_and_globs(dir.path() / "link" / "a.py", &glob);
    EXPECT_EQ(file.paths, Strings{(dir.path() / "src").string()});
    // The "*.md" glob is passed here too and must not appear, as it would have no bearing on a
    // file named directly.
    EXPECT_EQ(file.globs, excludes_and({"a.py"}));
    EXPECT_EQ(file.max_depth, 1);
    EXPECT_EQ(file.only_path, (dir.path() / "src" / "a.py").string());

    // The file must exist, because only a regular file takes the branch that escapes its name.
    quorv_ai_agent_vyn::common::testing::spit(dir.path() / "src" / "!w[1]{a,b}*?.py", "");
    EXPECT_EQ(search_paths_and_globs(dir.path() / "src" / "!w[1]{a,b}*?.py", nullptr).globs.back(),
              "\\!w\\[1\\]\\{a\\,b\\}\\*\\?.py");
}

TEST(RgQuery, PatternFlags)
{
    struct Case {
        std::string pattern;
        CaseInsensitive ci;
        Multiline ml;
        std::string expected;
    };
    // The rows cover the rewriting of \|, the order of added flags, flags already present and the
    // stripping of blanks. In the last row the first backslash is followed by another and is
    // copied, then the second pairs with the bar, leaving a\|b.
    const Case cases[] = {
        {"foo\\|bar", CaseInsensitive::No, Multiline::No, "foo|bar"},
        {"foo\\|bar", CaseInsensitive::Yes, Multiline::No, "(?i)foo|bar"},
        {"foo\\|bar", CaseInsensitive::Yes, Multiline::Yes, "(?s)(?i)foo|bar"},
        {"(?i)foo", CaseInsensitive::Yes, Multiline::No, "(?i)foo"},
        {"a(?m)b", CaseInsensitive::No, Multiline::Yes, "a(?m)b"},
        {"x(?s)y", CaseInsensitive::No, Multiline::Yes, "x(?s)y"},
        {" foo ", CaseInsensitive::No, Multiline::No, "foo"},
        // Plain replacement left to right without overlaps.
        {"a\\\\|b", CaseInsensitive::No, Multiline::No, "a\\|b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pattern_with_flags(c.pattern, c.ci, c.ml), c.expected) << c.pattern;
}

TEST(RgQuery, ContextArguments)
{
    struct Case {
        std::string args;
        std::pair<int, int> expected;
    };
    // Here a long key beats its alias (7 over 3), one side overrides the shared value, and 50 and
    // -3 are clamped to 20 and 0. The last row mixes types: false counts as 0, the text "3" is
    // read, and 2.9 is truncated to 2.
    const Case cases[] = {
        {R"({"context": 5})", {5, 5}},
        {R"({"context": 5, "after": 1})", {5, 1}},
        {R"({"C": 3, "context": 7})", {7, 7}},
        {R"({"B": 2})", {2, 0}},
        {R"({"A": 4, "after": null})", {0, 4}},
        {R"({"context": 50})", {20, 20}},
        {R"({"before": -3})", {0, 0}},
        {R"({})", {0, 0}},
        {R"({"C": ""})", {0, 0}},
        {R"({"C": false, "B": "3", "after": 2.9})", {3, 2}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_context_args(json::parse(c.args).as_object()), c.expected) << c.args;
    // A value that is no number must raise an error instead of quietly becoming 0.
    EXPECT_THROW((void)parse_context_args(json::parse(R"({"context": "ten"})").as_object()),
                 std::invalid_argument);
    // The alias goes through the same conversion, so a list with an element is refused there as
    // well.
    EXPECT_THROW((void)parse_context_args(json::parse(R"({"A": [1]})").as_object()),
                 std::invalid_argument);
}

TEST(RgQuery, BroadPatternWarningFromTwentyFiveCharacters)
{
    // The two lengths sit on either side of the limit: 24 gives nothing and 25 warns. The accented
    // pattern further down has 12 + 6 + 6 = 24 characters but 30 bytes in UTF-8, so counting bytes
    // would make it warn.
    const std::string p24(24, 'x');
    const std::string p25(25, 'x');
    EXPECT_EQ(wide_pattern_warnings(p24, "files_with_matches"), Strings{});
    EXPECT_EQ(wide_pattern_warnings(p25, "files_with_matches"),
              Strings{"warning: broad pattern 25 chars \u2014 files_with_matches may match many files"});
    // Characters, not bytes.
    EXPECT_EQ(wide_pattern_warnings("xxxxxxxxxxxx\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9yyyyyy",
                                    "files_with_matches"),
              Strings{});
    // The same long pattern stays silent in the other modes, as the warning concerns file lists
    // only.
    EXPECT_EQ(wide_pattern_warnings(p25, "content"), Strings{});
    EXPECT_EQ(wide_pattern_warnings(p25, "count"), Strings{});
}

TEST(RgQuery, ArgumentListsOfTheQueries)
{
    // The empty glob in the middle must vanish together with its -g, or ripgrep would take the
    // next argument as the glob.
    const SearchTarget target{.paths = {"/w"}, .globs = {"!**/.git/**", "", "**/*.py"}};
    const Strings common{"--no-messages", "--hidden", "--null", "--max-columns", "500"};
    // The head is taken by value, so each call extends its own copy. The shared options always sit
    // between a query's own first options and its tail.
    auto with = [&](Strings head, const Strings& tail) {
        head.insert(head.end(), common.begin(), common.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // A context of 0 after the match leaves out -A, while the 2 before it gives -B 2.
    EXPECT_EQ(rg_search_lines_args("foo", target,
                                   {.line_number = true, .before_context = 2, .after_context = 0,
                                    .multiline = true, .max_count = 7}),
              with({"--no-heading", "--color", "never", "--with-filename"},
                   {"--max-count", "7", "--line-number", "--multiline", "-B", "2", "-g", "!**/.git/**",
                    "-g", "**/*.py", "-e", "foo", "/w"}));
    // The pattern "-x" looks like an option and has to follow -e directly. The unset max_count
    // adds no argument.
    EXPECT_EQ(rg_search_lines_args("-x", target, {.line_number = false, .after_context = 3}),
              with({"--no-heading", "--color", "never", "--with-filename"},
                   {"-A", "3", "-g", "!**/.git/**", "-g", "**/*.py", "-e", "-x", "/w"}));
    EXPECT_EQ(rg_files_with_matches_args("foo", target),
              with({"-l"}, {"-g", "!**/.git/**", "-g", "**/*.py", "-e", "foo", "/w"}));
    EXPECT_EQ(rg_count_args("foo", target),
              with({"--count", "--color", "never", "--with-filename"},
                   {"-g", "!**/.git/**", "-g", "**/*.py", "-e", "foo", "/w"}));
    EXPECT_EQ(rg_glob_files_args(target), with({"--files"}, {"-g", "!**/.git/**", "-g", "**/*.py", "/w"}));
    // A depth limit belongs to the shared options, so it comes after them and before the globs.
    const SearchTarget file{.paths = {"/w"}, .globs = {"a.py"}, .max_depth = 1};
    EXPECT_EQ(rg_glob_files_args(file), with({"--files"}, {"--max-depth", "1", "-g", "a.py", "/w"}));
}

TEST(RgQuery, OutputPathsBecomeWorkspaceRelative)
{
    struct Case {
        std::string path;
        std::string ws_root;
        std::string expected;
    };
    // "/w2/x.py" shares its first letters with the root "/w" but lies outside it and stays
    // absolute. The name with colons shows that nothing is split at them, and only its final
    // newline is dropped.
    const Case cases[] = {
        {"/w/src/a.py", "/w", "src/a.py"},
        {"/w/src/a.py", "/w/", "src/a.py"},
        {"/w2/x.py", "/w", "/w2/x.py"},
        {"./a.py", "/w", "a.py"},
        {"sub\\a.py", "/w", "sub/a.py"},
        {"/w/a b:12:34.txt\n", "/w", "a b:12:34.txt"},
        {"", "/w", ""},
        {"/etc/hosts", "/", "etc/hosts"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalize_output_path(c.path, c.ws_root), c.expected) << c.path;
}

TEST(RgQuery, SliceWithOffset)
{
    const Strings items{"a", "b", "c"};
    // The flag tells whether items remain after the page: two of three leave one, so it is true.
    EXPECT_EQ(slice_with_offset(items, 2, 0), std::make_pair(Strings{"a", "b"}, true));
    EXPECT_EQ(slice_with_offset(items, 2, 2), std::make_pair(Strings{"c"}, false));
    // An offset equal to the size gives an empty page, as does the far larger 99 below, not an
    // error.
    EXPECT_EQ(slice_with_offset(items, 2, 3), std::make_pair(Strings{}, false));
    // A negative offset counts as 0, and a page that exactly fits the list reports nothing more.
    EXPECT_EQ(slice_with_offset(items, 3, -5), std::make_pair(items, false));
    EXPECT_EQ(slice_with_offset(items, 2, 99), std::make_pair(Strings{}, false));
}

} // namespace
