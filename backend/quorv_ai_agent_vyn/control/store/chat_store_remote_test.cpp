// The chat store through the SSH meta store, against a throwaway sshd.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"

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
    auto commands = [&] { return ssh_test::host_commands(sshd).size(); };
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
    auto commands = [&] { return ssh_test::host_commands(sshd).size(); };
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

// A sent message's row and the chat's busy mark: one command while the
// state is as this process last wrote it; a state another machine changed
// is read again and merged, the row stored once; a state that cannot be
// written is reported with the row stored; a row that cannot be written
// (the folder gone) stores neither.
TEST_F(ChatStoreRemoteIntegration, ARowAndItsStateMarkGoInOneCommandAndTheMarkOnlyAfterTheRow)
{
    auto commands = [&] { return ssh_test::host_commands(sshd).size(); };
    const fs::path state = at("meta/chats/t1.state.json");
    const bj::object busy{{"busy", true}, {"active_run_id", ""}};
    const auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& row : ctl::load_transcript("t1", store))
            out.emplace_back(row->at("id").as_string());
        return out;
    };
    ctl::save_task_state({{"busy", false}}, "t1", store);

    const struct {
        std::string what;
        std::function<void()> before;
        std::size_t most_commands;
        bool state_saved;
        std::string kept_note;
    } cases[] = {
        {"state as last written", [] {}, 1, true, ""},
        {"state changed by another machine",
         [&] {
             bj::object foreign = ctl::load_task_state("t1", store);
             foreign["note"] = "theirs";
             foreign["busy"] = false;
             spit(state, quorv_ai_agent_vyn::common::dumps(foreign));
         },
         4, true, "theirs"},
        {"state unwritable",
         [&] {
             fs::remove(state);
             fs::create_directories(state);
         },
         8, false, ""},
    };
    std::vector<std::string> want;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        c.before();
        const std::string id = "u" + std::to_string(i);
        const std::size_t before = commands();
        const ctl::RowAndState stored = ctl::append_transcript_item_with_state(
            {{"id", id}, {"kind", "user"}, {"text", "q"}}, busy, "t1", store);
        EXPECT_LE(commands() - before, c.most_commands);
        EXPECT_EQ(stored.row.at("id").as_string(), id);
        want.push_back(id);
        EXPECT_EQ(ids(), want);
        EXPECT_EQ(stored.state_error == nullptr, c.state_saved);
        if (c.state_saved) {
            const bj::object now = ctl::load_task_state("t1", store);
            EXPECT_EQ(now.at("busy"), true);
            EXPECT_EQ(now.contains("note") ? std::string(now.at("note").as_string()) : std::string(), c.kept_note);
        }
    }
    fs::remove_all(state);

    // The workspace folder gone on the host: neither is written, nothing made.
    fs::remove_all(ws);
    EXPECT_THROW((void)ctl::append_transcript_item_with_state({{"id", "gone"}, {"kind", "user"}}, busy, "t1", store),
                 std::exception);
    EXPECT_FALSE(fs::exists(ws));
}

// A sent message's look for its own row, its row, the chat's busy mark and
// the read of the chat's preferences: one command for a new message, whose
// preferences are then read without another; a message whose row is there
// writes nothing and answers that row; an id whose bytes another row holds
// is written once all the same; preferences the host cannot read, or a
// workspace folder gone, write nothing.
TEST_F(ChatStoreRemoteIntegration, ANewRowItsLookAndThePreferencesGoInOneCommand)
{
    auto commands = [&] { return ssh_test::host_commands(sshd).size(); };
    const fs::path prefs = at("meta/chat-prefs.json");
    const bj::object busy{{"busy", true}, {"active_run_id", ""}};
    constexpr std::int64_t window = 65536;
    const auto rows = [&] {
        std::vector<std::string> out;
        for (const auto& row : ctl::load_transcript("t1", store))
            out.push_back(std::string(row->at("id").as_string()) + "|" + quorv_ai_agent_vyn::common::dumps(row->at("text")));
        return out;
    };
    const auto prefs_now = [&] {
        const ctl::MetaReadScope scope;
        return ctl::load_prefs(store).agent_mode;
    };
    ctl::save_task_state({{"busy", false}}, "t1", store);
    ctl::save_prefs({.agent_mode = std::string("plan")}, store);
    (void)ctl::append_transcript_item({{"id", "old-1"}, {"kind", "user"}, {"text", "m-9"}, {"run_id", "r1"}}, "t1",
                                      store);

    const struct {
        std::string what;
        std::string id;
        std::function<void()> before;
        bool written;
        std::size_t commands;       // the call's own, and the preferences' read after it
        std::string mode;           // as read after the call
    } cases[] = {
        {"a new message", "m-1", [] {}, true, 1, "plan"},
        {"the preferences gone", "m-2", [&] { fs::remove(prefs); }, true, 1, "agent"},
        {"a row of the id there", "old-1", [] {}, false, 2, "agent"},
        {"the id's bytes in another row's text", "m-9", [] {}, true, 4, "agent"},
        {"an id the host's search cannot take", "m 3", [] {}, true, 4, "agent"},
    };
    std::vector<std::string> want = rows();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        const std::size_t before = commands();
        const ctl::NewRowAndState made = ctl::append_new_transcript_item_with_state(
            {{"id", c.id}, {"kind", "user"}, {"text", "q"}}, busy, window, ctl::prefs_rel(), "t1", store);
        EXPECT_EQ(prefs_now(), c.mode);
        EXPECT_LE(commands() - before, c.commands);
        // The bytes read before any write come back with the outcome.
        ASSERT_TRUE(made.first_read.has_value());
        EXPECT_EQ(ctl::prefs_from_bytes(*made.first_read).agent_mode, c.mode);
        EXPECT_EQ(made.existing.has_value(), !c.written);
        if (made.existing) {
            EXPECT_EQ(made.existing->at("run_id"), "r1");
        } else {
            EXPECT_EQ(made.stored.row.at("id").as_string(), c.id);
            EXPECT_EQ(made.stored.state_error, nullptr);
            want.push_back(c.id + "|\"q\"");
        }
        EXPECT_EQ(rows(), want);
        EXPECT_EQ(ctl::load_task_state("t1", store).at("busy"), c.written);
        ctl::save_task_state({{"busy", false}}, "t1", store);
    }

    // Preferences there that the host cannot read (a folder in the file's
    // place): nothing written.
    fs::create_directories(prefs);
    EXPECT_THROW((void)ctl::append_new_transcript_item_with_state({{"id", "m-4"}, {"kind", "user"}}, busy, window,
                                                                  ctl::prefs_rel(), "t1", store),
                 std::exception);
    EXPECT_EQ(rows(), want);
    EXPECT_EQ(ctl::load_task_state("t1", store).at("busy"), false);
    fs::remove_all(prefs);

    // The workspace folder gone on the host: nothing written, nothing made.
    fs::remove_all(ws);
    EXPECT_THROW((void)ctl::append_new_transcript_item_with_state({{"id", "m-5"}, {"kind", "user"}}, busy, window,
                                                                  ctl::prefs_rel(), "t1", store),
                 std::exception);
    EXPECT_FALSE(fs::exists(ws));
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

/// A host whose `mv` and `cat` cut the SSH connection (the connection's
/// sshd and the command, killed at once) when the tool named in the file
/// "cut" beside them runs for the n-th time since: a crash of the link or
/// the client between two steps of a command.
struct CutDir {
    fs::path dir = [] {
        std::string d = (fs::temp_directory_path() / "plimo-cut-link-XXXXXX").string();
        if (::mkdtemp(d.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        const std::string shim =
            "#!/bin/sh\n"
            "d=${0%/*}; tool=${0##*/}\n"
            "if [ -f \"$d/cut\" ]; then\n"
            "  read want n < \"$d/cut\"\n"
            "  if [ \"$want\" = \"$tool\" ]; then\n"
            "    c=0; [ -f \"$d/count\" ] && read c < \"$d/count\"\n"
            "    c=$((c + 1)); echo \"$c\" > \"$d/count\"\n"
            "    if [ \"$c\" -ge \"$n\" ]; then\n"
            "      read -r _ _ _ _ _ sid _ < /proc/$$/stat\n"
            "      read -r _ _ _ link _ < /proc/$sid/stat\n"
            "      kill -9 \"$link\" 0\n"
            "    fi\n"
            "  fi\n"
            "fi\n"
            "exec /usr/bin/$tool \"$@\"\n";
        for (const char* tool : {"mv", "cat"}) {
            spit(fs::path(d) / tool, shim);
            fs::permissions(fs::path(d) / tool, fs::perms::owner_all);
        }
        return fs::path(d);
    }();
    CutDir() = default;
    CutDir(const CutDir&) = delete;
    CutDir& operator=(const CutDir&) = delete;
    ~CutDir()
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    void cut_at(const std::string& tool, int nth) const
    {
        fs::remove(dir / "count");
        spit(dir / "cut", tool + " " + std::to_string(nth) + "\n");
    }
    void heal() const { fs::remove(dir / "cut"); }
};

class RunEndCutIntegration : protected CutDir, public ::testing::Test {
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

    SshdFixture sshd{quorv_ai_agent_vyn::common::testing::SshdOptions{.remote_path_prefix = CutDir::dir}};
    mcp::SshConnection conn{mcp::SshHost({.host = std::string(SshdFixture::ALIAS)})};
    fs::path ws = sshd.dir() / "ws";
    ctl::MetaStorePtr store;
};

/// The JSON objects of a file's lines; a line that is not one counts in `torn`.
std::vector<bj::object> host_rows(const fs::path& file, int& torn)
{
    std::vector<bj::object> rows;
    if (!fs::exists(file))
        return rows;
    std::istringstream lines(slurp(file));
    for (std::string line; std::getline(lines, line);) {
        if (line.find_first_not_of(' ') == std::string::npos)
            continue;
        boost::system::error_code ec;
        bj::value v = bj::parse(line, ec);
        if (ec || !v.is_object())
            ++torn;
        else
            rows.push_back(std::move(v.get_object()));
    }
    return rows;
}

TEST_F(RunEndCutIntegration, ACutAtAnyStepLeavesTheFirstWritesInOrderAndTheReplayCompletesThem)
{
    // The run's end: its blob row, its final row (long enough to travel as
    // input), its state, its cursor. Each cut falls just before one step's
    // effect: the bytes kept on the host, the row's move, the state's, the
    // cursor's; the last runs through.
    const struct {
        const char* tool;
        int nth;
        std::size_t made;
    } cuts[] = {{"cat", 1, 0}, {"mv", 1, 1}, {"mv", 2, 2}, {"mv", 3, 3}, {nullptr, 0, 4}};
    const std::string answer(20000, 'z');
    auto end_of = [&](const std::string& tid) {
        ctl::RunEndWrites w;
        w.blob_task_id = tid;
        w.blob_run_id = "r1";
        w.blob_rows = {ctl::tool_blob_row("c1", bj::object{{"path", "f"}}, "ok")};
        w.row = bubble_row("r1", {{"content", answer}, {"isDone", true}});
        w.row_task_id = tid;
        w.row_max_bytes = 1 << 20;
        w.state_fields = bj::object{{"busy", false}};
        w.state_task_id = tid;
        w.last_rel = "meta/chats/" + tid + ".seq.json";
        w.last_text = "{\"after_seq\": 9}\n";
        return w;
    };
    // What the host holds, step by step, read from its files as a restarted
    // process reads them.
    auto held = [&](const std::string& tid) {
        int torn = 0;
        const auto blobs = host_rows(at(ctl::run_blob_rel(tid, "r1")), torn);
        const auto rows = host_rows(at("meta/chats/" + tid + ".jsonl"), torn);
        EXPECT_EQ(torn, 0);
        std::size_t runs = 0;
        bool done = false;
        for (const auto& row : rows)
            if (row.contains("run_id")) {
                ++runs;
                done = row.at("bubble").as_object().if_contains("isDone") != nullptr &&
                       row.at("bubble").at("isDone") == true;
            }
        EXPECT_EQ(runs, 1u);
        return std::vector<bool>{
            !blobs.empty(), done,
            bj::parse(slurp(at("meta/chats/" + tid + ".state.json"))).at("busy") == false,
            slurp(at("meta/chats/" + tid + ".seq.json")) == "{\"after_seq\": 9}\n"};
    };
    for (const auto& cut : cuts) {
        const std::string tid = "t" + std::to_string(cut.made);
        SCOPED_TRACE(tid);
        ctl::append_transcript_item({{"id", "u1"}, {"kind", "user"}, {"text", "q"}}, tid, store);
        ctl::upsert_transcript_item_in_tail(bubble_row("r1", {{"content", "a"}}), 1 << 20, tid, store);
        ctl::save_task_state({{"busy", true}}, tid, store);
        store->write_bytes("meta/chats/" + tid + ".seq.json", "{\"after_seq\": 3}\n");

        if (cut.tool != nullptr)
            cut_at(cut.tool, cut.nth);
        const std::size_t before = ssh_test::host_command_count(sshd, "ssh");
        const ctl::RunEndOutcome out = ctl::write_run_end(end_of(tid), store);
        heal();
        std::vector<bool> expected(4, false);
        std::fill_n(expected.begin(), cut.made, true);
        EXPECT_EQ(held(tid), expected);
        if (cut.tool == nullptr) {
            EXPECT_EQ(ssh_test::host_command_count(sshd, "ssh") - before, 1u) << "one command for the whole end";
            EXPECT_FALSE(out.blob_error || out.row_error || out.state_error || out.last_error);
            EXPECT_TRUE(out.row && out.last_written);
            continue;
        }
        EXPECT_TRUE(out.state_error);
        EXPECT_FALSE(out.last_written);
        // A restart: a new link, and the replayed end written again.
        sshd.stop_master(conn.host_cfg().control_socket());
        sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
        const ctl::RunEndOutcome again = ctl::write_run_end(end_of(tid), store);
        EXPECT_FALSE(again.blob_error || again.row_error || again.state_error || again.last_error);
        EXPECT_EQ(held(tid), std::vector<bool>(4, true));
    }
}

} // namespace
