/*
 * Exercises both stores on real directories: the local one under a temporary directory, the remote
 * one over a live SSH connection. The remote directory is also visible to the test's own file
 * system calls, so results are checked without going through the store. Both suites cover how the
 * root is formed, whole-file replacement and keys that leave the root; the local suite adds
 * resolve_store and the active store, the remote one a stopped master connection.
 */
#include "quorv_ai_agent_vyn/control/meta_store.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/files.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace vc = quorv_ai_agent_vyn::common;
namespace ctl = quorv_ai_agent_vyn::control;
namespace mcp = quorv_ai_agent_vyn::mcp_os;

struct LocalMetaStoreTest : ::testing::Test {
    process_test::TempDir tmp;
};

TEST_F(LocalMetaStoreTest, RootIsTheControlDirectoryAndIsCreated)
{
    ctl::LocalMetaStore a(tmp.path() / "ws");
    // The store resolves links in its root, so this equality needs a temporary path that holds
    // none.
    EXPECT_EQ(a.root(), tmp.path() / "ws/.plimo");
    EXPECT_TRUE(fs::is_directory(a.root()));
    // A root already ending in ".plimo" is taken as it is, not nested into ".plimo/.plimo".
    ctl::LocalMetaStore b(tmp.path() / "ws/.plimo");
    EXPECT_EQ(b.root(), a.root());
}

TEST_F(LocalMetaStoreTest, WritesReplaceWholeWithPrivateFilesAndNoTemporaries)
{
    ctl::LocalMetaStore store(tmp.path());
    EXPECT_FALSE(store.exists("meta/chats/t1.jsonl"));
    store.write_bytes("meta/chats/t1.jsonl", "one\n");
    store.write_bytes("meta/chats/t1.jsonl", "two\n");
    EXPECT_TRUE(store.exists("meta/chats/t1.jsonl"));
    EXPECT_EQ(store.read_bytes("meta/chats/t1.jsonl"), "two\n");
    struct stat st {};
    ASSERT_EQ(::stat((store.root() / "meta/chats/t1.jsonl").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(store.root() / "meta/chats"))
        ++entries;
    // Two writes, one entry: a temporary file left behind by either would raise the count.
    EXPECT_EQ(entries, 1u);

    store.remove("meta/chats/t1.jsonl");
    store.remove("meta/chats/t1.jsonl");  // already gone: no error
    EXPECT_FALSE(store.exists("meta/chats/t1.jsonl"));
    try {
        (void)store.read_bytes("meta/chats/t1.jsonl");
        FAIL() << "read of a missing file";
    } catch (const vc::FileError& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    EXPECT_FALSE(store.exists("meta/chats"));  // a directory is no file
}

TEST_F(LocalMetaStoreTest, KeysOutsideTheRootAreRefusedAndTouchNothing)
{
    ctl::LocalMetaStore store(tmp.path() / "ws");
    fs::create_directories(tmp.path() / "elsewhere");
    // Seen as text, "link/x" lies inside the root; only resolving the link shows that it leads to
    // "elsewhere".
    fs::create_directory_symlink(tmp.path() / "elsewhere", store.root() / "link");
    // The first two climb out of ".plimo" to "ws/x", the third is absolute and the last goes
    // through the link.
    for (std::string rel : {"../x", "meta/../../x", "/etc/passwd", "link/x"}) {
        SCOPED_TRACE(rel);
        try {
            store.write_bytes(rel, "x");
            FAIL() << "write outside the root";
        } catch (const ctl::MetaPathError& e) {
            // The message repeats the key as the caller gave it, not the path it resolved to.
            EXPECT_EQ(std::string(e.what()), "path outside meta root: " + rel);
        }
        EXPECT_THROW((void)store.exists(rel), ctl::MetaPathError);
        EXPECT_THROW((void)store.read_bytes(rel), ctl::MetaPathError);
        EXPECT_THROW(store.remove(rel), ctl::MetaPathError);
    }
    // "ws/x" is where the two climbing keys would have landed.
    EXPECT_FALSE(fs::exists(tmp.path() / "ws/x"));
    EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
    // ".." is no error in itself; it only has to end up inside the root.
    EXPECT_EQ(store.map("meta/a/../b"), store.root() / "meta/b");
}

TEST_F(LocalMetaStoreTest, ResolveStoreAndTheActiveStore)
{
    // Empty braces make the variant hold its first alternative, the monostate.
    EXPECT_EQ(ctl::resolve_store({}), nullptr);
    auto given = std::make_shared<ctl::LocalMetaStore>(tmp.path());
    // The same object comes back, whereas the path below leads to a new store and a new directory.
    EXPECT_EQ(ctl::resolve_store(ctl::MetaStorePtr(given)), given);
    auto made = ctl::resolve_store(tmp.path() / "p");
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(fs::is_directory(tmp.path() / "p/.plimo"));

    // The active store belongs to the whole process, so this holds only if earlier tests in the
    // same run left it empty; the reset below does the same for later ones.
    EXPECT_EQ(ctl::get_active_meta_store(), nullptr);
    ctl::set_active_meta_store(given);
    EXPECT_EQ(ctl::get_active_meta_store(), given);
    ctl::reset_active_meta_store();
    EXPECT_EQ(ctl::get_active_meta_store(), nullptr);
}

// --- The store on an SSH host ------------------------------------------------------

struct RemoteMetaStoreIntegration : ssh_test::ConnectedSsh {
    std::unique_ptr<ctl::RemoteMetaStore> store;
    void SetUp() override
    {
        // Must run first: it sets up the connection and the remote directory that the store is
        // built from.
        ConnectedSsh::SetUp();
        // The trailing "/./" makes the root test show that the path is normalized.
        store = std::make_unique<ctl::RemoteMetaStore>(conn, remote.string() + "/./");
    }
};

TEST_F(RemoteMetaStoreIntegration, RootIsTheRemoteControlDirectory)
{
    EXPECT_EQ(store->root(), (remote / ".plimo").string());
    // These roots are only computed, so "/srv/app" need not exist on the host.
    EXPECT_EQ(ctl::RemoteMetaStore(conn, "/srv/app/.plimo/").root(), "/srv/app/.plimo");
    // An empty root becomes ".plimo", which normalizes to an absolute path.
    EXPECT_EQ(ctl::RemoteMetaStore(conn, "").root(), "/.plimo");
    EXPECT_EQ(store->map("meta/chats/t1.jsonl"), (remote / ".plimo/meta/chats/t1.jsonl").string());
    for (std::string rel : {"../x", "meta/../../x", "/etc/passwd"}) {
        try {
            (void)store->map(rel);
            FAIL() << rel;
        } catch (const ctl::MetaPathError& e) {
            EXPECT_EQ(std::string(e.what()), "path outside meta root: " + rel);
        }
    }
}

TEST_F(RemoteMetaStoreIntegration, FilesAreReplacedWholeAndRemoved)
{
    EXPECT_FALSE(store->exists("meta/chats/t1.jsonl"));
    store->write_bytes("meta/chats/t1.jsonl", "one\n");
    // The length of 6 is needed: t, w, o, NUL, 0xff and newline. Without it the string would end
    // at the NUL and the test would no longer cover binary content.
    store->write_bytes("meta/chats/t1.jsonl", std::string("two\0\xff\n", 6));
    EXPECT_TRUE(store->exists("meta/chats/t1.jsonl"));
    EXPECT_EQ(store->read_bytes("meta/chats/t1.jsonl"), std::string("two\0\xff\n", 6));
    // Read straight from the directory, so a change made alike by writing and reading back could
    // not hide.
    EXPECT_EQ(ssh_test::slurp(remote / ".plimo/meta/chats/t1.jsonl"), std::string("two\0\xff\n", 6));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(remote / ".plimo/meta/chats"))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"t1.jsonl"});  // no temporary left behind
    EXPECT_FALSE(store->exists("meta/chats"));                // a directory is no file

    store->remove("meta/chats/t1.jsonl");
    store->remove("meta/chats/t1.jsonl");
    EXPECT_FALSE(fs::exists(remote / ".plimo/meta/chats/t1.jsonl"));
    try {
        (void)store->read_bytes("meta/chats/t1.jsonl");
        FAIL() << "read of a missing file";
    } catch (const vc::FileError& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

TEST_F(RemoteMetaStoreIntegration, MasterDownReachesTheCallerAndWritesNothing)
{
    // Stopped before the store is first used. As building the store does no I/O, ".plimo" does not
    // exist yet, and its absence at the end shows that the failed calls created nothing.
    sshd.stop_master(conn.host_cfg().control_socket());
    EXPECT_THROW((void)store->exists("meta/a"), mcp::SshNotConnectedError);
    EXPECT_THROW(store->write_bytes("meta/a", "x"), mcp::SshNotConnectedError);
    EXPECT_THROW((void)store->read_bytes("meta/a"), mcp::SshNotConnectedError);
    EXPECT_THROW(store->remove("meta/a"), mcp::SshNotConnectedError);
    EXPECT_FALSE(fs::exists(remote / ".plimo"));
}

} // namespace
