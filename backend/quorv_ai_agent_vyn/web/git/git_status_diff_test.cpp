// The line diff: the unified-diff parse as a table, and file_line_diff over
// real repositories made by the tests.
#include "quorv_ai_agent_vyn/web/git/git_status.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/web/testing/git_repo.hpp"

namespace quorv_ai_agent_vyn::web::git_status {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::testing::spit;
using testing::commit_all;
using testing::git;
using testing::init_repo;

// Flattens the parse result into one string, so a table row compares against a single literal.
// Both signs are written even when nothing follows them, which is why an empty result reads "+ -".
// Vector order is kept, so the rows check order too.
std::string annotations(const LineAnnotations& a)
{
    std::string out = "+";
    for (const std::int64_t n : a.added)
        out += " " + std::to_string(n);
    out += " -";
    for (const DeletedLine& d : a.deleted)
        out += " " + std::to_string(d.after_line) + ":" + d.text;
    return out;
}

// Feeds diff text straight to the parser, with no repository or git process. The number before a
// removed line is the new-side counter when the removal is met. For "@@ -5,2 +5,3 @@" it starts at
// 5, the two removals leave it there (5:old5 5:old6), and the three additions take 5, 6 and 7.
TEST(GitDiffParse, Table)
{
    struct Case {
        std::string name;
        std::string diff;
        std::string expected; // "+ added… - after:text…"
    };
    // A new-side count of 0 still sets the counter: "+2,0" puts the removal at 2, "+0,0" at 0,
    // before the first line. In the context row " a" and the bare empty line move the counter from
    // 1 to 3, where "-b" and "+c" both land. A second header sets the counter afresh, here to 10.
    const Case cases[] = {
        {"empty", "", "+ -"},
        {"headers only", "diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n", "+ -"},
        {"replace two with three", "--- a/f\n+++ b/f\n@@ -5,2 +5,3 @@\n-old5\n-old6\n+n5\n+n6\n+n7\n",
         "+ 5 6 7 - 5:old5 5:old6"},
        {"removal only", "@@ -3 +2,0 @@\n-gone\n", "+ - 2:gone"},
        {"emptied from the top", "@@ -1,2 +0,0 @@\n-a\n-b\n", "+ - 0:a 0:b"},
        {"function context after the header", "@@ -10 +10 @@ int main()\n-x\n+y\n", "+ 10 - 10:x"},
        {"missing newline markers", "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n\\ No newline at end of file\n",
         "+ 1 - 1:a"},
        // Inside a hunk "+++" and "---" lines are an added "++x" and a removed "--y".
        {"doubled signs inside a hunk", "--- a/f\n+++ b/f\n@@ -2,2 +2,2 @@\n---y\n-z\n+++x\n+w\n",
         "+ 2 3 - 2:--y 2:z"},
        {"context and empty lines advance", "@@ -1,4 +1,4 @@\n a\n\n-b\n+c\n", "+ 3 - 3:b"},
        {"an empty line before any hunk does nothing", "\n@@ -1 +1 @@\n-a\n+b\n", "+ 1 - 1:a"},
        {"two hunks", "@@ -1 +1 @@\n-a\n+A\n@@ -9,0 +10,2 @@\n+p\n+q\n", "+ 1 10 11 - 1:a"},
        {"CR LF and other line breaks", "@@ -1 +1,2 @@\r\n-a\r\n+b\x0b+c\n", "+ 1 2 - 1:a"},
        // Not headers; the "+" line then counts at the counter of 0.
        {"not a header", "@@ -x +1 @@\n@@-1 +1 @@\n+a\n", "+ 0 -"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(annotations(parse_unified_diff(c.diff)), c.expected) << c.name;
}

// "\n", "\r\n" and a lone "\r" each end one line. Text after the last break counts as a line, but
// a final break opens no further one: "a\nb" and "a\nb\n" are both 2.
TEST(GitDiffLines, CountedAsAnEditorNumbersThem)
{
    process_test::TempDir dir;
    struct Case {
        std::string text;
        std::int64_t lines;
    };
    // The last row is 270,002 bytes with two breaks, so its lines run far past 64 KiB and the
    // count has to carry over from one read to the next.
    const Case cases[] = {
        {"", 0},        {"a", 1},         {"a\n", 1},       {"a\nb", 2},          {"a\nb\n", 2},
        {"a\r\nb", 2},  {"a\rb\r", 2},    {"\n", 1},        {"\r\n\r\n", 2},      {"\n\nx", 3},
        {std::string(200000, 'x') + "\r" + std::string(70000, 'y') + "\n", 2},
    };
    for (const Case& c : cases) {
        const fs::path file = dir.path() / "f";
        spit(file, c.text);
        const common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        // Serialising as JSON makes the control characters visible in a failure message, and the
        // cut at 20 characters keeps the long row readable.
        EXPECT_EQ(count_lines(fd.get()), c.lines) << json::serialize(json::string(c.text.substr(0, 20)));
    }
    // A chunk boundary between "\r" and "\n" still counts one break.
    const fs::path split = dir.path() / "split";
    // 65,535 bytes of "x" put "\r" at the last byte of the first 64 KiB and "\n" at the first byte
    // of the next. Counting them separately would give 3.
    spit(split, std::string(64 * 1024 - 1, 'x') + "\r\nend");
    const common::UniqueFd fd(::open(split.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(count_lines(fd.get()), 2);
    // A bad descriptor gives no count at all, which keeps it apart from an empty file's 0.
    EXPECT_EQ(count_lines(-1), std::nullopt);
}

// Gives each test a fresh repository in "ws" as the workspace root. Files placed beside "ws" in
// the same temporary folder lie outside the workspace.
class GitLineDiff : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_repo(ws());
        scope_.emplace(ws());
    }

    fs::path ws() const { return dir_.path() / "ws"; }

    // The numbered lines "l1".."ln", each ending with a line break.
    static std::string numbered(int n)
    {
        std::string out;
        for (int i = 1; i <= n; ++i)
            out += "l" + std::to_string(i) + "\n";
        return out;
    }

    // Compares the whole serialised answer, so key order and unexpected extra fields are checked
    // as well.
    static std::string diff_of(std::string_view path) { return json::serialize(file_line_diff(path)); }

    // Catches GitPathRefused alone; another exception type escapes and fails the test.
    static std::string refusal(std::string_view path)
    {
        try {
            (void)file_line_diff(path);
        } catch (const GitPathRefused& e) {
            return e.what();
        }
        return "<not refused>";
    }

    process_test::TempDir dir_;
    // Optional because the scope needs a path known at SetUp. Declared after dir_, it is destroyed
    // first, so the root is released before the folder object goes.
    std::optional<mcp_os::WorkspaceRootScope> scope_;
};

TEST_F(GitLineDiff, ChangedLinesOfTrackedFiles)
{
    spit(ws() / "replace.txt", numbered(10));
    spit(ws() / "remove.txt", numbered(4));
    spit(ws() / "top.txt", numbered(4));
    spit(ws() / "signs.sql", "select 1;\n--y\nselect 2;\n");
    // The explicit length matters: built from a plain C string, the content would stop at the
    // leading NUL and be empty. That NUL makes git treat the file as binary, hence "modified" with
    // has_diff false.
    spit(ws() / "bin.dat", std::string("\0\1\2", 3));
    spit(ws() / "same.txt", "same\n");
    commit_all(ws());
    spit(ws() / "replace.txt", "l1\nl2\nl3\nl4\nn5\nn6\nn7\nl7\nl8\nl9\nl10\n");
    spit(ws() / "remove.txt", "l1\nl2\nl4\n");
    spit(ws() / "top.txt", "l3\nl4\n");
    // In the diff these lines become "---y" and "+++x", which look like file headers.
    spit(ws() / "signs.sql", "select 1;\n++x\nselect 2;\n");
    spit(ws() / "bin.dat", std::string("\0\1\3", 3));

    EXPECT_EQ(diff_of("replace.txt"),
              R"({"ok":true,"path":"replace.txt","status":"modified","has_diff":true,"added":[5,6,7],)"
              R"("deleted":[{"after_line":5,"text":"l5"},{"after_line":5,"text":"l6"}]})");
    EXPECT_EQ(diff_of("remove.txt"), R"({"ok":true,"path":"remove.txt","status":"modified","has_diff":true,)"
                                     R"("added":[],"deleted":[{"after_line":2,"text":"l3"}]})");
    EXPECT_EQ(diff_of("top.txt"), R"({"ok":true,"path":"top.txt","status":"modified","has_diff":true,"added":[],)"
                                  R"("deleted":[{"after_line":0,"text":"l1"},{"after_line":0,"text":"l2"}]})");
    EXPECT_EQ(diff_of("signs.sql"), R"({"ok":true,"path":"signs.sql","status":"modified","has_diff":true,)"
                                    R"("added":[2],"deleted":[{"after_line":2,"text":"--y"}]})");
    EXPECT_EQ(diff_of("bin.dat"), R"({"ok":true,"path":"bin.dat","status":"modified","has_diff":false,)"
                                  R"("added":[],"deleted":[]})");
    // The blanks around the path are trimmed, and the answer carries the trimmed form.
    EXPECT_EQ(diff_of(" same.txt "), R"({"ok":true,"path":"same.txt","status":"","has_diff":false,)"
                                     R"("added":[],"deleted":[]})");
    // Absolute inside the root works as well.
    EXPECT_EQ(file_line_diff((ws() / "remove.txt").string()).at("path"), "remove.txt");
}

TEST_F(GitLineDiff, ConfiguredDiffProgramsNeverRun)
{
    const fs::path marker = dir_.path() / "ran";
    const fs::path script = dir_.path() / "tool.sh";
    spit(script, "#!/bin/sh\necho ran >> '" + marker.string() + "'\ncat \"$1\"\n");
    fs::permissions(script, fs::perms::owner_all);
    // Ties the .txt files to the "conv" driver; without it the textconv setting below would not
    // apply to f.txt.
    spit(ws() / ".gitattributes", "*.txt diff=conv\n");
    spit(ws() / "f.txt", "a\nb\n");
    commit_all(ws());
    git(ws(), {"config", "diff.external", script.string()});
    git(ws(), {"config", "diff.conv.textconv", script.string()});
    spit(ws() / "f.txt", "a\nc\n");
    // git as it stands would start them...
    git(ws(), {"diff", "HEAD"});
    ASSERT_TRUE(fs::exists(marker)) << "the configuration runs nothing; the test proves nothing";
    // Cleared so that a marker found at the end can come only from file_line_diff.
    fs::remove(marker);
    // ...the line diff never does.
    EXPECT_EQ(diff_of("f.txt"), R"({"ok":true,"path":"f.txt","status":"modified","has_diff":true,"added":[2],)"
                                R"("deleted":[{"after_line":2,"text":"b"}]})");
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(GitLineDiff, NewFilesAreAddedWhole)
{
    spit(ws() / "two.txt", "a\nb\n");
    spit(ws() / "crlf.txt", "a\r\nb");
    spit(ws() / "empty.txt", "");
    spit(ws() / "staged.txt", "s1\ns2\ns3");
    git(ws(), {"add", "staged.txt"}); // in a repository without commits
    // Taken as a pattern, this name would also match the other .txt files; the expected [1] is its
    // own single line.
    spit(ws() / "*.txt", "literal\n"); // a name git would read as a pattern

    EXPECT_EQ(diff_of("two.txt"), R"({"ok":true,"path":"two.txt","status":"untracked","has_diff":true,)"
                                  R"("added":[1,2],"deleted":[]})");
    EXPECT_EQ(file_line_diff("crlf.txt").at("added"), json::parse("[1,2]"));
    EXPECT_EQ(diff_of("empty.txt"), R"({"ok":true,"path":"empty.txt","status":"untracked","has_diff":false,)"
                                    R"("added":[],"deleted":[]})");
    EXPECT_EQ(diff_of("staged.txt"), R"({"ok":true,"path":"staged.txt","status":"added","has_diff":true,)"
                                     R"("added":[1,2,3],"deleted":[]})");
    EXPECT_EQ(diff_of("*.txt"), R"({"ok":true,"path":"*.txt","status":"untracked","has_diff":true,)"
                                R"("added":[1],"deleted":[]})");
}

TEST_F(GitLineDiff, PathsThatAreNoFileOrOutside)
{
    spit(ws() / "dir" / "f.txt", "f\n");
    spit(dir_.path() / "secret.txt", "s\n");
    // A folder or a missing file is answered with ok false, while the refused paths below throw.
    const std::string not_a_file = R"({"ok":false,"path":"dir","status":"","has_diff":false,"added":[],)"
                                   R"("deleted":[],"error":"not a file"})";
    EXPECT_EQ(diff_of("dir"), not_a_file);
    EXPECT_EQ(file_line_diff("missing.txt").at("error"), "not a file");

    EXPECT_EQ(refusal("../secret.txt"), "path outside workspace: ../secret.txt");
    EXPECT_EQ(refusal(".plimo/meta/x.json"), "protected path: .plimo/meta/x.json");
    EXPECT_EQ(refusal("   "), "empty path");
    EXPECT_EQ(refusal((dir_.path() / "secret.txt").string()),
              "path outside workspace: " + (dir_.path() / "secret.txt").string());

    // A workspace with no repository: the default answer.
    const fs::path plain = dir_.path() / "plain";
    spit(plain / "p.txt", "p\n");
    // Replaces the fixture's root while it lives. Neither "plain" nor the folder above it is a
    // repository.
    const mcp_os::WorkspaceRootScope inner(plain);
    EXPECT_EQ(diff_of("p.txt"), R"({"ok":true,"path":"p.txt","status":"","has_diff":false,"added":[],"deleted":[]})");
}

} // namespace
} // namespace quorv_ai_agent_vyn::web::git_status
