// The chat session's history supply: full thinking and tool detail on demand
// from the run blobs and the transcript.
#include "quorv_ai_agent_vyn/control/chat_controller.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/testing/recording_store.hpp"

namespace quorv_ai_agent_vyn::control {

// Reaches the session's fields for the history tests.
struct ChatControllerHydratePeer {
    // Held by reference, so the peer must not outlive the session; make() uses it as a temporary.
    ChatController& c;

    // Returns the session's pointer itself, not a copy, so assigning to the result installs a new
    // state.
    std::shared_ptr<BootstrapState>& state() { return c.state_; }
};

} // namespace quorv_ai_agent_vyn::control

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using common::testing::spit;
using namespace std::chrono_literals;

// Runs sessions on a real event loop over a temporary folder, while the test thread waits for each
// answer. Member order matters: sessions is declared last and so destroyed first, before the pool,
// loop and clock that the sessions were given.
struct HydrateTest : ::testing::Test {
    common::ScaledClock fast{50.0};
    process_test::TempDir tmp;
    // Initialised from tmp, so it must stay declared after it.
    fs::path root = tmp.path() / "ws";
    std::vector<json::object> received;  // on the loop
    common::EventLoop loop;
    common::WorkerPool pool{2};
    std::vector<std::shared_ptr<ctl::ChatController>> sessions;

    void SetUp() override
    {
        loop.start();
        fs::create_directories(root);
        // These two calls reset state kept outside any session, so a test doesn't start with what
        // an earlier one left there.
        ctl::set_active_task_id("");
        ctl::reset_active_meta_store();
    }

    template <class F>
    auto on_loop(F fn)
    {
        // Hands back the coroutine's result as an ordinary return value, which lets the tests
        // compare replies without being coroutines themselves.
        return common::run_blocking_on_loop(loop, std::move(fn));
    }

    void TearDown() override
    {
        // Stopping is awaited for each session before the list is cleared, and both happen on the
        // loop. The test body has returned by then, so its own pointers to the sessions are
        // already gone.
        on_loop([this]() -> asio::awaitable<void> {
            for (auto& s : sessions)
                co_await s->stop_background();
            sessions.clear();
        });
    }

    // A session without a router; on chat `tid` unless it is empty (then
    // without a state).
    std::shared_ptr<ctl::ChatController> make(ctl::MetaStorePtr store, const std::string& tid = "T")
    {
        ctl::ChatControllerOptions o;
        o.router_url = "http://127.0.0.1:9";
        o.root = root;
        o.meta_store = std::move(store);
        o.executor = loop.executor();
        // The pool and clock are passed as plain pointers to fixture members; the fixture keeps
        // ownership.
        o.pool = &pool;
        o.clock = &fast;
        auto s = ctl::ChatController::create(std::move(o));
        auto sink = std::make_shared<const ctl::EmitFn>([this](const json::object& msg) -> asio::awaitable<void> {
            received.push_back(msg);
            co_return;
        });
        s->add_emitter(sink);
        if (!tid.empty()) {
            auto state = std::make_shared<ctl::BootstrapState>();
            state->task_id = tid;
            // Set before the session is handed out, so the first request already sees the chat id.
            // That id is what an empty task id in a request falls back to.
            ctl::ChatControllerHydratePeer{*s}.state() = state;
        }
        // Registered here so that TearDown stops it; a session created without this step would not
        // be stopped.
        sessions.push_back(s);
        return s;
    }

    std::shared_ptr<control_test::RecordingStore> recording()
    {
        // Wraps a local store on the same root, so it sees the transcripts that write_rows puts on
        // disk, while those direct writes don't touch its counters.
        return std::make_shared<control_test::RecordingStore>(std::make_shared<ctl::LocalMetaStore>(root));
    }

    void write_rows(const std::string& tid, const std::vector<json::object>& rows)
    {
        // The rows are joined with nothing added between them, so any line ending has to come from
        // serialise_row.
        std::string text;
        for (const auto& row : rows)
            text += ctl::serialise_row(row);
        spit(root / ".plimo/meta/chats" / (tid + ".jsonl"), text);
    }

    json::object thinking(const std::shared_ptr<ctl::ChatController>& s, std::string tid, std::string rid,
                          std::int64_t index)
    {
        // Capturing by reference is sound because on_loop blocks: tid and rid are copies owned by
        // this call and stay alive until the reply is there.
        return on_loop([&] { return s->get_thinking_full(tid, rid, index); });
    }
    json::object tool(const std::shared_ptr<ctl::ChatController>& s, std::string tid, std::string rid,
                      std::string call)
    {
        return on_loop([&] { return s->get_tool_full(tid, rid, call); });
    }
};

json::object user_row(const std::string& id, const std::string& text, std::int64_t seq)
{
    return json::object{{"id", id}, {"kind", "user"}, {"text", text}, {"seq", seq}, {"ts", "2026-01-01T00:00:00+00:00"}};
}

json::object bubble_row(const std::string& run, std::int64_t seq, json::object bubble)
{
    // The row id is derived from the run, for example "b-R1" for R1, so two bubbles written for
    // one run would share an id.
    return json::object{{"id", "b-" + run},   {"kind", "bubble"}, {"run_id", run},
                        {"seq", seq},         {"ts", "2026-01-01T00:00:01+00:00"},
                        {"bubble", std::move(bubble)}};
}

// --- Detail on demand ----------------------------------------------------------------------------

// A transcript whose run R1 has three thinking blocks, the first blank, and
// three tool calls.
struct DetailTest : HydrateTest {
    // The base set-up goes first because it creates the root folder and starts the loop.
    void SetUp() override
    {
        HydrateTest::SetUp();
        // The blank block shifts the numbering: stored position 1, "first block", is requested as
        // index 0, and "second block" as index 1.
        json::array blocks{json::object{{"content", "   "}}, json::object{{"content", "first block"}},
                           json::object{{"content", "second block"}}};
        // The calls differ in shape on purpose: c1 is complete, c2 has null args and no result,
        // and c3 carries its id under "tool_call_id" instead of "toolCallId".
        json::array calls{
            json::object{{"toolCallId", "c1"}, {"tool", "Read"}, {"args", json::object{{"path", "a.txt"}}},
                         {"result", "full result"}, {"status", "completed"}},
            json::object{{"toolCallId", "c2"}, {"tool", "Read"}, {"args", nullptr}, {"status", "completed"}},
            json::object{{"tool_call_id", "c3"}, {"tool", "Read"}, {"args", json::object{{"x", 1}}}},
        };
        write_rows("T", {user_row("u1", "hello", 1),
                         bubble_row("R1", 2, json::object{{"content", "answer"}, {"thinking", blocks},
                                                          {"toolCalls", calls}, {"isDone", true}})});
    }
};

TEST_F(DetailTest, ABlockHeldByTheRunBlobReadsOnlyTheBlobFile)
{
    auto store = recording();
    ctl::save_thinking_blob(*store, "T", "R1", 1, "", 3, "the whole second block");
    ctl::save_thinking_blob(*store, "T", "R1", 0, "", 1, "");  // held, with empty text
    auto s = make(store);
    // Zeroed after the blobs are saved and the session is made, so the counts below belong to the
    // requests alone.
    store->content_reads = 0;
    store->calls = 0;

    // The empty task id makes the session use its own chat, "T", which is where the blob was
    // saved.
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
    // The transcript holds "a.txt" and "full result" for c1, so "whole.txt" with a null result can
    // only come from the blob. The padded call id is trimmed before the lookup and in the reply.
    EXPECT_EQ(tool(s, "T", "R1", " c1 "),
              (json::object{{"type", "tool_full"}, {"run_id", "R1"}, {"tool_call_id", "c1"},
                            {"args", json::object{{"path", "whole.txt"}}}, {"result", nullptr}}));
    EXPECT_EQ(store->content_reads.load(), 1);
}

TEST_F(DetailTest, WithoutABlobRowTheTranscriptsFirstBubbleOfTheRunAnswers)
{
    // No blob is saved in this test, so the answers have to come from the transcript.
    auto s = make(std::make_shared<ctl::LocalMetaStore>(root));
    struct Case {
        const char* name;
        std::string run;
        std::int64_t index;
        std::string content;
    };
    // With the blank block left out, the run has two blocks, so 0 and 1 find text, while 2 and -1
    // give empty content instead of an error.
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
        // The reply carries the trimmed run id, so " R1 " comes back as "R1"; an unknown run is
        // still echoed.
        EXPECT_EQ(reply.at("run_id"), c.run == "R2" ? "R2" : "R1") << c.name;
    }

    struct ToolCase {
        const char* name;
        std::string call;
        json::value args;
        json::value result;
    };
    // A call that isn't found answers like one stored with null args and no result: an empty
    // object and null. The c3 case shows that an id under "tool_call_id" is not matched in the
    // transcript.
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
    // Only a truly empty task id falls back to the session's chat: three spaces stay blank and
    // give the empty answer, although chat "T" has run R1. With no session chat either, there is
    // nothing to fall back to.
    const Case cases[] = {
        {"blank run id", "T", "T", "  "},
        {"task id of spaces does not fall back", "T", "   ", "R1"},
        {"no task id and no chat", "", "", "R1"},
        {"run id climbing out", "T", "T", "../../x"},
        {"task id climbing out", "T", "../../x", "R1"},
        {"both", "T", "../../x", "../../x"},
    };
    for (const auto& c : cases) {
        // A new store for each case starts its counter at zero, so the final check covers creating
        // the session as well as both requests.
        auto store = recording();
        auto s = make(store, c.session_chat);
        json::object think = thinking(s, c.task, c.run, 1);
        EXPECT_EQ(think.at("content"), "") << c.name;
        EXPECT_EQ(think.at("block_index"), 1) << c.name;
        // Even a refused run id is echoed after trimming: "  " comes back as "", and "../../x"
        // unchanged.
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
    // Fails only reads whose path contains "blobs", so the transcript of the same chat stays
    // readable.
    store->before_read = [](std::string_view rel) {
        if (rel.find("blobs") != std::string_view::npos)
            throw std::runtime_error("blob storage broken");
    };
    // The blob's text differs from the transcript's "first block", so the content returned shows
    // which source answered.
    ctl::save_thinking_blob(*store, "T", "R1", 0, "", 1, "from the blob");
    auto s = make(store);
    // Must exist before the request, since the failure is logged while the request runs.
    common::testing::LogCapture logs(64, spdlog::level::debug);
    EXPECT_EQ(thinking(s, "T", "R1", 0).at("content"), "first block");
    EXPECT_NE(logs.text().find("get_thinking_full blob failed: blob storage broken"), std::string::npos);

    // A transcript that is a folder: the empty answer.
    fs::create_directories(root / ".plimo/meta/chats/D.jsonl");
    EXPECT_EQ(thinking(s, "D", "R1", 0).at("content"), "");
    // Call c1 of run R1 exists in the session's own chat "T", so the empty answer also shows that
    // a named chat that can't be read is not replaced by that one.
    const json::object call = tool(s, "D", "R1", "c1");
    EXPECT_EQ(call.at("args"), json::object{});
    EXPECT_EQ(call.at("result"), nullptr);
}

} // namespace
