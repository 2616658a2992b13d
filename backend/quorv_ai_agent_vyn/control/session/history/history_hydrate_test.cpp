// The chat session's history supply: hydration (the local transcript, the
// import of an empty chat and the repair of a torn one against the stand-in
// router, the on-open migration), the fast tail paint of giant transcripts
// and its repaint, and full thinking and tool detail on demand from the run
// blobs and the transcript.
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/session/session_test_support.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/sanitizers.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/control/testing/eventually.hpp"
#include "quorv_ai_agent_vyn/control/testing/recording_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/testing/transcript_gen.hpp"
#include "quorv_ai_agent_vyn/control/testing/session_harness.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/run_state_test_support.hpp"

namespace quorv_ai_agent_vyn::control {

// Reaches the session's fields for the history tests.
struct ChatControllerHydratePeer : SessionProbe {

    void note_live_run(std::string_view rid) { c.watch().note_live_run(rid); }
    const std::set<std::string>& fast_tail_tids() { return c.history().fast_tail_tids(); }
    const std::set<std::string>& migrated_chat_ids() { return c.history().migrated_chat_ids(); }
    int local_ui_schema_version() { return c.history().local_ui_schema_version(); }
    const std::map<std::string, int>& schema_version_by_tid() { return c.history().schema_version_by_tid(); }
    std::optional<std::int64_t> older_byte_cursor() { return c.history().older_byte_cursor(); }
    std::int64_t older_end_idx() { return c.history().older_end_idx(); }
    std::int64_t older_turn_count() { return c.history().older_turn_count(); }
    bool repair_inflight() { return c.history().repair_inflight(); }
    common::TaskPtr full_repaint_task() { return c.watch().full_repaint_task(); }

    boost::asio::awaitable<std::optional<Rows>> fast_tail(std::string tid)
    {
        return c.history().fast_tail_local_history(std::move(tid));
    }
    boost::asio::awaitable<void> index_settled() { return c.history().older_index_settled(); }
    void leave_chat() { c.history().leave_chat(); }
    void note_run_terminal(std::string_view run_id) { c.watch().note_run_terminal(run_id); }
};

} // namespace quorv_ai_agent_vyn::control

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using common::testing::spit;
using ctl::testing::eventually;
using namespace std::chrono_literals;

struct HydrateTest : ctl::testing::SessionHarness {
    common::ScaledClock& fast = lasting_clock(50.0);

    void TearDown() override
    {
        // The background repair and the repaint end before the loop does.
        for (auto& s : sessions) {
            ctl::ChatControllerHydratePeer peer{*s};
            EXPECT_TRUE(eventually([&] {
                return on_loop([&] { return !peer.repair_inflight() && !common::is_running(peer.full_repaint_task()); });
            }));
        }
        on_loop([this]() -> asio::awaitable<void> {
            for (auto& s : sessions) {
                // A pager index still being built (a first paint without a
                // scan record) ends too.
                co_await ctl::ChatControllerHydratePeer{*s}.index_settled();
                co_await s->stop_background();
            }
            sessions.clear();
        });
        NoActiveChat::TearDown();
    }

    struct Make {
        ctl::MetaStorePtr store;
        std::string tid = "T";  ///< "": no state
        std::shared_ptr<ctl::SharedTunnel> shared;
        std::string router_url = "http://127.0.0.1:9";
        std::optional<fs::path> root;
        std::optional<fs::path> scan_records;
    };

    // A session on chat `tid` (without a state when it is empty).
    std::shared_ptr<ctl::ChatController> make(Make m)
    {
        ctl::ChatControllerOptions o = session_options(&fast, std::move(m.store));
        o.router_url = m.router_url;
        o.shared = m.shared;
        o.root = m.root.value_or(root);
        o.scan_record_dir = m.scan_records;
        auto s = recorded_session(std::move(o));
        if (!m.tid.empty())
            bind_state(*s, m.tid);
        sessions.push_back(s);
        return s;
    }
    std::shared_ptr<ctl::ChatController> make(ctl::MetaStorePtr store, const std::string& tid = "T")
    {
        return make(Make{.store = std::move(store), .tid = tid});
    }

    std::shared_ptr<control_test::RecordingStore> recording(const fs::path& at) { return ctl::testing::recording_store(at); }
    std::shared_ptr<control_test::RecordingStore> recording() { return recording(root); }

    fs::path transcript_path(const std::string& tid) { return root / ".plimo/meta/chats" / (tid + ".jsonl"); }

    void write_rows(const std::string& tid, const std::vector<json::object>& rows, const std::string& tail = {})
    {
        std::string text;
        for (const auto& row : rows)
            text += ctl::serialise_row(row);
        spit(transcript_path(tid), text + tail);
    }

    ctl::Rows hydrate(const std::shared_ptr<ctl::ChatController>& s, std::string tid)
    {
        return on_loop([&] { return s->hydrate(tid); });
    }

    // Returns once the pass a paint left for after it (its pager index,
    // format probe and scan record) has ended.
    void settle_index(const std::shared_ptr<ctl::ChatController>& s)
    {
        on_loop([&] { return ctl::ChatControllerHydratePeer{*s}.index_settled(); });
    }

    json::object thinking(const std::shared_ptr<ctl::ChatController>& s, std::string tid, std::string rid,
                          std::int64_t index)
    {
        return on_loop([&] { return s->get_thinking_full(tid, rid, index); });
    }
    json::object tool(const std::shared_ptr<ctl::ChatController>& s, std::string tid, std::string rid,
                      std::string call)
    {
        return on_loop([&] { return s->get_tool_full(tid, rid, call); });
    }
};

std::string row_kind_of(const ctl::RowPtr& row)
{
    return row ? std::string(ctl::row_kind(*row)) : std::string();
}

std::vector<std::string> ids_or_blank(const ctl::Rows& rows)
{
    std::vector<std::string> out;
    for (const auto& row : rows)
        out.push_back(row && row->contains("id") ? std::string(row->at("id").as_string()) : std::string());
    return out;
}

json::object user_row(const std::string& id, const std::string& text, std::int64_t seq)
{
    return json::object{{"id", id}, {"kind", "user"}, {"text", text}, {"seq", seq}, {"ts", "2026-01-01T00:00:00+00:00"}};
}

json::object full_bubble_row(const std::string& run, std::int64_t seq, json::object bubble)
{
    return json::object{{"id", "b-" + run},   {"kind", "bubble"}, {"run_id", run},
                        {"seq", seq},         {"ts", "2026-01-01T00:00:01+00:00"},
                        {"bubble", std::move(bubble)}};
}

// --- Fast tail paint ------------------------------------------------------------------------------

// A transcript of exactly `size` bytes: turns of a user row and a bubble row,
// then one user row padded to the size.
std::string transcript_of_size(std::int64_t size)
{
    std::string text;
    const std::string answer(3000, 'a');
    for (int n = 0; static_cast<std::int64_t>(text.size()) + 8000 < size; ++n) {
        text += ctl::serialise_row(user_row("u" + std::to_string(n), "turn " + std::to_string(n), 2 * n));
        text += ctl::serialise_row(full_bubble_row("R" + std::to_string(n), 2 * n + 1,
                                                   json::object{{"content", answer}, {"isDone", true}}));
    }
    const std::int64_t frame = static_cast<std::int64_t>(ctl::serialise_row(user_row("pad", "", 1000000)).size());
    const std::int64_t fill = size - static_cast<std::int64_t>(text.size()) - frame;
    text += ctl::serialise_row(user_row("pad", std::string(static_cast<std::size_t>(fill), 'x'), 1000000));
    return text;
}

TEST_F(HydrateTest, FourMebibytesAreReadWholeAndOneByteMoreTakesTheTailPath)
{
    auto s = make(std::make_shared<ctl::LocalMetaStore>(root));
    ctl::ChatControllerHydratePeer peer{*s};
    const std::int64_t window = 4194304;
    for (std::int64_t size : {window, window + 1}) {
        const std::string text = transcript_of_size(size);
        ASSERT_EQ(static_cast<std::int64_t>(text.size()), size);
        spit(transcript_path("T"), text);
        std::optional<ctl::Rows> tail = on_loop([&] { return peer.fast_tail("T"); });
        if (size == window) {
            EXPECT_FALSE(tail.has_value());
            EXPECT_FALSE(peer.older_byte_cursor().has_value());
            // The paint is the whole history.
            ctl::Rows rows = hydrate(s, "T");
            EXPECT_EQ(ids_or_blank(rows).back(), "pad");
            EXPECT_EQ(ids_or_blank(rows).front(), "u0");
        } else {
            ASSERT_TRUE(tail.has_value());
            // Twelve user turns (the padded row is the newest), cut at a user row.
            EXPECT_EQ(row_kind_of(tail->front()), "user");
            EXPECT_EQ(ids_or_blank(*tail).back(), "pad");
            // No scan record: the index comes after the paint.
            settle_index(s);
            ASSERT_TRUE(peer.older_byte_cursor().has_value());
            EXPECT_GT(peer.older_end_idx(), 0);
            EXPECT_EQ(peer.older_turn_count(), peer.older_end_idx());
            EXPECT_TRUE(peer.fast_tail_tids().contains("T"));
        }
    }
}

TEST_F(HydrateTest, AGiantChatIsConvertedOnOpenWhereverAFlatRowStandsAndElseLeftAsItIs)
{
    const fs::path backup = root / ".plimo/meta/chats/T.legacy-backup.jsonl";
    const std::string flat_row = ctl::serialise_row(
        json::object{{"id", "a-old"}, {"kind", "assistant"}, {"run_id", "R-old"}, {"seq", 3}, {"text", "old answer"}});
    const std::string giant = transcript_of_size(4194304 + 5000);
    const std::size_t first_end = giant.find('\n') + 1;
    struct Case {
        std::string name;
        std::string text;
        bool converted;
    };
    const std::vector<Case> cases = {
        {"flat row at the very end", giant + flat_row, true},
        {"flat row near the start", giant.substr(0, first_end) + flat_row + giant.substr(first_end), true},
        {"no flat row", giant, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(backup);
        spit(transcript_path("T"), c.text);
        // A fresh session: the probe runs once per chat and session.
        auto s = make(std::make_shared<ctl::LocalMetaStore>(root));
        ctl::ChatControllerHydratePeer peer{*s};
        const ctl::Rows rows = hydrate(s, "T");
        EXPECT_FALSE(rows.empty());
        // A flat row outside the painted window is found by the pass made
        // after the paint, which converts the chat before it ends and
        // paints it again from the converted file.
        const std::size_t sent = messages("history").size();
        settle_index(s);
        if (c.converted && !c.text.ends_with(flat_row)) {
            EXPECT_TRUE(eventually([&] { return messages("history").size() > sent; }));
            settle_index(s);
        }
        const std::string now = common::testing::slurp(transcript_path("T"));
        EXPECT_EQ(fs::exists(backup), c.converted);
        if (c.converted) {
            EXPECT_EQ(now.find("\"kind\": \"assistant\""), std::string::npos);
        } else {
            EXPECT_EQ(now, c.text);
            // The pager indexes every user turn before the painted window.
            const std::vector<std::int64_t> turns = ctl::scan_transcript_user_offsets("T", ctl::MetaRoot(root));
            const std::int64_t older = on_loop([&] { return peer.older_end_idx(); });
            ASSERT_TRUE(on_loop([&] { return peer.older_byte_cursor(); }).has_value());
            const std::int64_t boundary = *on_loop([&] { return peer.older_byte_cursor(); });
            EXPECT_EQ(older, std::count_if(turns.begin(), turns.end(), [&](std::int64_t at) { return at < boundary; }));
            EXPECT_GT(older, 0);
        }
    }
}

TEST_F(HydrateTest, AGiantTranscriptWithATornLastRowIsPaintedAndARepairStartsBesideIt)
{
    auto s = make(std::make_shared<ctl::LocalMetaStore>(root));
    ctl::ChatControllerHydratePeer peer{*s};
    spit(transcript_path("T"), transcript_of_size(4194304 + 100) + R"({"kind": "bubble", "run_id": "R9", "bub)");
    common::testing::LogCapture logs(64, spdlog::level::debug);
    std::optional<ctl::Rows> tail = on_loop([&] { return peer.fast_tail("T"); });
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(ids_or_blank(*tail).back(), "pad");
    // Without a router the repair gets as far as the import and gives up.
    EXPECT_TRUE(eventually([&] { return logs.text().find("repair_and_reemit_history failed") != std::string::npos; }));
}

TEST_F(HydrateTest, ARunStillGoingIsPaintedPendingFromTheTail)
{
    auto s = make(std::make_shared<ctl::LocalMetaStore>(root));
    ctl::ChatControllerHydratePeer peer{*s};
    std::string text = transcript_of_size(4194304 + 10);
    text += ctl::serialise_row(user_row("u-live", "go on", 2000000));
    text += ctl::serialise_row(full_bubble_row("RL", 2000001, json::object{{"content", "so far"}, {"isDone", true}}));
    spit(transcript_path("T"), text);
    on_loop([&] { peer.note_live_run("RL"); });
    ctl::Rows rows = hydrate(s, "T");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back()->at("run_id"), "RL");
    EXPECT_EQ(rows.back()->at("bubble").at("isDone"), false);
}

// One generated giant transcript per test binary run: 300 MB, 5,000 user
// turns, under its own workspace folder.
struct GiantChat {
    process_test::TempDir dir;
    fs::path root = dir.path() / "ws";
    std::int64_t size = 0;
    static constexpr int TURNS = 5000;

    GiantChat() { size = bench_transcript::write_transcript_turns(root / ".plimo/meta/chats/G.jsonl", 300'000'000, TURNS); }
};

GiantChat& giant_chat()
{
    static GiantChat chat;
    return chat;
}

std::int64_t status_kb(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stoll(line.substr(std::string_view(key).size() + 1));
    }
    return -1;
}

TEST_F(HydrateTest, AThreeHundredMegabyteChatPaintsFromItsTailWithBoundedMemory)
{
    GiantChat& chat = giant_chat();
    auto store = recording(chat.root);
    std::mutex mutex;
    std::vector<ctl::IterLinesOptions> line_reads;
    store->before_iter_lines = [&](std::string_view rel, const ctl::IterLinesOptions& opts) {
        if (rel == "meta/chats/G.jsonl") {
            std::lock_guard lock(mutex);
            line_reads.push_back(opts);
        }
    };
    int whole_reads = 0;
    store->before_read = [&](std::string_view rel) { whole_reads += rel == "meta/chats/G.jsonl"; };
    auto s = make(Make{.store = store, .tid = "G", .root = chat.root});
    ctl::ChatControllerHydratePeer peer{*s};

    // The peak resident size counts from here.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::int64_t before_kb = status_kb("VmRSS:");
    ctl::Rows rows = hydrate(s, "G");
    const std::int64_t peak_kb = status_kb("VmHWM:");

    // Twelve user turns and their bubbles, the newest last.
    ASSERT_EQ(rows.size(), 24u);
    EXPECT_EQ(ids_or_blank(rows).front(), "u-" + std::to_string(GiantChat::TURNS - 12));
    EXPECT_EQ(ids_or_blank(rows).back(), "bubble-run-" + std::to_string(GiantChat::TURNS - 1));
    EXPECT_EQ(peer.older_end_idx(), GiantChat::TURNS - 12);
    EXPECT_EQ(peer.older_turn_count(), GiantChat::TURNS - 12);
    const json::object msg = on_loop([&] { return s->history_envelope(rows, "G"); });
    EXPECT_EQ(msg.at("items").as_array().size(), 12u);
    // The twelve tail rows before the window, then the turns left on disk.
    EXPECT_EQ(msg.at("hidden_count"), 12 + (GiantChat::TURNS - 12));
    EXPECT_EQ(msg.at("has_more"), true);

    // The rows came from the newest 2 MiB of the 4 MiB window, which hold
    // the twelve turns: the rest of the window is never read. The one
    // other pass over the file answers the on-open format probe and indexes
    // the user turns alike; it parses only lines its byte filters pick and
    // keeps no rows.
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(line_reads.size(), 2u);
        std::vector<std::int64_t> starts;
        for (const auto& read : line_reads)
            starts.push_back(read.start_byte);
        std::sort(starts.begin(), starts.end());
        // A byte early: the line that begins there is whole.
        EXPECT_EQ(starts, (std::vector<std::int64_t>{0, chat.size - 2097152 - 1}));
    }
    EXPECT_EQ(whole_reads, 0);
    // AddressSanitizer keeps freed blocks in quarantine, so resident memory
    // there says nothing about what the paint holds.
    if (!common::testing::ADDRESS_SANITIZER)
        EXPECT_LT(peak_kb - before_kb, 96 * 1024) << "peak " << peak_kb << " kB, before " << before_kb << " kB";

    // Load-Older: the tail's rows before the window, then a page from disk.
    const json::object first = on_loop([&] { return s->take_older_history(); });
    EXPECT_EQ(first.at("items").as_array().size(), 12u);
    EXPECT_EQ(first.at("hidden_count"), GiantChat::TURNS - 12);
    const json::object second = on_loop([&] { return s->take_older_history(); });
    ASSERT_EQ(second.at("items").as_array().size(), 40u);
    EXPECT_EQ(second.at("items").as_array().back().at("id"), ("bubble-run-" + std::to_string(GiantChat::TURNS - 13)).c_str());
    EXPECT_EQ(second.at("hidden_count"), GiantChat::TURNS - 32);
}

TEST_F(HydrateTest, WhenTheRunEndsTheTailPaintedChatIsRepaintedFromDisk)
{
    auto s = make(std::make_shared<ctl::LocalMetaStore>(root));
    ctl::ChatControllerHydratePeer peer{*s};
    std::string text = transcript_of_size(4194304 + 10);
    spit(transcript_path("T"), text);
    (void)hydrate(s, "T");
    ASSERT_TRUE(peer.fast_tail_tids().contains("T"));

    // Busy: nothing yet.
    on_loop([&] {
        peer.run().hold();
        peer.note_run_terminal("R1");
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(messages("history").empty());

    // The run's row landed meanwhile; idle now, its end repaints the chat.
    text += ctl::serialise_row(user_row("u-new", "and then", 3000000));
    text += ctl::serialise_row(full_bubble_row("R1", 3000001, json::object{{"content", "done"}, {"isDone", true}}));
    spit(transcript_path("T"), text);
    on_loop([&] {
        peer.end_run(ctl::RunEndReason::TaskIdle);
        peer.note_run_terminal("R1");
    });
    EXPECT_TRUE(eventually([&] { return messages("history").size() >= 1; }));
    // Without a scan record the repaint's count of older turns may follow
    // it in a message of the same items: no other history is sent.
    settle_index(s);
    const std::vector<json::object> sent = messages("history");
    ASSERT_LE(sent.size(), 2u);
    const json::object msg = sent.at(0);
    EXPECT_EQ(msg.at("task_id"), "T");
    EXPECT_EQ(msg.at("items").as_array().back().at("run_id"), "R1");
    EXPECT_EQ(msg.at("has_more"), true);
    EXPECT_EQ(sent.back().at("items"), msg.at("items"));
    EXPECT_EQ(sent.back().at("has_more"), true);
    EXPECT_TRUE(peer.older_byte_cursor().has_value());
}

// --- Hydration ----------------------------------------------------------------------------------------

TEST_F(HydrateTest, AGiantChatPaintedAgainAfterARestartFromItsScanRecordPagesAsWithoutOne)
{
    bench_transcript::write_transcript_turns(transcript_path("T"), 12'000'000, 600);
    const fs::path records = tmp.path() / "cache/transcript-scans";
    auto record_count = [&] {
        std::error_code ec;
        return std::distance(fs::directory_iterator(records, ec), fs::directory_iterator());
    };
    // A fresh session's paint, its envelope and every Load-Older page.
    auto paint = [&](ctl::MetaStorePtr store, std::optional<fs::path> dir) {
        auto s = make(Make{.store = std::move(store), .tid = "T", .scan_records = std::move(dir)});
        std::vector<std::string> out;
        const ctl::Rows rows = hydrate(s, "T");
        // The count of older turns as the index gives it, whenever it lands
        // (the paint without a record does not wait for it).
        settle_index(s);
        out.push_back(json::serialize(on_loop([&] { return s->history_envelope(rows, "T"); })));
        for (int page = 0; page < 1000; ++page) {
            const json::object older = on_loop([&] { return s->take_older_history(); });
            out.push_back(json::serialize(older));
            if (older.at("has_more") != true)
                break;
        }
        return out;
    };
    auto local = [&] { return std::make_shared<ctl::LocalMetaStore>(root); };

    const std::vector<std::string> plain = paint(local(), std::nullopt);
    ASSERT_GT(plain.size(), 3u);
    EXPECT_FALSE(fs::exists(records));
    EXPECT_EQ(paint(local(), records), plain);  // keeps a record
    EXPECT_EQ(record_count(), 1);
    EXPECT_EQ(paint(local(), records), plain);  // the restart: from the record

    // The chat went on: turns appended since the record.
    for (int n = 0; n < 3; ++n) {
        (void)ctl::append_transcript_item(user_row("u-more-" + std::to_string(n), "more", 5000 + 2 * n), "T", root);
        (void)ctl::append_transcript_item(
            full_bubble_row("R-more-" + std::to_string(n), 5001 + 2 * n, json::object{{"content", "ok"}, {"isDone", true}}),
            "T", root);
    }
    const std::vector<std::string> grown = paint(local(), std::nullopt);
    EXPECT_NE(grown, plain);
    EXPECT_EQ(paint(local(), records), grown);

    // A store without a local root neither reads nor writes records.
    fs::remove_all(records);
    auto remote = recording();
    remote->hide_root_path = true;
    EXPECT_EQ(paint(remote, records), grown);
    EXPECT_FALSE(fs::exists(records));
}

TEST_F(HydrateTest, AGiantChatWithoutAScanRecordIsPaintedFromItsTailAndIndexedAfterAsAColdPassWould)
{
    const fs::path records = tmp.path() / "cache/transcript-scans";
    const fs::path cold_records = tmp.path() / "cache/cold-scans";
    auto only_record = [](const fs::path& dir) {
        std::vector<fs::path> out;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path());
        return out;
    };
    struct Case {
        std::string name;
        int appended_while_indexed;  ///< turns a writer appends right after the paint
    };
    for (const Case& c : {Case{"as painted", 0}, Case{"a writer appending meanwhile", 3}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(records);
        fs::remove_all(cold_records);
        bench_transcript::write_transcript_turns(transcript_path("T"), 12'000'000, 600);
        const std::optional<ctl::StatPair> painted_at = ctl::LocalMetaStore(root).stat("meta/chats/T.jsonl");
        forget_messages();
        auto s = make(Make{.store = std::make_shared<ctl::LocalMetaStore>(root), .tid = "T", .scan_records = records});
        ctl::ChatControllerHydratePeer peer{*s};
        const ctl::Rows rows = hydrate(s, "T");
        const json::object envelope = on_loop([&] { return s->history_envelope(rows, "T"); });
        for (int n = 0; n < c.appended_while_indexed; ++n)
            (void)ctl::append_transcript_item(user_row("u-late-" + std::to_string(n), "late", 9000 + n), "T", root);
        settle_index(s);

        // The index: every user turn before the painted window, as a cold
        // pass over the file the paint read finds them.
        const std::vector<std::int64_t> turns =
            ctl::scan_transcript("T", ctl::MetaRoot(root), {.stat = painted_at, .users = true}).user_offsets;
        ASSERT_TRUE(on_loop([&] { return peer.older_byte_cursor(); }).has_value());
        const std::int64_t boundary = *on_loop([&] { return peer.older_byte_cursor(); });
        const auto older = std::count_if(turns.begin(), turns.end(), [&](std::int64_t at) { return at < boundary; });
        EXPECT_GT(older, 0);
        EXPECT_EQ(on_loop([&] { return peer.older_end_idx(); }), older);
        EXPECT_EQ(on_loop([&] { return peer.older_turn_count(); }), older);

        // The paint's count: exact when the index came first, else "more"
        // without the disk's turns, and the same items sent again with them.
        EXPECT_EQ(envelope.at("has_more"), true);
        const json::array& items = envelope.at("items").as_array();
        std::int64_t shown_count = envelope.at("hidden_count").as_int64();
        for (const json::object& msg : messages("history")) {
            if (msg.at("task_id") == "T" && msg.at("items").as_array() == items && msg.at("hidden_count") != shown_count) {
                EXPECT_EQ(msg.at("hidden_count").as_int64(), shown_count + older);
                EXPECT_EQ(msg.at("has_more"), true);
                shown_count = msg.at("hidden_count").as_int64();
            }
        }
        // A restart paints from the record, the count in its first message.
        auto again = make(Make{.store = std::make_shared<ctl::LocalMetaStore>(root), .tid = "T", .scan_records = records});
        const ctl::Rows again_rows = hydrate(again, "T");
        const json::object restarted = on_loop([&] { return again->history_envelope(again_rows, "T"); });
        if (c.appended_while_indexed == 0)
            EXPECT_EQ(restarted.at("hidden_count").as_int64(), shown_count);

        // The record the pass kept is the one a cold pass over the file as
        // painted keeps, byte for byte, a writer's appends beside it or not.
        (void)ctl::scan_transcript("T", ctl::MetaRoot(root),
                                   {.stat = painted_at, .users = true, .record_dir = cold_records});
        const std::vector<fs::path> kept = only_record(records);
        const std::vector<fs::path> cold = only_record(cold_records);
        ASSERT_EQ(kept.size(), 1u);
        ASSERT_EQ(cold.size(), 1u);
        EXPECT_EQ(kept.front().filename(), cold.front().filename());
        EXPECT_EQ(common::testing::slurp(kept.front()), common::testing::slurp(cold.front()));
        settle_index(again);
    }
}

TEST_F(HydrateTest, LoadOlderRightAfterAPaintWithoutARecordWaitsForTheIndexAndPagesAsFromOne)
{
    bench_transcript::write_transcript_turns(transcript_path("T"), 12'000'000, 600);
    const fs::path records = tmp.path() / "cache/transcript-scans";
    // Every page of a fresh session's paint, asked for as soon as it is
    // painted: the pages, their "has_more" and "hidden_count".
    auto pages = [&](std::optional<fs::path> dir) {
        auto s = make(Make{.store = std::make_shared<ctl::LocalMetaStore>(root), .tid = "T", .scan_records = dir});
        std::vector<std::string> out;
        const ctl::Rows rows = hydrate(s, "T");
        (void)on_loop([&] { return s->history_envelope(rows, "T"); });
        for (int page = 0; page < 1000; ++page) {
            const json::object older = on_loop([&] { return s->take_older_history(); });
            out.push_back(json::serialize(older));
            if (older.at("has_more") != true)
                break;
        }
        settle_index(s);
        return out;
    };
    // Pages are large: a mismatch names the first page that differs.
    auto expect_same = [](const std::vector<std::string>& got, const std::vector<std::string>& want) {
        EXPECT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
            if (got[i] != want[i]) {
                ADD_FAILURE() << "page " << i << " differs: " << got[i].substr(0, 300) << " ... against "
                              << want[i].substr(0, 300);
                return;
            }
        }
    };
    const std::vector<std::string> without = pages(records);  // keeps the record after its paint
    ASSERT_GT(without.size(), 3u);
    expect_same(pages(records), without);  // from the record: the index came with the paint
    expect_same(pages(std::nullopt), without);
}

TEST_F(HydrateTest, PaintsAgainOrAChatLeftWhileItsIndexIsBuiltNeverLeaveAWrongRecordOrIndex)
{
    bench_transcript::write_transcript_turns(transcript_path("T"), 12'000'000, 600);
    const std::optional<ctl::StatPair> painted_at = ctl::LocalMetaStore(root).stat("meta/chats/T.jsonl");
    const fs::path cold_records = tmp.path() / "cache/cold-scans";
    (void)ctl::scan_transcript("T", ctl::MetaRoot(root), {.stat = painted_at, .users = true, .record_dir = cold_records});
    auto only = [](const fs::path& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            out.push_back(common::testing::slurp(it->path()));
        return out;
    };
    const std::vector<std::string> cold = only(cold_records);
    ASSERT_EQ(cold.size(), 1u);
    const std::vector<std::int64_t> turns = ctl::scan_transcript_user_offsets("T", ctl::MetaRoot(root));

    struct Case {
        std::string name;
        int paints;  ///< paints of the chat one after another, each without waiting for the index
        bool leave;  ///< the chat is left right after them
    };
    for (const Case& c : {Case{"painted twice", 2, false}, Case{"painted three times", 3, false},
                          Case{"painted and left", 1, true}, Case{"painted twice and left", 2, true}}) {
        SCOPED_TRACE(c.name);
        const fs::path records = tmp.path() / ("cache/scans-" + std::to_string(c.paints) + (c.leave ? "-left" : ""));
        auto s = make(Make{.store = std::make_shared<ctl::LocalMetaStore>(root), .tid = "T", .scan_records = records});
        ctl::ChatControllerHydratePeer peer{*s};
        for (int n = 0; n < c.paints; ++n)
            (void)hydrate(s, "T");
        if (c.leave)
            on_loop([&] { peer.leave_chat(); });
        settle_index(s);
        // At most the one record, and only the one a cold pass keeps.
        const std::vector<std::string> kept = only(records);
        EXPECT_LE(kept.size(), 1u);
        if (!kept.empty())
            EXPECT_EQ(kept.front(), cold.front());
        if (c.leave) {
            EXPECT_FALSE(on_loop([&] { return peer.older_byte_cursor(); }).has_value());
            continue;
        }
        EXPECT_EQ(kept.size(), 1u);
        const std::int64_t boundary = *on_loop([&] { return peer.older_byte_cursor(); });
        EXPECT_EQ(on_loop([&] { return peer.older_end_idx(); }),
                  std::count_if(turns.begin(), turns.end(), [&](std::int64_t at) { return at < boundary; }));
    }
}

TEST_F(HydrateTest, OfflineTheLocalHistoryIsTheAnswer)
{
    write_rows("T", {user_row("u1", "hello", 1),
                     full_bubble_row("R1", 2, json::object{{"content", "hi"}, {"isDone", true}})});
    auto s = make(std::make_shared<ctl::LocalMetaStore>(root));
    EXPECT_EQ(ids_or_blank(hydrate(s, "")), (std::vector<std::string>{"u1", "b-R1"}));
    // An empty chat stays empty: nothing imported, no message.
    EXPECT_TRUE(hydrate(s, "E").empty());
    EXPECT_TRUE(messages("error").empty());
}

TEST_F(HydrateTest, AFailedOnOpenMigrationIsLoggedOnceAndNotRetried)
{
    // A chat in the old flat format whose read for the conversion fails.
    write_rows("T", {user_row("u1", "hello", 1),
                     json::object{{"id", "a1"}, {"kind", "assistant"}, {"run_id", "R1"}, {"seq", 2}, {"text", "hi"}}});
    auto store = recording();
    store->before_read = [](std::string_view rel) {
        if (rel == "meta/chats/T.jsonl")
            throw std::runtime_error("disk gone");
    };
    auto s = make(store);
    ctl::ChatControllerHydratePeer peer{*s};
    common::testing::LogCapture logs(64, spdlog::level::debug);
    (void)hydrate(s, "T");
    (void)hydrate(s, "T");
    std::size_t attempts = 0;
    for (const auto& line : logs.lines())
        attempts += line.find("legacy chat migration read failed") != std::string::npos;
    EXPECT_EQ(attempts, 1u);
    EXPECT_TRUE(peer.migrated_chat_ids().contains("T"));

    // A migration that raises is logged at debug level; an id that cannot
    // name a file fails the paint with a clear error and writes nothing.
    EXPECT_THROW(hydrate(s, "../../x"), common::UnsafeIdError);
    EXPECT_NE(logs.text().find("on-open chat migration failed for ../../x"), std::string::npos);
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_FALSE(fs::exists(tmp.path() / "x"));
}

// Against the stand-in router, signed in on chat "T".
struct HydrateIntegration : HydrateTest {
    ctl::testing::RouterStandIn* router = nullptr;

    void SetUp() override
    {
        HydrateTest::SetUp();
        router = &sign_in_on("T");
    }

    void TearDown() override
    {
        HydrateTest::TearDown();
        sign_out();
    }

    std::shared_ptr<ctl::ChatController> signed_in()
    {
        auto s = make(Make{.store = nullptr, .tid = "", .shared = shared, .router_url = router->url()});
        on_loop([&] { return s->ensure_started(); });
        EXPECT_TRUE(s->ready()) << s->error().value_or("");
        return s;
    }

    void transcript_fixture(const json::array& items)
    {
        router->control("/fixtures", json::object{{"kind", "transcript"}, {"task_id", "T"}, {"run_id", ""},
                                                  {"value", json::object{{"items", items}, {"ui_schema_version", 1}}}});
    }

    std::size_t transcript_requests()
    {
        std::size_t n = 0;
        for (const auto& r : router->requests())
            n += r.method == "GET" && r.path == "/api/v1/chat/tasks/T/transcript";
        return n;
    }
};

const json::array ROUTER_ITEMS{
    json::object{{"id", "r-u1"}, {"kind", "user"}, {"text", "from the router"}, {"seq", 1}},
    json::object{{"id", "r-b1"}, {"kind", "bubble"}, {"run_id", "R1"}, {"seq", 2},
                 {"bubble", json::object{{"content", "the answer"}, {"isDone", true}}}},
};

TEST_F(HydrateIntegration, AnEmptyChatIsImportedWrittenStampedAndPainted)
{
    transcript_fixture(ROUTER_ITEMS);
    auto s = signed_in();
    ctl::ChatControllerHydratePeer peer{*s};
    const ctl::Rows rows = hydrate(s, "T");
    EXPECT_EQ(ids_or_blank(rows), (std::vector<std::string>{"r-u1", "r-b1"}));
    EXPECT_EQ(ids_or_blank(ctl::load_transcript("T", root)), (std::vector<std::string>{"r-u1", "r-b1"}));
    EXPECT_EQ(ctl::load_task_state("T", root).at("ui_schema_version"), 1);
    EXPECT_EQ(on_loop([&] { return peer.local_ui_schema_version(); }), 1);
    EXPECT_TRUE(messages("error").empty());
}

TEST_F(HydrateIntegration, AFailingImportSendsOneErrorAndPaintsNothing)
{
    router->answer(json::object{{"method", "GET"}, {"path", "/api/v1/chat/tasks/T/transcript"}, {"status", 500}});
    auto s = signed_in();
    ctl::ChatControllerHydratePeer peer{*s};
    common::testing::LogCapture logs(64, spdlog::level::warn);
    EXPECT_TRUE(hydrate(s, "T").empty());
    EXPECT_NE(logs.text().find("hydrate import failed"), std::string::npos);
    // The background repair tries again quietly.
    EXPECT_TRUE(eventually([&] { return !on_loop([&] { return peer.repair_inflight(); }); }));
    const auto errors = messages("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].at("message"), "history import failed; keeping local history");
    EXPECT_EQ(errors[0].at("recoverable"), true);
    EXPECT_EQ(errors[0].at("task_id"), "T");
    EXPECT_FALSE(fs::exists(transcript_path("T")));
}

TEST_F(HydrateIntegration, WithoutTheTunnelOnlyTheLocalHistoryIsReadAndTheRouterIsNotAsked)
{
    transcript_fixture(ROUTER_ITEMS);
    auto s = signed_in();
    ctl::ChatControllerHydratePeer peer{*s};
    on_loop([&] { peer.c.set_shared_tunnel(nullptr); });
    router->clear();
    EXPECT_TRUE(hydrate(s, "T").empty());
    write_rows("T", {user_row("u1", "mine", 1)});
    EXPECT_EQ(ids_or_blank(hydrate(s, "T")), (std::vector<std::string>{"u1"}));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(router->requests().empty());
    EXPECT_FALSE(fs::exists(root / ".plimo/meta/chats/T.state.json") &&
                 ctl::load_task_state("T", root).contains("ui_schema_version"));
}

TEST_F(HydrateIntegration, ATornTailIsReplacedByTheRoutersCopyWithoutStampingTheState)
{
    transcript_fixture(ROUTER_ITEMS);
    write_rows("T", {user_row("u1", "mine", 1)}, R"({"kind": "bubble", "run_id": "R1", "bub)");
    auto s = signed_in();
    ctl::ChatControllerHydratePeer peer{*s};
    // The background repair that follows the paint sets the chat's version
    // once it has imported the transcript again: every transcript answer
    // waits, so that it cannot be done before the version is read below.
    router->control("/delays", json::object{{"method", "GET"}, {"path", "/api/v1/chat/tasks/T/transcript"},
                                            {"delay_ms", 500}});
    const ctl::Rows rows = hydrate(s, "T");
    EXPECT_EQ(ids_or_blank(rows), (std::vector<std::string>{"r-u1", "r-b1"}));
    EXPECT_EQ(on_loop([&] { return peer.local_ui_schema_version(); }), 1);
    // The state file and the per-chat version keep what hydration read.
    EXPECT_EQ(on_loop([&] { return peer.schema_version_by_tid().at("T"); }), 0);
    EXPECT_GE(transcript_requests(), 1u);
    EXPECT_TRUE(eventually([&] { return !on_loop([&] { return peer.repair_inflight(); }); }));
    EXPECT_EQ(ids_or_blank(ctl::load_transcript("T", root)), (std::vector<std::string>{"r-u1", "r-b1"}));
    router->control("/delays", json::object{{"method", "GET"}, {"path", "/api/v1/chat/tasks/T/transcript"},
                                            {"delay_ms", 0}});
}

TEST_F(HydrateIntegration, ARowWrittenDuringTheTornTailImportSurvivesAndTheLocalRowsArePainted)
{
    transcript_fixture(ROUTER_ITEMS);
    write_rows("T", {user_row("u1", "mine", 1)}, R"({"kind": "bubble", "run_id": "R1", "bub)");
    auto s = signed_in();
    router->control("/delays", json::object{{"method", "GET"}, {"path", "/api/v1/chat/tasks/T/transcript"},
                                            {"delay_ms", 1500}});
    router->clear();
    auto painting = std::async(std::launch::async, [&] { return hydrate(s, "T"); });
    ASSERT_TRUE(eventually([&] { return transcript_requests() == 1; }));
    (void)ctl::append_transcript_item(user_row("u2", "sent meanwhile", 3), "T", root);
    const ctl::Rows rows = painting.get();
    EXPECT_EQ(ids_or_blank(rows), (std::vector<std::string>{"u1"}));
    const auto stored = ids_or_blank(ctl::load_transcript("T", root));
    EXPECT_NE(std::find(stored.begin(), stored.end(), "u2"), stored.end());
    EXPECT_NE(std::find(stored.begin(), stored.end(), "u1"), stored.end());
    router->control("/delays", json::object{{"method", "GET"}, {"path", "/api/v1/chat/tasks/T/transcript"},
                                            {"delay_ms", 0}});
}

// --- Detail on demand ----------------------------------------------------------------------------

// A transcript whose run R1 has three thinking blocks, the first blank, and
// three tool calls.
struct DetailTest : HydrateTest {
    void SetUp() override
    {
        HydrateTest::SetUp();
        json::array blocks{json::object{{"content", "   "}}, json::object{{"content", "first block"}},
                           json::object{{"content", "second block"}}};
        json::array calls{
            json::object{{"toolCallId", "c1"}, {"tool", "Read"}, {"args", json::object{{"path", "a.txt"}}},
                         {"result", "full result"}, {"status", "completed"}},
            json::object{{"toolCallId", "c2"}, {"tool", "Read"}, {"args", nullptr}, {"status", "completed"}},
            json::object{{"tool_call_id", "c3"}, {"tool", "Read"}, {"args", json::object{{"x", 1}}}},
        };
        write_rows("T", {user_row("u1", "hello", 1),
                         full_bubble_row("R1", 2, json::object{{"content", "answer"}, {"thinking", blocks},
                                                               {"toolCalls", calls}, {"isDone", true}})});
    }
};

TEST_F(DetailTest, ABlockHeldByTheRunBlobReadsOnlyTheBlobFile)
{
    auto store = recording();
    ctl::save_thinking_blob(*store, "T", "R1", 1, "", 3, "the whole second block");
    ctl::save_thinking_blob(*store, "T", "R1", 0, "", 1, "");  // held, with empty text
    auto s = make(store);
    store->content_reads = 0;
    store->calls = 0;

    json::object reply = thinking(s, "", "R1", 1);
    EXPECT_EQ(reply, (json::object{{"type", "thinking_full"}, {"run_id", "R1"}, {"block_index", 1},
                                   {"content", "the whole second block"}}));
    EXPECT_EQ(store->content_reads.load(), 1);  // the blob file, not the transcript

    // Empty text in the blob is the answer too: the transcript stays unread.
    store->content_reads = 0;
    EXPECT_EQ(thinking(s, "T", "R1", 0).at("content"), "");
    EXPECT_EQ(store->content_reads.load(), 1);

    // A tool blob whose result is null answers null, also without the transcript.
    ctl::save_tool_blob(*store, "T", "R1", "c1", json::object{{"path", "whole.txt"}}, nullptr);
    store->content_reads = 0;
    EXPECT_EQ(tool(s, "T", "R1", " c1 "),
              (json::object{{"type", "tool_full"}, {"run_id", "R1"}, {"tool_call_id", "c1"},
                            {"args", json::object{{"path", "whole.txt"}}}, {"result", nullptr}}));
    EXPECT_EQ(store->content_reads.load(), 1);
}

TEST_F(DetailTest, WithoutABlobRowTheTranscriptsFirstBubbleOfTheRunAnswers)
{
    auto s = make(std::make_shared<ctl::LocalMetaStore>(root));
    struct Case {
        const char* name;
        std::string run;
        std::int64_t index;
        std::string content;
    };
    const Case cases[] = {
        {"a blank first block is not counted", "R1", 0, "first block"},
        {"the next one", " R1 ", 1, "second block"},
        {"one past the last", "R1", 2, ""},
        {"negative", "R1", -1, ""},
        {"another run", "R2", 0, ""},
    };
    for (const auto& c : cases) {
        json::object reply = thinking(s, "T", c.run, c.index);
        EXPECT_EQ(reply.at("content"), c.content.c_str()) << c.name;
        EXPECT_EQ(reply.at("block_index"), c.index) << c.name;
        EXPECT_EQ(reply.at("run_id"), c.run == "R2" ? "R2" : "R1") << c.name;
    }

    struct ToolCase {
        const char* name;
        std::string call;
        json::value args;
        json::value result;
    };
    const ToolCase tools[] = {
        {"found", "c1", json::object{{"path", "a.txt"}}, "full result"},
        {"args null and no result", "c2", json::object{}, nullptr},
        {"stored under another key only", "c3", json::object{}, nullptr},
        {"unknown", "c9", json::object{}, nullptr},
    };
    for (const auto& c : tools) {
        json::object reply = tool(s, "T", "R1", c.call);
        EXPECT_EQ(reply.at("args"), c.args) << c.name;
        EXPECT_EQ(reply.at("result"), c.result) << c.name;
    }
}

TEST_F(DetailTest, BlankAndUnsafeIdsAnswerEmptyAndOpenNothing)
{
    struct Case {
        const char* name;
        std::string session_chat;
        std::string task;
        std::string run;
    };
    const Case cases[] = {
        {"blank run id", "T", "T", "  "},
        {"task id of spaces does not fall back", "T", "   ", "R1"},
        {"no task id and no chat", "", "", "R1"},
        {"run id climbing out", "T", "T", "../../x"},
        {"task id climbing out", "T", "../../x", "R1"},
        {"both", "T", "../../x", "../../x"},
    };
    for (const auto& c : cases) {
        auto store = recording();
        auto s = make(store, c.session_chat);
        json::object think = thinking(s, c.task, c.run, 1);
        EXPECT_EQ(think.at("content"), "") << c.name;
        EXPECT_EQ(think.at("block_index"), 1) << c.name;
        EXPECT_EQ(think.at("run_id"), common::strip(c.run).c_str()) << c.name;
        json::object call = tool(s, c.task, c.run, "c1");
        EXPECT_EQ(call.at("args"), json::object{}) << c.name;
        EXPECT_EQ(call.at("result"), nullptr) << c.name;
        EXPECT_EQ(store->calls.load(), 0) << c.name;
    }
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_FALSE(fs::exists(tmp.path() / "x"));
}

TEST_F(DetailTest, AFailingBlobReadFallsBackToTheTranscriptAndAFolderTranscriptAnswersEmpty)
{
    auto store = recording();
    store->before_read = [](std::string_view rel) {
        if (rel.find("blobs") != std::string_view::npos)
            throw std::runtime_error("blob storage broken");
    };
    ctl::save_thinking_blob(*store, "T", "R1", 0, "", 1, "from the blob");
    auto s = make(store);
    common::testing::LogCapture logs(64, spdlog::level::debug);
    EXPECT_EQ(thinking(s, "T", "R1", 0).at("content"), "first block");
    EXPECT_NE(logs.text().find("get_thinking_full blob failed: blob storage broken"), std::string::npos);

    // A transcript that is a folder: the empty answer.
    fs::create_directories(root / ".plimo/meta/chats/D.jsonl");
    EXPECT_EQ(thinking(s, "D", "R1", 0).at("content"), "");
    const json::object call = tool(s, "D", "R1", "c1");
    EXPECT_EQ(call.at("args"), json::object{});
    EXPECT_EQ(call.at("result"), nullptr);
}

} // namespace
