/*
 * Exercises the server-sent-event transport of the UI: how messages become numbered frames, how a
 * session's bounded queue and replay ring treat them, and how the hub creates, collects and closes
 * sessions. The fixtures run an event loop on another thread, and their helpers carry work onto it
 * with on_loop and block for the result, so session state is mostly touched there while the test
 * thread asserts. Time in the session tests comes from a ScaledClock that is moved by hand; a test
 * first waits until clock.sleeping() shows the expected number of sleepers and then advances it.
 * One group repeats the main paths through a real HTTP server on loopback, and another covers the
 * dictation streams, which have their own hub, queue cap and idle check. Sequence numbers belong
 * to the hub and are shared by its sessions, so many expectations depend on the exact order of the
 * sends before them.
 */
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/common/testing/on_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/web/app_main.hpp"
#include "quorv_ai_agent_vyn/web/http/http.hpp"
#include "quorv_ai_agent_vyn/web/testing/ui_stream.hpp"
#include "quorv_ai_agent_vyn/web/ui/stt_routes.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Polls a condition that another thread brings about. It sleeps 5 ms between up to 2000 looks, so
// it gives up after at least 10 s of real time, whatever the test clock says. The predicate runs
// on the calling thread, so one that reads loop state has to go through on_loop itself.
template <class Pred>
bool transport_eventually(Pred pred)
{
    for (int i = 0; i < 2000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look, so that a condition met during the final sleep still counts.
    return pred();
}

// Counts line feeds, not text lines: a frame has one after each of id, event and data and one for
// the blank line that ends it, hence the 4 expected throughout.
std::size_t count_lines(const std::string& s)
{
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

// Builds the usual test message. The order of the two assignments matters: the object keeps
// insertion order, and several tests compare the exact text, such as {"type":"bubble","n":1}. "n"
// serves as a tag by which a drained message is recognised.
json::object msg(std::string_view type, std::int64_t n = 0)
{
    json::object o;
    o["type"] = type;
    o["n"] = n;
    return o;
}

// ---- frames, ids, classes ----------------------------------------------------

TEST(UiFrame, FramesKeepFourLinesAndRawUtf8)
{
    struct Case {
        const char* name;
        json::value data;
        std::int64_t id;
        std::string expected;
    };
    // The line feed case carries the main rule: a raw line feed inside data would end the field
    // early and break the frame, so it has to leave as the two characters \n.
    const Case cases[] = {
        {"cyrillic", json::object{{"type", "delta"}, {"text", "Привет"}}, 7,
         "id: 7\nevent: message\ndata: {\"type\":\"delta\",\"text\":\"Привет\"}\n\n"},
        {"line feed escaped", json::object{{"text", "a\nb"}}, 3, "id: 3\nevent: message\ndata: {\"text\":\"a\\nb\"}\n\n"},
        {"empty message", json::object{}, 5, "id: 5\nevent: message\ndata: {}\n\n"},
        {"id zero", json::object{{"a", 1}}, 0, "id: 0\nevent: message\ndata: {\"a\":1}\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string frame = sse_format(c.id, c.data);
        EXPECT_EQ(frame, c.expected);
        EXPECT_EQ(count_lines(frame), 4u);
        // A carriage return also ends a line in an event stream, so none may appear in a frame.
        EXPECT_EQ(frame.find('\r'), std::string::npos);
    }
    EXPECT_EQ(sse_keepalive(), ": keepalive\n\n");
    // ": keepalive" is 11 characters and the two line feeds make 13. The leading colon makes it a
    // comment, which a client reads past without raising an event.
    EXPECT_EQ(sse_keepalive().size(), 13u);
}

TEST(UiFrame, SessionIdsAreDistinctVersionFourUuids)
{
    const std::string a = new_session_id();
    const std::string b = new_session_id();
    EXPECT_NE(a, b);
    // Checks the canonical text form: 36 characters, dashes at 8, 13, 18 and 23, and lower-case
    // hex digits elsewhere.
    for (const std::string& id : {a, b}) {
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t i = 0; i < id.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23)
                EXPECT_EQ(id[i], '-');
            else
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i])) << id;
        }
        // Index 14 is the first digit after the second dash, where a UUID carries its version.
        EXPECT_EQ(id[14], '4');
    }
}

TEST(UiFrame, ValuesWithoutJsonFormAreRefusedAndBadTextIsReplaced)
{
    // JSON has no spelling for NaN or infinity (HUGE_VAL is positive infinity for a double), so
    // encoding throws instead of writing text that a browser could not parse.
    EXPECT_THROW(sse_format(1, json::object{{"x", std::nan("")}}), common::JsonEncodeError);
    EXPECT_THROW(sse_format(1, json::object{{"x", HUGE_VAL}}), common::JsonEncodeError);
    // The byte 0xff cannot occur in UTF-8 and becomes U+FFFD, the bytes ef bf bd. The literal is
    // split before "b" because b is a hex digit and would otherwise be read as part of the escape.
    const std::string frame = sse_format(1, json::object{{"t", "a\xff" "b"}});
    EXPECT_EQ(frame, "id: 1\nevent: message\ndata: {\"t\":\"a\xef\xbf\xbd" "b\"}\n\n");
}

TEST(UiFrame, MessageClassesCompareTheTypeExactly)
{
    struct Case {
        json::value type;
        MessageClass cls;
    };
    // The class decides what back-pressure and the ring do with a message, so a near miss matters:
    // "Delta" or "delta " is not droppable. A null, false or empty type falls back to Ordinary.
    const Case cases[] = {
        {"delta", MessageClass::Droppable},     {"fs_changed", MessageClass::Droppable},
        {"Delta", MessageClass::Ordinary},      // case counts
        {"delta ", MessageClass::Ordinary},     // a trailing blank counts
        {"ssh_listdir", MessageClass::Direct},  {"tool", MessageClass::Direct},
        {"send_ack", MessageClass::Critical},   {"history_item", MessageClass::Critical},
        {"bubble", MessageClass::Ordinary},     {"", MessageClass::Ordinary},
        {nullptr, MessageClass::Ordinary},      {false, MessageClass::Ordinary},
    };
    for (const auto& c : cases) {
        // The type goes in as a JSON value, not as a string, so that null and false also pass
        // through message_type before they are classified.
        json::object m{{"type", c.type}};
        EXPECT_EQ(message_class(message_type(m)), c.cls) << json::serialize(c.type);
    }
    EXPECT_EQ(message_type(json::object{}), "");
    // A type that is a number is taken by its text; an absent one, as above, gives the empty
    // string.
    EXPECT_EQ(message_type(json::object{{"type", 5}}), "5");
}

// ---- sessions ------------------------------------------------------------------

// The clock outlives the loop: a timer the loop had no turn left to end is
// destroyed with the loop, and leaves its clock's list then.
struct TransportTestClock {
    // At scale 1.0 the one-hour waits used below do not run out during a test; they end through an
    // event, a close or an explicit advance().
    common::ScaledClock clock{1.0};
};

// The order of the bases is what keeps the clock alive longest: bases are built left to right and
// destroyed in reverse, so the loop goes first. The hub is a member of the derived struct and is
// therefore released before both.
struct UiTransportTest : TransportTestClock, common::testing::LoopTest {
    std::shared_ptr<UiHub> hub = std::make_shared<UiHub>(clock);

    void SetUp() override
    {
        LoopTest::SetUp();
        // Bound before a test can create a session, so that a wake raised on another thread has a
        // loop to cross to.
        hub->bind_loop(loop);
    }
    void TearDown() override
    {
        // Closing the sessions ends the waits of their streams and pending collections; otherwise
        // these would sit in the clock for up to an hour of its time.
        on_loop([this] { return hub->close_all(); });
        // Cancelled waits end on the loop; let them before the clock goes.
        EXPECT_TRUE(transport_eventually([this] { return clock.sleeping() == 0; }));
        // An empty task queued behind the handlers already posted: once it returns, those have had
        // their turn.
        on_loop([] {});
    }

    // An empty id makes the hub choose a new one; a known id returns the session already
    // registered under it, with its queue untouched.
    std::shared_ptr<SseClient> session(std::string id = {})
    {
        return on_loop([this, id]() { return hub->create_session(id); });
    }

    // Sends every message in order on the loop; the results of send_json.
    std::vector<bool> send(std::shared_ptr<SseClient> s, std::vector<json::object> messages)
    {
        // The messages are moved into the closure, and the lambda is mutable so that each can be
        // moved on into send_json. An exception from send_json leaves through on_loop to the
        // caller, which the JsonEncodeError tests rely on.
        return on_loop([s, messages = std::move(messages)]() mutable -> asio::awaitable<std::vector<bool>> {
            std::vector<bool> out;
            for (auto& m : messages) {
                bool ok = co_await s->send_json(std::move(m));
                out.push_back(ok);
            }
            co_return out;
        });
    }
    bool send_one(std::shared_ptr<SseClient> s, json::object m)
    {
        std::vector<json::object> one{std::move(m)};
        // front() is valid because one message yields exactly one result; if the send throws, this
        // line is left before it.
        return send(std::move(s), std::move(one)).front();
    }

    // Empties the queue and returns the items numbered above `after`. Numbers start at 1, so the
    // default of 0 returns everything that was queued.
    std::vector<RingItem> drain(std::shared_ptr<SseClient> s, std::int64_t after = 0)
    {
        return on_loop([s, after] { return s->consume_after(after); });
    }
    UiSessionStats stats(std::shared_ptr<SseClient> s)
    {
        return on_loop([s] { return s->stats(); });
    }
    // Not a mere reading: each call takes a number from the hub. A test that calls it before a
    // send must expect the message to get the number after the one returned.
    std::int64_t next_seq()
    {
        return on_loop([this] { return hub->next_seq(); });
    }
    // A stream waiting for its next event: true once the session ends it
    // with StreamClosed, false if an event or the time-out comes first.
    std::future<bool> stream_until_closed(std::shared_ptr<SseClient> s)
    {
        // Started without blocking, so the test can act on the session while the coroutine waits.
        // The exception is caught inside and turned into a value, which keeps the future's result
        // a plain yes or no.
        return asio::co_spawn(loop.executor(), [s]() -> asio::awaitable<bool> {
            try {
                co_await s->next(1h);
            } catch (const StreamClosed&) {
                co_return true;
            }
            co_return false;
        }, asio::use_future);
    }
};

// Reduces items to their sequence numbers, so that order and selection can be compared in one
// expression.
std::vector<std::int64_t> seqs(const std::vector<RingItem>& items)
{
    std::vector<std::int64_t> out;
    for (const auto& i : items) out.push_back(i.seq);
    return out;
}

// Epochs tell a current stream from one that was replaced, while the open and closed marks change
// apart from them.
TEST_F(UiTransportTest, StreamMarksEpochsAndClose)
{
    auto s = session();
    on_loop([s] {
        EXPECT_FALSE(s->is_connected());
        s->mark_open();
        EXPECT_TRUE(s->is_connected());
        EXPECT_EQ(s->begin_stream().epoch, 1);
        EXPECT_EQ(s->begin_stream().epoch, 2);
        // Epoch 1 was overtaken by 2, so its late end is refused. This is what stops an old
        // connection from marking the session closed under a newer one.
        EXPECT_FALSE(s->end_stream(1));
        EXPECT_TRUE(s->end_stream(2));
        // Ending the current epoch does not use it up; a repeated end gets the same answer.
        EXPECT_TRUE(s->end_stream(2));
        s->mark_closed();
        EXPECT_FALSE(s->is_connected());
    });
    // A session without a stream still accepts messages: being marked closed, unlike close(), only
    // says that nobody is listening now.
    EXPECT_TRUE(send_one(s, msg("bubble")));
    on_loop([s] {
        s->close();
        // A second close has to be harmless, since more than one path can close a session.
        s->close();
        EXPECT_FALSE(s->is_connected());
        EXPECT_EQ(s->stats().queue, 0);
        // close() discards the queue but keeps the ring, so the bubble sent above can still be
        // replayed.
        EXPECT_EQ(s->stats().ring, 1);
        // Opening the session again after close() brings it back into use.
        s->mark_open();
        EXPECT_TRUE(s->is_connected());
    });
}

TEST_F(UiTransportTest, ClosedSessionRefusesWithADebugRecord)
{
    // Captures at debug level because the refusal is logged there; a higher level would miss the
    // record.
    common::testing::LogCapture logs(16, spdlog::level::debug);
    auto s = session();
    on_loop([s] { s->close(); });
    EXPECT_EQ(send(s, {msg("send_ack"), msg("bubble")}), (std::vector<bool>{false, false}));
    EXPECT_EQ(stats(s).queue, 0);
    EXPECT_NE(logs.text().find("send_json dropped type=send_ack (client closed)"), std::string::npos);
    // The first number is still free: a message refused by a closed session takes none, which
    // would otherwise show up as a hole in the numbering.
    EXPECT_EQ(next_seq(), 1);
}

TEST_F(UiTransportTest, QueuedCopyIsTheSessionsOwn)
{
    auto s = session();
    json::object m = msg("bubble", 1);
    EXPECT_TRUE(send_one(s, m));
    m["n"] = 2;
    auto items = drain(s);
    ASSERT_EQ(items.size(), 1u);
    // The queue holds finished text, so n is still 1 although the object was changed to 2 after
    // the send.
    EXPECT_EQ(*items[0].msg, R"({"type":"bubble","n":1})");
}

// Back-pressure at 200: what the newcomer evicts, or whether the session
// overflows.
TEST_F(UiTransportTest, BackPressureAtTheBound)
{
    struct Case {
        const char* name;
        std::vector<std::string> queued; // types, oldest first (a short list is padded with "status")
        std::size_t size;
        std::string newcomer;
        int evicted;   // index into the queued list, -1 for none
        bool overflow;
    };
    // "evicted" relies on fill messages being numbered by position. In the first case the fill is
    // status 0, delta 1, then status 2 to 199; the bubble needs room, and message 1 goes although
    // message 0 is older.
    const std::vector<Case> cases = {
        {"a delta in the middle goes for a bubble", {"status", "delta"}, 200, "bubble", 1, false},
        {"the older of two droppables goes", {"status", "delta", "thinking"}, 200, "bubble", 1, false},
        {"no droppable: the oldest ordinary goes", {"status"}, 200, "status", 0, false},
        {"no droppable: a queued critical is passed over", {"send_ack", "permission", "status"}, 200, "bubble", 2,
         false},
        {"no droppable: a droppable newcomer takes the oldest ordinary", {"status"}, 200, "delta", 0, false},
        {"at 199 nothing goes", {"send_ack"}, 199, "send_ack", -1, false},
        {"no droppable and a critical newcomer overflows", {"status"}, 200, "send_ack", -1, true},
        {"only criticals queued overflows for an ordinary newcomer", {"history_item"}, 200, "status", -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = session();
        std::vector<json::object> fill;
        for (std::size_t i = 0; i < c.size; ++i) {
            // A list with one entry repeats that entry through the whole fill, so {"history_item"}
            // gives 200 criticals. A longer list is followed by "status", which is ordinary and so
            // can be evicted.
            const std::string& t = i < c.queued.size() ? c.queued[i] : (c.queued.size() == 1 ? c.queued[0] : "status");
            fill.push_back(msg(t, static_cast<std::int64_t>(i)));
        }
        send(s, std::move(fill));
        const auto before = stats(s);
        // Takes a number on purpose. In the first case the fill used 1 to 200, this call gets 201,
        // and an admitted newcomer must then carry 202.
        const std::int64_t seq_before = on_loop([this] { return hub->next_seq(); });
        EXPECT_TRUE(send_one(s, msg(c.newcomer, 999))); // true even when discarded
        const auto after = stats(s);
        EXPECT_EQ(on_loop([s] { return s->overflowed(); }), c.overflow);
        if (c.overflow) {
            EXPECT_EQ(after.queue, before.queue);
            EXPECT_EQ(after.ring, before.ring);
            EXPECT_EQ(next_seq(), seq_before + 1) << "the discarded newcomer took no number";
            // An overflowed session refuses everything, even criticals, until a new stream begins.
            EXPECT_FALSE(send_one(s, msg("send_ack")));
            const StreamStart start = on_loop([s] { return s->begin_stream(); });
            // The first stream start after the overflow is told to repair and clears the state;
            // the next start no longer reports it. The order of these two calls is therefore part
            // of the check.
            EXPECT_TRUE(start.repair);
            EXPECT_FALSE(on_loop([s] { return s->begin_stream(); }).repair);
            EXPECT_EQ(drain(s).size(), static_cast<std::size_t>(before.queue)) << "the queue kept what it held";
            // With the overflow cleared by begin_stream and the queue drained, sends are admitted
            // again.
            EXPECT_TRUE(send_one(s, msg("send_ack")));
            EXPECT_EQ(stats(s).queue, 1);
            continue;
        }
        // 199 queued plus one gives 200; 200 plus one stays at 200 because one message made room.
        EXPECT_EQ(after.queue, static_cast<std::int64_t>(std::min<std::size_t>(c.size + 1, UI_OUT_QUEUE_MAX)));
        auto items = drain(s);
        // Each message carries its fill index in "n"; find which one is missing.
        std::vector<std::int64_t> ns;
        for (const auto& i : items) ns.push_back(common::loads(*i.msg).as_object().at("n").as_int64());
        // 999 lies outside the fill's numbers 0 to 199, so it can only be the newcomer, and it
        // belongs at the end.
        EXPECT_EQ(ns.back(), 999);
        EXPECT_EQ(items.back().seq, seq_before + 1);
        // With -1 there is no victim to look for; the size check that follows then shows that
        // nothing was lost.
        if (c.evicted >= 0)
            EXPECT_EQ(std::find(ns.begin(), ns.end(), c.evicted), ns.end());
        EXPECT_EQ(ns.size(), std::min<std::size_t>(c.size + 1, UI_OUT_QUEUE_MAX));
    }
}

// Items leave the queue three ways (a stream's next item, its batch of
// frames, a replay's consume); after each, back-pressure still picks the
// first droppable item the queue holds now, never one that has gone.
TEST_F(UiTransportTest, BackPressureFollowsWhatLeftTheQueue)
{
    using Take = std::function<asio::awaitable<void>(std::shared_ptr<SseClient>)>;
    struct Case {
        const char* name;
        // Removes items from the queue by one of the three ways. It returns an awaitable because
        // next() suspends; the other two finish at once and are coroutines just to fit the same
        // type.
        Take take;
        std::vector<std::string> refill;  // the first types queued after the take ("status" pads to the bound)
        std::int64_t evicted;             // "n" of the message that goes for the newcomer
    };
    const std::vector<Case> cases = {
        {"a stream took the droppable as its next item",
         [](std::shared_ptr<SseClient> s) -> asio::awaitable<void> { (void)co_await s->next(1h); },
         {"status", "delta"}, 1001},
        {"a batch of frames took it",
         [](std::shared_ptr<SseClient> s) -> asio::awaitable<void> {
             std::string out;
             // A bound of one byte still yields one frame, so exactly the delta at the front
             // leaves.
             s->take_frames(out, 1);
             co_return;
         },
         {"delta"}, 1000},
        {"a replay consumed the queue",
         [](std::shared_ptr<SseClient> s) -> asio::awaitable<void> {
             (void)s->consume_after(0);
             co_return;
         },
         {"status", "terminal_out"}, 1001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = session();
        // The droppable message goes first, so each way of taking removes it, and a remembered
        // position of it would now be stale.
        std::vector<json::object> first{msg("delta", 0)};
        for (int i = 1; i < 5; ++i) first.push_back(msg("status", i));
        send(s, std::move(first));
        on_loop([s, &c] { return c.take(s); });
        std::vector<json::object> refill;
        // Measured after the take, because the three ways leave different amounts: next() and the
        // batch leave 4 of 5, giving room for 196, while the replay leaves none and gives 200.
        const std::size_t room = UI_OUT_QUEUE_MAX - static_cast<std::size_t>(stats(s).queue);
        // Refill numbers start at 1000, apart from the first messages 0 to 4. In the first case
        // the refill opens with status 1000 and delta 1001, so 1001 has to go although the
        // statuses 1 to 4 are older.
        for (std::size_t i = 0; i < room; ++i)
            refill.push_back(msg(i < c.refill.size() ? c.refill[i] : "status", 1000 + static_cast<std::int64_t>(i)));
        send(s, std::move(refill));
        ASSERT_EQ(stats(s).queue, static_cast<std::int64_t>(UI_OUT_QUEUE_MAX));
        EXPECT_TRUE(send_one(s, msg("bubble", 999)));
        std::vector<std::int64_t> ns;
        for (const auto& i : drain(s)) ns.push_back(common::loads(*i.msg).as_object().at("n").as_int64());
        EXPECT_EQ(ns.size(), UI_OUT_QUEUE_MAX);
        EXPECT_EQ(std::find(ns.begin(), ns.end(), c.evicted), ns.end()) << "the expected victim is still queued";
        EXPECT_EQ(ns.back(), 999);
    }
}

// The queue's storage is reused in a circle: after a full queue gave its
// older half to batches, the refill lies across the storage's end. The
// admission at the bound still finds the first droppable item, whether it
// lies in the front half (the items before it move up) or in the back half
// across the storage's end (the items after it move down), and keeps the
// rest in order.
TEST_F(UiTransportTest, BackPressureFindsItsVictimInAQueueThatWentRound)
{
    constexpr auto HALF = static_cast<std::int64_t>(UI_OUT_QUEUE_MAX / 2);
    constexpr auto FULL = static_cast<std::int64_t>(UI_OUT_QUEUE_MAX);
    // After the batches the queue holds 100 to 199 and then 1000 to 1099. Victim 120 sits at
    // position 20, in the front half; victim 1098 sits at position 198, near the back.
    for (const std::int64_t victim : {HALF + 20, 1000 + HALF - 2}) {
        SCOPED_TRACE(victim);
        auto s = session();
        std::vector<json::object> fill;
        for (std::int64_t n = 0; n < FULL; ++n) fill.push_back(msg(n == victim ? "delta" : "status", n));
        send(s, std::move(fill));
        // Batches of one frame each: the older half leaves the front.
        const std::size_t taken = on_loop([s] {
            std::string out;
            std::size_t n = 0;
            // The bound of 1 makes every call take a single frame, so the start of the queue
            // advances one item at a time until 0 to 99 are gone.
            for (std::int64_t i = 0; i < HALF; ++i) n += s->take_frames(out, 1);
            return n;
        });
        ASSERT_EQ(taken, static_cast<std::size_t>(HALF));
        std::vector<json::object> refill;
        for (std::int64_t n = 1000; n < 1000 + HALF; ++n) refill.push_back(msg(n == victim ? "delta" : "status", n));
        send(s, std::move(refill));
        ASSERT_EQ(stats(s).queue, FULL);
        EXPECT_TRUE(send_one(s, msg("bubble", 999)));
        std::vector<std::int64_t> ns;
        for (const auto& i : drain(s)) ns.push_back(common::loads(*i.msg).as_object().at("n").as_int64());
        std::vector<std::int64_t> expected;
        // The expected list is built from the same two ranges without the victim, and compared
        // whole: this catches not just a wrong victim but also any neighbour lost, doubled or
        // moved when the gap is closed.
        for (std::int64_t n = HALF; n < FULL; ++n)
            if (n != victim) expected.push_back(n);
        for (std::int64_t n = 1000; n < 1000 + HALF; ++n)
            if (n != victim) expected.push_back(n);
        expected.push_back(999);
        EXPECT_EQ(ns, expected);
    }
}

TEST_F(UiTransportTest, OverflowEndsAWaitingStream)
{
    auto s = session();
    // Three outcomes are told apart by name, so a failure shows whether the stream got an item,
    // ran out of time or was closed.
    auto waiting = asio::co_spawn(loop.executor(), [s]() -> asio::awaitable<std::string> {
        try {
            auto item = co_await s->next(1h);
            co_return item ? "item" : "timeout";
        } catch (const StreamClosed&) {
            co_return "closed";
        }
    }, asio::use_future);
    // One sleeper means that the stream has entered its wait. Without this check the sends could
    // come first, and next() would meet a session that had already overflowed instead of being
    // woken by the overflow.
    ASSERT_TRUE(transport_eventually([&] { return clock.sleeping() == 1; }));
    // 200 criticals fill the queue before the stream runs again; the 201st
    // overflows the session.
    std::vector<json::object> criticals(201, msg("send_failed"));
    send(s, std::move(criticals));
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), "closed");
    EXPECT_EQ(stats(s).queue, 200) << "StreamClosed leaves the queue";
    // The state outlasts the wake: a later next() also throws, although 200 items are still
    // queued.
    EXPECT_THROW(on_loop([s] { return s->next(1h); }), StreamClosed);
}

TEST_F(UiTransportTest, NextTimesOutThenDeliversWhatArrives)
{
    // This faster clock lets the waits run out by themselves, with no advance(). It is a local and
    // dies before the fixture's loop, hence the cleanup at the end of the test.
    common::ScaledClock fast(1000.0);
    auto fast_hub = std::make_shared<UiHub>(fast);
    fast_hub->bind_loop(loop);
    auto s = on_loop([fast_hub] { return fast_hub->create_session(""); });
    // Twice in a row, and once more on a session opened again after a close:
    // each wait ends when its time is up.
    for (int round = 0; round < 3; ++round) {
        // Reopening after a close must not leave behind a wake or a closed mark that would end the
        // next wait early.
        if (round == 2) {
            on_loop([s] {
                s->close();
                s->mark_open();
            });
        }
        auto timed_out = on_loop([s]() -> asio::awaitable<bool> {
            auto item = co_await s->next(SSE_KEEPALIVE_SECONDS);
            co_return !item.has_value();
        });
        EXPECT_TRUE(timed_out) << round;
    }
    auto got = asio::co_spawn(loop.executor(), [s]() { return s->next(1h); }, asio::use_future);
    // Also shows that the earlier waits have left the clock: a sleeper left over from a timed-out
    // round would make the count 2.
    ASSERT_TRUE(transport_eventually([&] { return fast.sleeping() == 1; }));
    EXPECT_TRUE(send_one(s, msg("bubble", 4)));
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
    auto item = got.get();
    ASSERT_TRUE(item);
    // The id is 1, so neither the three time-outs nor the close and reopening took a number.
    EXPECT_EQ(item->frame(), "id: 1\nevent: message\ndata: {\"type\":\"bubble\",\"n\":4}\n\n");
    // Any wait still in the fast clock has to end before that clock goes out of scope; the
    // fixture's TearDown watches just its own.
    on_loop([fast_hub] { return fast_hub->close_all(); });
    EXPECT_TRUE(transport_eventually([&] { return fast.sleeping() == 0; }));
    on_loop([] {});
}

TEST_F(UiTransportTest, CloseWakesAWaitingStreamAtOnce)
{
    auto s = session();
    auto waiting = stream_until_closed(s);
    ASSERT_TRUE(transport_eventually([&] { return clock.sleeping() == 1; }));
    on_loop([s] { s->close(); });
    // The test clock is not advanced here, so the one-hour wait cannot have run out: readiness can
    // only come from the close.
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
}

TEST_F(UiTransportTest, WakeFromAnotherThreadReachesTheWaitingStreamThroughTheLoop)
{
    auto s = session();
    auto waiting = asio::co_spawn(loop.executor(), [s]() { return s->next(1h); }, asio::use_future);
    ASSERT_TRUE(transport_eventually([&] { return clock.sleeping() == 1; }));
    // The loop thread is idle in the stream's wait (ordered through the
    // clock's lock), so another thread may admit a message; its wake must
    // cross to the loop, which alone touches the waiting stream.
    std::thread other([s] {
        // A private context drives the send on this thread. run() returns once the coroutine has
        // finished, so get() does not block.
        asio::io_context here;
        auto sent = asio::co_spawn(here, s->send_json(msg("bubble", 8)), asio::use_future);
        here.run();
        EXPECT_TRUE(sent.get());
    });
    // Joined before the result is awaited, so the message is fully admitted by then and the thread
    // is not destroyed while joinable.
    other.join();
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    auto item = waiting.get();
    ASSERT_TRUE(item);
    EXPECT_EQ(*item->msg, R"({"type":"bubble","n":8})");
    // A bare wake from another thread with nothing queued leaves the stream
    // waiting until its time is up.
    auto again = asio::co_spawn(loop.executor(), [s]() { return s->next(1h); }, asio::use_future);
    std::thread([s] { s->wake(); }).join();
    // Real milliseconds, long enough for the wake to cross to the loop and be handled; the stream
    // has to go back to waiting instead of returning with nothing.
    EXPECT_EQ(again.wait_for(50ms), std::future_status::timeout);
    // Two hours pass the one-hour wait for certain, and the empty result then means a time-out and
    // not an event.
    clock.advance(2h);
    ASSERT_EQ(again.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(again.get());
}

TEST(UiWake, WithoutAnyLoopTheFailureIsLogged)
{
    common::testing::LogCapture logs(16, spdlog::level::debug);
    auto hub = std::make_shared<UiHub>();
    // Built directly, without create_session, on a hub that was not bound to a loop. The client
    // takes the hub by reference, so the hub is declared first and outlives it.
    auto s = std::make_shared<SseClient>(*hub, "tab");
    // Called outside any coroutine, the wake finds no loop to run on. It is expected to log this
    // instead of throwing at the sender.
    s->wake();
    EXPECT_NE(logs.text().find("ui wake failed"), std::string::npos);
    // A send on an executor of an unbound registry posts the wake there.
    asio::io_context ioc;
    auto sent = asio::co_spawn(ioc, s->send_json(msg("bubble")), asio::use_future);
    ioc.run();
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(s->stats().queue, 1);
}

// ---- replay ring ---------------------------------------------------------------

TEST_F(UiTransportTest, RingKeepsTheNewestWithinItsBounds)
{
    auto s = session();
    // One message more than the ring holds, so number 1 is pushed out and the ring starts at 2.
    std::vector<json::object> many(UI_RING_MAX_ITEMS + 1, msg("bubble"));
    send(s, std::move(many));
    auto ring = on_loop([s] { return s->ring_items_after(0); });
    ASSERT_EQ(ring.size(), UI_RING_MAX_ITEMS);
    EXPECT_EQ(ring.front().seq, 2);

    auto big = session();
    json::object huge{{"type", "bubble"}, {"text", std::string(1'500'000, 'x')}};
    EXPECT_TRUE(send_one(big, msg("bubble")));
    // The large message pushes out the small one before it but stays itself: the newest item is
    // kept even when it exceeds the byte bound alone, so the ring holds one item and not zero.
    EXPECT_TRUE(send_one(big, huge));
    auto st = stats(big);
    EXPECT_EQ(st.ring, 1);
    // The figure is the length of the compact text without spaces, the form in which a message is
    // sent. size() serves as the count here because the text is plain ASCII.
    EXPECT_EQ(st.ring_bytes, static_cast<std::int64_t>(common::dumps(huge, {.ensure_ascii = false,
                                                                              .item_separator = ",",
                                                                              .key_separator = ":"})
                                                            .size()));
    EXPECT_TRUE(send_one(big, msg("bubble")));
    EXPECT_EQ(stats(big).ring, 1) << "the next push removes it";

    auto cyr = session();
    EXPECT_TRUE(send_one(cyr, json::object{{"t", "Жж"}}));
    // Despite its name the figure counts characters: the text has 12 bytes, but each of the two
    // Cyrillic letters takes two bytes and counts once, which gives 10.
    EXPECT_EQ(stats(cyr).ring_bytes, static_cast<std::int64_t>(std::string(R"({"t":"Жж"})").size() - 2));
}

TEST_F(UiTransportTest, RingGapAndReplayAroundOtherTabsNumbers)
{
    auto s = session();
    EXPECT_TRUE(on_loop([s] { return s->ring_gap(0); })) << "an empty ring is a gap";
    // Numbers 1..9 go elsewhere; this tab's ring holds 10, 14 and 20.
    for (std::int64_t n : {10, 14, 20}) {
        // Uses up numbers as other tabs would. Before 10 it takes 1 to 9; before 14 it takes 11 to
        // 13; the send then gets exactly n.
        while (next_seq() < n - 1) {
        }
        EXPECT_TRUE(send_one(s, msg("bubble", n)));
    }
    ASSERT_EQ(seqs(on_loop([s] { return s->ring_items_after(0); })), (std::vector<std::int64_t>{10, 14, 20}));
    // No gap is reported for cursors from 9, one below the oldest item, to 20, the newest. At 8,
    // message 9 might have been this tab's own and be lost. 12 is no item of the ring but lies
    // between two, so nothing is missing. 21 is ahead of anything the ring holds and cannot be
    // trusted as a cursor.
    const std::pair<std::int64_t, bool> cases[] = {{8, true},   {9, false},  {10, false}, {12, false},
                                                   {14, false}, {20, false}, {21, true}};
    for (auto [since, gap] : cases) EXPECT_EQ(on_loop([s, since] { return s->ring_gap(since); }), gap) << since;
    EXPECT_EQ(seqs(on_loop([s] { return s->ring_items_after(9); })), (std::vector<std::int64_t>{10, 14, 20}));
    EXPECT_TRUE(on_loop([s] { return s->ring_items_after(20); }).empty());
}

TEST_F(UiTransportTest, DirectAnswersAreQueuedButNeverRingedAndConsumeAfterDropsWhatTheTabHas)
{
    auto s = session();
    EXPECT_TRUE(send_one(s, msg("bubble")));     // 1
    EXPECT_TRUE(send_one(s, msg("tool_full")));  // 2, not ringed
    EXPECT_TRUE(send_one(s, json::object{}));    // 3, no type: ordinary
    EXPECT_TRUE(send_one(s, msg("bubble")));     // 4
    // Number 2 is absent because "tool_full" is a direct answer: it waits in the queue for the
    // stream that asked and is not kept for a replay.
    EXPECT_EQ(seqs(on_loop([s] { return s->ring_items_after(0); })), (std::vector<std::int64_t>{1, 3, 4}));
    EXPECT_EQ(stats(s).queue, 4);
    // The tab replayed 1 and 3 from the ring: the live tail is 4 alone.
    auto tail = drain(s, 3);
    EXPECT_EQ(seqs(tail), (std::vector<std::int64_t>{4}));
    EXPECT_EQ(stats(s).queue, 0);
    EXPECT_TRUE(send_one(s, msg("bubble")));
    // A cursor beyond the newest item returns nothing, yet the queue is emptied all the same:
    // skipped items are dropped and not kept for later.
    EXPECT_TRUE(drain(s, 99).empty());
    EXPECT_EQ(stats(s).queue, 0);
}

TEST_F(UiTransportTest, BadMessagesChangeNothingOrAreReplaced)
{
    auto s = session();
    json::object nan{{"type", "bubble"}, {"x", std::nan("")}};
    // Encoding comes before anything is stored or numbered, so the failure leaves the queue, the
    // ring and the sequence as they were.
    EXPECT_THROW(send_one(s, nan), common::JsonEncodeError);
    EXPECT_EQ(stats(s).queue, 0);
    EXPECT_EQ(stats(s).ring, 0);
    EXPECT_EQ(next_seq(), 1) << "no number taken";

    // 0xc3 opens a two-byte sequence, but a blank follows; the lone byte is replaced and the blank
    // survives.
    EXPECT_TRUE(send_one(s, json::object{{"type", "Delta"}, {"t", "bad \xc3 text"}}));
    EXPECT_TRUE(send_one(s, json::object{{"type", "delta "}}));
    auto items = drain(s);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(*items[0].msg, "{\"type\":\"Delta\",\"t\":\"bad \xef\xbf\xbd text\"}");
    for (const auto& i : items) EXPECT_EQ(count_lines(i.frame()), 4u);
    EXPECT_EQ(stats(s).ring, 2) << "ordinary messages are ringed";

    // 100 MiB in one message. It is accepted, empties the ring of the two earlier items and stays
    // there as the newest.
    json::object huge{{"type", "bubble"}, {"text", std::string(100u << 20, 'y')}};
    EXPECT_TRUE(send_one(s, std::move(huge)));
    auto st = stats(s);
    EXPECT_EQ(st.ring, 1);
    EXPECT_EQ(st.queue, 1);
    auto big = drain(s);
    ASSERT_EQ(big.size(), 1u);
    const std::string frame = big[0].frame();
    EXPECT_EQ(count_lines(frame), 4u);
    // The sample supplies just the length of what surrounds the data; any one-digit id gives the
    // same count.
    EXPECT_EQ(frame.size(), big[0].msg->size() + std::string("id: 5\nevent: message\ndata: \n\n").size());
}

// ---- registry --------------------------------------------------------------------

TEST_F(UiTransportTest, OneSequenceNumbersEveryTab)
{
    auto a = session();
    auto b = session();
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(send_one(a, msg("bubble")));
        EXPECT_TRUE(send_one(b, msg("bubble")));
    }
    // The sends alternate between a and b, so each tab sees every second number. A hole in one
    // tab's numbers is therefore normal and does not by itself mean a loss.
    EXPECT_EQ(seqs(drain(a)), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(seqs(drain(b)), (std::vector<std::int64_t>{2, 4}));
    // Each hub has its own sequence; the numbers taken from the fixture's hub do not show here.
    auto fresh = std::make_shared<UiHub>();
    EXPECT_EQ(fresh->next_seq(), 1) << "a new process starts at 1";
}

// One text for every tab: written once, shared by the tabs' queues and
// rings, numbered per tab; a closed tab refuses it. A stream then takes
// what queued in one batch of frames, within its bound.
TEST_F(UiTransportTest, OneTextForAllTabsAndFramesInBatches)
{
    auto a = session();
    auto b = session();
    auto closed = session();
    on_loop([closed] { closed->close(); });
    // The closed tab and the null pointer are both passed over and not counted, so two of the four
    // entries take each message.
    const std::vector<std::shared_ptr<SseClient>> tabs{a, b, closed, nullptr};
    for (int i = 1; i <= 3; ++i) {
        const std::size_t took = on_loop([tabs, i]() { return send_json_to_all(tabs, msg("bubble", i)); });
        EXPECT_EQ(took, 2u);
    }
    // The text is written before it is handed out, so a value that cannot be encoded reaches no
    // tab; the counts of 3 below confirm it.
    EXPECT_THROW(on_loop([tabs]() {
                     return send_json_to_all(tabs, json::object{{"type", "bubble"}, {"x", std::nan("")}});
                 }),
                 common::JsonEncodeError);
    EXPECT_EQ(stats(a).ring, 3);
    EXPECT_EQ(stats(b).queue, 3);
    auto ring_a = on_loop([a] { return a->ring_items_after(0); });
    auto ring_b = on_loop([b] { return b->ring_items_after(0); });
    ASSERT_EQ(ring_a.size(), 3u);
    ASSERT_EQ(ring_b.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Compares addresses, not contents: both rings have to share one string, so a broadcast
        // costs one encoding however many tabs there are.
        EXPECT_EQ(ring_a[i].msg.get(), ring_b[i].msg.get()) << "the same text";
        EXPECT_EQ(*ring_a[i].msg, "{\"type\":\"bubble\",\"n\":" + std::to_string(i + 1) + "}");
    }
    // Each broadcast takes one number per open tab, a before b, so a has 1, 3 and 5 while b has 2,
    // 4 and 6.
    EXPECT_EQ(seqs(ring_a), (std::vector<std::int64_t>{1, 3, 5}));

    // A batch within its bound: the first frame always, then while they fit.
    std::string batch;
    const std::size_t first = on_loop([a, &batch] { return a->take_frames(batch, 1); });
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(batch, sse_frame(1, *ring_a[0].msg));
    batch.clear();
    // The bound of 1 MiB is far above two small frames, so everything left comes in one batch.
    const std::size_t rest = on_loop([a, &batch] { return a->take_frames(batch, 1 << 20); });
    EXPECT_EQ(rest, 2u);
    EXPECT_EQ(batch, sse_frame(3, *ring_a[1].msg) + sse_frame(5, *ring_a[2].msg));
    EXPECT_EQ(stats(a).queue, 0);
    // The text is shared but the queues are not: emptying a's leaves b's three items in place.
    EXPECT_EQ(stats(b).queue, 3);
}

TEST_F(UiTransportTest, CreateGetAndDetach)
{
    auto a = session();
    auto b = session();
    EXPECT_NE(a, b);
    EXPECT_NE(a->session_id(), b->session_id());
    EXPECT_EQ(a->session_id().size(), 36u);
    auto t = session("tab-1");
    EXPECT_TRUE(send_one(t, msg("bubble")));
    EXPECT_EQ(session("tab-1"), t);
    EXPECT_EQ(stats(t).queue, 1) << "a second create resets nothing";
    on_loop([this, t] {
        // Ids are trimmed before the lookup, so surrounding blanks do not hide a session; an empty
        // id finds nothing instead of creating one.
        EXPECT_EQ(hub->get("  tab-1 "), t);
        EXPECT_EQ(hub->get(""), nullptr);
        EXPECT_EQ(hub->get("nope"), nullptr);
    });
    auto snapshot = on_loop([this] { return hub->sessions_snapshot(); });
    // The order is that of creation. a and b have random ids, so an order by id would not give
    // this result reliably.
    EXPECT_EQ(snapshot, (std::vector<std::shared_ptr<SseClient>>{a, b, t}));
    auto removed = on_loop([this] { return hub->detach(" tab-1"); });
    EXPECT_EQ(removed, t);
    // detach returns the session it removed and also closes it, so a stream still waiting on it
    // ends; a second detach finds nothing and returns null.
    EXPECT_TRUE(on_loop([t] { return t->closed(); }));
    EXPECT_EQ(on_loop([this] { return hub->detach("tab-1"); }), nullptr);
}

// Adds what collection needs: a hook that counts its runs, and the steps a stream's start and end
// perform on the session and the hub.
struct UiCollectionTest : UiTransportTest {
    // Read from the test thread while the loop runs hooks.
    std::atomic<int> hook_runs{0};

    std::shared_ptr<SseClient> tab_with_hook(const std::string& id)
    {
        auto s = session(id);
        on_loop([this, s] {
            // The hook captures the fixture and is stored in the session. It runs on the loop
            // thread, while the counter is compared on the test thread.
            s->set_on_gc([this]() -> asio::awaitable<void> {
                ++hook_runs;
                co_return;
            });
        });
        return s;
    }
    // What the event-stream route does when its stream starts and ends.
    std::int64_t stream_starts(std::shared_ptr<SseClient> s)
    {
        return on_loop([this, s] {
            // The new epoch comes first, so an older stream that ends from here on is refused by
            // end_stream and cannot schedule a collection for this one.
            auto epoch = s->begin_stream().epoch;
            s->mark_open();
            hub->cancel_gc(s->session_id());
            return epoch;
        });
    }
    void stream_ends(std::shared_ptr<SseClient> s, std::int64_t epoch)
    {
        on_loop([this, s, epoch] {
            // Only the current epoch's end marks the session closed and starts the wait; a stream
            // already replaced changes nothing.
            if (!s->end_stream(epoch)) return;
            s->mark_closed();
            hub->schedule_gc(s->session_id());
        });
    }
    // Moves the clock on once the loop has settled (every sleeper started).
    void pass(std::chrono::seconds step)
    {
        // Lets a collection just scheduled begin its sleep. If the clock moved first, the sleep
        // would start from the later time and the step would not count towards it.
        on_loop([] {});
        clock.advance(step);
        // Gives the sleepers that the step released a turn on the loop before the test looks.
        on_loop([] {});
    }
    std::size_t gc_tasks()
    {
        return on_loop([this] { return hub->gc_tasks(); });
    }
};

TEST_F(UiCollectionTest, AStreamThatNeverReturnsIsCollectedOnce)
{
    auto s = tab_with_hook("gone");
    stream_ends(s, stream_starts(s));
    on_loop([this] { hub->schedule_gc("gone"); }); // a second schedule starts nothing
    EXPECT_EQ(gc_tasks(), 1u);
    ASSERT_TRUE(transport_eventually([&] { return clock.sleeping() == 1; }));
    // The wait is 30 s, as the two steps show: after 20 s the session is still there, and after 20
    // + 11 = 31 s it is collected.
    pass(20s);
    EXPECT_NE(on_loop([this] { return hub->get("gone"); }), nullptr) << "the first deadline holds";
    pass(11s);
    // The hook and the removal run on the loop after the clock moved, so their end is awaited
    // before the results are read.
    ASSERT_TRUE(transport_eventually([&] { return gc_tasks() == 0; }));
    EXPECT_EQ(hook_runs, 1);
    EXPECT_EQ(on_loop([this] { return hub->get("gone"); }), nullptr);
    EXPECT_TRUE(on_loop([s] { return s->closed(); }));
    // s is still held here, so its address cannot be reused and the comparison really tells a new
    // session from the old one.
    EXPECT_NE(session("gone"), s) << "the id comes back as a new session";
}

TEST_F(UiCollectionTest, AStreamOrACommandWithinTheWaitCancelsIt)
{
    // Two ways of cancelling: a new stream, which cancels as part of its start, and a direct
    // cancel_gc, which leaves the session without a stream.
    for (const bool by_stream : {true, false}) {
        SCOPED_TRACE(by_stream ? "stream" : "command");
        const std::string id = by_stream ? "back" : "cmd";
        auto s = tab_with_hook(id);
        stream_ends(s, stream_starts(s));
        ASSERT_TRUE(transport_eventually([&] { return clock.sleeping() == 1; }));
        pass(10s);
        if (by_stream)
            stream_starts(s);
        else
            on_loop([this, id] { hub->cancel_gc(id); });
        EXPECT_EQ(gc_tasks(), 0u);
        // With the 10 s before, this goes well past the 30 s wait, so a collection that had
        // survived its cancelling would have run the hook.
        pass(60s);
        EXPECT_EQ(hook_runs, 0);
        EXPECT_EQ(on_loop([this, id] { return hub->get(id); }), s);
    }
    on_loop([this] { hub->schedule_gc("nobody"); });
    EXPECT_EQ(gc_tasks(), 0u) << "nothing registered, nothing to collect";
}

TEST_F(UiCollectionTest, AStreamReturningWhileTheHookRunsIsEndedWithTheSession)
{
    auto s = session("late");
    // Keeps the hook suspended until the test sets it, which holds the collection open between its
    // deadline and the removal.
    auto release = std::make_shared<common::AsyncEvent>();
    on_loop([this, s, release] {
        s->set_on_gc([this, release]() -> asio::awaitable<void> {
            ++hook_runs;
            co_await release->wait();
        });
    });
    stream_ends(s, stream_starts(s));
    ASSERT_TRUE(transport_eventually([&] { return clock.sleeping() == 1; }));
    pass(31s);
    ASSERT_TRUE(transport_eventually([&] { return hook_runs == 1; }));
    // The tab comes back while the hook runs: its stream waits for events.
    stream_starts(s);
    auto streaming = stream_until_closed(s);
    EXPECT_EQ(gc_tasks(), 1u) << "the collection runs on";
    on_loop([release] { release->set(); });
    ASSERT_EQ(streaming.wait_for(30s), std::future_status::ready);
    // The returned stream is ended by StreamClosed instead of being left on a session that is no
    // longer registered; the tab then has to connect to a new one.
    EXPECT_TRUE(streaming.get());
    EXPECT_EQ(on_loop([this] { return hub->get("late"); }), nullptr);
    EXPECT_TRUE(transport_eventually([&] { return gc_tasks() == 0; }));
}

TEST_F(UiCollectionTest, HookFailureIsLoggedAndDetachFromInsideCompletes)
{
    common::testing::LogCapture logs(32, spdlog::level::debug);
    auto failing = session("fails");
    auto self_detaching = session("self");
    bool after_detach = false;
    on_loop([this, failing, self_detaching, &after_detach] {
        failing->set_on_gc([]() -> asio::awaitable<void> {
            // The unreachable co_return below makes the lambda a coroutine, so the exception
            // arises when the hook is awaited and not when it is called.
            throw std::runtime_error("hub refused");
            co_return;
        });
        self_detaching->set_on_gc([this, &after_detach]() -> asio::awaitable<void> {
            // The hook detaches the very session whose collection is running it. This has to
            // complete: if detach waited for that collection to end, each would wait for the
            // other.
            auto removed = co_await hub->detach("self");
            after_detach = removed != nullptr;
        });
    });
    stream_ends(failing, stream_starts(failing));
    stream_ends(self_detaching, stream_starts(self_detaching));
    ASSERT_TRUE(transport_eventually([&] { return clock.sleeping() == 2; }));
    pass(31s);
    ASSERT_TRUE(transport_eventually([&] { return gc_tasks() == 0; }));
    EXPECT_NE(logs.text().find("ui session gc failed id=fails error=hub refused"), std::string::npos);
    // A failed hook is logged but does not keep the session: it is removed just as after a
    // successful one.
    EXPECT_EQ(on_loop([this] { return hub->get("fails"); }), nullptr);
    // The flag is written on the loop thread, so it is read there too; gc_tasks() at 0 shows that
    // the hook has finished with the reference to this local.
    EXPECT_TRUE(on_loop([&after_detach] { return after_detach; }));
    EXPECT_EQ(on_loop([this] { return hub->get("self"); }), nullptr);
}

TEST_F(UiCollectionTest, CloseAllEndsEveryStreamAndLeavesNoCollection)
{
    auto a = tab_with_hook("a");
    auto b = tab_with_hook("b");
    auto idle = tab_with_hook("idle");
    // Leaves one session with its collection pending, beside the two whose streams stay open, so
    // close_all meets both states.
    stream_ends(idle, stream_starts(idle));
    std::vector<std::future<bool>> streams;
    for (const auto& s : {a, b}) {
        const std::int64_t epoch = stream_starts(s);
        // The stream route: wait for events until closed, then end the stream.
        streams.push_back(asio::co_spawn(loop.executor(), [this, s, epoch]() -> asio::awaitable<bool> {
            bool closed = false;
            try {
                co_await s->next(1h);
            } catch (const StreamClosed&) {
                closed = true;
            }
            if (s->end_stream(epoch)) {
                s->mark_closed();
                hub->schedule_gc(s->session_id());
            }
            co_return closed;
        }, asio::use_future));
    }
    // The three sleepers are the waits of the two streams and the pending collection of "idle".
    ASSERT_TRUE(transport_eventually([&] { return clock.sleeping() == 3; }));
    EXPECT_EQ(gc_tasks(), 1u);
    on_loop([this] { return hub->close_all(); });
    for (auto& f : streams) {
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(f.get());
    }
    // The ending streams also try to schedule a collection, but by then their sessions are gone
    // from the hub, so none starts.
    EXPECT_EQ(gc_tasks(), 0u);
    EXPECT_TRUE(on_loop([this] { return hub->sessions_snapshot(); }).empty());
    pass(60s);
    // Closing down is not a collection: the hooks do not run, neither at the close nor when the
    // old deadline passes.
    EXPECT_EQ(hook_runs, 0);
}

TEST_F(UiTransportTest, MetricsSumTheSessionsFigures)
{
    auto a = session();
    auto b = session();
    EXPECT_TRUE(send_one(a, msg("bubble")));
    EXPECT_TRUE(send_one(a, msg("pong")));
    EXPECT_TRUE(send_one(b, json::object{{"t", "Жж"}}));
    HealthSources sources;
    // Copies the shared pointer under the same name instead of capturing the fixture, so the
    // source holds the hub by itself.
    sources.ui_sessions = [hub = hub] { return ui_session_stats(hub); };
    const std::string text = on_loop([&sources] { return metrics_text(sources); });
    const std::int64_t ring_bytes = stats(a).ring_bytes + stats(b).ring_bytes;
    EXPECT_NE(text.find("plimo_ui_sse_sessions 2\n"), std::string::npos) << text;
    // Three messages were queued but only two are ringed: "pong" is a direct answer. The message
    // without a type counts as ordinary and is ringed.
    EXPECT_NE(text.find("plimo_ui_ring_items 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("plimo_ui_ring_bytes " + std::to_string(ring_bytes) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("plimo_ui_queue_items 3\n"), std::string::npos) << text;
}

TEST(UiTransportWiring, TheApplicationClosesTheUiSessionsAfterTheTerminals)
{
    common::EventLoop loop;
    loop.start();
    common::WorkerPool workers(1);
    auto app = create_app({}, {}, AppRuntime{.loop = loop.executor(), .workers = &workers});
    const auto& steps = app->stop_steps();
    auto named = [&steps](std::string_view text) {
        // Steps carry no name, so each is found by its failure text; changing that text in the
        // application makes the lookup return end().
        return std::find_if(steps.begin(), steps.end(), [text](const LifecycleStep& s) { return s.failure_text == text; });
    };
    auto pty = named("pty shutdown failed: %s");
    auto ui = named("ui hub shutdown: %s");
    ASSERT_NE(ui, steps.end());
    // The iterators compare by position, so this asks for the terminals' step to come earlier. If
    // that step were absent, end() would lie after ui and the check would fail as well.
    EXPECT_LT(pty, ui);
    // Running the step on the loop shows that it completes even when no session was ever created.
    common::run_blocking_on_loop(loop, ui->run);
}

// ---- over loopback sockets --------------------------------------------------------

class UiStreamIntegration : public ::testing::Test, public common::testing::RunsOnLoop<UiStreamIntegration> {
    friend common::testing::RunsOnLoop<UiStreamIntegration>;  // reaches `loop`
protected:
    void SetUp() override
    {
        loop.start();
        hub_->bind_loop(loop);
        auto app = std::make_shared<App>();
        testing::add_ui_stream_route(*app, hub_);
        HttpServerOptions options;
        options.loop = &loop;
        // Kept short so that a connection still open at the end holds up each test for a fraction
        // of a second.
        options.settings.timeout_graceful_shutdown = 300ms;
        server_ = std::make_unique<HttpServer>(app, options);
        // Binding happens here, before the server thread starts, so the port is known when the
        // first client connects; serve() then blocks on its own thread.
        port_ = server_->bind();
        token_ = app->launch_token();
        thread_ = std::thread([this] { server_->serve(); });
    }
    void TearDown() override
    {
        // The order matters: open event streams do not end by themselves, so the sessions are
        // closed first. The server is then stopped, its thread joined, and only after that the
        // server object destroyed, since serve() uses it until it returns.
        on_loop([this] { return hub_->close_all(); });
        server_->stop();
        thread_.join();
        server_.reset();
    }

    std::shared_ptr<SseClient> tab(const std::string& id)
    {
        return on_loop([this, id] { return hub_->create_session(id); });
    }
    void send(std::shared_ptr<SseClient> s, std::vector<json::object> messages)
    {
        on_loop([s, messages = std::move(messages)]() mutable -> asio::awaitable<void> {
            for (auto& m : messages) co_await s->send_json(std::move(m));
        });
    }
    // A last id of 0 stands for a client without a cursor. Waiting for the session to be marked
    // open keeps a test from sending before the route has begun the stream.
    std::unique_ptr<testing::UiStreamClient> connect(std::shared_ptr<SseClient> s, std::int64_t last = 0)
    {
        auto client = std::make_unique<testing::UiStreamClient>(port_, token_, s->session_id(), last);
        // Streaming once the route has opened the session under a new epoch.
        EXPECT_TRUE(transport_eventually([&] { return on_loop([s] { return s->is_connected(); }); }));
        return client;
    }
    // To be called after a client is dropped: until the server notices, the session still looks
    // connected, and the wait in connect() could be satisfied by the old stream.
    void wait_gone(std::shared_ptr<SseClient> s)
    {
        EXPECT_TRUE(transport_eventually([&] { return !on_loop([s] { return s->connected(); }); }));
    }

    common::EventLoop loop;
    std::shared_ptr<UiHub> hub_ = std::make_shared<UiHub>();
    std::unique_ptr<HttpServer> server_;
    std::uint16_t port_ = 0;
    std::string token_;
    std::thread thread_;
};

std::vector<std::int64_t> event_ids(const std::vector<testing::Frame>& frames)
{
    std::vector<std::int64_t> out;
    // Frames without an id, such as the repair comment, are left out, so the result can be
    // compared with sequence numbers alone.
    for (const auto& f : frames)
        if (f.id >= 0) out.push_back(f.id);
    return out;
}

TEST_F(UiStreamIntegration, TwoTabsShareOneSequenceAndGetWholeFrames)
{
    auto a = tab("a");
    auto b = tab("b");
    auto ca = connect(a);
    auto cb = connect(b);
    send(a, {json::object{{"type", "delta"}, {"text", "Привет\nмир"}}});
    send(b, {msg("bubble", 1)});
    // A message without a JSON form is refused before it touches the queue.
    EXPECT_THROW(send(a, {json::object{{"type", "bubble"}, {"x", std::nan("")}}}), common::JsonEncodeError);
    send(a, {json::object{{"type", "status"}, {"t", "bad \xff"}}});
    send(b, {json::object{}});
    auto fa = ca->read_events(2);
    auto fb = cb->read_events(2);
    // The refused message took no number: a has 1, b has 2, and the next accepted sends continue
    // with 3 and 4.
    EXPECT_EQ(event_ids(fa), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(event_ids(fb), (std::vector<std::int64_t>{2, 4}));
    // Two events plus the repair comment in front, which read_events(2) returns without counting
    // it as an event.
    ASSERT_EQ(fa.size(), 3u);
    EXPECT_EQ(fa[0].data, "repair") << "a first stream without a cursor is repaired";
    EXPECT_EQ(fa[1].data, "{\"type\":\"delta\",\"text\":\"Привет\\nмир\"}");
    EXPECT_EQ(fa[2].data, "{\"type\":\"status\",\"t\":\"bad \xef\xbf\xbd\"}");
    EXPECT_EQ(fb.back().data, "{}");
    EXPECT_TRUE(ca->broken().empty());
    EXPECT_TRUE(cb->broken().empty());
}

TEST_F(UiStreamIntegration, AReconnectReplaysFromTheRingOrRepairsAfterAnOverflow)
{
    auto s = tab("t");
    {
        // The client lives in this block, so leaving it drops the connection, which wait_gone then
        // looks for.
        auto c = connect(s);
        send(s, {msg("bubble", 1), msg("tool_full", 2), msg("bubble", 3)});
        EXPECT_EQ(event_ids(c->read_events(3)), (std::vector<std::int64_t>{1, 2, 3}));
    }
    wait_gone(s);
    // Sent while no stream is open: they get numbers 4 to 6 and are held for the tab's return.
    send(s, {msg("bubble", 4), msg("pong", 5), msg("send_ack", 6)});
    {
        // Missed 4..6: the ring has 4 and 6; the direct answer 5 is lost to a
        // replay, as it is meant to be.
        auto c = connect(s, 3);
        auto frames = c->read_events(2);
        EXPECT_EQ(event_ids(frames), (std::vector<std::int64_t>{4, 6}));
        EXPECT_EQ(frames.front().id, 4) << "no repair comment before the replay";
    }
    wait_gone(s);
    // One critical more than the bound. With nobody reading and nothing that may be evicted, the
    // last one overflows the session.
    std::vector<json::object> criticals(UI_OUT_QUEUE_MAX + 1, msg("send_ack"));
    send(s, std::move(criticals));
    EXPECT_TRUE(on_loop([s] { return s->overflowed(); }));
    // The cursor 6 is one the ring might have served, but the overflow discarded a message, so
    // continuing from it would hide the loss.
    auto c = connect(s, 6);
    auto frames = c->read_events(UI_OUT_QUEUE_MAX);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().data, "repair") << "an overflow is repaired, never replayed";
    // The events that follow the repair comment are the 200 that the queue had kept.
    EXPECT_EQ(event_ids(frames).size(), UI_OUT_QUEUE_MAX);
    EXPECT_TRUE(c->broken().empty());
}

TEST_F(UiStreamIntegration, CloseAllEndsEveryStream)
{
    auto a = tab("a");
    auto b = tab("b");
    auto ca = connect(a);
    auto cb = connect(b);
    send(a, {msg("bubble")});
    on_loop([this] { return hub_->close_all(); });
    // Returns because the server ends the response. Only the end and the absence of broken parts
    // are checked, not how many events came first.
    auto fa = ca->read_to_end();
    auto fb = cb->read_to_end();
    EXPECT_TRUE(ca->ended());
    EXPECT_TRUE(cb->ended());
    EXPECT_TRUE(ca->broken().empty());
    EXPECT_EQ(on_loop([this] { return hub_->gc_tasks(); }), 0u);
}

// ---- dictation streams ---------------------------------------------------------

struct SttStreamTest : TransportTestClock, common::testing::LoopTest {
    std::shared_ptr<SttHub> hub;

    void SetUp() override
    {
        LoopTest::SetUp();
        hub = std::make_shared<SttHub>(loop.executor(), clock);
    }
    void TearDown() override
    {
        on_loop([this] { hub->close_all(); });
        EXPECT_TRUE(transport_eventually([this] { return clock.sleeping() == 0; }));
        // The last reference is released on the loop, so the hub is destroyed on the thread that
        // its handlers run on, after they have ended.
        on_loop([this] { hub.reset(); });
    }

    std::shared_ptr<SttStream> stream(std::string id)
    {
        return on_loop([this, id] { return hub->create(id).second; });
    }
    std::future<std::optional<json::object>> reader(std::shared_ptr<SttStream> s, common::Clock::Duration timeout)
    {
        return asio::co_spawn(loop.executor(), [s, timeout]() { return s->next(timeout); }, asio::use_future);
    }
    std::optional<json::object> next_now(std::shared_ptr<SttStream> s)
    {
        // Waits one hour on the test clock but at most 10 s of real time. When nothing comes it
        // returns a marker message, so the type comparison fails readably; a get() here would
        // block, since no one advances the clock.
        auto f = reader(std::move(s), 1h);
        if (f.wait_for(10s) != std::future_status::ready) return json::object{{"type", "still waiting"}};
        return f.get();
    }
    void put(std::shared_ptr<SttStream> s, std::string type)
    {
        on_loop([s, type] { s->put(json::object{{"type", type}}); });
    }
    bool row(const std::string& id)
    {
        // Uses get_row because it does not count as a use: polling through get would keep an idle
        // dictation alive.
        return on_loop([this, id] { return hub->get_row(id) != nullptr; });
    }
};

TEST_F(SttStreamTest, EventsComeOutInOrderAndAClosedStreamHandsOutWhatItHolds)
{
    auto s = stream("d1");
    put(s, "a");
    put(s, "b");
    put(s, "c");
    EXPECT_EQ(message_type(*next_now(s)), "a");
    EXPECT_EQ(message_type(*next_now(s)), "b");
    EXPECT_EQ(message_type(*next_now(s)), "c");
    // Nothing queued: absent once the time is up.
    auto waiting = reader(s, 15s);
    // This short real wait shows that the reader has not returned, and also gives it time to start
    // its sleep before the clock moves past its 15 s.
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    clock.advance(16s);
    EXPECT_FALSE(waiting.get());
    // A put while a reader waits wakes it (through the loop).
    waiting = reader(s, 1h);
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    put(s, "d");
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(message_type(*waiting.get()), "d");
    // Closed with two queued: both, then absent after each full timeout.
    put(s, "e");
    put(s, "f");
    on_loop([s] { s->close(); });
    // A put after the close is dropped, while "e" and "f" from before it stay readable, hence the
    // size of 2.
    put(s, "dropped");
    EXPECT_EQ(on_loop([s] { return s->size(); }), 2u);
    EXPECT_EQ(message_type(*next_now(s)), "e");
    EXPECT_EQ(message_type(*next_now(s)), "f");
    // A closed and empty stream does not answer at once: a reader that arrives after the close
    // waits its full time and then gets nothing.
    waiting = reader(s, 15s);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    clock.advance(16s);
    EXPECT_FALSE(waiting.get());
    // A reader already waiting when the stream closes is released at once.
    auto t = stream("d2");
    waiting = reader(t, 1h);
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    on_loop([t] { t->close(); });
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
}

TEST_F(SttStreamTest, AStreamNobodyReadsKeepsAtMostItsCapAndNeverDropsTheClosingEvents)
{
    auto s = stream("d");
    // Everything is put in one task on the loop with no reader: one partial, one ready, 5000
    // progress events and a final, far beyond the cap.
    on_loop([s] {
        s->put(json::object{{"type", "partial"}, {"text", "first"}});
        s->put(json::object{{"type", "ready"}});
        for (int i = 0; i < 5000; ++i) s->put(stt_progress_event(i, 5000));
        s->put(json::object{{"type", "final"}, {"text", ""}});
    });
    EXPECT_EQ(on_loop([s] { return s->size(); }), STT_QUEUE_MAX);
    std::vector<std::string> types;
    for (std::size_t i = 0; i < STT_QUEUE_MAX; ++i) types.push_back(message_type(*next_now(s)));
    // "ready" is older than every progress event and still stands first, while the partial before
    // it is gone: what gives way is chosen by type and not by age alone.
    EXPECT_EQ(types.front(), "ready");
    EXPECT_EQ(types.back(), "final");
    EXPECT_EQ(std::count(types.begin(), types.end(), "partial"), 0);
}

TEST_F(SttStreamTest, TheRegistryCreatesFindsAttachesAndRemoves)
{
    auto [a, sa] = on_loop([this] { return hub->create(""); });
    auto [b, sb] = on_loop([this] { return hub->create(""); });
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 36u);
    EXPECT_NE(sa, sb);
    // Each dictation has one idle check running from its creation, so the count follows the number
    // of rows.
    EXPECT_EQ(on_loop([this] { return hub->gc_tasks(); }), 2u);
    // A known id keeps its stream; padded lookups find it.
    EXPECT_EQ(stream(a), sa);
    EXPECT_EQ(on_loop([this, a] { return hub->get("  " + a + "\n"); }), sa);
    // A second attach replaces both and ends the replaced poller.
    auto first = std::make_shared<common::AsyncEvent>();
    auto second = std::make_shared<common::AsyncEvent>();
    on_loop([&] { hub->attach(a, nullptr, first); });
    on_loop([&] { hub->attach(" " + a, nullptr, second); });
    EXPECT_TRUE(first->is_set());
    EXPECT_FALSE(second->is_set());
    // The row now holds the second signal; the first was set when it was replaced, so its poller
    // ends and does not go on beside the new one.
    EXPECT_EQ(on_loop([&] { return hub->get_row(a)->end_polling; }), second);
    // Removal: the stream closed, the stop signal set, the check cancelled.
    EXPECT_EQ(on_loop([&] { return hub->remove(a); }), sa);
    EXPECT_TRUE(sa->closed());
    EXPECT_TRUE(second->is_set());
    // Only b's check is left; had a's lived on, it could later have removed a new dictation
    // created under the same id.
    EXPECT_EQ(on_loop([this] { return hub->gc_tasks(); }), 1u);
    EXPECT_EQ(on_loop([&] { return hub->remove(a); }), nullptr);
    EXPECT_EQ(on_loop([&] { return hub->remove("unknown"); }), nullptr);
    // The id is free again: a new, open stream.
    auto again = stream(a);
    EXPECT_NE(again, sa);
    EXPECT_FALSE(again->closed());
    // Shutdown: every row removed, every stream closed, no check left.
    stream("c");
    on_loop([this] { hub->close_all(); });
    EXPECT_EQ(on_loop([this] { return hub->size(); }), 0u);
    EXPECT_TRUE(again->closed() && sb->closed());
    // close_all returns before the cancelled checks have ended on the loop, so their count is
    // polled.
    EXPECT_TRUE(transport_eventually([this] { return on_loop([this] { return hub->gc_tasks(); }) == 0u; }));
}

TEST_F(SttStreamTest, IdleDictationsGoBetween300And600SecondsAfterTheirLastUse)
{
    struct Case {
        std::string name;
        std::chrono::seconds touched_at; // 0: never
        bool after_first_check;
        bool after_second_check;
    };
    // Checks come every 300 s and remove what has been unused for 300 s or more. Touched at 299 s,
    // a dictation is idle for 1 s at the first check and for 301 s at the second; untouched, it is
    // idle for exactly 300 s at the first and goes.
    const std::vector<Case> cases = {
        {"untouched", 0s, false, false},
        {"touched at 10 s", 10s, true, false},
        {"touched at 299 s", 299s, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "idle-" + std::to_string(c.touched_at.count());
        auto s = stream(id);
        auto end = std::make_shared<common::AsyncEvent>();
        on_loop([&] { hub->attach(id, nullptr, end); });
        if (c.touched_at > 0s) {
            clock.advance(c.touched_at);
            on_loop([&] {
                // get refreshes the use; get_row does not.
                (void)hub->get_row(id);
                (void)hub->get(id);
            });
            // The two steps add up to 300 s, so the first check falls due at the same time in
            // every case.
            clock.advance(300s - c.touched_at);
        } else {
            clock.advance(300s);
        }
        EXPECT_TRUE(transport_eventually([&] { return row(id) == c.after_first_check; }));
        // When the row should survive, the poll above succeeds at once, before the check may have
        // run. This pause gives a wrong removal time to show before the row is looked at again.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(row(id), c.after_first_check);
        clock.advance(300s);
        EXPECT_TRUE(transport_eventually([&] { return row(id) == c.after_second_check; }));
        EXPECT_TRUE(s->closed());
        // An idle removal does the same as an explicit one: it closes the stream and sets the
        // signal that ends the poller.
        EXPECT_TRUE(end->is_set());
        EXPECT_TRUE(transport_eventually([this] { return on_loop([this] { return hub->gc_tasks(); }) == 0u; }));
    }
}

} // namespace
} // namespace quorv_ai_agent_vyn::web

namespace quorv_ai_agent_vyn::web {
namespace {

// A frame of workspace `wid`, written once as the browser relay writes it.
WrittenMessage written_frame(const std::string& wid, const std::string& data)
{
    auto text = std::make_shared<const std::string>(
        json_body(json::value(json::object{{"type", "browser_state"}, {"workspace_id", wid}, {"frame_b64", data}})));
    // Messages with the same non-empty `supersedes` value replace one another, so the workspace id
    // is the key. The byte length serves as the number of code points because the test data is
    // ASCII.
    return WrittenMessage{.text = text, .type = "browser_state", .code_points = text->size(), .supersedes = wid};
}

TEST_F(UiTransportTest, ANewerFrameSupersedesTheOlderInQueueAndRing)
{
    auto s = session("frames");
    // Takes the number just before the session's first message, which makes it a cursor that is
    // directly followed by "ready" and so must not count as a gap.
    const std::int64_t before = on_loop([&] { return hub->next_seq(); });
    send(s, {json::object{{"type", "ready"}}});
    on_loop([&]() -> asio::awaitable<void> {
        // 600 offers against a queue bound of 200: without superseding, "ready" could have been
        // evicted. Each new frame takes out the older one of its own workspace and leaves the
        // other's alone.
        for (int i = 0; i < 300; ++i) {
            EXPECT_TRUE(co_await s->offer(written_frame("wa", "A" + std::to_string(i))));
            EXPECT_TRUE(co_await s->offer(written_frame("wb", std::string(40000, 'b'))));
        }
    });
    send(s, {json::object{{"type", "done"}}});
    // One frame of each workspace, the newest, in the order they came.
    std::vector<std::string> queued;
    for (const RingItem& item : on_loop([&] { return s->consume_after(0); })) queued.push_back(*item.msg);
    ASSERT_EQ(queued.size(), 4u);
    // Position 1 is wa's last frame and position 2 wb's: a newer frame joins at the end and does
    // not take over the place of the one it replaces.
    EXPECT_EQ(queued[1], *written_frame("wa", "A299").text);
    EXPECT_NE(queued[2].find("\"wb\""), std::string::npos);
    // The ring holds the same four: 300 frames of 40 KB pushed out no event,
    // and a cursor from before them replays without a gap.
    EXPECT_EQ(on_loop([&] { return s->ring_items_after(before).size(); }), 4u);
    EXPECT_FALSE(on_loop([&] { return s->ring_gap(before); }));
    // Other messages are never superseded.
    send(s, {json::object{{"type", "browser_state"}, {"workspace_id", "wa"}}});
    EXPECT_EQ(on_loop([&] { return s->ring_items_after(before).size(); }), 5u);
}

TEST_F(UiTransportTest, SupersedingInAWrappedFullRingKeepsTheRestInOrderAndCounted)
{
    auto s = session("wrapped");
    on_loop([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2600; ++i) {
            // A frame comes at 50, 150 and so on up to 2550, so each superseded one lies some
            // hundred items deep in the ring and has to be taken out of its middle.
            if (i % 100 == 50) EXPECT_TRUE(co_await s->offer(written_frame("wa", "F" + std::to_string(i))));
            EXPECT_TRUE(co_await s->send_json(json::object{{"type", "bubble"}, {"i", i}}));
        }
    });
    const std::vector<RingItem> ring = on_loop([&] { return s->ring_items_after(0); });
    std::size_t frames = 0, bytes = 0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        // Strictly rising, not consecutive: the numbers of removed frames are missing, but no item
        // may be doubled or out of place after the others closed up.
        if (i > 0) EXPECT_LT(ring[i - 1].seq, ring[i].seq);
        if (ring[i].msg->find("\"wa\"") != std::string::npos) {
            ++frames;
            EXPECT_NE(ring[i].msg->find("F2550"), std::string::npos);
        }
        bytes += ring[i].msg->size();
    }
    EXPECT_EQ(frames, 1u) << "only the newest frame stays";
    EXPECT_NE(ring.back().msg->find("\"i\":2599"), std::string::npos);
    // The running total has to match a fresh sum, so it must shrink both when a frame is
    // superseded and when an old item is pushed out. Byte sizes fit because the texts are ASCII.
    EXPECT_EQ(stats(s).ring_bytes, static_cast<std::int64_t>(bytes));
    // The places freed by superseded frames are filled again by later bubbles, so the ring ends
    // exactly at its bound.
    EXPECT_EQ(ring.size(), UI_RING_MAX_ITEMS);
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
