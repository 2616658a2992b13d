// The write operations on an SSH workspace: the fixture sshd on 127.0.0.1
// is the host, and its files are this machine's, so the tests look at the
// remote effects directly.
#include "quorv_ai_agent_vyn/web/fs/fs_write_api.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"
#include "quorv_ai_agent_vyn/web/testing/ssh_workspace.hpp"
#include "quorv_ai_agent_vyn/web/testing/write_handler_call.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Drives the write operations over a live SSH connection and checks two things: the exact JSON
// reply and what is then on disk under `remote`. The tests seed files, call the operations through
// bound(), which makes the SSH workspace current and turns an exception into text, and read the
// files back directly. The table tests run their rows in order on one shared tree, so a row may
// rely on what an earlier row made or left. Three tests write a .bashrc for the remote user that
// shadows a shell command, which forces a failure or a race at a chosen step.
class FsWriteSsh : public ssh_test::ConnectedSsh {
protected:
    void SetUp() override
    {
        // The base set-up has to come first: the lines below build on its sshd and remote.
        ConnectedSsh::SetUp();
        stub_ = sshd.dir() / "stub";
        binding_ = testing::ssh_workspace(stub_, remote);
    }

    // Runs one operation and reduces its outcome to a string. A reply, whether success or refusal,
    // becomes its JSON, and an exception becomes "throws: " plus its message, so a table can hold
    // all three kinds of result in one column.
    template <class F>
    std::string bound(F&& op)
    {
        // The operations take no workspace argument but ask for the current one, so the scope must
        // stay alive while op() runs. It ends with this call, and the next bound() sets the
        // binding afresh.
        const mcp_os::WorkspaceBindingScope scope(binding_);
        try {
            return json::serialize(op());
        } catch (const std::exception& e) {
            return std::string("throws: ") + e.what();
        }
    }

    fs::path stub_;
    mcp_os::WorkspaceBinding binding_;
};

TEST_F(FsWriteSsh, MakeDirectoryDeleteAndRename)
{
    ssh_test::spit(remote / "notes.txt", "n");
    ssh_test::spit(remote / "full" / "f.txt", "f");
    ssh_test::spit(remote / "a.txt", "a");
    ssh_test::spit(remote / "b.txt", "b");
    ssh_test::spit(remote / "target.txt", "t");
    ssh_test::spit(remote / "dir" / "inside.txt", "i");
    fs::create_directories(remote / "empty");
    // The link targets are relative, so they resolve inside `remote` itself.
    fs::create_symlink("target.txt", remote / "file-link");
    fs::create_symlink("dir", remote / "dir-link");
    // For a link to nothing, `test -L` succeeds while -e and -d fail, so the probe prints "100".
    // That counts as present but not as a directory: mkdir refuses the name, and delete removes
    // the link.
    fs::create_symlink("nowhere", remote / "dangling");
    enum Op { Mkdir, Delete, DeleteRecursive, Rename };
    struct Case {
        Op op;
        std::string path;
        std::string to;
        std::string result; // "throws: ..." for an error; a prefix when it ends in "*"
    };
    // Row order matters. The first row makes a/b/c, which the second finds in place and the rename
    // onto a/b later collides with. b.txt has to serve as an occupied destination before it moves
    // to .git/b.txt, and a.txt has to reach new/dir before the last row can try to move `new` into
    // itself. That move gets past both probes and fails in mv, hence an exception and not a
    // refusal.
    const Case cases[] = {
        {Mkdir, "a/b/c", "", R"({"ok":true,"path":"a/b/c"})"},
        {Mkdir, "a/b", "", R"({"ok":true,"path":"a/b"})"},
        {Mkdir, ".", "", R"({"ok":true,"path":""})"},
        {Mkdir, "notes.txt", "", R"({"error":"exists and is not a directory: notes.txt","code":"exists"})"},
        {Mkdir, "dangling", "", R"({"error":"exists and is not a directory: dangling","code":"exists"})"},
        {Mkdir, ".plimo/x", "", R"({"error":"protected path: .plimo/x","code":"sandbox"})"},
        {Mkdir, "../x", "", R"({"error":"path outside workspace: ../x","code":"sandbox"})"},
        {Mkdir, "line\nbreak", "", R"({"error":"path contains a line break","code":"bad_request"})"},
        {Delete, "missing", "", R"({"error":"not found: missing","code":"not_found"})"},
        {Delete, "full", "", R"({"error":"rmdir: *)"},
        {Delete, "empty", "", R"({"ok":true,"path":"empty"})"},
        {DeleteRecursive, "full", "", R"({"ok":true,"path":"full"})"},
        {Delete, "notes.txt", "", R"({"ok":true,"path":"notes.txt"})"},
        {Delete, ".", "", R"({"error":"refusing to change the workspace root","code":"protected"})"},
        {DeleteRecursive, remote.string() + "/", "", R"({"error":"refusing to change the workspace root","code":"protected"})"},
        // Links go themselves; what they lead to stays.
        {Delete, "file-link", "", R"({"ok":true,"path":"file-link"})"},
        {Delete, "dir-link", "", R"({"ok":true,"path":"dir-link"})"},
        {DeleteRecursive, "dangling", "", R"({"ok":true,"path":"dangling"})"},
        {Rename, "a.txt", "b.txt", R"({"error":"destination exists: b.txt","code":"exists"})"},
        {Rename, "a.txt", "a/b", R"({"error":"destination exists: a/b","code":"exists"})"},
        {Rename, "a.txt", ".", R"({"error":"destination exists: ","code":"exists"})"},
        {Rename, "gone.txt", "new.txt", R"({"error":"not found: gone.txt","code":"not_found"})"},
        {Rename, ".", "elsewhere", R"({"error":"refusing to change the workspace root","code":"protected"})"},
        {Rename, "a.txt", ".plimo/a.txt", R"({"error":"protected path: .plimo/a.txt","code":"sandbox"})"},
        {Rename, "b.txt", ".git/b.txt", R"({"ok":true,"paths":["b.txt",".git/b.txt"]})"},
        {Rename, "./a.txt//", "new//dir/a.txt", R"({"ok":true,"paths":["a.txt","new/dir/a.txt"]})"},
        {Rename, "new", "new/inner", "throws: *"},
    };
    for (const Case& c : cases) {
        const std::string got = bound([&] {
            switch (c.op) {
            case Mkdir:
                return mkdir_path(c.path);
            // The default is a non-recursive delete, which is why the row for the non-empty `full`
            // expects the rmdir error and only the DeleteRecursive row removes it.
            case Delete:
                return delete_path(c.path);
            case DeleteRecursive:
                return delete_path(c.path, true);
            // Rename leaves the switch for the return after it, so the lambda ends in a return on
            // every path.
            case Rename:
                break;
            }
            return rename_path(c.path, c.to);
        });
        // A trailing star is cut off before comparing: "throws: *" accepts any text that starts
        // with "throws: ". It serves messages whose tail comes from the host's own tools.
        if (c.result.ends_with("*"))
            EXPECT_TRUE(got.starts_with(c.result.substr(0, c.result.size() - 1))) << c.path << " " << got;
        else
            EXPECT_EQ(got, c.result) << c.op << " " << c.path << " " << c.to;
    }
    EXPECT_TRUE(fs::is_directory(remote / "a" / "b" / "c"));
    EXPECT_FALSE(fs::exists(remote / "full"));
    // The targets of file-link and dir-link are intact, so deleting a link did not reach through
    // it.
    EXPECT_EQ(ssh_test::slurp(remote / "target.txt"), "t");
    EXPECT_EQ(ssh_test::slurp(remote / "dir" / "inside.txt"), "i");
    // symlink_status looks at the entry itself and does not follow it, so this asks whether the
    // link is gone, whatever it led to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(remote / "dir-link")));
    // The rename makes the destination's missing folders before it moves the file, here .git and,
    // below, new/dir.
    EXPECT_EQ(ssh_test::slurp(remote / ".git" / "b.txt"), "b");
    EXPECT_EQ(ssh_test::slurp(remote / "new" / "dir" / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(remote / "new" / "inner"));
}

TEST_F(FsWriteSsh, TextWritesAndUploads)
{
    ssh_test::spit(remote / "run.sh", "#!/bin/sh\n");
    // The execute bits are set so that the check after the loop can tell whether overwriting the
    // file kept its mode.
    fs::permissions(remote / "run.sh", fs::perms(0755));
    // Exactly the limit, 1048576 bytes. The limit is inclusive: this size is written, and one byte
    // more is refused as too_large.
    const std::string mib(MAX_WRITE_BYTES, 'a');
    struct Case {
        bool upload;
        std::string path;
        std::string content;
        std::string result;
    };
    // slides.pptx is turned away for its name, since its content is a plain "x", while report.docx
    // goes through as an upload. The absolute path lies inside the workspace and comes back
    // relative to it.
    const Case cases[] = {
        {false, "exact.txt", mib, R"({"ok":true,"path":"exact.txt"})"},
        {false, "over.txt", mib + "a", R"({"error":"content exceeds 1048576 bytes","code":"too_large"})"},
        {false, "slides.pptx", "x", R"({"error":"Use PptxEdit for slide edits; Write/Edit would corrupt the package.","code":"structured_format"})"},
        {false, ".git/info/exclude", "x", R"({"ok":true,"path":".git/info/exclude"})"},
        {false, ".git/config", "[core]\n", R"({"ok":true,"path":".git/config"})"},
        {false, ".plimo/env.sh", "x", R"({"error":"protected path: .plimo/env.sh","code":"sandbox"})"},
        {false, "run.sh", "#!/bin/sh\necho hi\n", R"({"ok":true,"path":"run.sh"})"},
        {false, (remote / "abs" / "x.txt").string(), "x", R"({"ok":true,"path":"abs/x.txt"})"},
        {true, "up/report.docx", "PK", R"({"ok":true,"path":"up/report.docx"})"},
        {true, "dir-target", "x", R"({"error":"is a directory: *)"},
    };
    // Must exist before the loop, because the last row uploads onto it and expects a refusal.
    fs::create_directories(remote / "dir-target");
    for (const Case& c : cases) {
        const std::string got =
            bound([&] { return c.upload ? upload_bytes(c.path, c.content) : write_text_file(c.path, c.content); });
        if (c.result.ends_with("*"))
            EXPECT_TRUE(got.starts_with(c.result.substr(0, c.result.size() - 1))) << c.path << " " << got;
        else
            EXPECT_EQ(got, c.result) << c.path;
    }
    EXPECT_EQ(fs::file_size(remote / "exact.txt"), static_cast<std::uintmax_t>(MAX_WRITE_BYTES));
    EXPECT_EQ(ssh_test::slurp(remote / ".git" / "info" / "exclude"), "x");
    EXPECT_EQ(ssh_test::slurp(remote / ".git" / "config"), "[core]\n");
    EXPECT_EQ(ssh_test::slurp(remote / "run.sh"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(fs::status(remote / "run.sh").permissions(), fs::perms(0755));
    EXPECT_EQ(ssh_test::slurp(remote / "up" / "report.docx"), "PK");

    // latin-1 on the host too; without create_dirs the transfer's refusal.
    EXPECT_EQ(bound([] { return write_text_file("latin.txt", "caf\xC3\xA9", "latin-1"); }),
              R"({"ok":true,"path":"latin.txt"})");
    // The é arrives as two UTF-8 bytes, C3 A9, and is stored as the single latin-1 byte E9, so
    // five bytes in become four on disk.
    EXPECT_EQ(ssh_test::slurp(remote / "latin.txt"), "caf\xE9");
    const std::string missing = bound([] { return write_text_file("no/dir/x.txt", "x", "utf-8", false); });
    // Only the two ends of the reply are compared; the middle carries the transfer's own details.
    EXPECT_TRUE(missing.starts_with(R"({"error":"sftp put failed for )")) << missing;
    EXPECT_TRUE(missing.ends_with(R"(","code":"bad_request"})")) << missing;
    EXPECT_FALSE(fs::exists(remote / "no"));
}

// A test that cannot be made on the host (here: `test` itself fails for
// paths holding "fails") is an error, never a "no": nothing is moved, removed
// or replaced.
TEST_F(FsWriteSsh, AFailedTestChangesNothing)
{
    // The shell function shadows the builtin and returns 2 for arguments holding "fails". The
    // probe's t() treats a status above 1 as a broken test and exits with 90, which probe_remote
    // turns into an exception. t() compares the status with `[`, which this function does not
    // shadow.
    ssh_test::spit(sshd.remote_home() / ".bashrc",
                   "test() { case \"$*\" in *fails*) return 2;; esac; builtin test \"$@\"; }\n");
    ssh_test::spit(remote / "a.txt", "a");
    ssh_test::spit(remote / "dst-fails.txt", "keep");
    ssh_test::spit(remote / "src-fails.txt", "s");
    // The first pair breaks the probe of the destination, the second that of the source. Both come
    // before the step that makes folders and before the move.
    const std::string cases[][2] = {{"a.txt", "dst-fails.txt"}, {"src-fails.txt", "free.txt"}};
    for (const auto& [from, to] : cases) {
        const std::string got = bound([&] { return rename_path(from, to); });
        EXPECT_TRUE(got.starts_with("throws: remote test failed for ")) << got;
    }
    // Delete and mkdir start with the same probe, so they stop before changing anything too.
    EXPECT_TRUE(bound([] { return delete_path("src-fails.txt"); }).starts_with("throws: remote test failed"));
    EXPECT_TRUE(bound([] { return mkdir_path("dir-fails"); }).starts_with("throws: remote test failed"));
    EXPECT_EQ(ssh_test::slurp(remote / "a.txt"), "a");
    EXPECT_EQ(ssh_test::slurp(remote / "dst-fails.txt"), "keep");
    EXPECT_EQ(ssh_test::slurp(remote / "src-fails.txt"), "s");
    EXPECT_FALSE(fs::exists(remote / "free.txt"));
    EXPECT_FALSE(fs::exists(remote / "dir-fails"));
}

// A destination that appears after the rename looked for it (here: made by
// the host's mkdir of the destination's folder) is still never replaced.
TEST_F(FsWriteSsh, ADestinationThatAppearsIsNeverReplaced)
{
    // The real mkdir runs first, then dst.txt is written into the folder named by the last
    // argument. The rename has by then probed race/dst.txt and found it free, so it is the second
    // test, in the same command as mv, that sees the file and exits with 17. The wrapper hands
    // back mkdir's own status, so folder creation still counts as successful.
    ssh_test::spit(sshd.remote_home() / ".bashrc",
                   "mkdir() { command mkdir \"$@\"; r=$?; case \"$*\" in *race*) "
                   "echo theirs > \"${@: -1}/dst.txt\";; esac; return $r; }\n");
    ssh_test::spit(remote / "a.txt", "mine");
    EXPECT_EQ(bound([] { return rename_path("a.txt", "race/dst.txt"); }),
              R"({"error":"destination exists: race/dst.txt","code":"exists"})");
    // The newline comes from the echo in the wrapper.
    EXPECT_EQ(ssh_test::slurp(remote / "race" / "dst.txt"), "theirs\n");
    EXPECT_EQ(ssh_test::slurp(remote / "a.txt"), "mine");
}

// A create-only write or upload keeps whatever has the name on the host,
// also a file that appears after the command looked (here: made just before
// the host's link).
TEST_F(FsWriteSsh, CreateOnlyNeverReplaces)
{
    ssh_test::spit(remote / "README.md", "ten\nlines\n");
    fs::create_directories(remote / "folder");
    // 4 MiB, four times the limit on text writes; the upload further down succeeds at this size.
    const std::string upload(4 << 20, 'u');
    EXPECT_EQ(bound([] { return write_text_file("README.md", "", "utf-8", true, WriteMode::CreateOnly); }),
              R"({"error":"file exists: README.md","code":"exists"})");
    EXPECT_EQ(bound([&] { return upload_bytes("README.md", upload, WriteMode::CreateOnly); }),
              R"({"error":"file exists: README.md","code":"exists"})");
    // A folder holding the name counts as taken and gives the same "exists" reply, whereas an
    // upload without CreateOnly reports "is a directory".
    EXPECT_EQ(bound([] { return upload_bytes("folder", "x", WriteMode::CreateOnly); }),
              R"({"error":"file exists: folder","code":"exists"})");
    EXPECT_EQ(ssh_test::slurp(remote / "README.md"), "ten\nlines\n");
    EXPECT_TRUE(fs::is_empty(remote / "folder"));

    // With a free name the same mode succeeds, and it makes the missing folder `in`.
    EXPECT_EQ(bound([&] { return upload_bytes("in/new.bin", upload, WriteMode::CreateOnly); }),
              R"({"ok":true,"path":"in/new.bin"})");
    EXPECT_EQ(ssh_test::slurp(remote / "in" / "new.bin"), upload);

    // Written only now, so the calls above ran with the plain ln. The wrapper fills the link's
    // destination just before the real ln runs, which then fails because the name is taken.
    ssh_test::spit(sshd.remote_home() / ".bashrc",
                   "ln() { case \"$*\" in *raced*) echo theirs > \"${@: -1}\";; esac; command ln \"$@\"; }\n");
    EXPECT_EQ(bound([] { return write_text_file("raced.txt", "mine", "utf-8", true, WriteMode::CreateOnly); }),
              R"({"error":"file exists: raced.txt","code":"exists"})");
    EXPECT_EQ(ssh_test::slurp(remote / "raced.txt"), "theirs\n");
    // No temporary file is left beside it.
    std::vector<std::string> names;
    // Lists just the top level of `remote`, the folder that raced.txt is in.
    for (const auto& e : fs::directory_iterator(remote))
        names.push_back(e.path().filename().string());
    for (const std::string& name : names)
        EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(FsWriteSsh, LostMaster)
{
    ssh_test::spit(remote / "a.txt", "a");
    // Stopped after the connection was set up, so the operations meet a master that was there and
    // has gone.
    sshd.stop_master(conn.host_cfg().control_socket());
    const std::string down = "SSH master is not connected \u2014 re-open the login terminal";
    // Mkdir, delete and rename let the connection error out as an exception, while write and
    // upload below turn the same message into a bad_request reply. The two handler statuses
    // further down follow from this difference.
    EXPECT_EQ(bound([] { return mkdir_path("d"); }), "throws: " + down);
    EXPECT_EQ(bound([] { return delete_path("a.txt"); }), "throws: " + down);
    EXPECT_EQ(bound([] { return rename_path("a.txt", "b.txt"); }), "throws: " + down);
    EXPECT_EQ(bound([] { return write_text_file("a.txt", "x"); }),
              json::serialize(json::object{{"error", down}, {"code", "bad_request"}}));
    EXPECT_EQ(bound([] { return upload_bytes("a.txt", "x"); }),
              json::serialize(json::object{{"error", down}, {"code", "bad_request"}}));

    // Through the handler: a write's refusal is its 400, a rename's failure
    // the server's 500; neither is announced.
    std::vector<std::string> heard;
    // The callback records each announced path in `heard`, which is declared first so that it
    // outlives the handlers holding a reference to it.
    const FsWriteHandlers handlers([&heard](std::string_view p) { heard.emplace_back(p); });
    EXPECT_EQ(testing::call_write_handler(handlers, &FsWriteHandlers::handle_write, {"", R"({"path":"a.txt"})"}, binding_)
                  .status,
              400);
    EXPECT_EQ(testing::call_write_handler(handlers, &FsWriteHandlers::handle_rename,
                                          {"", R"({"from":"a.txt","to":"b.txt"})"}, binding_)
                  .status,
              500);
    EXPECT_TRUE(heard.empty());
    // Readable without the master, since the host's files are local. The content shows that
    // neither the writes of "x" nor the renames took effect.
    EXPECT_EQ(ssh_test::slurp(remote / "a.txt"), "a");
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
