// The chat store through the SSH meta store, against a throwaway sshd.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace ctl = quorv_ai_agent_vyn::control;
namespace mcp = quorv_ai_agent_vyn::mcp_os;
using quorv_ai_agent_vyn::common::testing::SshdFixture;

using quorv_ai_agent_vyn::common::testing::slurp;
using quorv_ai_agent_vyn::common::testing::spit;

class ChatStoreRemoteIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctl::set_active_task_id("");
        ctl::reset_active_meta_store();
        sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
        fs::create_directories(ws);
        store = std::make_shared<ctl::RemoteMetaStore>(conn, ws.string());
    }

    fs::path at(const std::string& rel) const { return ws / ".plimo" / rel; }

    SshdFixture sshd;
    mcp::SshConnection conn{mcp::SshHost({.host = std::string(SshdFixture::ALIAS)})};
    fs::path ws = sshd.dir() / "ws";
    ctl::MetaStorePtr store;
};

TEST_F(ChatStoreRemoteIntegration, RowsRoundTripThroughTheHost)
{
    for (int i = 0; i < 6; ++i) {
        ctl::append_transcript_item({{"id", "u" + std::to_string(i)}, {"kind", "user"}, {"text", "q"}}, "t1", store);
        ctl::append_transcript_item({{"id", "b" + std::to_string(i)}, {"kind", "bubble"}, {"run_id", "r" + std::to_string(i)},
                                     {"bubble", bj::object{{"content", std::string(500, 'a')}}}},
                                    "t1", store);
    }
    EXPECT_EQ(ctl::load_transcript("t1", store).size(), 12u);
    // An append inside the same second changes the size: no stale rows.
    ctl::append_transcript_item({{"id", "late"}, {"kind", "user"}, {"text", "q"}}, "t1", store);
    ctl::Rows rows = ctl::load_transcript("t1", store);
    ASSERT_EQ(rows.size(), 13u);
    EXPECT_EQ(rows.back()->at("id").as_string(), "late");

    auto index = ctl::scan_transcript_user_offsets("t1", store);
    ASSERT_EQ(index.size(), 7u);
    auto page = ctl::load_transcript_range("t1", store, {.start_byte = index[1], .end_byte = index[2]});
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0]->at("id").as_string(), "u1");
    auto tail = ctl::load_transcript_tail("t1", store, {.max_bytes = 1500});
    EXPECT_TRUE(tail.truncated);
    EXPECT_EQ(tail.rows.back()->at("id").as_string(), "late");

    // A killed writer's half row on the host: detected, then healed by the next append.
    store->write_bytes(ctl::transcript_rel("t1"), "{\"id\": \"x\", \"ki", ctl::WriteMode::Append);
    EXPECT_TRUE(ctl::transcript_tail_torn("t1", store));
    ctl::append_transcript_item({{"id", "after"}, {"kind", "user"}}, "t1", store);
    EXPECT_EQ(ctl::load_transcript("t1", store).back()->at("id").as_string(), "after");

    EXPECT_EQ(ctl::list_local_chat_stats(store).size(), 1u);
    EXPECT_EQ(ctl::chat_meta_head("t1", store).title, "q");
    ctl::save_thinking_blob(*store, "t1", "r1", 1, "", 0, "deep");
    EXPECT_EQ(ctl::load_thinking_blob(*store, "t1", "r1", 1), "deep");
    EXPECT_EQ(slurp(at("meta/chats/t1.jsonl")).back(), '\n');
}

TEST_F(ChatStoreRemoteIntegration, FullLoadConvertsOnTheHostAndSweepsLeaveRemoteStoresAlone)
{
    std::string old = ctl::serialise_row({{"id", "u"}, {"kind", "user"}, {"text", "q"}}) +
                      ctl::serialise_row({{"id", "a"}, {"kind", "assistant"}, {"run_id", "r"}, {"text", "answer"}});
    store->write_bytes(ctl::transcript_rel("old"), old);
    EXPECT_EQ(ctl::migrate_all_local_chats_v2(store).skipped, 1);
    EXPECT_FALSE(ctl::migrate_local_chat_v2("old", store));
    ctl::Rows rows = ctl::load_transcript("old", store);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]->at("kind").as_string(), "bubble");
    EXPECT_EQ(slurp(at("meta/chats/old.legacy-backup.jsonl")), old);
    EXPECT_EQ(slurp(at("meta/chats/old.jsonl")).find("assistant"), std::string::npos);
}

TEST_F(ChatStoreRemoteIntegration, MasterDownMakesBestEffortWorkGiveUpQuietly)
{
    ctl::append_transcript_item({{"kind", "user"}, {"text", "q"}}, "t1", store);
    std::string before = slurp(at("meta/chats/t1.jsonl"));
    sshd.stop_master(conn.host_cfg().control_socket());

    EXPECT_TRUE(ctl::list_local_chat_stats(store).empty());
    EXPECT_FALSE(ctl::carry_forward_transcript("t1", "t2", store));
    EXPECT_NO_THROW(ctl::migrate_legacy_transcript("t3", store));
    EXPECT_THROW((void)ctl::load_transcript("t1", store), mcp::SshNotConnectedError);
    EXPECT_THROW(ctl::append_transcript_item({{"kind", "user"}}, "t1", store), mcp::SshNotConnectedError);
    EXPECT_EQ(slurp(at("meta/chats/t1.jsonl")), before);
    EXPECT_FALSE(fs::exists(at("meta/chats/t2.jsonl")));
}

std::int64_t mtime_ns(const fs::path& p)
{
    struct ::stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

ctl::Row bubble_row(std::string_view run, bj::object bubble)
{
    return {{"kind", "bubble"}, {"run_id", run}, {"seq", 1}, {"bubble", std::move(bubble)}};
}

TEST_F(ChatStoreRemoteIntegration, UpsertAddsMergesInPlaceAndLeavesPoorerCopiesUnwritten)
{
    ctl::append_transcript_item({{"id", "u1"}, {"kind", "user"}, {"text", "q"}}, "t1", store);
    ctl::upsert_transcript_item(bubble_row("r1", {{"content", "ab"}}), "t1", store);
    ctl::append_transcript_item({{"id", "u2"}, {"kind", "user"}, {"text", "q2"}}, "t1", store);
    bj::array segs{bj::object{{"text", "ab"}}, bj::object{{"text", "cd"}}};
    ctl::upsert_transcript_item(bubble_row("r1", {{"contentSegments", segs}}), "t1", store);
    ctl::Rows rows = ctl::load_transcript("t1", store);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1]->at("bubble").at("contentSegments"), segs);

    fs::path file = at("meta/chats/t1.jsonl");
    std::string before = slurp(file);
    std::int64_t changed_at = mtime_ns(file);
    ctl::upsert_transcript_item(bubble_row("r1", {}), "t1", store);
    ctl::upsert_transcript_item(bubble_row("r1", {{"content", "a"}}), "t1", store);
    EXPECT_EQ(slurp(file), before);
    EXPECT_EQ(mtime_ns(file), changed_at);

    // A few writers at once through the host: one row for the run, every user row.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                ctl::append_transcript_item({{"id", "c" + std::to_string(t * 10 + i)}, {"kind", "user"}}, "t1", store);
                bj::array more = segs;
                for (int s = 0; s <= i; ++s)
                    more.push_back(bj::object{{"text", "x"}});
                ctl::upsert_transcript_item(bubble_row("r1", {{"contentSegments", more}}), "t1", store);
            }
        });
    for (auto& th : threads)
        th.join();
    rows = ctl::load_transcript("t1", store);
    EXPECT_EQ(rows.size(), 15u);
    int bubbles = 0;
    for (const auto& row : rows)
        bubbles += row->at("kind") == "bubble" ? 1 : 0;
    EXPECT_EQ(bubbles, 1);
}

TEST_F(ChatStoreRemoteIntegration, AStreamingRowCostsOneCommandPerWriteAndYieldsToAnyOtherWriter)
{
    const fs::path file = at("meta/chats/t1.jsonl");
    ctl::append_transcript_item({{"id", "u1"}, {"kind", "user"}, {"text", "q"}}, "t1", store);
    auto commands = [&] { return sshd.client_call_count("ssh") + sshd.client_call_count("sftp"); };
    // Writes the run's row with `text` and returns the commands it cost,
    // checking the size the upsert reports against the host's file.
    auto write = [&](const std::string& text) {
        const std::size_t before = commands();
        std::int64_t size = -1;
        ctl::upsert_transcript_item_in_tail(bubble_row("r1", {{"content", text}}), 1 << 20, "t1", store,
                                            ctl::TailMiss::Append, &size);
        const std::size_t cost = commands() - before;
        EXPECT_EQ(size, static_cast<std::int64_t>(fs::file_size(file))) << text;
        return cost;
    };
    auto contents = [&] {
        std::vector<std::string> out;
        for (const auto& row : ctl::load_transcript("t1", store))
            out.push_back(row->contains("bubble") ? std::string(row->at("bubble").at("content").as_string())
                                                  : std::string(row->at("id").as_string()));
        return out;
    };
    write("a");  // the first write finds the row's place
    EXPECT_EQ(write("ab"), 1u);
    EXPECT_EQ(write("abc"), 1u);
    EXPECT_EQ(contents(), (std::vector<std::string>{"u1", "abc"}));

    // Another process appends a row: the kept place no longer holds, the
    // row is found again, and never doubled.
    {
        std::ofstream(file, std::ios::app) << "{\"id\": \"u2\", \"kind\": \"user\"}\n";
    }
    EXPECT_GT(write("abcd"), 1u);
    EXPECT_EQ(contents(), (std::vector<std::string>{"u1", "abcd", "u2"}));
    EXPECT_EQ(write("abcde"), 1u);

    // Another process rewrites the row in place, same size, other bytes:
    // the checksum tells, and the merge sees the stored row.
    std::string bytes = slurp(file);
    const std::size_t at_text = bytes.find("abcde");
    ASSERT_NE(at_text, std::string::npos);
    bytes.replace(at_text, 5, "vwxyz");
    spit(file, bytes);
    EXPECT_GT(write("abcdef"), 1u);
    EXPECT_EQ(contents(), (std::vector<std::string>{"u1", "abcdef", "u2"}));

    // A row that loses to the stored one leaves the file as it is.
    // A row that loses to the stored one costs one check and leaves the
    // file as it is.
    const std::string kept = slurp(file);
    const std::int64_t kept_at = mtime_ns(file);
    EXPECT_EQ(write("ab"), 1u);
    EXPECT_EQ(slurp(file), kept);
    EXPECT_EQ(mtime_ns(file), kept_at);
}

TEST_F(ChatStoreRemoteIntegration, ATaskStateSaveCostsOneCommandWhileTheFileIsAsItWasWritten)
{
    const fs::path file = at("meta/chats/t1.state.json");
    auto commands = [&] { return sshd.client_call_count("ssh") + sshd.client_call_count("sftp"); };
    ctl::save_task_state({{"busy", true}}, "t1", store);
    std::size_t before = commands();
    ctl::save_task_state({{"busy", false}, {"active_run_id", "r1"}}, "t1", store);
    EXPECT_EQ(commands() - before, 1u);
    EXPECT_EQ(ctl::load_task_state("t1", store).at("active_run_id"), "r1");

    // Another process writes the file: the next save reads it and keeps
    // what that writer stored.
    bj::object foreign = ctl::load_task_state("t1", store);
    foreign["note"] = "theirs";
    spit(file, quorv_ai_agent_vyn::common::dumps(foreign));
    before = commands();
    const bj::object saved = ctl::save_task_state({{"busy", true}}, "t1", store);
    EXPECT_GT(commands() - before, 1u);
    EXPECT_EQ(saved.at("note"), "theirs");
    EXPECT_EQ(ctl::load_task_state("t1", store), saved);

    // Deleted meanwhile: the save starts afresh, as it would have.
    fs::remove(file);
    const bj::object fresh = ctl::save_task_state({{"busy", false}}, "t1", store);
    EXPECT_FALSE(fresh.contains("note"));
    EXPECT_EQ(ctl::load_task_state("t1", store), fresh);
}

TEST_F(ChatStoreRemoteIntegration, SideFilesAndPreferencesThroughTheHost)
{
    ctl::save_task_state({{"busy", true}, {"note", "ж"}}, "t1", store);
    EXPECT_EQ(ctl::load_task_state("t1", store).at("note"), "ж");
    ctl::save_live_run_snapshot("t1", "r1", bj::object{{"content", "x"}}, 5, store);
    EXPECT_EQ(ctl::load_live_run_snapshot("t1", store)->started_at_ms, 5.0);
    ctl::upsert_subagent_record({{"run_id", "c1"}, {"bubble", bj::object{{"content", "long"}}}}, "t1", store);
    ctl::upsert_subagent_record({{"run_id", "c1"}, {"bubble", bj::object{{"content", "s"}}}}, "t1", store);
    EXPECT_EQ(ctl::load_subagent_record("c1", "t1", store)->at("bubble").at("content"), "long");
    ctl::save_prefs({.model_id = "m"}, store);
    ctl::save_prefs({.agent_mode = "ASK"}, store);
    EXPECT_EQ(ctl::load_prefs(store), (ctl::ChatPrefs{"m", "ask"}));
    EXPECT_EQ(slurp(at("meta/chat-prefs.json")), "{\n  \"model_id\": \"m\",\n  \"agent_mode\": \"ask\"\n}\n");

    std::ofstream(at("meta/chats/t1.state.json")) << "[broken";
    EXPECT_EQ(ctl::load_task_state("t1", store), bj::object{});

    ctl::delete_transcript("t1", store);
    EXPECT_FALSE(fs::exists(at("meta/chats/t1.state.json")));
    EXPECT_FALSE(fs::exists(at("meta/chats/t1.subagents.jsonl")));
    EXPECT_TRUE(fs::exists(at("meta/live-run/t1.json")));
    ctl::clear_live_run_snapshot("t1", store);
    EXPECT_FALSE(fs::exists(at("meta/live-run/t1.json")));
}

TEST_F(ChatStoreRemoteIntegration, CollectionDeletesNothingWhileTheHostIsDown)
{
    for (const char* tid : {"keep", "orphan", "draft:d"})
        ctl::append_transcript_item({{"kind", "user"}, {"text", "q"}}, tid, store);
    sshd.stop_master(conn.host_cfg().control_socket());
    EXPECT_TRUE(ctl::gc_local_transcripts({"keep"}, store).empty());
    EXPECT_THROW(ctl::upsert_transcript_item(bubble_row("r", {{"content", "x"}}), "orphan", store),
                 mcp::SshNotConnectedError);
    EXPECT_THROW((void)ctl::load_prefs(store), mcp::SshNotConnectedError);
    for (const char* tid : {"keep", "orphan", "draft:d"})
        EXPECT_TRUE(fs::exists(at(std::string("meta/chats/") + tid + ".jsonl"))) << tid;

    sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
    EXPECT_EQ(ctl::gc_local_transcripts({"keep"}, store), std::vector<std::string>{"orphan"});
    EXPECT_TRUE(fs::exists(at("meta/chats/draft:d.jsonl")));
}

} // namespace
