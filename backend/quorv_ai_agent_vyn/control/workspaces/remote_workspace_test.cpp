/*
 * Exercises the stub and remote identity functions against real directories instead of mocks. The
 * StubTest cases point the state directory at a temporary folder and let a LocalMetaStore on a
 * second folder play the host. The RemoteIdentityIntegration cases go through a live SSH
 * connection, whose remote folder is also reachable as a local path, so results are read without
 * the code under test. Many checks compare a whole file tree or directory listing, so a stray,
 * lost or leftover file fails them as surely as wrong content.
 */
#include "quorv_ai_agent_vyn/control/workspaces/remote_workspace.hpp"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"
#include "quorv_ai_agent_vyn/control/store/local_files.hpp"
#include "quorv_ai_agent_vyn/control/testing/file_tree.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace vc = quorv_ai_agent_vyn::common;
namespace ctl = quorv_ai_agent_vyn::control;
namespace mcp = quorv_ai_agent_vyn::mcp_os;

using ctl::testing::put;

using vc::testing::regular_files_below;

// Gives each test its own state directory and an empty registry. The registry is reset on both
// sides of a test so that rows saved by one do not protect stubs in the next.
struct StubTest : ::testing::Test {
    process_test::TempDir tmp;
    // Built from tmp, so it has to be declared after it. The directory is only named here, not
    // created, which the first test relies on.
    fs::path state = tmp.path() / "state";

    void SetUp() override
    {
        ::setenv("PLIMO_DATA_DIR", state.c_str(), 1);
        ctl::reset_registry();
    }
    void TearDown() override { ctl::reset_registry(); }
};

TEST_F(StubTest, StubDirectoriesAreNamedAfterSafeIds)
{
    EXPECT_EQ(ctl::ssh_stubs_root(), state / "ssh-roots");
    // Asking for the root must not create it; the directories appear with the first ssh_stub_dir
    // call.
    EXPECT_FALSE(fs::exists(state));
    EXPECT_EQ(ctl::ssh_stub_dir("   "), state / "ssh-roots/unnamed");
    EXPECT_EQ(ctl::ssh_stub_dir(" w-1 "), state / "ssh-roots/w-1");
    EXPECT_EQ(ctl::ssh_stub_dir("w-1"), state / "ssh-roots/w-1");
    EXPECT_TRUE(fs::is_directory(state / "ssh-roots/w-1"));
    // Covers the special names, a separator, a climb out of the root, an inner blank, which
    // trimming does not remove, and a name too long for a directory.
    for (const std::string& bad : std::vector<std::string>{"..", ".", "a/b", "../x", "a b", std::string(300, 'x')}) {
        // Cut to ten characters to keep the 300-character id out of the failure output.
        SCOPED_TRACE(bad.substr(0, 10));
        EXPECT_THROW(ctl::ssh_stub_dir(bad), vc::UnsafeIdError);
    }
    // Exactly two directories may exist after the loop, which shows that the refused ids were
    // turned down before anything was created.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(state / "ssh-roots"))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"unnamed", "w-1"}));
    // This is where "../x" would have ended up if it had been joined to ssh-roots unchecked.
    EXPECT_FALSE(fs::exists(state / "x"));
}

TEST_F(StubTest, UnusedOldStubsAreRemoved)
{
    // With no stubs directory the sweep returns an empty list and does not create the directory
    // either.
    EXPECT_TRUE(ctl::gc_ssh_stubs({}).empty());
    EXPECT_FALSE(fs::exists(state / "ssh-roots"));

    const auto now = fs::file_time_type::clock::now();
    // Makes a stub that looks untouched for the given number of days.
    auto aged = [&](const std::string& name, int days) {
        fs::path p = ctl::ssh_stub_dir(name);
        put(p / ".plimo/meta/x", "x");
        // Has to be the last step: creating .plimo inside the stub sets the directory's
        // modification time to the present.
        fs::last_write_time(p, now - std::chrono::hours(24 * days));
    };
    aged("registered-disabled", 30);
    aged("kept", 30);
    // 13 and 15 days lie on either side of the 14-day default, so these two stubs differ only in
    // age.
    aged("recent", 13);
    aged("old", 15);
    // As old as the kept stubs but not a directory, so the sweep has to leave it alone.
    put(state / "ssh-roots/plain-file", "x");
    fs::last_write_time(state / "ssh-roots/plain-file", now - std::chrono::hours(24 * 30));
    // The row is disabled, which proves that the sweep looks at all rows and not just the enabled
    // ones.
    ctl::save_registry({.workspaces = {{.id = "registered-disabled", .path = "/x", .enabled = false}}});

    // The blanks around "kept" check that ids are trimmed before they are compared with directory
    // names.
    EXPECT_EQ(ctl::gc_ssh_stubs({" kept "}), std::vector<std::string>{"old"});
    EXPECT_FALSE(fs::exists(state / "ssh-roots/old"));
    for (const char* still : {"registered-disabled", "kept", "recent", "plain-file"})
        EXPECT_TRUE(fs::exists(state / "ssh-roots" / still)) << still;
}

TEST_F(StubTest, StubMarkerIsRewrittenToTheRegistryId)
{
    const fs::path stub = ctl::ssh_stub_dir("s");
    const fs::path marker = stub / ".plimo/meta/workspace-id.json";
    // A blank id returns before the layout is made, hence no .plimo directory afterwards.
    ctl::sync_stub_marker(stub, "  ");
    EXPECT_FALSE(fs::exists(stub / ".plimo"));

    // The old marker already has the right id, so only the changed created_at can show that the
    // file was rewritten.
    put(marker, R"({"workspace_id": "s", "created_at": "2000-01-01T00:00:00+00:00"})");
    ctl::sync_stub_marker(stub, " s ");
    auto doc = vc::loads(ctl::read_file(marker)).as_object();
    EXPECT_EQ(doc.at("workspace_id"), "s");
    EXPECT_NE(doc.at("created_at"), "2000-01-01T00:00:00+00:00");
    EXPECT_EQ(doc.begin()->key(), "workspace_id");

    // A stub that cannot hold a marker: nothing is raised.
    put(tmp.path() / "file-stub", "x");
    // A regular file cannot hold the control directory, so the layout step fails. If that error
    // escaped the noexcept function, the whole test process would end.
    ctl::sync_stub_marker(tmp.path() / "file-stub", "s");
}

// A store that refuses uploads of one key, to stand for a host that fails
// half-way.
struct FlakyStore : ctl::LocalMetaStore {
    // Compared with the full key, including its meta/ prefix. Once cleared it equals none of the
    // migrated keys, and every upload goes through.
    std::string refused;
    FlakyStore(const fs::path& root, std::string refused_key) : LocalMetaStore(root), refused(std::move(refused_key)) {}
    void write_bytes(std::string_view rel, std::string_view data, ctl::WriteMode mode) override
    {
        // Throws before the base class is reached, so the refused file leaves no trace in the
        // remote tree.
        if (rel == refused)
            throw std::runtime_error("upload refused");
        LocalMetaStore::write_bytes(rel, data, mode);
    }
};

TEST_F(StubTest, MigrationMovesStubMetadataWithoutLosingLocalOnlyContent)
{
    const fs::path stub = tmp.path() / "stub";
    const fs::path remote_root = tmp.path() / "remote";
    FlakyStore remote(remote_root, "meta/chats/refused.jsonl");

    ctl::migrate_stub_chats_to_remote(stub, remote);  // no stub meta: nothing happens
    EXPECT_TRUE(regular_files_below(remote_root).empty());

    // The files below cover the outcomes of a migration one by one: uploaded, dropped as already
    // held, backed up, or left in place.
    const fs::path meta = stub / ".plimo/meta";
    put(meta / "chats/t1.jsonl", "new\n");               // missing remotely: uploaded
    put(meta / "chats/same.jsonl", "a\n");               // remote holds the same
    put(meta / "chats/grown.jsonl", "a\n");              // remote holds more after it
    put(meta / "chats/differs.jsonl", "mine\n");         // remote holds something else
    // Differs from the remote marker written below, yet must be dropped without a backup.
    put(meta / "workspace-id.json", R"({"workspace_id": "stub"})");
    put(meta / "chats/blank.jsonl", " \n\t");            // blank: stays, not uploaded
    put(meta / "chats/refused.jsonl", "r\n");            // upload fails: stays
    put(meta / "deep/er/t2.seq.json", "{}");
    put(meta / "session-state.json", R"({"task_id": "t1"})");  // this machine's: stays
    put(meta / "chats/session-state.json", "s\n");           // only the top-level one is
    // Lies beside the meta folder, so the migration must neither upload nor remove it.
    put(stub / ".plimo/env.sh", "# env");
    put(remote_root / ".plimo/meta/chats/same.jsonl", "a\n");
    put(remote_root / ".plimo/meta/chats/grown.jsonl", "a\nb\n");
    put(remote_root / ".plimo/meta/chats/differs.jsonl", "theirs\n");
    put(remote_root / ".plimo/meta/workspace-id.json", R"({"workspace_id": "remote"})");

    auto logger = vc::get_logger("quorv_ai_agent_vyn.remote_workspace");
    // Keeps the last 16 log lines in memory, so that the failure message can be searched for
    // afterwards.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    vc::set_log_sink_for_test(sink);
    // A failed file is logged at debug level, so the message would be filtered out at the info
    // level restored below.
    logger->set_level(spdlog::level::debug);
    ctl::migrate_stub_chats_to_remote(stub, remote);
    logger->set_level(spdlog::level::info);
    vc::set_log_sink_for_test(std::make_shared<spdlog::sinks::stderr_sink_mt>());

    // differs.jsonl still says "theirs" and the marker still says "remote": a migration never
    // overwrites what the host already has.
    EXPECT_EQ(regular_files_below(remote_root / ".plimo"), (std::map<std::string, std::string>{
                                                         {"meta/chats/t1.jsonl", "new\n"},
                                                         {"meta/chats/same.jsonl", "a\n"},
                                                         {"meta/chats/grown.jsonl", "a\nb\n"},
                                                         {"meta/chats/differs.jsonl", "theirs\n"},
                                                         {"meta/chats/session-state.json", "s\n"},
                                                         {"meta/deep/er/t2.seq.json", "{}"},
                                                         {"meta/workspace-id.json", R"({"workspace_id": "remote"})"},
                                                     }));
    // What remains is the file outside meta, the blank and refused files, the session state, and
    // the differing chat under meta-backup.
    EXPECT_EQ(regular_files_below(stub / ".plimo"), (std::map<std::string, std::string>{
                                                  {"env.sh", "# env"},
                                                  {"meta/chats/blank.jsonl", " \n\t"},
                                                  {"meta/chats/refused.jsonl", "r\n"},
                                                  {"meta/session-state.json", R"({"task_id": "t1"})"},
                                                  {"meta-backup/chats/differs.jsonl", "mine\n"},
                                              }));
    // Both levels are gone, which works only if deep/er is removed before deep.
    EXPECT_FALSE(fs::exists(meta / "deep"));  // emptied directories go
    bool logged = false;
    for (const auto& line : sink->last_formatted())
        logged |= line.find("DEBUG quorv_ai_agent_vyn.remote_workspace migrate chats/refused.jsonl failed: upload refused") !=
                  std::string::npos;
    EXPECT_TRUE(logged);

    // The next call retries what is left; a second differing copy gets its own backup name.
    remote.refused.clear();
    // The first backup already holds the plain name, so this copy has to become differs.jsonl.1
    // and leave "mine" untouched.
    put(meta / "chats/differs.jsonl", "mine again\n");
    ctl::migrate_stub_chats_to_remote(stub, remote);
    EXPECT_EQ(regular_files_below(stub / ".plimo"), (std::map<std::string, std::string>{
                                                  {"env.sh", "# env"},
                                                  {"meta/chats/blank.jsonl", " \n\t"},
                                                  {"meta/session-state.json", R"({"task_id": "t1"})"},
                                                  {"meta-backup/chats/differs.jsonl", "mine\n"},
                                                  {"meta-backup/chats/differs.jsonl.1", "mine again\n"},
                                              }));
    // The file refused in the first round was left in the stub, and the second call uploads it
    // unchanged.
    EXPECT_EQ(regular_files_below(remote_root / ".plimo").at("meta/chats/refused.jsonl"), "r\n");
}

// --- Remote path resolution ---------------------------------------------------------

TEST(RemotePath, MetaDirAndTheResolutionReachedThroughControl)
{
    // The inner a/.. is folded away, while a path into the control directory is refused on the
    // next line.
    EXPECT_EQ(ctl::resolve_remote_path("/srv/app", "a/../b"), "/srv/app/b");
    EXPECT_THROW((void)ctl::resolve_remote_path("/srv/app", ".plimo/x"), ctl::RemotePathError);
    // The trailing slash of the root must not produce a double slash in the result.
    EXPECT_EQ(ctl::remote_meta_dir("/srv/app/"), "/srv/app/.plimo/meta");
}

// --- Remote identity ----------------------------------------------------------------

struct RemoteIdentityIntegration : ssh_test::ConnectedSsh {
    // Reads the marker as a local file, which keeps the checks independent of the SSH read path.
    fs::path marker() const { return remote / ".plimo/meta/workspace-id.json"; }
    // Lists every entry of the remote meta folder, so a temporary file left by a marker
    // replacement would show up.
    std::vector<std::string> meta_names() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(remote / ".plimo/meta"))
            names.push_back(e.path().filename().string());
        return names;
    }
};

TEST_F(RemoteIdentityIntegration, MarkerIsCreatedOnceAndReadBack)
{
    auto first = ctl::remote_load_or_create_workspace_id(conn, remote.string());
    EXPECT_TRUE(first.created);
    // A UUID in text form has 32 hex digits and 4 hyphens.
    EXPECT_EQ(first.workspace_id.size(), 36u);
    const std::string text = ssh_test::slurp(marker());
    // The whole text has to match: two-space indentation, workspace_id first, a created_at in UTC
    // and no newline after the closing brace.
    EXPECT_TRUE(std::regex_match(text, std::regex("\\{\n  \"workspace_id\": \"" + first.workspace_id +
                                                  "\",\n  \"created_at\": \"[^\"]+\\+00:00\"\n\\}")))
        << text;
    // The same folder written with a trailing slash must lead to the same marker, not to a second
    // identity.
    auto second = ctl::remote_load_or_create_workspace_id(conn, remote.string() + "/");
    EXPECT_FALSE(second.created);
    EXPECT_EQ(second.workspace_id, first.workspace_id);
    // Reading an existing marker must not rewrite it, not even to refresh created_at.
    EXPECT_EQ(ssh_test::slurp(marker()), text);
    EXPECT_EQ(meta_names(), std::vector<std::string>{"workspace-id.json"});
}

TEST_F(RemoteIdentityIntegration, ControlDirectoryGetsItsIgnoreFileAndKeepsTheUsersOwn)
{
    (void)ctl::remote_load_or_create_workspace_id(conn, remote.string());
    // No separate call is needed: loading the id sets up the layout, which writes the ignore file
    // as well.
    EXPECT_EQ(ssh_test::slurp(remote / ".plimo/.gitignore"), "*\n");
    // An older control directory gets it as the workspace opens; the user's
    // own is kept; without a control directory nothing is made.
    fs::remove(remote / ".plimo/.gitignore");
    ctl::remote_ensure_control_ignore(conn, remote.string());
    EXPECT_EQ(ssh_test::slurp(remote / ".plimo/.gitignore"), "*\n");
    // Different content from the default, so an overwrite would be noticed.
    ssh_test::spit(remote / ".plimo/.gitignore", "meta/\n");
    ctl::remote_ensure_control_ignore(conn, remote.string());
    EXPECT_EQ(ssh_test::slurp(remote / ".plimo/.gitignore"), "meta/\n");
    fs::create_directories(remote / "bare");
    ctl::remote_ensure_control_ignore(conn, (remote / "bare").string());
    EXPECT_FALSE(fs::exists(remote / "bare/.plimo"));
}

// What the host answered is told apart: only a control directory not there
// answers false (a start then asks again once the stub's chats have made
// it); one there answers true whether the file was written or kept, and so
// does a failure, which writes nothing.
TEST_F(RemoteIdentityIntegration, TheIgnoreFilesAnswerTellsAMissingControlDirectory)
{
    // The folder exists but has no control directory, the one case that answers false.
    fs::create_directories(remote / "bare");
    EXPECT_FALSE(ctl::remote_ensure_control_ignore_seen(conn, (remote / "bare").string()));
    EXPECT_FALSE(fs::exists(remote / "bare/.plimo"));
    // An empty control directory is enough for the ignore file; the meta folder below it is not
    // required.
    fs::create_directories(remote / "bare/.plimo");
    EXPECT_TRUE(ctl::remote_ensure_control_ignore_seen(conn, (remote / "bare").string()));
    EXPECT_EQ(ssh_test::slurp(remote / "bare/.plimo/.gitignore"), "*\n");
    ssh_test::spit(remote / "bare/.plimo/.gitignore", "meta/\n");
    // Keeping the user's file gives the same answer as writing a new one.
    EXPECT_TRUE(ctl::remote_ensure_control_ignore_seen(conn, (remote / "bare").string()));
    EXPECT_EQ(ssh_test::slurp(remote / "bare/.plimo/.gitignore"), "meta/\n");
    // A control "directory" that is a file is none: nothing is written.
    fs::create_directories(remote / "odd");
    // The shell's -d test fails for a regular file, so the host gives the same answer as for a
    // missing directory.
    ssh_test::spit(remote / "odd/.plimo", "x");
    EXPECT_FALSE(ctl::remote_ensure_control_ignore_seen(conn, (remote / "odd").string()));
    EXPECT_EQ(ssh_test::slurp(remote / "odd/.plimo"), "x");
}

TEST_F(RemoteIdentityIntegration, UnusableMarkersAreReplacedAndUsableOnesKept)
{
    // Each row stops at a different point of the marker check: blank text is not parsed, bad UTF-8
    // and bad JSON fail to decode, an array is not an object, and the missing, empty and null ids
    // are refused. The last two rows give an id, one after trimming and one from a number.
    struct Case {
        std::string content;
        std::string id;  // empty: a new id replaces the marker
    } cases[] = {
        {" \n \n", ""},
        {"{\"workspace_id\": \"\xff\xfe\"}", ""},
        {"{not json", ""},
        {"{}", ""},
        {R"({"workspace_id": ""})", ""},
        {R"({"workspace_id": null})", ""},
        {"[\"abcd\"]", ""},
        {R"({"workspace_id": "  abcd  "})", "abcd"},
        {R"({"workspace_id": 42})", "42"},
    };
    fs::create_directories(remote / ".plimo/meta");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // Overwrites whatever the previous case left, so the cases do not depend on each other.
        ssh_test::spit(marker(), c.content);
        auto got = ctl::remote_load_or_create_workspace_id(conn, remote.string());
        if (c.id.empty()) {
            EXPECT_TRUE(got.created);
            // The id returned and the id stored must be the same, otherwise the next load would
            // report a different workspace.
            EXPECT_EQ(vc::loads(ssh_test::slurp(marker())).at("workspace_id"), json::value(got.workspace_id));
        } else {
            EXPECT_FALSE(got.created);
            EXPECT_EQ(got.workspace_id, c.id);
            // Trimming applies to the returned id only; the file keeps its content byte for byte,
            // blanks included.
            EXPECT_EQ(ssh_test::slurp(marker()), c.content);
        }
        EXPECT_EQ(meta_names(), std::vector<std::string>{"workspace-id.json"});
    }
}

TEST_F(RemoteIdentityIntegration, MasterDownWritesNothing)
{
    // With the master connection stopped, the very first remote step, creating the layout, throws,
    // so no id is made up for a host that cannot be reached.
    sshd.stop_master(conn.host_cfg().control_socket());
    EXPECT_THROW((void)ctl::remote_load_or_create_workspace_id(conn, remote.string()), mcp::SshNotConnectedError);
    EXPECT_FALSE(fs::exists(remote / ".plimo"));
}

// The whole move of a stub's metadata through a real host.
TEST_F(RemoteIdentityIntegration, StubMetadataMovesToTheHost)
{
    const fs::path stub = sshd.dir() / "stub";
    put(stub / ".plimo/meta/chats/t1.jsonl", "{\"a\": 1}\n");
    put(stub / ".plimo/meta/chats/t1.seq.json", "{}\n");
    put(stub / ".plimo/meta/workspace-id.json", "{\"workspace_id\": \"x\"}");
    // The same chat exists on both sides with unrelated content, so the stub's version has to end
    // up in the backup folder.
    put(stub / ".plimo/meta/chats/t2.jsonl", "local only\n");
    put(remote / ".plimo/meta/chats/t2.jsonl", "remote\n");
    // The host gets its marker before the migration, so the stub's marker "x" finds one there and
    // is dropped instead of uploaded.
    auto id = ctl::remote_load_or_create_workspace_id(conn, remote.string());
    ctl::RemoteMetaStore store(conn, remote.string());
    ctl::migrate_stub_chats_to_remote(stub, store);
    EXPECT_EQ(regular_files_below(stub / ".plimo"),
              (std::map<std::string, std::string>{{"meta-backup/chats/t2.jsonl", "local only\n"}}));
    // Only directories below meta are removed, so the meta folder itself remains although it is
    // empty.
    EXPECT_TRUE(fs::is_directory(stub / ".plimo/meta"));
    auto there = regular_files_below(remote / ".plimo");
    EXPECT_EQ(there.at("meta/chats/t1.jsonl"), "{\"a\": 1}\n");
    EXPECT_EQ(there.at("meta/chats/t1.seq.json"), "{}\n");
    EXPECT_EQ(there.at("meta/chats/t2.jsonl"), "remote\n");
    // The id on the host is the one created above, not the stub's "x".
    EXPECT_EQ(vc::loads(there.at("meta/workspace-id.json")).at("workspace_id"), json::value(id.workspace_id));

    // Cursors of an SSH workspace live on the host.
    auto shared = std::make_shared<ctl::RemoteMetaStore>(conn, remote.string());
    // Writes over the cursor file that has just been migrated as "{}", then reads the number back
    // through the same store.
    ctl::save_events_seq(7, "t1", ctl::MetaStorePtr(shared));
    EXPECT_EQ(ctl::load_events_seq("t1", ctl::MetaStorePtr(shared)), 7);
    EXPECT_TRUE(fs::is_regular_file(remote / ".plimo/meta/chats/t1.seq.json"));
}

} // namespace
