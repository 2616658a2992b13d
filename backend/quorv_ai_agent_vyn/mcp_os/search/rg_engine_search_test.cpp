/*
 * Runs the Grep and Glob engines end to end on small file trees and compares the answer texts a
 * caller would get. A test writes its files through the fixture, then passes JSON arguments as
 * text to grep or glob; both go through run, which turns an exception into an "error: " string so
 * that failures compare like answers. Two tests point PLIMO_RG_BIN at a script before searching,
 * one to log the arguments and one to print a flood of output. GoogleTest builds a new fixture for
 * each test, so tests share no workspace, but they do share the process, with its environment and
 * its peak memory.
 */
#include "quorv_ai_agent_vyn/mcp_os/search/rg_engine.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace quorv_ai_agent_vyn::mcp_os;
using quorv_ai_agent_vyn::common::testing::spit;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

/// A workspace of files written by each test, searched with the real `rg`
/// (or a fake one named by PLIMO_RG_BIN, unset again afterwards).
class RgSearch : public ::testing::Test {
protected:
    // The variable belongs to the process, not to the fixture, so a script named by one test would
    // otherwise be used by the tests after it. TearDown runs after a failed assertion too, which
    // an unsetenv at the end of a test body might not.
    void TearDown() override { ::unsetenv("PLIMO_RG_BIN"); }

    // `rel` must be relative, because joining an absolute path with "/" would discard the
    // workspace. Tests pass names such as "src/sub/a.py" without making the folders first and rely
    // on spit for them.
    void file(const std::string& rel, std::string_view text) { spit(ws() / rel, text); }

    const fs::path& ws() const { return dir_.path(); }

    /// The answer, or "error: " and the message of what was raised.
    std::string grep(const std::string& args, const std::string& root = ".")
    {
        // rg_grep is overloaded, so its address alone is ambiguous. The Engine parameter of run
        // selects the overload with three arguments, the one that forwards SearchThreads::Auto.
        return run(&rg_grep, args, root);
    }
    std::string glob(const std::string& args, const std::string& root = ".")
    {
        return run(&rg_glob, args, root);
    }

    /// "a", "b", "c" as lines of a file with `hit` on the given line numbers.
    static std::string lines_with_hits(int count, std::set<int> hits)
    {
        std::string text;
        for (int i = 1; i <= count; ++i)
            text += hits.count(i) ? "hit\n" : "x\n";
        return text;
    }

private:
    using Engine = std::string (*)(const json::object&, const fs::path&, const fs::path&);
    std::string run(Engine engine, const std::string& args, const std::string& root)
    {
        // Parsing sits inside the try as well, so a typing mistake in a test's JSON also comes
        // back as an "error: " text and shows up in the failed comparison.
        try {
            return engine(json::parse(args).as_object(), ws() / root, ws());
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    }

    process_test::TempDir dir_;
};

using RgGrepIntegration = RgSearch;
using RgGlobIntegration = RgSearch;

TEST_F(RgGrepIntegration, ThreeModesPagedWithTruncationLines)
{
    file("a.txt", "hit\n");
    file("b.txt", "hit\nhit\n");
    file("c.txt", "x\nhit\n");
    file(".git/d.txt", "hit\n");
    file("e.txt", "miss\n");
    struct Case {
        std::string args;
        std::string expected;
    };
    // With offset 1 and limit 2 the content scan skips a.txt:1, keeps both lines of b.txt and
    // meets c.txt:2, which sets the truncation mark. A file list past its end gives the no-match
    // text, since that branch tests the page; count mode tests the rows before slicing. The blank
    // pattern is reported ahead of the bad mode because the constructor checks it first. Warnings
    // stand before the answer even when nothing matched.
    const Case cases[] = {
        {R"({"pattern": "hit"})", "a.txt\nb.txt\nc.txt"},
        {R"({"pattern": "hit", "head_limit": 2})", "a.txt\nb.txt\n\u2026 truncated at 2"},
        {R"({"pattern": "hit", "head_limit": 2, "offset": 2})", "c.txt"},
        {R"({"pattern": "hit", "head_limit": 2, "offset": 3})",
         "(no matches) [searched: ., workspace_root: " + ws().string() + "]"},
        {R"({"pattern": "hit", "output_mode": " COUNT "})", "a.txt:1\nb.txt:2\nc.txt:1"},
        {R"({"pattern": "hit", "output_mode": "count", "max_matches": 1, "offset": 1})",
         "b.txt:2\n\u2026 truncated at 1"},
        // Past the last row: the empty text, not the no-match text.
        {R"({"pattern": "hit", "output_mode": "count", "offset": 3})", ""},
        {R"({"pattern": "hit", "output_mode": "content"})", "a.txt:1:hit\nb.txt:1:hit\nb.txt:2:hit\nc.txt:2:hit"},
        {R"({"pattern": "hit", "output_mode": "content", "head_limit": 2, "offset": 1})",
         "b.txt:1:hit\nb.txt:2:hit\n\u2026 truncated at 2 matches"},
        {R"({"pattern": "HIT", "i": true, "output_mode": "content", "glob": "c.*"})", "c.txt:2:hit"},
        {R"({"pattern": "   ", "output_mode": "lines"})", "error: pattern is required"},
        {R"({"pattern": "hit", "output_mode": "lines"})", "error: unsupported output_mode: 'lines'"},
        {R"({"pattern": "hit", "offset": "ten"})",
         "error: invalid literal for int() with base 10: 'ten'"},
        {R"({"pattern": "zzz"})", "(no matches) [searched: ., workspace_root: " + ws().string() + "]"},
        {R"({"pattern": "zzzzzzzzzzzzzzzzzzzzzzzzz"})",
         "warning: broad pattern 25 chars \u2014 files_with_matches may match many files\n"
         "(no matches) [searched: ., workspace_root: " + ws().string() + "]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(grep(c.args), c.expected) << c.args;
}

TEST_F(RgGrepIntegration, NoMatchTextNamesTheSearchedPath)
{
    file("src/a.py", "x\n");
    // The root is shown relative to the workspace, for a folder here and for a single file below,
    // while the workspace itself is given in full.
    EXPECT_EQ(grep(R"({"pattern": "zzz"})", "src"),
              "(no matches) [searched: src, workspace_root: " + ws().string() + "]");
    EXPECT_EQ(grep(R"({"pattern": "zzz"})", "src/a.py"),
              "(no matches) [searched: src/a.py, workspace_root: " + ws().string() + "]");
}

TEST_F(RgGrepIntegration, ContentScanOfContextGroups)
{
    file("a.txt", lines_with_hits(10, {3, 8, 9}));
    file("f.txt", lines_with_hits(10, {5}));
    file("g.txt", lines_with_hits(10, {5, 7}));
    struct Case {
        std::string args;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"pattern": "hit", "output_mode": "content", "glob": "a.txt", "head_limit": 2})",
         "a.txt:3:hit\na.txt:8:hit\n\u2026 truncated at 2 matches"},
        // The context line after the last shown match ends the page.
        {R"({"pattern": "hit", "output_mode": "content", "glob": "f.txt", "C": 1, "head_limit": 1})",
         "f.txt-4-x\nf.txt:5:hit\n\u2026 truncated at 1 matches"},
        // One group: the skipped match takes its context before it along.
        {R"({"pattern": "hit", "output_mode": "content", "glob": "g.txt", "context": 1, "offset": 1})",
         "g.txt-6-x\ng.txt:7:hit\ng.txt-8-x"},
        // Two groups: no "--" between them in the answer.
        {R"({"pattern": "hit", "output_mode": "content", "glob": "a.txt", "B": 1})",
         "a.txt-2-x\na.txt:3:hit\na.txt-7-x\na.txt:8:hit\na.txt:9:hit"},
        // Each file starts its own group; files in path order.
        {R"({"pattern": "hit", "output_mode": "content", "glob": "[fg].txt", "A": 1, "offset": 1})",
         "g.txt:5:hit\ng.txt-6-x\ng.txt:7:hit\ng.txt-8-x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(grep(c.args), c.expected) << c.args;
}

TEST_F(RgGrepIntegration, MultilineMatchLinesCountTowardTheLimit)
{
    file("m.txt", "start\nmiddle\nend\nstart\nend\n");
    EXPECT_EQ(grep(R"({"pattern": "start.*?end", "multiline": true, "output_mode": "content"})"),
              "m.txt:1:start\nm.txt:2:middle\nm.txt:3:end\nm.txt:4:start\nm.txt:5:end");
    EXPECT_EQ(grep(R"({"pattern": "start.*?end", "multiline": true, "output_mode": "content",
                       "head_limit": 2})"),
              "m.txt:1:start\nm.txt:2:middle\n\u2026 truncated at 2 matches");
    EXPECT_EQ(grep(R"({"pattern": "start.*?end", "multiline": 1, "output_mode": "count"})"), "m.txt:5");
    // Without the multiline flag a match must lie within one line, and no line here holds both
    // words.
    EXPECT_EQ(grep(R"({"pattern": "start.*?end", "output_mode": "count"})"),
              "(no matches) [searched: ., workspace_root: " + ws().string() + "]");
}

TEST_F(RgGrepIntegration, ControlAndVersionControlDirectories)
{
    file(".plimo/state.txt", "hit\n");
    file(".plimo/meta/m.txt", "hit\n");
    file(".git/x.txt", "hit\n");
    file(".hg/x.txt", "hit\n");
    file("sub/.jj/x.txt", "hit\n");
    file(".hidden.txt", "hit\n");
    // A leading dot does not hide a file by itself. The other five files are left out for their
    // folder, and sub/.jj shows that such a folder counts below the top level too.
    EXPECT_EQ(grep(R"({"pattern": "hit"})"), ".hidden.txt");
    // A glob that names the control directory brings in only its meta subtree,
    // and never in the file list.
    EXPECT_EQ(grep(R"({"pattern": "hit", "glob": "**/.plimo/**"})"),
              "(no matches) [searched: ., workspace_root: " + ws().string() + "]");
    // The same glob gives nothing in the file list above but one row here, because lists drop
    // everything under .plimo/ while count and content results let .plimo/meta/ through. state.txt
    // matches the glob as well and is filtered out.
    EXPECT_EQ(grep(R"({"pattern": "hit", "glob": "**/.plimo/**", "output_mode": "count"})"),
              ".plimo/meta/m.txt:1");
    EXPECT_EQ(grep(R"({"pattern": "hit", "glob": "**/.plimo/**", "output_mode": "content"})"),
              ".plimo/meta/m.txt:1:hit");
    // Naming the folder in the glob does not bring its files back: in_vcs_dir checks the displayed
    // paths after rg has answered.
    EXPECT_EQ(grep(R"({"pattern": "hit", "glob": "**/.git/**", "output_mode": "content"})"),
              "(no matches) [searched: ., workspace_root: " + ws().string() + "]");
}

TEST_F(RgGrepIntegration, DecisionsOnErrorsPathsRootsGlobsAndOrder)
{
    file("log.txt", "at 12:34:56 done\n");
    // The first line holds colons of its own and is printed below as context. Only the character
    // right after the line number decides between match and context, so the later colons stay in
    // the text.
    file("src/a.py", "t = x[1:2:3]\nhit\n");
    file("src/sub/a.py", "hit\n");
    file("src/b.py", "hit\n");
    file("app.log", "hit\n");
    // A rejected pattern is an error, not "no matches".
    EXPECT_THAT(grep(R"({"pattern": "("})"), StartsWith("error: regex parse error"));
    EXPECT_EQ(grep(R"({"pattern": "12:34", "output_mode": "count"})"), "log.txt:1");
    // A glob with "/" is read relative to rg's working directory, which start_query sets to the
    // searched folder. Run from elsewhere, "src/a.py" would not name this file.
    EXPECT_EQ(grep(R"({"pattern": "hit", "output_mode": "content", "B": 1, "glob": "src/a.py"})"),
              "src/a.py-1-t = x[1:2:3]\nsrc/a.py:2:hit");
    // A file root is searched alone, whatever the user glob says.
    EXPECT_EQ(grep(R"({"pattern": "hit", "glob": "*.log"})", "src/a.py"), "src/a.py");
    EXPECT_EQ(grep(R"({"pattern": "hit", "output_mode": "count"})", "src/a.py"), "src/a.py:1");
    // A negated glob excludes.
    EXPECT_EQ(grep(R"({"pattern": "hit", "glob": "!*.log"})"), "src/a.py\nsrc/b.py\nsrc/sub/a.py");
}

TEST_F(RgGrepIntegration, PagesAreStableAndCoverEveryFileOnce)
{
    // One hit per file makes a listed path, a count row and a content line the same unit, so all
    // three modes can be paged with the same offsets.
    for (int i = 0; i < 300; ++i)
        file("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt", "hit\n");
    for (const std::string mode : {"files_with_matches", "count", "content"}) {
        // A multiset keeps repeats. 300 entries of which 300 are distinct means no path was shown
        // on two pages and none was lost between them.
        std::multiset<std::string> seen;
        for (int offset = 0; offset < 300; offset += 100) {
            const std::string args = R"({"pattern": "hit", "head_limit": 100, "output_mode": ")" + mode +
                                     R"(", "offset": )" + std::to_string(offset) + "}";
            const std::string page = grep(args);
            // The query is run a second time because rg's parallel walk may report files in
            // another order, which must not change the page.
            EXPECT_EQ(grep(args), page) << args;
            std::istringstream lines(page);
            for (std::string line; std::getline(lines, line);) {
                // The truncation line is not a result. Cutting after ".txt" reduces "d1/f1.txt:1"
                // and "d1/f1.txt:1:hit" to the bare path, so the modes compare alike.
                if (!line.empty() && !line.starts_with("\u2026"))
                    seen.insert(line.substr(0, line.find(".txt") + 4));
            }
        }
        EXPECT_EQ(seen.size(), 300u) << mode;
        EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 300u) << mode;
    }
}

TEST_F(RgGrepIntegration, CountModeAsksRipgrepForMatchingLinesPerFile)
{
    // The counts the printed lines gave: one per matching line however many
    // hits it holds, long (cut) lines and CRLF lines included, context left
    // out, paths in code-point order.
    file("b.txt", "hit hit hit\nx\nhit\n");
    // Two of the three lines match: the first past its 2000 leading characters, the second right
    // before its CR. The pattern "y{100} hit" below fits the first alone and gives 1.
    file("a.txt", std::string(2000, 'y') + " hit\r\nhit\r\nzz\r\n");
    // The folder name looks like a line number between colons. The path still comes through whole
    // because it ends at the NUL rg prints after it.
    file("dir:2:/c.txt", "hit\n");
    file("B.txt", "hit\n");
    file("none.txt", "miss\n");
    // The script and its log live outside the workspace, so the searches cannot find them.
    const process_test::TempDir bin;
    const std::string log = (bin.path() / "rg-args").string();
    // The script appends one argument per line for each run and then hands over to the rg found on
    // PATH. Since runs share the log, the StartsWith check below sees the first run, while the
    // "--line-number" check covers all of them.
    spit(bin.path() / "logging-rg", "#!/bin/bash\nprintf '%s\\n' \"$@\" >> '" + log + "'\nexec rg \"$@\"\n");
    fs::permissions(bin.path() / "logging-rg", fs::perms::owner_all);
    ::setenv("PLIMO_RG_BIN", (bin.path() / "logging-rg").c_str(), 1);
    struct Case {
        std::string args;
        std::string expected;
    };
    // Upper case sorts before lower case, so B.txt leads. With offset 1 and limit 2 the page skips
    // it, holds a.txt and b.txt, and is marked truncated because the row of dir:2:/c.txt remains.
    // The context argument plays no part in counting.
    const Case cases[] = {
        {R"({"pattern": "hit", "output_mode": "count"})", "B.txt:1\na.txt:2\nb.txt:2\ndir:2:/c.txt:1"},
        {R"({"pattern": "hit", "output_mode": "count", "head_limit": 2, "offset": 1})",
         "a.txt:2\nb.txt:2\n\u2026 truncated at 2"},
        {R"({"pattern": "HIT", "output_mode": "count", "i": true, "glob": "*.txt", "context": 3})",
         "B.txt:1\na.txt:2\nb.txt:2\ndir:2:/c.txt:1"},
        {R"({"pattern": "y{100} hit", "output_mode": "count"})", "a.txt:1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(grep(c.args), c.expected) << c.args;
    EXPECT_EQ(grep(R"({"pattern": "hit", "output_mode": "count"})", "b.txt"), "b.txt:2");
    std::ifstream args_file(log);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string args((std::istreambuf_iterator<char>(args_file)), std::istreambuf_iterator<char>());
    EXPECT_THAT(args, StartsWith("--count\n"));
    EXPECT_THAT(args, Not(HasSubstr("--line-number")));
}

TEST_F(RgGrepIntegration, BadInputGivesAnErrorOrABoundedAnswer)
{
    file("a.txt", "hit\n");
    // A line feed is legal in a file name, and so is the byte 0xff below, which is not valid UTF-8
    // and is shown as U+FFFD.
    file("new\nline.txt", "hit\n");
    file("bad\xff.txt", "hit\n");
    EXPECT_EQ(grep(R"({"pattern": "hit", "output_mode": "count"})"),
              "a.txt:1\nbad\ufffd.txt:1\nnew\nline.txt:1");
    EXPECT_EQ(glob(R"({"pattern": "*.txt"})"), "a.txt\nbad\ufffd.txt\nnew\nline.txt");
    // The raw string leaves the escape to the JSON parser, which yields a real NUL. Program
    // arguments end at a NUL, so passing the pattern on would silently shorten it to "a".
    EXPECT_EQ(grep(R"({"pattern": "a\u0000b"})"),
              "error: failed to run rg: an argument holds a NUL character");
    // A pattern of 1 MiB exceeds what Linux accepts as a single argument, so starting the program
    // fails and the system's message becomes the answer.
    const std::string huge = R"({"pattern": ")" + std::string(1 << 20, 'a') + R"(", "output_mode": "count"})";
    EXPECT_EQ(grep(huge), "error: failed to run rg: Argument list too long");
    EXPECT_THAT(grep(R"({"pattern": "hit", "glob": "{a,b"})"), HasSubstr("unclosed alternate group"));
    EXPECT_THAT(glob(R"({"pattern": "{a,b"})"), HasSubstr("unclosed alternate group"));
}

TEST_F(RgGrepIntegration, GigabytesOfOutputAreCountedWithoutBeingKept)
{
    // A fake rg printing 2 GiB of match lines for one file, as a pathological
    // pattern over a huge file would.
    std::string block;
    // The NUL is added as a one-character string, since a string literal read as a C string would
    // end there.
    const std::string record = ws().string() + "/big.txt" + std::string(1, '\0') + "7:" +
                               std::string(400, 'x') + "\n";
    // The block holds whole records and stays within 1 MiB, so repeating it never joins two halves
    // of different records and the expected count is simply records per block times blocks.
    while (block.size() + record.size() <= (1u << 20))
        block += record;
    const std::size_t per_block = block.size() / record.size();
    spit(ws() / "block", block);
    const int blocks = static_cast<int>((std::size_t{2} << 30) / block.size());
    spit(ws() / "fake-rg", "#!/usr/bin/python3\nimport sys\nblock = open('" + (ws() / "block").string() +
                               "', 'rb').read()\nfor _ in range(" + std::to_string(blocks) +
                               "):\n    sys.stdout.buffer.write(block)\n");
    fs::permissions(ws() / "fake-rg", fs::perms::owner_all);
    ::setenv("PLIMO_RG_BIN", (ws() / "fake-rg").c_str(), 1);
    // Multiline counts come from the printed lines (rg counts those per match).
    EXPECT_EQ(grep(R"({"pattern": "x", "output_mode": "count", "multiline": true})"),
              "big.txt:" + std::to_string(per_block * static_cast<std::size_t>(blocks)));
    // The collector needs offset 0 + limit 1 + 1 = 2 matches, keeps two lines of the file and
    // ignores the rest. The second line is what lets the scan report truncation.
    EXPECT_EQ(grep(R"({"pattern": "x", "output_mode": "content", "head_limit": 1})"),
              "big.txt:7:" + std::string(400, 'x') + "\n\u2026 truncated at 1 matches");
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB, so the bound is 512 MiB, a quarter of the output read. It is
    // the peak of the whole process, including tests run earlier, but not of the child that
    // prints.
    EXPECT_LT(usage.ru_maxrss, 512L * 1024) << "peak KiB";
}

TEST_F(RgGlobIntegration, PagesAndLimits)
{
    // Numbers are padded to three digits so that path order equals numeric order; unpadded, f10
    // would come before f2.
    for (int i = 0; i < 120; ++i)
        file("src/f" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i) + ".py", "");
    file("notes.md", "");
    // Answers have no final line feed, so lines are one more than line feeds. A truncation line is
    // counted as well.
    auto count_lines = [](const std::string& text) {
        return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + (text.empty() ? 0 : 1);
    };
    const std::string first = glob(R"({"glob": "*.py"})");
    EXPECT_THAT(first, StartsWith("src/f000.py\nsrc/f001.py\n"));
    EXPECT_THAT(first, ::testing::EndsWith("src/f099.py\n\u2026 truncated at 100"));
    EXPECT_EQ(count_lines(glob(R"({"pattern": "*.py", "offset": 100})")), 20);
    EXPECT_THAT(glob(R"({"pattern": "*.py", "offset": 100})"), StartsWith("src/f100.py\n"));
    EXPECT_EQ(glob(R"({"pattern": "*.py", "offset": 120})"), "(no matches)");
    EXPECT_EQ(glob(R"({"pattern": "*.py", "offset": -5, "head_limit": 1})"), "src/f000.py\n\u2026 truncated at 1");
    struct Case {
        std::string head_limit;
        int lines;
    };
    // A limit of 0 counts as not given, so the default 100 applies and the truncation line makes
    // 101. The text "20" is read as a number, -3 is raised to 1, and 12.7 is cut to 12, each plus
    // the truncation line. At 1000 all 120 files fit and no such line is added.
    const Case cases[] = {{"0", 101}, {"\"20\"", 21}, {"1000", 120}, {"-3", 2}, {"12.7", 13}};
    for (const Case& c : cases)
        EXPECT_EQ(count_lines(glob(R"({"pattern": "*.py", "head_limit": )" + c.head_limit + "}")), c.lines)
            << c.head_limit;
    // "glob" stands in for a missing pattern, not for a blank one: " " is present, is stripped to
    // nothing and is refused.
    EXPECT_EQ(glob(R"({"pattern": " ", "glob": "*.md"})"), "error: pattern is required");
    EXPECT_EQ(glob(R"({"glob": "*.md"})"), "notes.md");
    // The pattern is read from the searched folder, where there is no src/src. The answer below
    // still shows paths from the workspace, with "src/" in front.
    EXPECT_EQ(glob(R"({"pattern": "src/f11*.py"})", "src"), "(no matches)");
    EXPECT_EQ(glob(R"({"pattern": "f11*.py"})", "src"), "src/f110.py\nsrc/f111.py\nsrc/f112.py\nsrc/f113.py\n"
                                                         "src/f114.py\nsrc/f115.py\nsrc/f116.py\nsrc/f117.py\n"
                                                         "src/f118.py\nsrc/f119.py");
}

// Only a page and the paths before it are put in order; every page must
// still be that slice of the whole listing in path order, whatever order
// rg's parallel walk of many folders gave.
TEST_F(RgGlobIntegration, EveryPageOfALargeListingIsItsSliceOfThePathOrder)
{
    constexpr int FILES = 1'500;
    std::vector<std::string> expected;
    // 611 shares no factor with 1500, so the file numbers run through 0 to 1499 without repeats
    // and all names differ. The first ones are d0/f0, d7/f611 and d1/f1222.
    for (int i = 0; i < FILES; ++i) {
        // Names whose creation order is not their path order.
        const std::string rel = "d" + std::to_string((i * 7) % 13) + "/f" + std::to_string((i * 611) % FILES) + ".txt";
        file(rel, "hit\n");
        expected.push_back(rel);
    }
    // Plain string order, the same comparison the engine sorts with: "d1/" comes before "d10/"
    // because "/" sorts below "0".
    std::sort(expected.begin(), expected.end());
    auto slice = [&](int offset, int limit) {
        std::string out;
        for (int i = offset; i < std::min(FILES, offset + limit); ++i)
            out += (out.empty() ? "" : "\n") + expected[static_cast<std::size_t>(i)];
        if (offset + limit < FILES)
            out += "\n\u2026 truncated at " + std::to_string(limit);
        return out;
    };
    struct Page {
        int offset;
        int limit;
    };
    // The pages cover both sorting branches. {700, 3} needs just the first 703 paths ordered,
    // while {1250, 250} reaches exactly 1500, so the whole list is sorted and no truncation line
    // follows. {1400, 250} runs past the end and {1499, 5} holds the last path alone.
    const Page pages[] = {{0, 1}, {0, 100}, {1, 250}, {99, 100}, {700, 3}, {1'250, 250}, {1'400, 250}, {1'499, 5}};
    for (const Page& p : pages) {
        const std::string tail = R"(, "head_limit": )" + std::to_string(p.limit) + R"(, "offset": )" +
                                 std::to_string(p.offset) + "}";
        EXPECT_EQ(glob(R"({"pattern": "*.txt")" + tail), slice(p.offset, p.limit)) << tail;
        EXPECT_EQ(grep(R"({"pattern": "hit")" + tail), slice(p.offset, p.limit)) << tail;
    }
    // An offset equal to the number of files is the first one with an empty page.
    EXPECT_EQ(glob(R"({"pattern": "*.txt", "offset": 1500})"), "(no matches)");
    EXPECT_THAT(grep(R"({"pattern": "hit", "offset": 1500})"), StartsWith("(no matches)"));
}

TEST_F(RgGlobIntegration, ControlDirectoryAndFileRoots)
{
    file(".plimo/meta/m.txt", "");
    file(".plimo/x.txt", "");
    file(".git/x.txt", "");
    file(".svn/x.txt", "");
    file(".bzr/x.txt", "");
    file(".sl/x.txt", "");
    file("a.txt", "");
    file("src/a.py", "");
    file("src/sub/a.py", "");
    file("src/b.md", "");
    EXPECT_EQ(glob(R"({"pattern": "*.txt"})"), "a.txt");
    EXPECT_EQ(glob(R"({"pattern": "**/.plimo/**"})"), "(no matches)");
    EXPECT_EQ(glob(R"({"pattern": "**/.git/**"})"), "(no matches)");
    // A file root lists the file when it matches the pattern, and nothing else.
    EXPECT_EQ(glob(R"({"pattern": "*.py"})", "src/a.py"), "src/a.py");
    // src/b.md lies in the folder that is listed for a file root and fits the pattern, but
    // admitted compares the full path with the root file and drops it.
    EXPECT_EQ(glob(R"({"pattern": "*.md"})", "src/a.py"), "(no matches)");
}

} // namespace
