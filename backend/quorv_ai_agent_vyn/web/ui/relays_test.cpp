/*
 * Drives the file-change and terminal relays through a running event loop and checks what arrives
 * at recording receivers. In the file-change test, three chat sessions each write into an inbox
 * that the test thread polls. In the terminal tests, notices go to the relay by hand or come from
 * started sessions, and the messages are read from tabs viewing workspaces "wa" and "wb". Delivery
 * is asynchronous, so a test has to settle, or poll with a bound, before it reads a tab, and has
 * to clear earlier traffic before it counts messages. The wait calculation is tested alone, with
 * times passed in.
 */
#include "quorv_ai_agent_vyn/web/ui/relays.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/testing/hub_harness.hpp"
#include "quorv_ai_agent_vyn/control/testing/session_options.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/web/testing/terminal_tabs.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace ctl = control;

// The messages one session sent, from the loop; read by the test thread.
struct FsNoticeInbox {
    // Guards `messages`: the emitter appends on the loop while the test thread polls.
    std::mutex mutex;
    std::vector<json::object> messages;

    // Returns copies taken under the lock, so the caller can inspect them while the loop keeps
    // appending. Messages of other types that a session sends are left out and do not disturb the
    // counts.
    std::vector<json::object> fs_notices()
    {
        std::lock_guard lock(mutex);
        std::vector<json::object> out;
        for (const auto& m : messages)
            if (m.at("type") == "fs_changed") out.push_back(m);
        return out;
    }
};

// Three sessions, w1 to w3, each with its own inbox. Tests address session and inbox by the same
// index, which holds as long as the hub lists its sessions in the order SetUp ensured them.
class FsChangedRelayTest : public ctl::testing::HubHarness {
protected:
    void SetUp() override
    {
        // The loop has to run before the first on_loop call, which waits for its result.
        loop.start();
        // Installed before the hub and its sessions are created, so that it is in place when their
        // options are made.
        session_builds->adjust = [](ctl::ChatControllerOptions& o) { o.router_url = ctl::testing::NO_ROUTER; };
        hub = ctl::WorkspaceHub::create(hub_options());
        for (const char* id : {"w1", "w2", "w3"}) {
            fs::create_directories(tmp.path() / id);
            auto session = on_loop([&] { return hub->ensure_session(id, tmp.path() / id); });
            auto inbox = std::make_shared<FsNoticeInbox>();
            on_loop([&] {
                // The emitter holds the inbox by shared_ptr, so a message sent late in teardown
                // still has somewhere to go. The body never suspends while it holds the lock.
                session->add_emitter(std::make_shared<const ctl::EmitFn>(
                    [inbox](const json::object& msg) -> asio::awaitable<void> {
                        std::lock_guard lock(inbox->mutex);
                        inbox->messages.push_back(msg);
                        co_return;
                    }));
            });
            inboxes.push_back(inbox);
        }
    }

    // Waits (bounded) until every inbox but the `skipped` one holds a notice.
    void await_notices(std::size_t skipped)
    {
        // At most 500 rounds of 20 ms, about 10 seconds. Running out is not reported here; the
        // caller's own checks on the inboxes fail instead.
        for (int i = 0; i < 500; ++i) {
            bool all = true;
            for (std::size_t k = 0; k < inboxes.size(); ++k)
                if (k != skipped && inboxes[k]->fs_notices().empty()) all = false;
            if (all) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::vector<std::shared_ptr<FsNoticeInbox>> inboxes;
};

TEST_F(FsChangedRelayTest, EverySessionHearsOnceAndAFailingOneStopsNoOther)
{
    // The second session fails when told; the first and third still hear.
    auto failing = hub->sessions().at(1).second.get();
    // The session to fail is recognised by address alone; the hub owns it and outlives the relay's
    // calls. The injected notifier throws for that one and forwards to the real method for the
    // others.
    auto relay = fs_changed_relay(hub, [failing](ctl::ChatController& session, std::string_view path) {
        if (&session == failing) throw std::runtime_error("session gone");
        session.notify_fs_changed(path);
    });
    // Both calls run in one loop task, so no session can send between them. The repeated path must
    // therefore come out as one notice whose `paths` holds "src/a.py" once.
    common::run_blocking_on_loop(loop, [&relay] {
        relay("src/a.py");
        relay("src/a.py");
    });
    // Index 1 is the session that throws; waiting for it would use up the whole time limit.
    await_notices(1);
    for (std::size_t k : {0u, 2u}) {
        const auto notices = inboxes[k]->fs_notices();
        ASSERT_EQ(notices.size(), 1u) << k;
        EXPECT_EQ(notices[0].at("path"), "src/a.py");
        EXPECT_EQ(notices[0].at("paths"), (json::array{"src/a.py"}));
    }
    EXPECT_TRUE(inboxes[1]->fs_notices().empty());

    // The hook of the application tells every session.
    auto plain = fs_changed_relay(hub);
    common::run_blocking_on_loop(loop, [&plain] { plain("b.txt"); });
    // An index past the end skips no inbox. The first and third still hold their notice from the
    // first round, so what this really waits for is the second session's first one.
    await_notices(inboxes.size());
    EXPECT_EQ(inboxes[1]->fs_notices().size(), 1u);
    // Stops the sessions' background work one after another on the loop, and returns to the test
    // thread once the last has stopped.
    common::run_blocking_on_loop(loop, [this]() -> asio::awaitable<void> {
        for (const auto& [id, session] : hub->sessions()) co_await session->stop_background();
    });
}

// --- The terminal relay ------------------------------------------------------------------

namespace term = testing::term_test;

// Adds to the terminal tabs the means to hand-feed the relay, move the focus and hold the loop.
// Notices passed by hand do not change the session they name: after an "exited" notice the manager
// still lists it.
class PtyRelayTest : public term::TerminalTabs {
protected:
    // Hands one notice to the relay as the terminal manager would, then waits
    // until it has reached the tabs.
    void notice(const std::string& id, const std::string& reason, std::optional<std::string_view> data = std::nullopt,
                const std::string& workspace_id = {})
    {
        // With `workspace_id` left empty, the relay has to find the workspace from the session's
        // tag or from the focus.
        relay(id, reason, data, workspace_id);
        settle();
    }

    // Sets two separate things: the hub's focused workspace id, changed on the loop, and the
    // focused root, which is kept outside the hub. An empty id means no focus and nullopt means no
    // root, so each can be tested without the other.
    void focus(const std::string& id, std::optional<fs::path> root)
    {
        on_loop([&] { hub->set_focused_id(id); });
        mcp_os::set_focused_workspace_root(root);
    }

    // Settles first, because messages still on their way, such as those of a session just started,
    // would otherwise land after the clearing and be counted by the next check.
    void clear()
    {
        settle();
        tab_a->clear();
        tab_b->clear();
    }

    // Holds the loop in one task until released (at the latest when it goes
    // out of scope), so that what is handed to the relay meanwhile gathers.
    struct LoopHold {
        explicit LoopHold(common::EventLoop& loop)
        {
            // The task captures its own copy of the shared future, not the LoopHold, so it can
            // still be waking up when the object is destroyed.
            boost::asio::post(loop.executor(), [f = future] { f.wait(); });
        }
        // Also runs when a failed assertion leaves the scope early; without it the loop would stay
        // blocked and later waits on it would hang.
        ~LoopHold() { release(); }
        void release()
        {
            // Setting a promise twice throws, and from the destructor that would end the process,
            // so an explicit release followed by destruction must set it once.
            if (!released) gate.set_value();
            released = true;
        }
        // Declared before `future`, whose initializer reads it; members are initialized in
        // declaration order.
        std::promise<void> gate;
        std::shared_future<void> future = gate.get_future().share();
        bool released = false;
    };

    // The output of one session a tab received, decoded, and the size of its
    // largest message.
    static std::pair<std::string, std::size_t> output_of(const term::Inbox& inbox, const std::string& id,
                                                         std::size_t* messages = nullptr)
    {
        // Sizes are taken after decoding, because TERMINAL_OUT_MESSAGE_BYTES counts bytes before
        // encoding. Pieces are joined in order of arrival, so comparing the text also checks the
        // order.
        std::string text;
        std::size_t largest = 0;
        std::size_t count = 0;
        for (const auto& m : inbox.of_type("terminal_out")) {
            if (m.at("session_id").as_string() != id) continue;
            const std::string piece = common::base64_decode(m.at("data_b64").as_string());
            largest = std::max(largest, piece.size());
            text += piece;
            ++count;
        }
        if (messages) *messages = count;
        return {text, largest};
    }

    // Boost.JSON iterates an object in insertion order, so comparing these lists checks the order
    // of the fields as well as their names.
    static std::vector<std::string> keys(const json::object& o)
    {
        std::vector<std::string> out;
        for (const auto& kv : o) out.emplace_back(kv.key());
        return out;
    }
};

TEST_F(PtyRelayTest, NoticesBeforeAnyTabConnectedReachNobody)
{
    const std::string id = start(dir_a.string(), "wa");
    // Kept alive through the test, so the notices are dropped because this hub has no loop, not
    // because the weak pointer expired.
    auto unbound = std::make_shared<UiHub>();
    const auto early = pty_change_relay(hub, unbound, *manager);
    clear();
    for (const char* reason : {"created", "output", "resized", "exited", "killed", "dismissed"}) {
        EXPECT_NO_THROW(early(id, reason, std::string_view("x"), "wa")) << reason;
        EXPECT_NO_THROW(early("t_gone", reason, std::nullopt, "")) << reason;
    }
    settle();
    EXPECT_EQ(tab_a->types(), std::vector<std::string>{});
}

TEST_F(PtyRelayTest, EachReasonGivesAStatusAndTheListFollowsOnlyTheLifeChanges)
{
    const std::string id = start(dir_a.string(), "wa");
    // Retried until the manager accepts it, which gives the status checks below known values: 90
    // columns and 40 rows.
    ASSERT_TRUE(term::eventually([&] { return manager->resize(id, 90, 40).at("ok") == true; }));
    struct Row {
        std::string reason;
        std::optional<std::string_view> data;
        std::vector<std::string> types;
    };
    // An "output" notice with empty data carries no chunk and so gives a status, as does an empty
    // reason. The list follows the last four reasons alone.
    const std::vector<Row> rows = {
        {"resized", std::nullopt, {"terminal_status"}},
        {"output", std::string_view(""), {"terminal_status"}},
        {"", std::nullopt, {"terminal_status"}},
        {"created", std::nullopt, {"terminal_status", "terminal_list"}},
        {"exited", std::nullopt, {"terminal_status", "terminal_list"}},
        {"killed", std::nullopt, {"terminal_status", "terminal_list"}},
        {"dismissed", std::nullopt, {"terminal_status", "terminal_list"}},
    };
    for (const Row& row : rows) {
        clear();
        notice(id, row.reason, row.data);
        EXPECT_EQ(tab_a->types(), row.types) << row.reason;
        EXPECT_EQ(tab_b->types(), std::vector<std::string>{}) << row.reason;
        const auto status = tab_a->of_type("terminal_status");
        ASSERT_EQ(status.size(), 1u) << row.reason;
        const json::object& s = status[0];
        EXPECT_EQ(s.at("session_id"), json::value(id));
        EXPECT_EQ(s.at("reason").as_string(), row.reason);
        EXPECT_EQ(s.at("cols"), 90);
        EXPECT_EQ(s.at("rows"), 40);
        EXPECT_EQ(s.at("workspace_id"), "wa");
        // The payload of a known session has no "dismissed" field, so its presence here shows that
        // the relay adds it for a dismissal.
        EXPECT_EQ(s.contains("dismissed"), row.reason == "dismissed") << row.reason;
        if (row.types.size() == 2) {
            const auto list = tab_a->of_type("terminal_list").at(0);
            EXPECT_EQ(list.at("workspace_id"), "wa");
            ASSERT_EQ(list.at("sessions").as_array().size(), 1u);
            EXPECT_EQ(list.at("sessions").at(0).at("session_id"), json::value(id));
            EXPECT_TRUE(list.at("scrollback_b64").as_object().contains(id));
        }
    }
    // The full status: every field read from the session, the reason last.
    const json::object full = session_status_payload(*manager, id, "resized");
    EXPECT_EQ(keys(full), (std::vector<std::string>{"type", "session_id", "running", "title", "pid", "exit_code", "seq",
                                                    "cols", "rows", "workspace_id", "reason"}));
    // The tab's last message came from the "dismissed" row, so it carries two fields more than the
    // bare payload above: "dismissed" and "ui_generation", both after the payload's own.
    EXPECT_EQ(keys(tab_a->of_type("terminal_status").at(0)),
              (std::vector<std::string>{"type", "session_id", "running", "title", "pid", "exit_code", "seq", "cols",
                                        "rows", "workspace_id", "reason", "dismissed", "ui_generation"}));
}

TEST_F(PtyRelayTest, RemovedSessionsReachTheirWorkspaceOrForADismissalTheFocusedOne)
{
    struct Row {
        std::string reason;
        std::optional<std::string_view> data;
        std::string workspace_id;
        std::string focused;
        std::vector<std::string> to_a;
    };
    // No session "t_gone" exists, so there is no tag or folder to go by, leaving the notice's
    // workspace id or, for a dismissal, the focus. The first row's message says "dismissed", yet
    // no list follows, since that is decided by the reason as reported, which was empty. The last
    // two rows have a focus, but are not dismissals, and reach nobody.
    const std::vector<Row> rows = {
        {"", std::nullopt, "wa", "", {"terminal_status"}},
        {"exited", std::nullopt, "wa", "", {"terminal_status", "terminal_list"}},
        {"dismissed", std::nullopt, "", "wa", {"terminal_status", "terminal_list"}},
        {"dismissed", std::nullopt, "", "", {}},
        {"exited", std::nullopt, "", "wa", {}},
        {"output", std::string_view("late"), "", "wa", {}},
    };
    for (const Row& row : rows) {
        focus(row.focused, std::nullopt);
        clear();
        notice("t_gone", row.reason, row.data, row.workspace_id);
        const std::string label = row.reason + "/" + row.workspace_id + "/" + row.focused;
        EXPECT_EQ(tab_a->types(), row.to_a) << label;
        EXPECT_EQ(tab_b->types(), std::vector<std::string>{}) << label;
        // Nothing was sent for such a row, and at(0) on an empty vector would throw.
        if (row.to_a.empty()) continue;
        const json::object s = tab_a->of_type("terminal_status").at(0);
        // Compared as text because equality of JSON objects ignores field order.
        EXPECT_EQ(json::serialize(s), json::serialize(json::object{
                                          {"type", "terminal_status"},
                                          {"session_id", "t_gone"},
                                          {"running", false},
                                          {"reason", row.reason.empty() ? "dismissed" : row.reason},
                                          {"dismissed", true},
                                          {"workspace_id", "wa"},
                                          {"ui_generation", 0},
                                      }))
            << label;
    }
}

TEST_F(PtyRelayTest, AnUntaggedSessionInTheFocusedRootJoinsTheFocusedWorkspaceForGood)
{
    // Focus is set before the sessions start, since their creation notices are what this part
    // tests.
    focus("wa", dir_a);
    const std::string inside = start((dir_a / "sub").string());
    const std::string outside = start(dir_b.string());
    ASSERT_TRUE(term::eventually([&] { return tab_a->of_type("terminal_list").size() == 1; }));
    settle();
    // The inside session's creation reached wa and tagged it; the outside
    // session's reached nobody.
    EXPECT_EQ(tag_of(inside), "wa");
    EXPECT_EQ(tag_of(outside), "");
    const auto created = tab_a->of_type("terminal_status");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].at("session_id"), json::value(inside));
    EXPECT_EQ(created[0].at("workspace_id"), "wa");
    EXPECT_TRUE(tab_b->types().empty());

    // Moving the focus does not move the tag. (A root holding neither
    // session: the outside one's late prompt must not be claimed meanwhile.)
    focus("wb", tmp.path() / "active");
    clear();
    notice(inside, "resized");
    EXPECT_EQ(tab_a->types(), std::vector<std::string>{"terminal_status"});
    EXPECT_TRUE(tab_b->types().empty());

    // Outside the focused root its notices are dropped, but a dismissal goes
    // to the focused workspace with its full status.
    focus("wa", dir_a);
    // Removes the status sent for the inside session, so that the one counted below can only come
    // from the dismissal.
    clear();
    notice(outside, "resized");
    EXPECT_TRUE(tab_a->types().empty());
    notice(outside, "dismissed");
    const auto status = tab_a->of_type("terminal_status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].at("workspace_id"), "wa");
    EXPECT_EQ(status[0].at("dismissed"), true);
    // The session still exists, so the dismissal carries its real state instead of the short form
    // for an unknown id, which says running: false.
    EXPECT_EQ(status[0].at("running"), true);
    // Reaching the focused workspace through a dismissal leaves the session untagged; lying inside
    // the focused root is what tags it.
    EXPECT_EQ(tag_of(outside), "");
}

TEST_F(PtyRelayTest, AListWithoutARootOfItsOwnUsesTheFocusedRootThenTheActiveOne)
{
    const std::string in_a = start(dir_a.string());
    const std::string in_active = start((tmp.path() / "active").string());
    auto listed = [&](const json::object& list) {
        std::vector<std::string> ids;
        for (const auto& d : list.at("sessions").as_array()) ids.emplace_back(d.at("session_id").as_string());
        return ids;
    };
    mcp_os::set_focused_workspace_root(dir_a);
    const json::object focused = terminal_list_payload(*manager, "wz", "");
    EXPECT_EQ(listed(focused), std::vector<std::string>{in_a});
    EXPECT_EQ(focused.at("workspace_id"), "wz");
    // Building the list is not a pure read: it tagged the session it found under the root.
    EXPECT_EQ(tag_of(in_a), "wz");
    mcp_os::set_focused_workspace_root(std::nullopt);
    EXPECT_EQ(listed(terminal_list_payload(*manager, "wy", "")), std::vector<std::string>{in_active});
    // The relay's list for an id of no enabled workspace falls back the same
    // way. The hub has no focus, so the new session's creation reaches
    // nobody and leaves it untagged.
    mcp_os::set_focused_workspace_root(dir_a);
    const std::string extra = start((dir_a / "sub").string());
    auto tab_z = tab("wz");
    // The earlier listing tagged in_a with "wz", so this notice goes there. The list that follows
    // uses dir_a as its root, finds the untagged `extra` in its subfolder and tags it too.
    notice(in_a, "killed");
    const auto lists = tab_z->of_type("terminal_list");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(listed(lists[0]), (std::vector<std::string>{in_a, extra}));
    EXPECT_EQ(tag_of(extra), "wz");
    EXPECT_TRUE(tab_a->types().empty());
}

TEST_F(PtyRelayTest, OutputOfARealShellReachesOnlyItsViewersInOrder)
{
    const std::string a = start(dir_a.string(), "wa");
    const std::string b = start(dir_b.string(), "wb");
    // The terminal echoes the typed command with the arithmetic unevaluated, so "from-42" can
    // appear only once the shell has run it.
    ASSERT_EQ(manager->write_text(a, "echo from-$((6*7))", true).at("ok"), true);
    auto text_of = [](const term::Inbox& inbox, const std::string& id) {
        std::string text;
        // Starts at 0, so the first sequence number must be positive and each later one larger
        // than the one before.
        std::int64_t last = 0;
        for (const auto& m : inbox.of_type("terminal_out")) {
            if (m.at("session_id").as_string() != id) continue;
            EXPECT_GT(m.at("seq").to_number<std::int64_t>(), last);
            last = m.at("seq").to_number<std::int64_t>();
            EXPECT_EQ(m.at("workspace_id"), "wa");
            text += common::base64_decode(m.at("data_b64").as_string());
        }
        return text;
    };
    ASSERT_TRUE(term::eventually([&] { return text_of(*tab_a, a).find("from-42") != std::string::npos; }))
        << text_of(*tab_a, a);
    EXPECT_EQ(text_of(*tab_b, a), "");
    for (const auto& m : tab_a->of_type("terminal_out")) EXPECT_NE(m.at("session_id"), json::value(b));
}

TEST_F(PtyRelayTest, ABurstOfChunksArrivesMergedWholeAndInOrder)
{
    // Chunks from another thread while the loop is busy: they gather and
    // leave as full-size messages that concatenate to exactly the input.
    clear();
    std::string sent;
    {
        // Taken before the thread starts, so no flush can run until all the chunks are queued. The
        // thread is joined inside the scope; the hold ends at the closing brace.
        LoopHold hold(loop);
        std::thread reader([&] {
            for (int i = 0; i < 40000; ++i) {
                const std::string chunk = "chunk-" + std::to_string(i) + "\n";
                sent += chunk;
                relay("t_burst", "output", std::string_view(chunk), "wa");
            }
        });
        reader.join();
    }
    // A precondition for exact equality: above the bound the oldest bytes would be dropped. The
    // 40,000 chunks make 468,890 bytes, against a bound of 1,048,576.
    ASSERT_LT(sent.size(), TERMINAL_PENDING_OUTPUT_BYTES);
    settle();
    std::size_t messages = 0;
    const auto [text, largest] = output_of(*tab_a, "t_burst", &messages);
    // EXPECT_TRUE with the sizes as message keeps a failure from printing both texts in full.
    EXPECT_TRUE(text == sent) << text.size() << " of " << sent.size() << " bytes";
    EXPECT_EQ(largest, TERMINAL_OUT_MESSAGE_BYTES);
    // Division rounded up: 468,890 bytes give seven messages of 65,536 and a last one of 10,138,
    // so 8.
    EXPECT_EQ(messages, (sent.size() + TERMINAL_OUT_MESSAGE_BYTES - 1) / TERMINAL_OUT_MESSAGE_BYTES);
    EXPECT_EQ(output_of(*tab_b, "t_burst").first, "");
}

TEST(TerminalOutputWait, OutputSoonAfterASendWaitsOutTheWindowAndLaterOutputDoesNot)
{
    using std::chrono::milliseconds;
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // With a window of 8 ms, output 3 ms after the last send waits 5 ms, and at exactly 8 ms it no
    // longer waits. When `now` lies before the last send the wait is zero, not longer than the
    // window.
    const struct {
        std::chrono::steady_clock::duration since;
        std::chrono::steady_clock::duration wait;
    } cases[] = {
        {milliseconds(0), TERMINAL_OUTPUT_GATHER},
        {milliseconds(3), TERMINAL_OUTPUT_GATHER - milliseconds(3)},
        {TERMINAL_OUTPUT_GATHER - std::chrono::microseconds(1), std::chrono::microseconds(1)},
        {TERMINAL_OUTPUT_GATHER, milliseconds(0)},
        {std::chrono::seconds(5), milliseconds(0)},
        {milliseconds(-2), milliseconds(0)}, // a clock read out of order
    };
    for (const auto& c : cases)
        EXPECT_EQ(terminal_output_wait(t0, t0 + c.since), c.wait) << std::chrono::nanoseconds(c.since).count();
}

TEST_F(PtyRelayTest, OutputBeyondTheBoundKeepsTheNewestBytes)
{
    clear();
    std::string sent;
    {
        LoopHold hold(loop);
        // Chunks are 999 to 1002 bytes long, and the total passes three times the bound after
        // 3,141 of them. The numbers and changing letters make a wrongly placed cut visible.
        for (int i = 0; sent.size() < 3 * TERMINAL_PENDING_OUTPUT_BYTES; ++i) {
            const std::string chunk = std::to_string(i) + std::string(997, static_cast<char>('a' + i % 26)) + "\n";
            sent += chunk;
            relay("t_burst", "output", std::string_view(chunk), "wa");
        }
    }
    settle();
    const auto [text, largest] = output_of(*tab_a, "t_burst");
    // The bound counts bytes, not chunks: here the kept part begins in the middle of chunk 2094.
    EXPECT_TRUE(text == sent.substr(sent.size() - TERMINAL_PENDING_OUTPUT_BYTES)) << text.size() << " bytes";
    EXPECT_LE(largest, TERMINAL_OUT_MESSAGE_BYTES);
}

TEST_F(PtyRelayTest, TheLoopAnswersWhileATerminalFloodsIt)
{
    // A writer that never pauses, bounded only by a large count: tasks
    // posted to the loop meanwhile still run before it is done, and the
    // last bytes it wrote reach the tab.
    clear();
    constexpr long BOUND = 1'000'000;
    std::atomic<bool> stop{false};
    std::atomic<long> written{0};
    // Written by the reader thread without a lock and read here only after the join.
    std::string last;
    std::thread reader([&] {
        const std::string body(1000, 'y');
        for (long i = 0; i < BOUND && !stop.load(); ++i) {
            last = std::to_string(i) + body + "\n";
            relay("t_flood", "output", std::string_view(last), "wa");
            written.store(i + 1);
        }
    });
    ASSERT_TRUE(term::eventually([&] { return written.load() > 1000; }));
    // Each on_loop call returns once the loop has run its empty task, so three in a row show that
    // flushing does not keep other tasks out.
    for (int i = 0; i < 3; ++i) on_loop([] {});
    const long at_answer = written.load();
    stop.store(true);
    reader.join();
    // The count was read before the stop was requested, so a value under BOUND means the loop
    // answered while the writer still had work left.
    EXPECT_LT(at_answer, BOUND);
    settle();
    const auto [text, largest] = output_of(*tab_a, "t_flood");
    EXPECT_LE(largest, TERMINAL_OUT_MESSAGE_BYTES);
    // Must hold before the subtraction below, which would wrap around if less text than one chunk
    // had arrived.
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

TEST_F(PtyRelayTest, AnEndAfterOutputComesAfterThatOutput)
{
    // Each round's output, then its end, from another thread: every status
    // finds all output before it already delivered, and nothing after it.
    clear();
    constexpr int ROUNDS = 300;
    // The loop is not held, so flushes run between the notices and the order is tested across many
    // differently sized batches.
    std::thread reader([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            const std::string chunk = "out-" + std::to_string(i) + ";";
            relay("t_gone", "output", std::string_view(chunk), "wa");
            relay("t_gone", "exited", std::nullopt, "wa");
        }
    });
    reader.join();
    settle();
    std::string text;
    std::string expected;
    int statuses = 0;
    for (const auto& m : tab_a->all()) {
        const auto& type = m.at("type").as_string();
        if (type == "terminal_out") text += common::base64_decode(m.at("data_b64").as_string());
        if (type != "terminal_status") continue;
        // Grows by one piece per status: at the second one it is "out-0;out-1;". Exact equality
        // catches output that is late as well as output that overtook the status.
        expected += "out-" + std::to_string(statuses) + ";";
        ASSERT_EQ(text, expected) << "status " << statuses;
        EXPECT_EQ(m.at("reason"), "exited");
        ++statuses;
    }
    EXPECT_EQ(statuses, ROUNDS);
    // Although output chunks are merged, "exited" notices are not: each of the 300 keeps its own
    // status and its own list.
    EXPECT_EQ(tab_a->of_type("terminal_list").size(), static_cast<std::size_t>(ROUNDS));
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
