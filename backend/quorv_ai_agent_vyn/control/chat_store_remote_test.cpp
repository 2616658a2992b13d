// The chat store through the SSH meta store, against a throwaway sshd.
#include "quorv_ai_agent_vyn/control/chat_store.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh_remote.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace ctl = quorv_ai_agent_vyn::control;
namespace mcp = quorv_ai_agent_vyn::mcp_os;
using quorv_ai_agent_vyn::common::testing::SshdFixture;

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class ChatStoreRemoteIntegration : public ::testing::Test {
protected:
    // The active task id and the active meta store are set through free functions, so they outlive
    // one fixture; both are cleared first so that nothing set by an earlier test steers this one.
    void SetUp() override
    {
        ctl::set_active_task_id("");
        ctl::reset_active_meta_store();
        // The master connection has to be up before the store is used: with it stopped, loads and
        // appends throw, as the last test shows.
        sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
        fs::create_directories(ws);
        store = std::make_shared<ctl::RemoteMetaStore>(conn, ws.string());
    }

    // Names the local path of a store file. The host is an sshd on this machine, so a test can
    // look at the bytes on disk without going through the store under test.
    fs::path at(const std::string& rel) const { return ws / ".plimo" / rel; }

    // Declaration order matters: ws is built from sshd.dir(), and destruction runs backwards, so
    // the store and the connection go before the sshd they talk to.
    SshdFixture sshd;
    mcp::SshConnection conn{mcp::SshHost({.host = std::string(SshdFixture::ALIAS)})};
    fs::path ws = sshd.dir() / "ws";
    ctl::MetaStorePtr store;
};

TEST_F(ChatStoreRemoteIntegration, RowsRoundTripThroughTheHost)
{
    // Six rounds of one user row and one bubble row make the 12 rows expected below.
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

    // Seven user rows, u0 to u5 and "late", give seven offsets. The range from index[1] up to
    // index[2] covers just u1 and its bubble, hence two rows.
    auto index = ctl::scan_transcript_user_offsets("t1", store);
    ASSERT_EQ(index.size(), 7u);
    auto page = ctl::load_transcript_range("t1", store, {.start_byte = index[1], .end_byte = index[2]});
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0]->at("id").as_string(), "u1");
    // Six bubbles of over 500 bytes make the file larger than 3000 bytes, so a 1500-byte tail has
    // to be truncated yet still end with the newest row.
    auto tail = ctl::load_transcript_tail("t1", store, {.max_bytes = 1500});
    EXPECT_TRUE(tail.truncated);
    EXPECT_EQ(tail.rows.back()->at("id").as_string(), "late");

    // A killed writer's half row on the host: detected, then healed by the next append.
    store->write_bytes(ctl::transcript_rel("t1"), "{\"id\": \"x\", \"ki", ctl::WriteMode::Append);
    EXPECT_TRUE(ctl::transcript_tail_torn("t1", store));
    // The half row has no line end; an append that only added bytes would join "after" to it and
    // lose both, which the next check would show.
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
    // The "assistant" kind makes this the flat format. Writing the bytes directly keeps the rows
    // as they are until a load converts them.
    std::string old = ctl::serialise_row({{"id", "u"}, {"kind", "user"}, {"text", "q"}}) +
                      ctl::serialise_row({{"id", "a"}, {"kind", "assistant"}, {"run_id", "r"}, {"text", "answer"}});
    store->write_bytes(ctl::transcript_rel("old"), old);
    // Both migration calls come before the load, because the load converts the file itself and
    // would leave nothing to show that they had passed over it.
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
    // A row is stored while the link is up, so the failures below come from the lost connection
    // and not from a missing file.
    ctl::append_transcript_item({{"kind", "user"}, {"text", "q"}}, "t1", store);
    std::string before = slurp(at("meta/chats/t1.jsonl"));
    sshd.stop_master(conn.host_cfg().control_socket());

    EXPECT_TRUE(ctl::list_local_chat_stats(store).empty());
    EXPECT_FALSE(ctl::carry_forward_transcript("t1", "t2", store));
    EXPECT_NO_THROW(ctl::migrate_legacy_transcript("t3", store));
    // Direct reads and writes throw, so a caller can tell a lost link from an empty chat, while
    // the listing above just comes back empty.
    EXPECT_THROW((void)ctl::load_transcript("t1", store), mcp::SshNotConnectedError);
    EXPECT_THROW(ctl::append_transcript_item({{"kind", "user"}}, "t1", store), mcp::SshNotConnectedError);
    EXPECT_EQ(slurp(at("meta/chats/t1.jsonl")), before);
    EXPECT_FALSE(fs::exists(at("meta/chats/t2.jsonl")));
}

} // namespace
