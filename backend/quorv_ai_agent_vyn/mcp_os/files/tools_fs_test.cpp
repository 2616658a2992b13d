#include "quorv_ai_agent_vyn/mcp_os/files/tools_fs.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/encodings.hpp"
#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/format_limits.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace vc = quorv_ai_agent_vyn::common;
using vc::testing::slurp;
using vc::testing::spit;

namespace {

struct Answer {
    std::string text;
    bool error = false;
    friend bool operator==(const Answer&, const Answer&) = default;
};

std::ostream& operator<<(std::ostream& os, const Answer& a)
{
    return os << (a.error ? "error: " : "ok: ") << a.text;
}

Answer ok(std::string text)
{
    return {std::move(text), false};
}

Answer refused(std::string text)
{
    return {std::move(text), true};
}

// Runs the tool through the dispatch, as the tunnel does.
Answer call_answer(std::string_view tool, json::value args)
{
    const json::object result = vm::call_tool(tool, args);
    return {std::string(result.at("content").as_array().at(0).as_object().at("text").as_string()),
            result.at("isError").as_bool()};
}

Answer run(std::string_view tool, std::string_view args_json)
{
    return call_answer(tool, json::parse(args_json));
}

// Names in a directory that an atomic write would leave behind.
std::vector<std::string> temporaries(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().filename().native();
        if (name.ends_with(".tmp"))
            names.push_back(name);
    }
    return names;
}

// A workspace "w" with a sibling outside it:
//   data/a.txt, data/sub/b.txt, .plimo/meta/x, .plimo/browser/,
//   ln -> data/a.txt, root-link -> . (the root), out-link -> ../outside.txt
struct FileToolsTest : testing::Test {
    process_test::TempDir tmp;
    fs::path root = tmp.path() / "w";
    std::optional<vm::WorkspaceRootScope> bound;

    void SetUp() override
    {
        spit(root / "data/a.txt", "a\n");
        spit(root / "data/sub/b.txt", "b\n");
        spit(root / ".plimo/meta/x", "{}");
        fs::create_directories(root / ".plimo/browser");
        spit(tmp.path() / "outside.txt", "keep\n");
        fs::create_symlink("data/a.txt", root / "ln");
        fs::create_symlink(".", root / "root-link");
        fs::create_symlink("../outside.txt", root / "out-link");
        bound.emplace(root);
    }
    void TearDown() override { bound.reset(); }

    std::string at(const char* rel) const { return (root / rel).native(); }
};

// --- Write -----------------------------------------------------------------------

TEST_F(FileToolsTest, WriteCapsTheContentAtOneMebibyteOfUtf8)
{
    const std::string exact(vm::MAX_WRITE_BYTES, 'x');
    EXPECT_EQ(call_answer("Write", json::object{{"path", "big.txt"}, {"content", exact}}), ok("wrote big.txt"));
    EXPECT_EQ(slurp(root / "big.txt"), exact);
    const Answer too_big = refused("content exceeds 1048576 bytes; use shell heredoc");
    EXPECT_EQ(call_answer("Write", json::object{{"path", "big2.txt"}, {"content", exact + "x"}}), too_big);
    // 600000 "é" are 1200000 bytes in UTF-8, whatever the target encoding.
    std::string accents;
    for (int i = 0; i < 600000; ++i)
        accents += "\u00e9";
    EXPECT_EQ(call_answer("Write", json::object{{"path", "l1.txt"}, {"content", accents}, {"encoding", "latin-1"}}),
              too_big);
    // The size test comes before the path is resolved.
    EXPECT_EQ(call_answer("Write", json::object{{"path", "../x.txt"}, {"content", exact + "x"}}), too_big);
    EXPECT_FALSE(fs::exists(root / "big2.txt"));
    EXPECT_FALSE(fs::exists(root / "l1.txt"));
}

TEST_F(FileToolsTest, WriteRefusesTheControlFolderBeforeTheGuardAndOutsidePaths)
{
    struct Case {
        const char* path;
        Answer answer;
    };
    const Case cases[] = {
        {".plimo/notes.txt", refused("protected path: .plimo/meta")},
        {".plimo/meta/x.json", refused("protected path: .plimo/meta")},
        {"sub/../.plimo/a", refused("protected path: .plimo/meta")},
        {".plimo/a.docx", refused("protected path: .plimo/meta")},
        {"report.docx", refused(std::string(vm::STRUCTURED_WRITE_HINTS[1].second))},
        {"Report.DOCX", refused(std::string(vm::STRUCTURED_WRITE_HINTS[1].second))},
        {"../x.txt", refused("path outside workspace: ../x.txt")},
        {"", refused("empty path")},
        {"   ", refused("empty path")},
        {"out-link", refused("path outside workspace: out-link")},
    };
    const auto before = fs::last_write_time(root);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(call_answer("Write", json::object{{"path", c.path}, {"content", "x"}, {"create_dirs", true}}), c.answer);
    }
    EXPECT_FALSE(fs::exists(root / "sub"));
    EXPECT_EQ(fs::last_write_time(root), before);
    EXPECT_EQ(slurp(tmp.path() / "outside.txt"), "keep\n");
}

TEST_F(FileToolsTest, WriteNamesThePathRelativeToTheRootForEveryForm)
{
    for (const std::string& path : {std::string("docs/a.md"), std::string("./docs/a.md"), at("docs/a.md")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(call_answer("Write", json::object{{"path", path}, {"content", path}}), ok("wrote docs/a.md"));
        EXPECT_EQ(slurp(root / "docs/a.md"), path);
    }
    // Missing folders are made also with create_dirs false; a link inside
    // the workspace writes its target and stays a link.
    EXPECT_EQ(run("Write", R"({"path": "a/b/c.txt", "create_dirs": false})"), ok("wrote a/b/c.txt"));
    EXPECT_EQ(slurp(root / "a/b/c.txt"), "");
    EXPECT_EQ(run("Write", R"({"path": "ln", "content": "via link"})"), ok("wrote data/a.txt"));
    EXPECT_TRUE(fs::is_symlink(root / "ln"));
    EXPECT_EQ(slurp(root / "data/a.txt"), "via link");
}

TEST_F(FileToolsTest, WriteTakesNonTextContentInItsTextFormAndEncodesStrictly)
{
    EXPECT_EQ(run("Write", R"({"path": "n.txt", "content": 5})"), ok("wrote n.txt"));
    EXPECT_EQ(slurp(root / "n.txt"), "5");
    EXPECT_EQ(run("Write", R"({"path": "o.txt", "content": {"a": [1, null]}})"), ok("wrote o.txt"));
    EXPECT_EQ(slurp(root / "o.txt"), "{'a': [1, None]}");
    EXPECT_EQ(run("Write", R"({"path": "l.txt", "content": "caf\u00e9\r\n", "encoding": "Latin-1"})"),
              ok("wrote l.txt"));
    EXPECT_EQ(slurp(root / "l.txt"), "caf\xe9\r\n");

    spit(root / "keep.txt", "old");
    EXPECT_THROW(run("Write", R"({"path": "keep.txt", "content": "x", "encoding": "no-such-codec"})"),
                 vc::UnknownEncodingError);
    EXPECT_THROW(run("Write", R"({"path": "keep.txt", "content": "\u20ac", "encoding": "latin-1"})"),
                 vc::CodecError);
    EXPECT_EQ(slurp(root / "keep.txt"), "old");
    EXPECT_TRUE(temporaries(root).empty());
}

TEST_F(FileToolsTest, AReplacedFileKeepsItsModeAndAFailedWriteKeepsTheOldFile)
{
    spit(root / "run.sh", "#!/bin/sh\n");
    ::chmod(at("run.sh").c_str(), 0755);
    EXPECT_EQ(run("Write", R"({"path": "run.sh", "content": "#!/bin/sh\necho hi\n"})"), ok("wrote run.sh"));
    struct stat st {};
    ASSERT_EQ(::stat(at("run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(run("Edit", R"({"path": "run.sh", "old_string": "hi", "new_string": "ho"})"),
              ok("edited run.sh (line 2)"));
    ASSERT_EQ(::stat(at("run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // A folder as the target, and a full disk.
    EXPECT_THROW(run("Write", R"({"path": "data", "content": "x"})"), vc::FileError);
    EXPECT_THROW(run("Write", R"({"path": ".", "content": "x"})"), vc::FileError);
    spit(root / "full.txt", "old");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        try {
            (void)call_answer("Write", json::object{{"path", "full.txt"}, {"content", std::string(1 << 20, 'n')}});
        } catch (const vc::FileError& e) {
            ::_exit(e.code().value() == EFBIG ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(root / "full.txt"), "old");
    EXPECT_TRUE(fs::is_directory(root / "data"));
    EXPECT_TRUE(temporaries(root).empty());
}

TEST_F(FileToolsTest, BadPathsGiveTheSandboxAnswerOrAFailedCallAndWriteNothing)
{
    fs::create_symlink("loop-b", root / "loop-a");
    fs::create_symlink("loop-a", root / "loop-b");
    std::string chain;
    for (int i = 0; i < 40; ++i)
        chain += "../";
    EXPECT_EQ(call_answer("Write", json::object{{"path", chain + "etc/x"}, {"content", "x"}}),
              refused("path outside workspace: " + chain + "etc/x"));
    for (const std::string& tool : {"Write", "Edit", "Delete", "LS"}) {
        SCOPED_TRACE(tool);
        const std::string nul("a\0b", 3);
        EXPECT_ANY_THROW(call_answer(tool, json::object{{"path", nul}, {"content", "x"}, {"old_string", "a"}}));
        EXPECT_ANY_THROW(call_answer(tool, json::object{{"path", "loop-a/x"}, {"content", "x"}, {"old_string", "a"}}));
        const std::string long_path(65536, 'a');
        try {
            const Answer a = call_answer(tool, json::object{{"path", long_path}, {"content", "x"}, {"old_string", "a"}});
            EXPECT_TRUE(a.error) << a;
        } catch (const std::exception&) {
            // a failed call is a fine answer too
        }
    }
    EXPECT_TRUE(temporaries(root).empty());
    EXPECT_FALSE(fs::exists(root / "a"));
}

// --- Edit ------------------------------------------------------------------------

TEST_F(FileToolsTest, EditReplacesTheFirstOrEveryOccurrenceAndReportsTheFirstLine)
{
    const std::string text = "one\ntwo\nword\nfour\nfive\nsix\nword\n";
    spit(root / "t.txt", text);
    EXPECT_EQ(run("Edit", R"({"path": "t.txt", "old_string": "word", "new_string": "WORD"})"),
              ok("edited t.txt (line 3)"));
    EXPECT_EQ(slurp(root / "t.txt"), "one\ntwo\nWORD\nfour\nfive\nsix\nword\n");
    spit(root / "t.txt", text);
    EXPECT_EQ(run("Edit", R"({"path": "t.txt", "old_string": "word", "new_string": "WORD", "replace_all": true})"),
              ok("edited t.txt (line 3)"));
    EXPECT_EQ(slurp(root / "t.txt"), "one\ntwo\nWORD\nfour\nfive\nsix\nWORD\n");

    EXPECT_EQ(run("Edit", R"({"path": "t.txt", "old_string": "absent"})"), refused("old_string not found in file"));
    EXPECT_EQ(run("Edit", R"({"path": "t.txt", "new_string": ">", "replace_all": true})"),
              refused("old_string must not be empty with replace_all"));
    EXPECT_EQ(run("Edit", R"({"path": "t.txt", "new_string": ">"})"), ok("edited t.txt (line 1)"));
    EXPECT_EQ(slurp(root / "t.txt"), ">one\ntwo\nWORD\nfour\nfive\nsix\nWORD\n");
    EXPECT_EQ(run("Edit", R"({"path": "ln", "old_string": "a", "new_string": "z"})"),
              ok("edited data/a.txt (line 1)"));
    EXPECT_TRUE(fs::is_symlink(root / "ln"));
}

TEST_F(FileToolsTest, EditKeepsTheLineEndsItDoesNotTouch)
{
    struct Case {
        std::string before, old_string, new_string;
        bool all;
        std::string after;
        std::size_t line;
    };
    const Case cases[] = {
        // CR LF file edited in its middle: every other line keeps CR LF, and
        // the new line break is written as CR LF.
        {"a\r\nb\r\nc\r\nd\r\n", "b\nc", "B\nC\nX", false, "a\r\nB\r\nC\r\nX\r\nd\r\n", 2},
        // Matching reads CR LF and CR as line ends; a CR in old_string never matches.
        {"a\r\nb\rc\n", "b\nc", "bc", false, "a\r\nbc\n", 2},
        {"a\r\nb\r\n", "a\r\n", "z", false, "", 0},
        {"x\r\ny\r\nx\r\n", "x\n", "", true, "y\r\n", 1},
        {"", "", "start", false, "start", 1},
        {"\n\n\n\n\n\n\n\n\n\nhit", "hit", "ok", false, "\n\n\n\n\n\n\n\n\n\nok", 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        const auto edit = vm::apply_text_edit(c.before, c.old_string, c.new_string, c.all);
        if (c.line == 0) {
            EXPECT_FALSE(edit);
            continue;
        }
        ASSERT_TRUE(edit);
        EXPECT_EQ(edit->bytes(c.before), c.after);
        EXPECT_EQ(edit->line, c.line);
    }
}

TEST_F(FileToolsTest, EditRefusesLargePatchesAndMissingFiles)
{
    spit(root / "t.txt", "abc");
    const std::string half(vm::MAX_WRITE_BYTES / 2, 'x');
    EXPECT_EQ(call_answer("Edit", json::object{{"path", "t.txt"}, {"old_string", half}, {"new_string", half + "y"}}),
              refused("patch too large"));
    EXPECT_EQ(call_answer("Edit", json::object{{"path", "t.txt"}, {"old_string", half}, {"new_string", half}}),
              refused("old_string not found in file"));
    EXPECT_EQ(run("Edit", R"({"path": "missing.txt", "old_string": "a"})"),
              refused("file not found: " + at("missing.txt")));
    EXPECT_EQ(run("Edit", R"({"path": "data", "old_string": "a"})"), refused("file not found: " + at("data")));
    EXPECT_EQ(run("Edit", R"({"path": ".plimo/env.sh", "old_string": "a"})"), refused("protected path: .plimo/meta"));
    EXPECT_EQ(run("Edit", R"({"old_string": "a"})"), refused("empty path"));
    EXPECT_FALSE(fs::exists(root / "missing.txt"));
    spit(root / "bad.txt", "caf\xe9");
    EXPECT_THROW(run("Edit", R"({"path": "bad.txt", "old_string": "caf"})"), vc::CodecError);
    EXPECT_EQ(slurp(root / "bad.txt"), "caf\xe9");
}

TEST_F(FileToolsTest, ConcurrentEditsOfOneFileEachLand)
{
    std::string text;
    for (int i = 0; i < 16; ++i)
        text += "line " + std::to_string(i) + " old\n";
    spit(root / "c.txt", text);
    std::vector<std::thread> threads;
    std::vector<Answer> answers(16);
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            // Each thread binds the workspace itself, as a dispatch worker does.
            vm::WorkspaceRootScope scope(root);
            answers[static_cast<std::size_t>(i)] =
                call_answer("Edit", json::object{{"path", "c.txt"},
                                          {"old_string", "line " + std::to_string(i) + " old"},
                                          {"new_string", "line " + std::to_string(i) + " new"}});
        });
    }
    for (auto& t : threads)
        t.join();
    std::string expected;
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(answers[static_cast<std::size_t>(i)], ok("edited c.txt (line " + std::to_string(i + 1) + ")"));
        expected += "line " + std::to_string(i) + " new\n";
    }
    EXPECT_EQ(slurp(root / "c.txt"), expected);
}

// --- Delete ----------------------------------------------------------------------

TEST_F(FileToolsTest, DeleteRefusesTheRootAndTheControlFolder)
{
    struct Case {
        std::string path;
        Answer answer;
    };
    const Case cases[] = {
        {".", refused("refusing to delete the workspace root")},
        {"./", refused("refusing to delete the workspace root")},
        {root.native(), refused("refusing to delete the workspace root")},
        {"root-link", refused("refusing to delete the workspace root")},
        {".plimo", refused("protected path: .plimo/meta")},
        {".plimo/meta/x", refused("protected path: .plimo/meta")},
        {".plimo/browser", refused("protected path: .plimo/meta")},
        {"../outside.txt", refused("path outside workspace: ../outside.txt")},
        {"", refused("empty path")},
        {"nothing", refused("not found: " + at("nothing"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(call_answer("Delete", json::object{{"path", c.path}, {"recursive", true}}), c.answer);
    }
    EXPECT_TRUE(fs::exists(root / "data/sub/b.txt"));
    EXPECT_TRUE(fs::exists(root / ".plimo/meta/x"));
    EXPECT_TRUE(fs::is_symlink(root / "root-link"));
}

TEST_F(FileToolsTest, DeleteRemovesALinkAndNotItsTarget)
{
    EXPECT_EQ(run("Delete", R"({"path": "ln"})"), ok("deleted ln"));
    EXPECT_FALSE(fs::is_symlink(root / "ln"));
    EXPECT_EQ(slurp(root / "data/a.txt"), "a\n");
    // A link that leads outside lies inside: it goes, its target stays.
    EXPECT_EQ(run("Delete", R"({"path": "out-link"})"), ok("deleted out-link"));
    EXPECT_EQ(slurp(tmp.path() / "outside.txt"), "keep\n");
    // A link whose own place is outside stays refused.
    fs::create_symlink(root / "data/a.txt", tmp.path() / "outer-link");
    EXPECT_EQ(call_answer("Delete", json::object{{"path", (tmp.path() / "outer-link").native()}}),
              refused("path outside workspace: " + (tmp.path() / "outer-link").native()));
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "outer-link"));
}

TEST_F(FileToolsTest, DeleteTakesAFolderTreeOnlyWithRecursive)
{
    fs::create_directories(root / "empty");
    EXPECT_EQ(run("Delete", R"({"path": "empty"})"), ok("deleted empty"));
    EXPECT_THROW(run("Delete", R"({"path": "data"})"), vc::FileError);
    EXPECT_THROW(run("Delete", R"({"path": "data", "recursive": "false"})"), vc::FileError);
    EXPECT_THROW(run("Delete", R"({"path": "data", "recursive": " no "})"), vc::FileError);
    EXPECT_TRUE(fs::exists(root / "data/sub/b.txt"));
    // A link inside the tree goes as a link.
    fs::create_symlink(tmp.path() / "outside.txt", root / "data/sub/out");
    EXPECT_EQ(call_answer("Delete", json::object{{"path", at("data")}, {"recursive", " TRUE "}}), ok("deleted data"));
    EXPECT_FALSE(fs::exists(root / "data"));
    EXPECT_EQ(slurp(tmp.path() / "outside.txt"), "keep\n");
    fs::create_directories(root / "d2/x");
    EXPECT_EQ(run("Delete", R"({"path": "d2", "recursive": 1})"), ok("deleted d2"));
}

// --- LS --------------------------------------------------------------------------

TEST_F(FileToolsTest, ListShowsOneLevelByCodePointWithFoldersMarked)
{
    spit(root / "B.txt", "");
    spit(root / "a.txt", "");
    EXPECT_EQ(run("LS", "{}"),
              ok(".plimo/\nB.txt\na.txt\ndata/\nln\nout-link\nroot-link/"));
    EXPECT_EQ(run("LS", R"({"path": "data"})"), ok("data/a.txt\ndata/sub/"));
    EXPECT_EQ(run("LS", R"({"path": "data/a.txt"})"), ok("data/a.txt"));
    EXPECT_EQ(run("LS", R"({"path": ".plimo/meta"})"), ok(".plimo/meta/x"));
    EXPECT_EQ(run("LS", R"({"path": ".plimo"})"), refused("protected path: .plimo"));
    EXPECT_EQ(run("LS", R"({"path": ".plimo/browser"})"), refused("protected path: .plimo/browser"));
    EXPECT_EQ(run("LS", R"({"path": "../x"})"), refused("path outside workspace: ../x"));
    EXPECT_EQ(run("LS", R"({"path": "  "})"), refused("empty path"));
    EXPECT_EQ(run("LS", R"({"path": "gone"})"), refused("not found: " + at("gone")));
    fs::create_directories(root / "hollow");
    EXPECT_EQ(run("LS", R"({"path": "hollow"})"), ok("(empty)"));
}

TEST_F(FileToolsTest, RecursiveListGivesOneBlockPerFolderAndDoesNotEnterLinks)
{
    fs::remove(root / "root-link");
    fs::remove(root / "out-link");
    fs::remove_all(root / ".plimo");
    fs::create_symlink("data/sub", root / "sub-link");
    spit(root / "data/sub/deeper/c.txt", "");
    EXPECT_EQ(run("LS", R"({"recursive": "false"})"),
              ok("data/\nsub-link/\nln\n"
                 "data/sub/\ndata/a.txt\n"
                 "data/sub/deeper/\ndata/sub/b.txt\n"
                 "data/sub/deeper/c.txt"));
    EXPECT_EQ(run("LS", R"({"path": "sub-link", "recursive": true})"),
              ok("data/sub/deeper/\ndata/sub/b.txt\ndata/sub/deeper/c.txt"));
}

TEST_F(FileToolsTest, RecursiveListSkipsAFolderItCannotRead)
{
    fs::remove_all(root / ".plimo");
    fs::remove(root / "root-link");
    fs::remove(root / "out-link");
    fs::create_directories(root / "locked/inner");
    ::chmod(at("locked").c_str(), 0);
    ::chmod(tmp.path().c_str(), 0755);
    // Root reads every folder: the listing runs as an unprivileged user.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipe_fds[0]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        std::string text;
        try {
            vm::WorkspaceRootScope scope(root);
            text = run("LS", R"({"recursive": true})").text;
        } catch (const std::exception& e) {
            text = std::string("threw: ") + e.what();
        }
        (void)!::write(pipe_fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::chmod(at("locked").c_str(), 0755);
    EXPECT_EQ(text, "data/\nlocked/\nln\ndata/sub/\ndata/a.txt\ndata/sub/b.txt");
}

// --- Over SSH --------------------------------------------------------------------

// A workspace on the fixture host: its root is `remote` ("remote files/ws"),
// the local stub holds the backend's own state.
class FileToolsSshIntegration : public ssh_test::ConnectedSsh {
protected:
    void SetUp() override
    {
        ConnectedSsh::SetUp();
        ws = remote / "ws";
        spit(ws / "data/a.txt", "a\n");
        fs::create_directories(ws / ".plimo/meta");
        fs::create_directories(stub / ".plimo");
        bound.emplace(vm::WorkspaceBinding{
            .local_root = stub,
            .remote = std::make_shared<const vm::SshHost>(
                vm::SshHostFields{.host = std::string(vc::testing::SshdFixture::ALIAS), .remote_path = ws.native()})});
    }
    void TearDown() override { bound.reset(); }

    std::string in_ws(const char* rel) const { return (ws / rel).native(); }

    process_test::TempDir tmp;
    fs::path stub = tmp.path() / "stub";
    fs::path ws;
    std::optional<vm::WorkspaceBindingScope> bound;
};

TEST_F(FileToolsSshIntegration, WriteReplacesTheFileOnTheHostInOneStepAndKeepsItsMode)
{
    EXPECT_EQ(run("Write", R"({"path": "docs/a.md", "content": "hi\r\n"})"), ok("wrote docs/a.md"));
    EXPECT_EQ(slurp(ws / "docs/a.md"), "hi\r\n");
    EXPECT_EQ(call_answer("Write", json::object{{"path", in_ws("docs/a.md")}, {"content", "again"}}), ok("wrote docs/a.md"));
    spit(ws / "run.sh", "#!/bin/sh\n");
    ::chmod(in_ws("run.sh").c_str(), 0755);
    EXPECT_EQ(run("Write", R"({"path": "run.sh", "content": "#!/bin/sh\nexit 0\n"})"), ok("wrote run.sh"));
    struct stat st {};
    ASSERT_EQ(::stat(in_ws("run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(slurp(ws / "run.sh"), "#!/bin/sh\nexit 0\n");

    EXPECT_EQ(run("Write", R"({"path": "data", "content": "x"})"), refused("is a directory: " + in_ws("data")));
    EXPECT_TRUE(fs::is_directory(ws / "data"));
    const Answer no_dirs = run("Write", R"({"path": "new/x.txt", "content": "x", "create_dirs": false})");
    EXPECT_TRUE(no_dirs.error);
    EXPECT_TRUE(no_dirs.text.starts_with("write failed: ")) << no_dirs;
    EXPECT_FALSE(fs::exists(ws / "new"));
    EXPECT_EQ(run("Write", R"({"path": "l.txt", "content": "\u00e9", "encoding": "latin-1"})"), ok("wrote l.txt"));
    EXPECT_EQ(slurp(ws / "l.txt"), "\xe9");
    const Answer codec = run("Write", R"({"path": "made/c.txt", "content": "x", "encoding": "no-such-codec"})");
    EXPECT_EQ(codec, refused("write failed: unknown encoding: no-such-codec"));

    EXPECT_EQ(run("Write", R"({"path": ".plimo/x", "content": "x"})"), refused("protected path: .plimo/meta"));
    EXPECT_EQ(call_answer("Write", json::object{{"path", in_ws(".plimo/x")}, {"content", "x"}}),
              refused("protected path: .plimo/x"));
    EXPECT_EQ(run("Write", R"({"path": "../x", "content": "x"})"), refused("path outside workspace: ../x"));
    for (const auto& e : fs::recursive_directory_iterator(ws))
        EXPECT_FALSE(e.path().filename().native().ends_with(".tmp")) << e.path();
}

TEST_F(FileToolsSshIntegration, ATransferCutOffHalfWayLeavesTheOldContent)
{
    spit(ws / "big.bin", "old");
    try {
        conn.replace_bytes(in_ws("big.bin"), std::string(64 << 20, 'n'), std::chrono::milliseconds(300));
    } catch (const vm::SshError&) {
        EXPECT_EQ(slurp(ws / "big.bin"), "old");
        for (const auto& e : fs::directory_iterator(ws))
            EXPECT_FALSE(e.path().filename().native().ends_with(".tmp")) << e.path();
        return;
    }
    GTEST_SKIP() << "the transfer finished within its time limit";
}

TEST_F(FileToolsSshIntegration, EditDecodesInTheGivenEncodingAndMatchesTheTextAsItIs)
{
    spit(ws / "l1.txt", "caf\xe9\r\nb\xe9\r\n");
    EXPECT_EQ(run("Edit", R"({"path": "l1.txt", "old_string": "b\u00e9", "new_string": "B\u00c9"})"),
              refused("cannot decode " + in_ws("l1.txt") + " as utf-8"));
    EXPECT_EQ(run("Edit", R"({"path": "l1.txt", "old_string": "\u00e9\nb", "new_string": "", "encoding": "latin-1"})"),
              refused("old_string not found in file"));
    EXPECT_EQ(run("Edit", R"({"path": "l1.txt", "old_string": "b\u00e9", "new_string": "B\u00c9", "encoding": "ISO-8859-1"})"),
              ok("edited l1.txt (line 2)"));
    EXPECT_EQ(slurp(ws / "l1.txt"), "caf\xe9\r\nB\xc9\r\n");
    EXPECT_EQ(run("Edit", R"({"path": "gone.txt", "old_string": "a"})"), refused("file not found: " + in_ws("gone.txt")));
    EXPECT_EQ(run("Edit", R"({"path": "../x", "old_string": "a"})"), refused("path outside workspace: ../x"));
    EXPECT_FALSE(fs::exists(ws / "gone.txt"));
}

TEST_F(FileToolsSshIntegration, DeleteRemovesEntriesOnTheHost)
{
    fs::create_symlink("data/a.txt", ws / "ln");
    EXPECT_EQ(run("Delete", R"({"path": "ln"})"), ok("deleted ln"));
    EXPECT_FALSE(fs::is_symlink(ws / "ln"));
    EXPECT_EQ(slurp(ws / "data/a.txt"), "a\n");
    EXPECT_EQ(run("Delete", R"({"path": "data"})"), refused("is a directory; use recursive=true"));
    EXPECT_EQ(run("Delete", R"({"path": "data", "recursive": "false"})"),
              refused("is a directory; use recursive=true"));
    EXPECT_EQ(run("Delete", R"({"path": "data", "recursive": "yes"})"), ok("deleted data"));
    EXPECT_FALSE(fs::exists(ws / "data"));
    EXPECT_EQ(run("Delete", R"({"path": "data"})"), refused("not found: " + in_ws("data")));
    for (const std::string& root : {std::string("."), ws.native()}) {
        EXPECT_EQ(call_answer("Delete", json::object{{"path", root}, {"recursive", true}}),
                  refused("refusing to delete the workspace root"));
    }
    for (const char* path : {".plimo", ".plimo/meta/x", ".plimo/browser"})
        EXPECT_EQ(call_answer("Delete", json::object{{"path", path}}), refused("protected path: .plimo/meta"));
    EXPECT_TRUE(fs::is_directory(ws / ".plimo/meta"));
}

TEST_F(FileToolsSshIntegration, ListGivesOneLevelAndRefusesRecursion)
{
    spit(ws / "B.txt", "");
    spit(ws / "data/sub/b.txt", "");
    EXPECT_EQ(run("LS", "{}"), ok(".plimo\nB.txt\ndata"));
    EXPECT_EQ(run("LS", R"({"path": "./data/"})"), ok("data/a.txt\ndata/sub"));
    EXPECT_EQ(run("LS", R"({"path": "data/a.txt"})"), ok("data/a.txt"));
    EXPECT_EQ(run("LS", R"({"path": ".plimo/meta"})"), ok("(empty)"));
    EXPECT_EQ(run("LS", R"({"path": "gone"})"), refused("not found: " + in_ws("gone")));
    EXPECT_EQ(run("LS", R"({"recursive": "false"})"),
              refused("recursive listing is not supported for SSH workspaces yet; use Bash with find/ls"));
    EXPECT_EQ(run("LS", R"({"path": "../x", "recursive": true})"), refused("path outside workspace: ../x"));
}

} // namespace
