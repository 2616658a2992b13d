// A run's end that the SSH host did not take, kept on this machine and
// landed later, against a throwaway sshd whose master dies and comes back.
#include "quorv_ai_agent_vyn/control/store/run_end_outbox.hpp"

#include <map>
#include <sstream>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace ctl = quorv_ai_agent_vyn::control;
namespace mcp = quorv_ai_agent_vyn::mcp_os;
using quorv_ai_agent_vyn::common::testing::slurp;
using quorv_ai_agent_vyn::common::testing::spit;
using quorv_ai_agent_vyn::common::testing::SshdFixture;

// The sshd serves this same machine, so tests write through the SSH store but check results by
// reading the workspace straight from the local disk. That is why the checks still work while the
// master is down.
class RunEndOutbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These two calls change state that lives outside the fixture, so they run before each
        // test to keep one test's choice of task or store from reaching the next.
        ctl::set_active_task_id("");
        ctl::reset_active_meta_store();
        up();
        fs::create_directories(ws);
        store = std::make_shared<ctl::RemoteMetaStore>(conn, ws.string());
    }
    // Opens the master at the same control socket that down() stops, so the store built in SetUp
    // works again after an outage without being rebuilt.
    void up() { sshd.open_master(conn.login_command(), conn.host_cfg().control_socket()); }
    void down() { sshd.stop_master(conn.host_cfg().control_socket()); }

    fs::path at(const std::string& rel) const { return ws / ".plimo" / rel; }

    // A run's end as the live run hands it over: its last blob row, its
    // final row, the state that names it finalized, the cursor and the
    // snapshot's removal.
    static ctl::RunEndWrites end_of(const std::string& tid, const std::string& run)
    {
        // The result depends on nothing but the two arguments, so a second call with the same ids
        // stands for the same run end arriving twice.
        ctl::RunEndWrites w;
        w.blob_task_id = tid;
        w.blob_run_id = run;
        w.blob_rows = {bj::object{{"kind", "tool"}, {"tool_call_id", "c-" + run}, {"result", "body"}}};
        w.row = ctl::Row{{"kind", "bubble"},
                         {"run_id", run},
                         {"seq", 7},
                         {"bubble", bj::object{{"content", "the reply of " + run}, {"isDone", true}}}};
        w.row_task_id = tid;
        // 1 MiB, far more than these transcripts hold, so the tail window covers the whole file
        // unless a test makes it smaller.
        w.row_max_bytes = 1 << 20;
        w.state_fields = bj::object{{"busy", false}, {"finalized_run_ids", bj::object{{run, true}}}};
        w.state_task_id = tid;
        w.last_rel = "meta/chats/" + tid + ".seq.json";
        w.last_text = "{\"after_seq\": 7}\n";
        w.snapshot_task_id = tid;
        return w;
    }

    // The reply rows of each run on the host, and whether every line parses.
    std::map<std::string, int> replies(const std::string& tid, bool& all_parse) const
    {
        // Counts rows per run id instead of noting mere presence, so a doubled reply shows up as
        // 2. The user lines the tests append carry no run_id and stay out of the map.
        std::map<std::string, int> found;
        all_parse = true;
        std::istringstream in(slurp(at("meta/chats/" + tid + ".jsonl")));
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            boost::system::error_code ec;
            // The error_code overload keeps a torn line from throwing: it clears all_parse and the
            // count goes on with the next line.
            const bj::value v = bj::parse(line, ec);
            if (ec || !v.is_object()) {
                all_parse = false;
                continue;
            }
            if (const auto* run = v.get_object().if_contains("run_id"); run != nullptr && run->is_string())
                ++found[std::string(run->get_string())];
        }
        return found;
    }
    bool finalized_on_host(const std::string& tid, const std::string& run) const
    {
        const fs::path state = at("meta/chats/" + tid + ".state.json");
        // No state file yet means that no run was finalized. A file that exists but is malformed
        // makes the parse below throw, which fails the test.
        if (!fs::exists(state)) return false;
        const bj::value v = bj::parse(slurp(state));
        const auto* marks = v.as_object().if_contains("finalized_run_ids");
        return marks != nullptr && marks->is_object() && marks->get_object().contains(run);
    }

    // Declared first because ws and stub are initialized from its directory, and members are
    // destroyed in reverse order, so the store and the connection go before the server.
    SshdFixture sshd;
    mcp::SshConnection conn{mcp::SshHost({.host = std::string(SshdFixture::ALIAS)})};
    fs::path ws = sshd.dir() / "ws";
    // Lies beside the workspace, not in it, so kept entries never mix with the files checked as
    // the host's.
    fs::path stub = sshd.dir() / "stub";
    ctl::MetaStorePtr store;
};

TEST_F(RunEndOutbox, AnEndTheDeadMasterCutIsKeptNeverMarkedFinalizedAndLandsOnceWhenItIsBack)
{
    const std::string tid = "t1";
    // Seeds the chat as it looks in the middle of a run: busy, r1 active and a snapshot present.
    // The later checks then see real changes and not just absent files.
    ctl::append_transcript_item({{"id", "u1"}, {"kind", "user"}, {"text", "q"}}, tid, store);
    ctl::save_task_state({{"busy", true}, {"active_run_id", "r1"}}, tid, store);
    spit(at("meta/live-run/" + tid + ".json"), "{\"run_id\": \"r1\"}");

    down();
    const ctl::RunEndWrites writes = end_of(tid, "r1");
    const ctl::RunEndOutcome cut = ctl::write_run_end(writes, store);
    EXPECT_TRUE(cut.row_error);
    EXPECT_TRUE(cut.state_error) << "the state waits for the row";
    EXPECT_FALSE(cut.last_written);
    const std::optional<ctl::RunEndWrites> left = ctl::run_end_left_over(writes, cut);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->row && left->state_fields && !left->blob_rows.empty());
    EXPECT_TRUE(left->last_rel.empty()) << "the cursor is left to its own saver";
    const fs::path dir = ctl::run_end_outbox_dir(stub);
    const fs::path file = ctl::keep_run_end(dir, *left);
    EXPECT_TRUE(fs::exists(file));

    // A restarted process finds it; with the master still down it stays.
    std::vector<ctl::KeptRunEnd> kept = ctl::kept_run_ends(dir);
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_FALSE(ctl::land_run_end(kept[0], store));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(finalized_on_host(tid, "r1"));
    EXPECT_TRUE(fs::exists(at("meta/live-run/" + tid + ".json"))) << "the snapshot stands in for the reply";

    up();
    // Read from disk again, not reused from the vector, because the failed landing may have
    // rewritten the entry with what is left.
    kept = ctl::kept_run_ends(dir);
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_TRUE(ctl::land_run_end(kept[0], store));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(ctl::kept_run_ends(dir).empty());
    bool all_parse = false;
    // Three attempts were made for r1, the direct write and two landings, yet exactly one row may
    // exist.
    EXPECT_EQ(replies(tid, all_parse), (std::map<std::string, int>{{"r1", 1}}));
    EXPECT_TRUE(all_parse);
    EXPECT_TRUE(finalized_on_host(tid, "r1"));
    EXPECT_FALSE(fs::exists(at("meta/live-run/" + tid + ".json")));
    EXPECT_FALSE(ctl::read_blob_rows(*store, ctl::run_blob_rel(tid, "r1")).empty());
}

TEST_F(RunEndOutbox, ALandingAfterAnEndThatReachedTheHostAnywayNeverDoublesTheRow)
{
    // The write landed before the link broke, and the other road (the
    // router's replay after a restart) stored it as well: the kept entry
    // replaces the row where it lies, in a long chat too. An entry may have
    // reached the host once a landing was tried for it, or when another
    // process kept it (it may have died in the middle of one).
    for (const bool tried_here : {true, false}) {
        SCOPED_TRACE(tried_here ? "tried by this process" : "kept by another process");
        // Each pass has its own chat and its own outbox folder, since both passes share one
        // fixture and would otherwise see each other's rows and entries.
        const std::string tid = tried_here ? "t2" : "t2b";
        ctl::append_transcript_item({{"id", "u1"}, {"kind", "user"}, {"text", "q"}}, tid, store);
        ASSERT_FALSE(ctl::write_run_end(end_of(tid, "r1"), store).row_error);
        // 40 lines of over 2000 bytes put more than 80,000 bytes after r1's row. The 4096-byte
        // window set below reaches back only about two of them, so a search of the tail alone
        // would miss the row and append a second one.
        for (int i = 0; i < 40; ++i)
            ctl::append_transcript_item(
                {{"id", "pad" + std::to_string(i)}, {"kind", "user"}, {"text", std::string(2000, 'p')}}, tid, store);
        ctl::RunEndWrites again = end_of(tid, "r1");
        again.row_max_bytes = 4096;  // the row lies before the tail window now
        const fs::path dir = ctl::run_end_outbox_dir(stub / tid);
        const fs::path first = ctl::keep_run_end(dir, again);
        (void)ctl::keep_run_end(dir, end_of(tid, "r2"));
        if (tried_here) {
            down();
            std::vector<ctl::KeptRunEnd> cut = ctl::kept_run_ends(dir);
            ASSERT_EQ(cut.size(), 2U);
            // Only r1 is tried while the link is down. r2 stays untried, so the loop below covers
            // both a replacement and a first landing.
            EXPECT_FALSE(ctl::land_run_end(cut[0], store));
            up();
        } else {
            bj::object entry = bj::parse(slurp(first)).as_object();
            // Assigning through [] would silently add a missing key, and this pass would then no
            // longer test an entry from another process.
            ASSERT_TRUE(entry.contains("kept_by")) << slurp(first);
            entry["kept_by"] = "a process before this one";
            spit(first, bj::serialize(entry));
        }
        std::vector<ctl::KeptRunEnd> kept = ctl::kept_run_ends(dir);
        ASSERT_EQ(kept.size(), 2U);
        EXPECT_EQ(kept[0].writes.row->at("run_id"), "r1") << "oldest first";
        for (ctl::KeptRunEnd& entry : kept) EXPECT_TRUE(ctl::land_run_end(entry, store));
        bool all_parse = false;
        // r1 must be replaced outside the tail window and r2 appended as new, so each is found
        // once.
        EXPECT_EQ(replies(tid, all_parse), (std::map<std::string, int>{{"r1", 1}, {"r2", 1}}));
        EXPECT_TRUE(all_parse);
        EXPECT_TRUE(finalized_on_host(tid, "r2"));
    }
}

TEST_F(RunEndOutbox, AnUnreadableEntryIsSetAsideAndTheOthersStillLand)
{
    const fs::path dir = ctl::run_end_outbox_dir(stub);
    (void)ctl::keep_run_end(dir, end_of("t3", "r1"));
    // The broken entry sits between two good ones, so reading has to go on past it.
    const fs::path broken = ctl::keep_run_end(dir, end_of("t3", "r2"));
    spit(broken, "{\"row\": ");
    (void)ctl::keep_run_end(dir, end_of("t3", "r3"));
    std::vector<ctl::KeptRunEnd> kept = ctl::kept_run_ends(dir);
    ASSERT_EQ(kept.size(), 2U);
    // concat changes a path in place, hence the copy. It adds to the full file name, where
    // replace_extension would drop the existing suffix.
    EXPECT_TRUE(fs::exists(fs::path(broken).concat(".bad")));
    for (ctl::KeptRunEnd& entry : kept) EXPECT_TRUE(ctl::land_run_end(entry, store));
    bool all_parse = false;
    // r2 is missing altogether: its truncated entry landed nothing, not even in part.
    EXPECT_EQ(replies("t3", all_parse), (std::map<std::string, int>{{"r1", 1}, {"r3", 1}}));
}

} // namespace
