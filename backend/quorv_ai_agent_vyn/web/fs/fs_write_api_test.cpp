// The write operations and their handlers on a local workspace: a scratch
// tree bound as the workspace, real files, links and modes.
#include "quorv_ai_agent_vyn/web/fs/fs_write_api.hpp"
#include "quorv_ai_agent_vyn/web/fs/fs_write_api_detail.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/text/encodings.hpp"
#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/web/testing/write_handler_call.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::testing::slurp;
using common::testing::spit;
using testing::WriteCall;

// lstat is used so that a symbolic link reports its own mode and not its target's. The mask keeps
// the permission, setuid, setgid and sticky bits and drops the file type. A path that cannot be
// read gives 0, so a comparison with a real mode such as 0644 then fails plainly.
mode_t mode_of(const fs::path& p)
{
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every name in the tree below `dir`, "/"-separated, sorted.
std::vector<std::string> tree(const fs::path& dir)
{
    std::vector<std::string> out;
    // The iterator does not enter linked folders by default, so a link to a directory adds one
    // name and the walk stays below `dir`.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(fs::relative(it->path(), dir).generic_string());
    // Directory iteration has no defined order; sorting is what lets two calls, or a call and a
    // literal list, be compared directly.
    std::sort(out.begin(), out.end());
    return out;
}

// Each test gets a fresh fixture and so its own tree. Operations are reached in two ways: `bound`
// and `serialized` call the free functions under a workspace scope, while `call` goes through a
// handler with a workspace binding. The callback of `handlers` records announced paths and the
// threads they came on.
class FsWrite : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The workspace is a child of the temporary directory, not the directory itself, which
        // leaves a place beside it that is outside the workspace but still removed with the
        // fixture. The hard link in the mode test is put there.
        root = tmp.path() / "ws";
        // The two protected folders exist from the start, so refusals are tested against real
        // content, and expected listings of the whole tree have to include them.
        fs::create_directories(root / ".plimo" / "meta");
        spit(root / ".git" / "config", "[core]\n");
    }

    // `op` with the scratch tree bound as the workspace.
    template <class F>
    json::object bound(F&& op)
    {
        // The scope must outlive the call to `op`, since relative paths are resolved against the
        // bound root while it runs. The result is returned by value, so it can be used after the
        // scope has ended.
        const mcp_os::WorkspaceRootScope scope(root);
        return op();
    }

    // Comparing text instead of fields pins the whole answer: an extra key, a missing key or a
    // different key order fails the case, because Boost.JSON serializes keys in insertion order.
    std::string serialized(auto&& op) { return json::serialize(bound(op)); }

    testing::WriteAnswer call(testing::WriteHandler handler, WriteCall c)
    {
        return testing::call_write_handler(handlers, handler, std::move(c), mcp_os::WorkspaceBinding{.local_root = root});
    }

    process_test::TempDir tmp;
    fs::path root;
    // Guards both `heard` and `heard_on`. It is not recursive, and the callback takes it, so a
    // test must not hold it while it calls a handler that may announce.
    std::mutex heard_mutex;
    std::vector<std::string> heard;
    // Runs parallel to `heard`: the entry at an index is the thread that announced the path at the
    // same index. The two are filled and cleared together.
    std::vector<std::thread::id> heard_on;
    // The callback captures `this` and uses the three members above, so `handlers` has to stay
    // declared after them: members are destroyed in reverse order, which ends the callback before
    // the state it writes to.
    FsWriteHandlers handlers{[this](std::string_view path) {
        std::lock_guard lock(heard_mutex);
        heard.emplace_back(path);
        heard_on.push_back(std::this_thread::get_id());
    }};
};

TEST(FsWriteResults, StatusFollowsTheCode)
{
    struct Case {
        std::string result;
        int status;
    };
    // A true `ok` decides first, so the first row is 200 although its code is "exists". Among
    // failures the code picks the status, and 400 is the fallback for an absent code, a null one
    // or one in the wrong case: "Exists" gives 400 where "exists" gives 409.
    const Case cases[] = {
        {R"({"ok":true,"code":"exists"})", 200}, {R"({"error":"x"})", 400},
        {R"({"error":"x","code":null})", 400},   {R"({"error":"x","code":"exists"})", 409},
        {R"({"error":"x","code":"protected"})", 403}, {R"({"error":"x","code":"sandbox"})", 403},
        {R"({"error":"x","code":"not_found"})", 404}, {R"({"error":"x","code":"too_large"})", 413},
        {R"({"error":"x","code":"structured_format"})", 400}, {R"({"ok":false,"code":"Exists"})", 400},
        {R"({"error":"x","code":"gone"})", 409},
    };
    for (const Case& c : cases)
        EXPECT_EQ(status_for_result(json::parse(c.result).as_object()), c.status) << c.result;
}

TEST_F(FsWrite, PathRules)
{
    // Both links lie inside the workspace under harmless names; one leads out of it and the other
    // into a protected folder. They show that the rules judge the resolved path and not the
    // spelling that was sent.
    fs::create_symlink("/etc", root / "out-link");
    fs::create_symlink(".plimo", root / "ctl-link");
    struct Case {
        std::string path;
        std::string result;
    };
    const std::string outside = R"(","code":"sandbox"})";
    // Protection compares the first component of the resolved path as a whole. So ".github",
    // ".gitignore" and ".plimo2" pass although they begin like a protected name, and
    // "sub/.git/config" passes because its .git is not at the top. Refusals for leaving the
    // workspace echo the path as given, while successes report it relative to the root:
    // "a/./b/../c" comes back as "a/c". The NUL row passes a length of 3, as the literal would
    // otherwise end after "a".
    const Case cases[] = {
        {".plimo/x", R"({"error":"protected path: .plimo","code":"protected"})"},
        {".plimo", R"({"error":"protected path: .plimo","code":"protected"})"},
        {".plimo/meta/workspace-id.json", R"({"error":"protected path: .plimo","code":"protected"})"},
        {(root / ".plimo").string(), R"({"error":"protected path: .plimo","code":"protected"})"},
        {"ctl-link/env.sh", R"({"error":"protected path: .plimo","code":"protected"})"},
        {".git", R"({"error":"protected path: .git","code":"protected"})"},
        {".git/config", R"({"error":"protected path: .git","code":"protected"})"},
        {"./.git/hooks", R"({"error":"protected path: .git","code":"protected"})"},
        {"../x", R"({"error":"path outside workspace: ../x","code":"sandbox"})"},
        {"out-link/x", R"({"error":"path outside workspace: out-link/x","code":"sandbox"})"},
        {"   ", R"({"error":"empty path","code":"sandbox"})"},
        {std::string("a\0b", 3), R"({"error":"path contains a NUL byte","code":"bad_request"})"},
        {".github/workflows/ci.yml", R"({"ok":true,"path":".github/workflows/ci.yml"})"},
        {".gitignore", R"({"ok":true,"path":".gitignore"})"},
        {"sub/.git/config", R"({"ok":true,"path":"sub/.git/config"})"},
        {".plimo2", R"({"ok":true,"path":".plimo2"})"},
        {".plimo-old/x", R"({"ok":true,"path":".plimo-old/x"})"},
        {(root / "abs.txt").string(), R"({"ok":true,"path":"abs.txt"})"},
        {"a/./b/../c", R"({"ok":true,"path":"a/c"})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(serialized([&] { return write_text_file(c.path, "x"); }), c.result) << c.path;
    // The answers alone do not prove that a refused write left the disk untouched, so the
    // protected file and folder are looked at directly.
    EXPECT_EQ(slurp(root / ".git" / "config"), "[core]\n");
    EXPECT_FALSE(fs::exists(root / ".plimo" / "x"));
    EXPECT_EQ(slurp(root / "a" / "c"), "x");
}

// Make directory, delete and rename, one step after another on one tree.
TEST_F(FsWrite, MakeDirectoryDeleteAndRename)
{
    spit(root / "notes.txt", "n");
    spit(root / "full" / "f.txt", "f");
    spit(root / "a.txt", "a");
    spit(root / "b.txt", "b");
    spit(root / "Docs" / "x.md", "x");
    fs::create_directories(root / "empty");
    // Unscoped on purpose of the failure message below, where the operation prints as its number:
    // 0 is Mkdir and 3 is Rename.
    enum Op { Mkdir, Delete, DeleteRecursive, Rename };
    struct Case {
        Op op;
        std::string path;
        std::string to;
        std::string result;
    };
    // The order of the rows matters. "full" must still be there for the recursive delete after the
    // plain one was refused, a.txt has to survive its refused renames before it moves to new/dir,
    // and "archive" exists only because the row before the last one made it as a parent. The row
    // from "../x" to ".git/y" breaks two rules, and its answer shows that the source is checked
    // first.
    const Case cases[] = {
        {Mkdir, "a/b/c", "", R"({"ok":true,"path":"a/b/c"})"},
        {Mkdir, "a/b", "", R"({"ok":true,"path":"a/b"})"},
        {Mkdir, ".", "", R"({"ok":true,"path":"."})"},
        {Mkdir, "notes.txt", "", R"({"error":"exists and is not a directory: notes.txt","code":"exists"})"},
        {Mkdir, "notes.txt/sub", "", "throws"},
        {Delete, "missing", "", R"({"error":"not found: missing","code":"not_found"})"},
        {Delete, "full", "", R"({"error":"directory not empty: full","code":"bad_request"})"},
        {Delete, "empty", "", R"({"ok":true,"path":"empty"})"},
        {DeleteRecursive, "full", "", R"({"ok":true,"path":"full"})"},
        {DeleteRecursive, "notes.txt", "", R"({"ok":true,"path":"notes.txt"})"},
        {Delete, ".", "", R"({"error":"refusing to change the workspace root","code":"protected"})"},
        {DeleteRecursive, root.string(), "", R"({"error":"refusing to change the workspace root","code":"protected"})"},
        {Rename, "a.txt", "b.txt", R"({"error":"destination exists: b.txt","code":"exists"})"},
        {Rename, "a.txt", "a.txt", R"({"error":"destination exists: a.txt","code":"exists"})"},
        {Rename, "a.txt", "Docs", R"({"error":"destination exists: Docs","code":"exists"})"},
        {Rename, "a.txt", ".", R"({"error":"destination exists: .","code":"exists"})"},
        {Rename, "gone.txt", "new.txt", R"({"error":"not found: gone.txt","code":"not_found"})"},
        {Rename, ".", "elsewhere", R"({"error":"refusing to change the workspace root","code":"protected"})"},
        {Rename, "../x", ".git/y", R"({"error":"path outside workspace: ../x","code":"sandbox"})"},
        {Rename, "a.txt", ".git/a.txt", R"({"error":"protected path: .git","code":"protected"})"},
        {Rename, ".git/config", "config", R"({"error":"protected path: .git","code":"protected"})"},
        {Rename, "a.txt", ".plimo/a.txt", R"({"error":"protected path: .plimo","code":"protected"})"},
        {Rename, "./a.txt//", "new//dir/a.txt", R"({"ok":true,"paths":["a.txt","new/dir/a.txt"]})"},
        {Rename, "Docs", "archive/Docs", R"({"ok":true,"paths":["Docs","archive/Docs"]})"},
        {Rename, "archive", "archive/inner", "throws"},
    };
    for (const Case& c : cases) {
        std::string got;
        // Some failures are reported by exception and not as a JSON answer. The word "throws"
        // stands for them in the table and cannot be mistaken for an answer, since a serialized
        // object starts with a brace.
        try {
            got = serialized([&] {
                switch (c.op) {
                case Mkdir:
                    return mkdir_path(c.path);
                case Delete:
                    return delete_path(c.path);
                case DeleteRecursive:
                    return delete_path(c.path, true);
                case Rename:
                    // Rename leaves the switch for the return below it, so the lambda ends in a
                    // return for every operation.
                    break;
                }
                return rename_path(c.path, c.to);
            });
        } catch (const std::exception&) {
            got = "throws";
        }
        EXPECT_EQ(got, c.result) << c.op << " " << c.path << " " << c.to;
    }
    // The listing covers the rows as a whole: "elsewhere", "config" and "archive/inner" are
    // absent, so refused and failed renames made nothing, and the deleted names are gone. Folders
    // are listed as well as files, which shows the parents that rename created.
    EXPECT_EQ(tree(root), (std::vector<std::string>{".git", ".git/config", ".plimo", ".plimo/meta", "a", "a/b",
                                                   "a/b/c", "archive", "archive/Docs", "archive/Docs/x.md", "b.txt",
                                                   "new", "new/dir", "new/dir/a.txt"}));
    // The content tells whether the refused rename of a.txt onto b.txt really left the destination
    // alone; the name by itself would look the same after an overwrite.
    EXPECT_EQ(slurp(root / "b.txt"), "b");
    EXPECT_EQ(slurp(root / "new" / "dir" / "a.txt"), "a");
}

// Delete and rename work on a link itself, never on what it leads to.
TEST_F(FsWrite, LinksAreDeletedAndMovedThemselves)
{
    spit(root / "target.txt", "t");
    spit(root / "dir" / "inside.txt", "i");
    fs::create_symlink("target.txt", root / "file-link");
    fs::create_symlink("dir", root / "dir-link");
    fs::create_symlink("nowhere", root / "dangling");
    // The link sits inside .git but points back out to a plain file at the root. A check that
    // followed it would find an unprotected path and let the link be removed.
    fs::create_symlink("../target.txt", root / ".git" / "hook-link");
    struct Case {
        bool rename;
        std::string path;
        std::string to;
        std::string result;
    };
    const Case cases[] = {
        {false, "file-link", "", R"({"ok":true,"path":"file-link"})"},
        {false, "dir-link", "", R"({"ok":true,"path":"dir-link"})"},
        {false, "dangling", "", R"({"ok":true,"path":"dangling"})"},
        // The link lies in .git though what it leads to does not.
        {false, ".git/hook-link", "", R"({"error":"protected path: .git","code":"protected"})"},
        {true, ".git/hook-link", "x", R"({"error":"protected path: .git","code":"protected"})"},
    };
    // Deletes here pass the recursive flag, the harder case: if "dir-link" were followed, the
    // contents of "dir" would be lost, which the check on inside.txt further down would reveal.
    for (const Case& c : cases)
        EXPECT_EQ(serialized([&] { return c.rename ? rename_path(c.path, c.to) : delete_path(c.path, true); }),
                  c.result)
            << c.path;
    // The table has just deleted "dir-link", so the name is free to be made again for the rename.
    fs::create_symlink("dir", root / "dir-link");
    fs::create_symlink("target.txt", root / "other");
    EXPECT_EQ(serialized([] { return rename_path("dir-link", "moved/link"); }),
              R"({"ok":true,"paths":["dir-link","moved/link"]})");
    // The destination's own link is an existing destination, not its target.
    EXPECT_EQ(serialized([] { return rename_path("target.txt", "other"); }),
              R"({"error":"destination exists: other","code":"exists"})");
    EXPECT_EQ(slurp(root / "target.txt"), "t");
    EXPECT_EQ(slurp(root / "dir" / "inside.txt"), "i");
    EXPECT_TRUE(fs::is_symlink(root / "moved" / "link"));
    // The link text moves unchanged. "dir" was relative to the root and is now relative to
    // "moved", so the link no longer leads to the old folder; rename does not rewrite it.
    EXPECT_EQ(fs::read_symlink(root / "moved" / "link"), "dir");
    EXPECT_TRUE(fs::is_symlink(root / ".git" / "hook-link"));
}

TEST_F(FsWrite, TextWritesAndUploads)
{
    // The limit is 1,048,576 bytes, as the error text says. This string fills it exactly, and one
    // more "a" goes over, so the two sides of the boundary are both tested.
    const std::string mib(MAX_WRITE_BYTES, 'a');
    // 2 << 20 is 2,097,152 bytes, above the write limit. Its row still expects the structured
    // format answer, which fixes that check ahead of the size check.
    const std::string slides(2 << 20, 's');
    struct Case {
        std::string path;
        std::string content;
        std::string encoding;
        std::string result;
    };
    // The rows fix the order of the checks: document format, then size, then path, as an oversized
    // text for .plimo is reported as too large and not as protected. In the wide row 400,000
    // characters would fit the limit, but as three bytes each they make 1,200,000. Only the last
    // extension counts, in either case of letters: "Report.DOCX" is refused, "notes.docx.txt" is
    // plain text, and ".docx" is a name without an extension.
    const Case cases[] = {
        {"exact.txt", mib, "utf-8", R"({"ok":true,"path":"exact.txt"})"},
        {"over.txt", mib + "a", "utf-8", R"({"error":"content exceeds 1048576 bytes","code":"too_large"})"},
        // Counted in encoded bytes: 400,000 three-byte characters.
        {"wide.txt", [] { std::string s; for (int i = 0; i < 400000; ++i) s += "\xE2\x82\xAC"; return s; }(), "utf-8",
         R"({"error":"content exceeds 1048576 bytes","code":"too_large"})"},
        {"slides.pptx", slides, "utf-8", ""},
        {"Report.DOCX", "x", "utf-8", ""},
        {".plimo/big.txt", mib + "a", "utf-8", R"({"error":"content exceeds 1048576 bytes","code":"too_large"})"},
        {"notes.docx.txt", "x", "utf-8", R"({"ok":true,"path":"notes.docx.txt"})"},
        {".docx", "x", "utf-8", R"({"ok":true,"path":".docx"})"},
        {"latin.txt", "caf\xC3\xA9", "latin-1", R"({"ok":true,"path":"latin.txt"})"},
        {"empty.txt", "", "utf-8", R"({"ok":true,"path":"empty.txt"})"},
    };
    for (const Case& c : cases) {
        const json::object result = bound([&] { return write_text_file(c.path, c.content, c.encoding); });
        // An empty expectation means that the wording of the message is left open; the code and
        // the status it maps to are still checked.
        if (c.result.empty()) {
            EXPECT_EQ(result.at("code"), "structured_format") << c.path;
            EXPECT_EQ(status_for_result(result), 400);
        } else {
            EXPECT_EQ(json::serialize(result), c.result) << c.path;
        }
    }
    // The two UTF-8 bytes C3 A9 became the single Latin-1 byte E9, so the content was really
    // converted and not just stored as it came.
    EXPECT_EQ(slurp(root / "latin.txt"), "caf\xE9");
    EXPECT_EQ(fs::file_size(root / "exact.txt"), static_cast<std::uintmax_t>(MAX_WRITE_BYTES));
    EXPECT_FALSE(fs::exists(root / "over.txt"));

    // An unknown encoding or a character it cannot carry fails before
    // anything is written.
    spit(root / "keep.txt", "old");
    // Encoding problems leave the function as exceptions, not as an answer with a code. Through
    // the write handler the same kind of mistake ends in status 500, as the handler test shows.
    EXPECT_THROW(bound([] { return write_text_file("keep.txt", "new", "no-such-codec"); }),
                 common::UnknownEncodingError);
    // The euro sign has no place in Latin-1, so encoding it must fail instead of writing a
    // substitute.
    EXPECT_THROW(bound([] { return write_text_file("fresh.txt", "\xE2\x82\xAC", "latin-1"); }), common::CodecError);
    EXPECT_EQ(slurp(root / "keep.txt"), "old");
    EXPECT_FALSE(fs::exists(root / "fresh.txt"));

    // Uploads have no structured check; they replace a document whole.
    spit(root / "report.docx", "old package");
    // The upload limit is 52,428,800 bytes, fifty times the limit for text. As with text, the
    // exact size is accepted and one byte more is refused.
    const std::string upload(MAX_UPLOAD_BYTES, 'u');
    // The same extension is refused by the text write above. Reading back "PK new" shows that
    // nothing of the longer old content is left behind it.
    EXPECT_EQ(serialized([&] { return upload_bytes("report.docx", "PK new"); }), R"({"ok":true,"path":"report.docx"})");
    EXPECT_EQ(serialized([&] { return upload_bytes("up/big.bin", upload); }), R"({"ok":true,"path":"up/big.bin"})");
    EXPECT_EQ(serialized([&] { return upload_bytes("up/over.bin", upload + "u"); }),
              R"({"error":"upload exceeds 52428800 bytes","code":"too_large"})");
    EXPECT_EQ(serialized([&] { return upload_bytes(".git/x", "x"); }),
              R"({"error":"protected path: .git","code":"protected"})");
    EXPECT_EQ(slurp(root / "report.docx"), "PK new");
    EXPECT_EQ(fs::file_size(root / "up" / "big.bin"), static_cast<std::uintmax_t>(MAX_UPLOAD_BYTES));
    EXPECT_FALSE(fs::exists(root / "up" / "over.bin"));
}

TEST_F(FsWrite, ReplacedFilesKeepTheirModeAndNewOnesFollowTheUmask)
{
    // The umask belongs to the whole process, so the earlier value is kept and put back after the
    // writes. Fixing it at 022 makes the expected modes independent of the environment: 0666
    // without 022 is 0644.
    const mode_t old_mask = ::umask(022);
    spit(root / "run.sh", "#!/bin/sh\n");
    // The execute bits make this mode one that a new file would not get here, so finding 0755
    // afterwards means that it was carried over from the replaced file.
    fs::permissions(root / "run.sh", fs::perms(0755));
    spit(root / "linked.txt", "old");
    // The second name for the same inode lies beside the workspace. An in-place rewrite would
    // change the content under both names; putting a new file under the old name changes just one
    // of them.
    ASSERT_EQ(::link((root / "linked.txt").c_str(), (tmp.path() / "hard").c_str()), 0);

    EXPECT_EQ(serialized([] { return write_text_file("run.sh", "#!/bin/sh\necho hi\n"); }),
              R"({"ok":true,"path":"run.sh"})");
    EXPECT_EQ(serialized([] { return write_text_file("new.txt", "n"); }), R"({"ok":true,"path":"new.txt"})");
    EXPECT_EQ(serialized([] { return upload_bytes("new.bin", "n"); }), R"({"ok":true,"path":"new.bin"})");
    EXPECT_EQ(serialized([] { return write_text_file("linked.txt", "new"); }), R"({"ok":true,"path":"linked.txt"})");
    ::umask(077);
    // Written under the stricter mask 077, where 0666 is reduced to 0600. Together with new.txt it
    // shows that the mask in force at the time of the write is honoured and not a fixed mode.
    EXPECT_EQ(serialized([] { return write_text_file("private.txt", "p"); }), R"({"ok":true,"path":"private.txt"})");
    ::umask(old_mask);

    EXPECT_EQ(mode_of(root / "run.sh"), 0755u);
    EXPECT_EQ(slurp(root / "run.sh"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(mode_of(root / "new.txt"), 0644u);
    EXPECT_EQ(mode_of(root / "new.bin"), 0644u);
    EXPECT_EQ(mode_of(root / "private.txt"), 0600u);
    // The file was replaced, not rewritten: a hard link keeps the old content.
    EXPECT_EQ(slurp(root / "linked.txt"), "new");
    EXPECT_EQ(slurp(tmp.path() / "hard"), "old");

    // Without create_dirs a missing folder fails and nothing is made; a
    // folder as the target fails too.
    EXPECT_THROW(bound([] { return write_text_file("no/such/dir.txt", "x", "utf-8", false); }), common::FileError);
    EXPECT_FALSE(fs::exists(root / "no"));
    fs::create_directories(root / "folder");
    EXPECT_THROW(bound([] { return write_text_file("folder", "x"); }), common::FileError);
    EXPECT_THROW(bound([] { return write_text_file(".", "x"); }), common::FileError);
    // Looks at the top level alone, which is enough for the writes made directly in the root, the
    // failed ones onto a folder included.
    for (const auto& entry : fs::directory_iterator(root))
        EXPECT_FALSE(entry.path().filename().native().ends_with(".tmp")) << entry.path();
}

// The handlers' reading of bodies and queries, and what they announce.
TEST_F(FsWrite, HandlersReadBodiesAndAnnounceChanges)
{
    using H = FsWriteHandlers;
    spit(root / "a" / "x.txt", "x");
    spit(root / "dir" / "y.txt", "y");
    spit(root / "dir2" / "y.txt", "y");
    spit(root / "dir3" / "y.txt", "y");
    spit(root / "r1.txt", "1");
    spit(root / "r2.txt", "2");
    struct Case {
        testing::WriteHandler handler;
        WriteCall call;
        int status;
        std::string body;
        std::vector<std::string> announced;
    };
    // Rows share one tree and run in order: "dir" has to survive two refusals before it is
    // deleted, and r1.txt must survive the delete whose query wins over its body, as a later row
    // renames it. An empty body means that the text is not compared. A path of blanks counts as
    // present for the handler and is then refused by the path rules, hence 403 where an empty one
    // gives 400. For `recursive`, the body's "false" and the query's "True" do not count as true,
    // while "yes" and the number 1 in a body do.
    const Case cases[] = {
        {&H::handle_mkdir, {"", ""}, 400, R"({"error":"invalid json","code":"bad_request"})", {}},
        {&H::handle_mkdir, {"", R"({"path":null})"}, 400, R"({"error":"path required","code":"bad_request"})", {}},
        {&H::handle_mkdir, {"", R"({"path":""})"}, 400, R"({"error":"path required","code":"bad_request"})", {}},
        {&H::handle_mkdir, {"", R"({"path":"  "})"}, 403, R"({"error":"empty path","code":"sandbox"})", {}},
        {&H::handle_mkdir, {"", R"({"path":"made"})"}, 200, R"({"ok":true,"path":"made"})", {"made"}},
        {&H::handle_mkdir, {"", R"(["made"])"}, 500, "", {}},
        {&H::handle_mkdir, {"", R"({"path":"a\u0000b"})"}, 400,
         R"({"error":"path contains a NUL byte","code":"bad_request"})", {}},
        // The query's path wins and the body is not read.
        {&H::handle_delete, {"path=a&recursive=1", R"({"path":"r1.txt"})"}, 200, R"({"ok":true,"path":"a"})", {"a"}},
        {&H::handle_delete, {"", "{not json"}, 400, R"({"error":"path required","code":"bad_request"})", {}},
        {&H::handle_delete, {"", R"({"path":"dir","recursive":"false"})"}, 400,
         R"({"error":"directory not empty: dir","code":"bad_request"})", {}},
        {&H::handle_delete, {"recursive=True", R"({"path":"dir"})"}, 400,
         R"({"error":"directory not empty: dir","code":"bad_request"})", {}},
        {&H::handle_delete, {"recursive=true", R"({"path":"dir"})"}, 200, R"({"ok":true,"path":"dir"})", {"dir"}},
        {&H::handle_delete, {"", R"({"path":"dir2","recursive":"yes"})"}, 200, R"({"ok":true,"path":"dir2"})", {"dir2"}},
        {&H::handle_delete, {"", R"({"path":"dir3","recursive":1})"}, 200, R"({"ok":true,"path":"dir3"})", {"dir3"}},
        {&H::handle_delete, {"path=missing", ""}, 404, R"({"error":"not found: missing","code":"not_found"})", {}},
        {&H::handle_delete, {"", R"([1])"}, 500, "", {}},
        {&H::handle_rename, {"", R"({"from":"r1.txt","from_path":"r2.txt","to":"c.txt"})"}, 200,
         R"({"ok":true,"paths":["r1.txt","c.txt"]})", {"r1.txt", "c.txt"}},
        {&H::handle_rename, {"", R"({"from_path":"r2.txt","to_path":"d.txt"})"}, 200,
         R"({"ok":true,"paths":["r2.txt","d.txt"]})", {"r2.txt", "d.txt"}},
        {&H::handle_rename, {"", R"({"from":"c.txt"})"}, 400,
         R"({"error":"from and to required","code":"bad_request"})", {}},
        {&H::handle_rename, {"", "["}, 400, R"({"error":"invalid json","code":"bad_request"})", {}},
        {&H::handle_write, {"", R"({"path":"w/x.txt"})"}, 200, R"({"ok":true,"path":"w/x.txt"})", {"w/x.txt"}},
        {&H::handle_write, {"", R"({"path":"v/x.txt","create_dirs":null})"}, 500, "", {}},
        {&H::handle_write, {"", R"({"path":"v/x.txt","create_dirs":false})"}, 500, "", {}},
        {&H::handle_write, {"", R"({"path":"n.txt","content":5,"encoding":null})"}, 200, R"({"ok":true,"path":"n.txt"})",
         {"n.txt"}},
        {&H::handle_write, {"", R"({"path":"u.txt","content":"x","encoding":"klingon"})"}, 500, "", {}},
        {&H::handle_write, {"", R"(["x"])"}, 500, "", {}},
        {&H::handle_write, {"", R"({"path":"k.pptx","content":"x"})"}, 400, "", {}},
    };
    for (const Case& c : cases) {
        {
            // The inner block releases the lock before the handler is called. The callback takes
            // the same mutex on this very thread, so holding it across the call would deadlock.
            std::lock_guard lock(heard_mutex);
            heard.clear();
            heard_on.clear();
        }
        const testing::WriteAnswer a = call(c.handler, c.call);
        EXPECT_EQ(a.status, c.status) << c.call.query << " " << c.call.body << " " << a.body;
        // Status and announcements are still checked for rows without an expected text.
        if (!c.body.empty())
            EXPECT_EQ(a.body, c.body) << c.call.body;
        std::lock_guard lock(heard_mutex);
        // The list is compared as a whole, in order: a rename announces the old path and then the
        // new one, and a failed request must have announced nothing.
        EXPECT_EQ(heard, c.announced) << c.call.body;
        // Announced on the loop (the calling thread here), not on a worker.
        for (const std::thread::id& id : heard_on)
            EXPECT_EQ(id, std::this_thread::get_id());
    }
    // r1.txt held "1" and r2.txt "2", so this content proves that "from" wins when "from_path" is
    // sent as well.
    EXPECT_EQ(slurp(root / "c.txt"), "1");
    EXPECT_EQ(slurp(root / "n.txt"), "5");
    // A body without "content" writes an empty file, and a number is written as its text, as the
    // "5" above shows.
    EXPECT_EQ(slurp(root / "w" / "x.txt"), "");
    // Both rows for this folder must fail: a null "create_dirs" acts like false, unlike an absent
    // one, which lets w/x.txt make its parent.
    EXPECT_FALSE(fs::exists(root / "v"));
    EXPECT_FALSE(fs::exists(root / "u.txt"));
    EXPECT_FALSE(fs::exists(root / "r1.txt"));

    // Without a callback the answers are the same and nothing is announced.
    const FsWriteHandlers silent;
    // `call` is tied to the handlers of the fixture, so this request is sent through the helper
    // directly, with the same binding.
    const testing::WriteAnswer a = testing::call_write_handler(
        silent, &H::handle_mkdir, {"", R"({"path":"quiet"})"}, mcp_os::WorkspaceBinding{.local_root = root});
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(fs::is_directory(root / "quiet"));
}

TEST_F(FsWrite, UploadHandlerReadsTheForm)
{
    using H = FsWriteHandlers;
    const std::string type = "multipart/form-data; boundary=XyZ";
    // Builds one part of a form, ending in the line break that must come before the next
    // delimiter. Without a filename the part is a plain text field, and that difference is what
    // decides whether the handler sees a file at all.
    const auto field = [](std::string_view name, std::string_view value, std::string_view filename = {}) {
        std::string out = "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"";
        if (!filename.empty())
            out += "; filename=\"" + std::string(filename) + "\"\r\nContent-Type: application/octet-stream";
        return out + "\r\n\r\n" + std::string(value) + "\r\n";
    };
    // Kept apart from the parts so that a case can leave it out and send a form that was cut off.
    const std::string end = "--XyZ--\r\n";
    // Eight bytes with an explicit length, since the first is NUL. The middle runs like the
    // delimiter CR LF "--XyZ" but differs in the last byte, so a parser that stops at a partial
    // match would cut the file short.
    const std::string bytes("\0\r\n--Xy\xff", 8);
    struct Case {
        WriteCall call;
        int status;
        std::string body;
    };
    // The target comes from the "path" field and not from the file's own name, and the two parts
    // may come in either order. A missing path is reported before a missing file. The URL-encoded
    // form has its path read and so fails on the file, while a JSON body is not read as a form and
    // fails on the path. The two rows with an empty text are forms that cannot be parsed: one
    // lacks its closing delimiter, the other its boundary parameter.
    const Case cases[] = {
        {{"", field("path", "in/up.bin") + field("file", bytes, "orig.name") + end, type}, 200,
         R"({"ok":true,"path":"in/up.bin"})"},
        {{"", field("file", "second", "f") + field("path", "order.bin") + end, type}, 200,
         R"({"ok":true,"path":"order.bin"})"},
        {{"", field("path", "t.bin") + field("file", "just text") + end, type}, 400,
         R"({"error":"file required","code":"bad_request"})"},
        {{"", field("file", "x", "f") + end, type}, 400, R"({"error":"path required","code":"bad_request"})"},
        {{"", end, type}, 400, R"({"error":"path required","code":"bad_request"})"},
        {{"", "path=u.bin&file=x", "application/x-www-form-urlencoded"}, 400,
         R"({"error":"file required","code":"bad_request"})"},
        {{"", R"({"path":"u.bin"})", "application/json"}, 400, R"({"error":"path required","code":"bad_request"})"},
        {{"", field("path", "cut.bin") + field("file", "x", "f"), type}, 400, ""},
        {{"", field("path", "b.bin") + end, "multipart/form-data"}, 400, ""},
        {{"", field("path", ".plimo/x") + field("file", "x", "f") + end, type}, 403,
         R"({"error":"protected path: .plimo","code":"protected"})"},
    };
    for (const Case& c : cases) {
        const testing::WriteAnswer a = call(&H::handle_upload, c.call);
        // Bodies hold raw bytes, so the message shows at most their first 120.
        EXPECT_EQ(a.status, c.status) << c.call.body.substr(0, 120) << " " << a.body;
        if (!c.body.empty())
            EXPECT_EQ(a.body, c.body) << c.call.body.substr(0, 120);
        else
            EXPECT_TRUE(a.body.starts_with("malformed form: ")) << a.body;
    }
    // Comparing all eight bytes covers the NUL, the line break and the near delimiter in one
    // check.
    EXPECT_EQ(slurp(root / "in" / "up.bin"), bytes);
    EXPECT_EQ(slurp(root / "order.bin"), "second");
    EXPECT_FALSE(fs::exists(root / "t.bin"));
    EXPECT_FALSE(fs::exists(root / "cut.bin"));
}

// A multipart upload of `data` to `path`.
WriteCall upload_form(std::string_view path, std::string_view data)
{
    // The data is inserted raw, so it must not contain the delimiter itself. The file part needs
    // its filename, as without one the handler would treat it as a plain field and answer that a
    // file is required.
    std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + std::string(path) + "\r\n";
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n" + std::string(data);
    return {"", body + "\r\n--XyZ--\r\n", "multipart/form-data; boundary=XyZ"};
}

// `extra` is spliced in as it stands and must begin with a comma: "new.md" with ,"content":""
// gives {"path":"new.md","content":""}. The path goes through the serializer, so characters that
// need escaping are handled.
WriteCall json_path(std::string_view path, std::string_view extra = {})
{
    return {"", R"({"path":)" + json::serialize(json::string(path)) + std::string(extra) + "}"};
}

// Files a write leaves only when it fails to clean up, anywhere below `dir`.
std::vector<std::string> temporaries_below(const fs::path& dir)
{
    std::vector<std::string> out;
    for (const std::string& name : tree(dir))
        if (name.ends_with(".tmp"))
            out.push_back(name);
    return out;
}

// A multipart upload of `data` to `path` that may not replace anything.
WriteCall create_only_form(std::string_view path, std::string_view data)
{
    WriteCall c = upload_form(path, data);
    // A complete part put in front leaves the rest of the form valid. Its delimiter has to match
    // the boundary that `upload_form` declares.
    c.body.insert(0, "--XyZ\r\nContent-Disposition: form-data; name=\"create_only\"\r\n\r\n1\r\n");
    return c;
}

TEST_F(FsWrite, CreateOnlyWritesAndUploadsNeverReplaceAnything)
{
    using H = FsWriteHandlers;
    const std::string ten_lines = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
    const std::string upload(8 << 20, 'u'); // an upload of a real size
    spit(root / "README.md", ten_lines);
    spit(root / "target.txt", "behind the link");
    fs::create_symlink("target.txt", root / "link.txt");
    fs::create_symlink("nowhere.txt", root / "dangling.txt");
    fs::create_directories(root / "folder");
    struct Case {
        const char* what;
        testing::WriteHandler handler;
        WriteCall request;
        std::string rel;
    };
    // `rel` is the path named in the refusal, which is the resolved one: writing to link.txt is
    // refused on account of target.txt. The first row sends empty content, so a write that slipped
    // through would leave README.md visibly emptied.
    const Case refused[] = {
        {"write onto a file", &H::handle_write, json_path("README.md", R"(,"content":"","create_only":true)"), "README.md"},
        {"upload onto a file", &H::handle_upload, create_only_form("README.md", upload), "README.md"},
        {"write onto a link", &H::handle_write, json_path("link.txt", R"(,"content":"x","create_only":true)"), "target.txt"},
        {"write onto a folder", &H::handle_write, json_path("folder", R"(,"content":"x","create_only":true)"), "folder"},
        {"upload onto the root", &H::handle_upload, create_only_form(".", "x"), "."},
    };
    // Taken after the setup and compared after the refusals. It holds names alone, so the contents
    // of the two files are checked separately.
    const std::vector<std::string> before = tree(root);
    for (const Case& c : refused) {
        const testing::WriteAnswer a = call(c.handler, c.request);
        EXPECT_EQ(a.status, 409) << c.what << " " << a.body;
        EXPECT_EQ(a.body, R"({"error":"file exists: )" + c.rel + R"(","code":"exists"})") << c.what;
    }
    EXPECT_EQ(tree(root), before);
    EXPECT_EQ(slurp(root / "README.md"), ten_lines);
    EXPECT_EQ(slurp(root / "target.txt"), "behind the link");
    {
        // The block ends the lock before the next handler call, whose callback needs the mutex.
        std::lock_guard lock(heard_mutex);
        EXPECT_TRUE(heard.empty());
    }

    // Paths follow links, as every write does: a dangling link's target is
    // free and made, the link kept as it is.
    EXPECT_EQ(call(&H::handle_upload, create_only_form("dangling.txt", "x")).body, R"({"ok":true,"path":"nowhere.txt"})");
    EXPECT_EQ(fs::read_symlink(root / "dangling.txt"), "nowhere.txt");
    EXPECT_EQ(slurp(root / "nowhere.txt"), "x");

    // A new name is written whole, its parents made.
    EXPECT_EQ(call(&H::handle_write, json_path("new.md", R"(,"content":"","create_only":true)")).status, 200);
    EXPECT_EQ(call(&H::handle_upload, create_only_form("in/big.bin", upload)).status, 200);
    EXPECT_EQ(slurp(root / "new.md"), "");
    EXPECT_EQ(slurp(root / "in" / "big.bin"), upload);
    // "create_only" false, or absent, replaces as before.
    EXPECT_EQ(call(&H::handle_write, json_path("new.md", R"(,"content":"two","create_only":false)")).status, 200);
    EXPECT_EQ(slurp(root / "new.md"), "two");

    // A file made by someone else while the content was being written is
    // kept: the refusal is the kernel's, in the step that names the file.
    for (const auto& [what, handler, request] :
         {std::tuple{"write", &H::handle_write, json_path("raced.txt", R"(,"content":"mine","create_only":true)")},
          std::tuple{"upload", &H::handle_upload, create_only_form("raced.txt", upload)}}) {
        // Clears what the hook left in the previous round. In the first round there is no such
        // file, and remove then returns false without an error.
        fs::remove(root / "raced.txt");
        // The hook receives the temporary file's path, and its parent is the folder of the target.
        // Making raced.txt there puts the rival file in place after the content is written but
        // before it gets its name, a moment that an earlier existence check could not cover.
        fs_write_detail::set_before_replace_for_test(
            [](const fs::path& tmp) { spit(tmp.parent_path() / "raced.txt", "theirs"); });
        const testing::WriteAnswer a = call(handler, request);
        // The hook is shared state outside the fixture. It is cleared straight after the call so
        // that later writes, in this test or another, do not run it.
        fs_write_detail::set_before_replace_for_test({});
        EXPECT_EQ(a.status, 409) << what << " " << a.body;
        EXPECT_EQ(a.body, R"({"error":"file exists: raced.txt","code":"exists"})") << what;
        EXPECT_EQ(slurp(root / "raced.txt"), "theirs") << what;
        EXPECT_TRUE(temporaries_below(root).empty()) << what;
    }
}

TEST_F(FsWrite, NamesTooLongForTheFileSystemAreRefusedAndMakeNothing)
{
    using H = FsWriteHandlers;
    std::string deep; // 5,000 characters of short components
    // The loop adds five characters at a time and stops at 4,990; with the file name the path is
    // 4,995 long. Its components are short, so it is the total length, beyond Linux's 4,096 for a
    // path, that has to be refused.
    while (deep.size() < 4990)
        deep += "abcd/";
    deep += "f.txt";
    // The opposite case: only 308 characters in all, but the middle component has 300 where common
    // file systems allow 255. The parent "d" comes first, so a handler that made folders one by
    // one before failing would leave it behind.
    const std::string wide_component = "d/" + std::string(300, 'n') + "/f.txt";
    const std::string one_name(5000, 'x');
    spit(root / "r.txt", "r");
    const std::vector<std::string> before = tree(root);
    for (const std::string& path : {deep, wide_component, one_name}) {
        // Built with the serializer from the path as it was sent, since all four operations are
        // expected to give this same answer.
        const std::string body =
            json::serialize(json::object{{"error", "File name too long: " + path}, {"code", "bad_request"}});
        for (const auto& [handler, request] : {std::pair{&H::handle_mkdir, json_path(path)},
                                               std::pair{&H::handle_write, json_path(path, R"(,"content":"x")")},
                                               std::pair{&H::handle_upload, upload_form(path, "x")}}) {
            const testing::WriteAnswer a = call(handler, request);
            EXPECT_EQ(a.status, 400) << path.size() << " " << request.body.substr(0, 60);
            EXPECT_EQ(a.body, body) << path.size();
        }
        // The source exists, so the refusal can only concern the destination. r.txt must still be
        // there for the next path, which holds because a refused rename moves nothing.
        const testing::WriteAnswer renamed =
            call(&H::handle_rename, {"", R"({"from":"r.txt","to":)" + json::serialize(json::string(path)) + "}"});
        EXPECT_EQ(renamed.status, 400) << path.size();
        EXPECT_EQ(renamed.body, body) << path.size();
    }
    // Equal listings show that no leading folder of a refused path was made, neither "d" nor the
    // first "abcd".
    EXPECT_EQ(tree(root), before);
    EXPECT_TRUE(heard.empty());

    // The longest name the system takes is written, though its temporary
    // file could not be named after it.
    const std::string longest(255, 'l');
    EXPECT_EQ(call(&H::handle_write, json_path(longest, R"(,"content":"long")")).status, 200);
    EXPECT_EQ(call(&H::handle_upload, upload_form("up/" + longest, "bytes")).status, 200);
    EXPECT_EQ(slurp(root / longest), "long");
    EXPECT_EQ(slurp(root / "up" / longest), "bytes");
    EXPECT_TRUE(temporaries_below(root).empty());
}

TEST_F(FsWrite, AFolderRemovedDuringAWriteIsAConflictAndLeavesNothing)
{
    using H = FsWriteHandlers;
    struct Case {
        const char* what;
        testing::WriteHandler handler;
        WriteCall request;
        bool recreate; // the folder is made afresh at once: still not the one written into
    };
    const Case cases[] = {
        {"write", &H::handle_write, json_path("sub/deeper/f.txt", R"(,"content":"new")"), false},
        {"upload", &H::handle_upload, upload_form("sub/deeper/f.txt", "new"), false},
        {"write, folder made again", &H::handle_write, json_path("sub/deeper/f.txt", R"(,"content":"new")"), true},
        {"upload, folder made again", &H::handle_upload, upload_form("sub/deeper/f.txt", "new"), true},
    };
    for (const Case& c : cases) {
        // The hook of the previous round removed this folder, so every round starts by building it
        // again with the old content.
        spit(root / "sub" / "deeper" / "f.txt", "old");
        {
            std::lock_guard lock(heard_mutex);
            heard.clear();
        }
        // Runs when the temporary file is written but not yet in place, and removes the folder
        // with that file inside. Capturing the case by reference is sound because the hook is
        // cleared before the round ends.
        fs_write_detail::set_before_replace_for_test([&c](const fs::path& tmp) {
            fs::remove_all(tmp.parent_path());
            if (c.recreate)
                fs::create_directories(tmp.parent_path());
        });
        const testing::WriteAnswer a = call(c.handler, c.request);
        fs_write_detail::set_before_replace_for_test({});
        EXPECT_EQ(a.status, 409) << c.what << " " << a.body;
        EXPECT_EQ(a.body, R"({"error":"No such file or directory: sub/deeper/f.txt","code":"gone"})") << c.what;
        // Searches the whole temporary directory and not just the workspace, so a leftover that
        // ended up beside the root would be found too.
        EXPECT_TRUE(temporaries_below(tmp.path()).empty()) << c.what;
        // The folder is there exactly when the hook made it again. In the other rounds this shows
        // that the write did not bring back a folder that someone had removed.
        EXPECT_EQ(fs::exists(root / "sub" / "deeper"), c.recreate) << c.what;
        // In the rounds with a new folder of the same name, this is the check that the content was
        // not put into it merely because the path matched.
        EXPECT_FALSE(fs::exists(root / "sub" / "deeper" / "f.txt")) << c.what;
        std::lock_guard lock(heard_mutex);
        EXPECT_TRUE(heard.empty()) << c.what;
    }
    // Without the hook the same write goes through.
    EXPECT_EQ(call(&H::handle_write, json_path("sub/deeper/f.txt", R"(,"content":"new")")).status, 200);
    EXPECT_EQ(slurp(root / "sub" / "deeper" / "f.txt"), "new");
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
