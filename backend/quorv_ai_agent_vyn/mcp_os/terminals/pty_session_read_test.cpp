#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session.hpp"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session_detail.hpp"
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session_test_support.hpp"

namespace {

using namespace pty_test;

const std::string NOTICE_HEAD = "\n[... terminal buffer truncated: ";

std::string notice(std::size_t bytes)
{
    return NOTICE_HEAD + std::to_string(bytes) + " bytes of earlier output omitted ...]\n";
}

std::string repeat(std::string_view unit, std::size_t n)
{
    std::string out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

// --- Ring to text ------------------------------------------------------------------

TEST(PtyRingToLlmText, CountsWhatTheTextDoesNotStandFor)
{
    const std::string fffd = "\xef\xbf\xbd";
    const std::string csi = "\x1b[31m";
    struct Case {
        const char* what;
        std::string ring;
        std::string text; // without the notice
        bool truncated;
        std::size_t truncated_bytes;
    } cases[] = {
        {"empty", "", "", false, 0},
        {"exactly the limit", std::string(32768, 'a'), std::string(32768, 'a'), false, 0},
        {"one byte over", "b" + std::string(32768, 'a'), std::string(32768, 'a'), true, 1},
        {"escape sequences only", repeat("\x1b[0m", 9000), "", true, 36000},
        {"escapes within the limit are no truncation", csi + "red", "red", false, 0},
        // 200 characters at a time go until the replacement characters fit.
        {"invalid bytes", std::string(20000, '\xff'), repeat(fffd, 10800), true, 9200},
        // The cut falls inside a three-byte character: its two remaining
        // bytes become two replacement characters, which the trimming drops
        // with 198 whole characters.
        {"cut inside a character", repeat("\xe2\x82\xac", 11000), repeat("\xe2\x82\xac", 10724), true, 828},
        // Cut in front (7232 bytes) and the sequence inside the kept part.
        {"cut and escape", std::string(40000, 'x') + csi, std::string(32763, 'x'), true, 7242},
    };
    for (const auto& c : cases) {
        const vm::LlmText got = vm::ring_to_llm_text(c.ring);
        EXPECT_EQ(got.truncated, c.truncated) << c.what;
        EXPECT_EQ(got.truncated_bytes, c.truncated_bytes) << c.what;
        const std::string expected = c.truncated && !c.text.empty() ? notice(c.truncated_bytes) + c.text : c.text;
        EXPECT_EQ(got.text.size(), expected.size()) << c.what;
        EXPECT_TRUE(got.text == expected) << c.what;
    }
}

TEST(PtyRing, OffsetsCountEveryByteAppended)
{
    vm::OutputRing ring;
    EXPECT_EQ(ring.since(0), "");
    ring.append("hello ");
    ring.append("world");
    EXPECT_EQ(ring.end_offset(), 11u);
    EXPECT_EQ(ring.since(6), "world");
    EXPECT_EQ(ring.since(11), "");
    const std::string big(vm::RING_MAX_BYTES, 'z');
    ring.append(big);
    ring.append("tail");
    EXPECT_EQ(ring.end_offset(), 11u + vm::RING_MAX_BYTES + 4);
    EXPECT_EQ(ring.begin_offset(), 15u);
    EXPECT_EQ(ring.since(0), ring.contents()) << "older offsets start at the ring's first byte";
    EXPECT_EQ(ring.since(ring.end_offset() - 6), "zztail");
}

// Output wakes a read searching for its marker only when a marker could be
// complete in what the read searches: the new output with the bytes before it.
TEST(PtyMarkerHint, OnlyOutputNearAMarkerHeadOrAnEscapeCounts)
{
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<bool> hints;
    } cases[] = {
        {"plain output", {"y\ny\n", "y\n"}, {false, false}},
        {"head cut by the chunk's start", {"ab__VYN_EX", "IT_tok__0__"}, {false, true}},
        {"head whole, digits later", {"__VYN_EXIT_tok__", "0__\n", std::string(300, 'y'), "y"}, {true, true, true, false}},
        {"escape sequence", {"\x1b[0m", "plain", std::string(300, 'y'), "y"}, {true, true, true, false}},
    };
    for (const auto& c : cases) {
        vm::PtySession s;
        std::vector<bool> hints;
        for (const auto& chunk : c.chunks) {
            hints.push_back(vm::pty_detail::note_marker_hint_locked(s, chunk));
            s.ring_.append(chunk);
        }
        EXPECT_EQ(hints, c.hints) << c.what;
    }
}

TEST(PtyEventFlag, WakerHearsEverySetUntilItEnds)
{
    vm::EventFlag flag;
    int calls = 0;
    {
        vm::EventFlag::Waker waker(flag, [&] { ++calls; });
        flag.set();
        flag.set();
    }
    flag.set();
    EXPECT_EQ(calls, 2);
}

// --- Reads of real shells --------------------------------------------------------------

class PtyReadIntegration : public PtySessionIntegration {
protected:
    // A started shell whose prompt (which shows the directory) has arrived.
    vm::PtySessionPtr ready_shell()
    {
        auto s = start();
        EXPECT_TRUE(ring_has(s, dir().filename().string()));
        return s;
    }

    static std::uint64_t seq_of(const vm::PtySessionPtr& s)
    {
        std::lock_guard guard(s->lock_);
        return s->seq;
    }

    static bool running(const vm::PtySessionPtr& s)
    {
        std::lock_guard guard(s->lock_);
        return s->running;
    }

    static int output_waiters(const vm::PtySessionPtr& s)
    {
        std::lock_guard guard(s->lock_);
        return s->output_waiters_ + s->marker_waiters_;
    }

    json::object read(const vm::PtySessionPtr& s, vm::ReadOptions o = {})
    {
        return manager_->read_for_llm(s->session_id, o);
    }
};

TEST_F(PtyReadIntegration, PlainReadsAnswerAtOnceOrOnNewOutput)
{
    auto s = ready_shell();
    json::object r = read(s);
    std::vector<std::string> keys;
    for (const auto& kv : r)
        keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "session_id", "seq", "text", "running", "exit_code", "truncated",
                                              "truncated_bytes", "completed"}));
    EXPECT_EQ(r.at("running"), true);
    EXPECT_EQ(r.at("exit_code"), nullptr);
    EXPECT_EQ(r.at("completed"), false);
    const auto seq = r.at("seq").to_number<std::int64_t>();

    // Nothing new: empty text, and negative values count as 0.
    r = read(s, {.since_seq = seq, .timeout_ms = -5});
    EXPECT_EQ(r.at("text"), "");
    EXPECT_EQ(r.at("truncated"), false);
    const json::object all = read(s, {.since_seq = -3});
    EXPECT_GT(all.at("text").as_string().size(), 0u) << json::serialize(all) << ring_of(s);

    // A read that waits answers with the whole tail once output moves seq.
    auto waiting = std::async(std::launch::async, [&] { return read(s, {.since_seq = seq, .timeout_ms = 20000}); });
    ASSERT_TRUE(eventually([&] { return output_waiters(s) == 1; }));
    ASSERT_TRUE(manager_->write_text(s->session_id, "echo got_$((40+2))", true).at("ok").as_bool());
    r = waiting.get();
    EXPECT_GT(r.at("seq").to_number<std::int64_t>(), seq);
    EXPECT_EQ(r.at("completed"), false);
    EXPECT_TRUE(ring_has(s, "got_42"));
    EXPECT_EQ(output_waiters(s), 0);

    const json::object unknown = manager_->read_for_llm(" t_nope ", {});
    EXPECT_EQ(json::serialize(unknown), R"({"ok":false,"error":"unknown session_id:  t_nope "})");
}

TEST_F(PtyReadIntegration, PlainReadOfAnEndedShellAnswersAtItsDeadline)
{
    auto s = start("exit 5");
    ASSERT_TRUE(eventually([&] { return !running(s); }));
    const std::int64_t seq = static_cast<std::int64_t>(seq_of(s));
    // 45000 ms counts as the 30000 ms cap: the read ends at that deadline,
    // well before its own.
    const auto begun = std::chrono::steady_clock::now();
    const json::object r = read(s, {.since_seq = seq, .timeout_ms = 45000});
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 40s);
    EXPECT_EQ(r.at("running"), false);
    EXPECT_EQ(r.at("exit_code"), 5);
    EXPECT_EQ(r.at("text"), "");
    EXPECT_EQ(r.at("completed"), false);
}

TEST_F(PtyReadIntegration, WaitingReadSeesTheMarkerAndClearsIt)
{
    auto s = ready_shell();
    ASSERT_TRUE(manager_->write_text(s->session_id, "echo ok; (exit 3)", false, true).at("ok").as_bool());
    const json::object r = read(s, {.wait_exit = true});
    EXPECT_EQ(r.at("completed"), true);
    EXPECT_EQ(r.at("running"), true);
    EXPECT_EQ(r.at("exit_code"), 3);
    const std::string text(r.at("text").as_string());
    EXPECT_NE(text.find("ok"), std::string::npos) << text;
    EXPECT_EQ(text.find("__VYN_EXIT_"), std::string::npos) << text;
    std::lock_guard guard(s->lock_);
    EXPECT_FALSE(s->exit_token.has_value());
    EXPECT_FALSE(s->exit_waiting);
}

TEST_F(PtyReadIntegration, DeadlineBeforeTheMarkerLeavesItForTheNextRead)
{
    auto s = ready_shell();
    ASSERT_TRUE(manager_->write_text(s->session_id, "read line; echo after_$line", false, true).at("ok").as_bool());
    json::object r = read(s, {.timeout_ms = 100, .wait_exit = true});
    EXPECT_EQ(r.at("completed"), false);
    EXPECT_EQ(r.at("exit_code"), nullptr);
    {
        std::lock_guard guard(s->lock_);
        EXPECT_TRUE(s->exit_waiting);
    }
    ASSERT_TRUE(manager_->write_bytes(s->session_id, "go\n").at("ok").as_bool());
    r = read(s, {.since_seq = r.at("seq").to_number<std::int64_t>(), .wait_exit = true});
    EXPECT_EQ(r.at("completed"), true);
    EXPECT_EQ(r.at("exit_code"), 0);
    EXPECT_NE(r.at("text").as_string().find("after_go"), std::string::npos);
}

TEST_F(PtyReadIntegration, MarkerArrivingInPiecesIsFound)
{
    // The marker comes in two chunks, the second after the read has searched
    // the first; once with an escape sequence inside it.
    auto s = ready_shell();
    for (const std::string middle : {"", "\\033[0m"}) {
        const std::string token = vm::new_exit_token();
        {
            std::lock_guard guard(s->lock_);
            s->exit_token = token;
            s->exit_waiting = true;
        }
        auto waiting = std::async(std::launch::async, [&] { return read(s, {.wait_exit = true}); });
        ASSERT_TRUE(eventually([&] { return output_waiters(s) == 1; }));
        const std::string command = "printf '\\n__VYN_EXIT_%s_" + middle + "_' " + token + "; sleep 0.5; printf '7__\\n'";
        ASSERT_TRUE(manager_->write_text(s->session_id, command, true).at("ok").as_bool());
        ASSERT_TRUE(ring_has(s, "__VYN_EXIT_" + token + "_"));
        const json::object r = waiting.get();
        EXPECT_EQ(r.at("completed"), true) << middle;
        EXPECT_EQ(r.at("exit_code"), 7) << middle;
    }
}

TEST_F(PtyReadIntegration, ShellExitEndsAWaitWithoutMarker)
{
    auto s = ready_shell();
    auto waiting = std::async(std::launch::async, [&] { return read(s, {.wait_exit = true}); });
    ASSERT_TRUE(manager_->write_text(s->session_id, "exit 7", true).at("ok").as_bool());
    const json::object r = waiting.get();
    EXPECT_EQ(r.at("completed"), true);
    EXPECT_EQ(r.at("running"), false);
    EXPECT_EQ(r.at("exit_code"), 7);
}

TEST_F(PtyReadIntegration, ConcurrentWaitingReadsEachComplete)
{
    auto s = ready_shell();
    ASSERT_TRUE(manager_->write_text(s->session_id, "read line; echo both_$line", false, true).at("ok").as_bool());
    std::vector<std::future<json::object>> reads;
    for (int i = 0; i < 4; ++i)
        reads.push_back(std::async(std::launch::async, [&] { return read(s, {.wait_exit = true}); }));
    ASSERT_TRUE(eventually([&] { return output_waiters(s) == 4; }));
    ASSERT_TRUE(manager_->write_bytes(s->session_id, "go\n").at("ok").as_bool());
    for (auto& f : reads) {
        const json::object r = f.get();
        EXPECT_EQ(r.at("completed"), true);
        EXPECT_EQ(r.at("exit_code"), 0);
        EXPECT_NE(r.at("text").as_string().find("both_go"), std::string::npos);
    }
}

TEST_F(PtyReadIntegration, CancelWakesASilentWaitAtOnce)
{
    auto s = ready_shell();
    const std::string cancelled =
        R"({"ok":false,"cancelled":true,"error":"read cancelled","session_id":")" + s->session_id + "\"}";
    // Without a marker (the read waits for the end alone) and with one.
    for (const bool with_marker : {false, true}) {
        if (with_marker)
            ASSERT_TRUE(manager_->write_text(s->session_id, "sleep 600", false, true).at("ok").as_bool());
        vm::EventFlag cancel;
        std::atomic<bool> returned{false};
        auto waiting = std::async(std::launch::async, [&] {
            auto r = read(s, {.wait_exit = true, .cancel = &cancel});
            returned = true;
            return r;
        });
        if (with_marker)
            ASSERT_TRUE(eventually([&] { return output_waiters(s) == 1; }));
        std::this_thread::sleep_for(100ms); // let the read settle into its wait
        EXPECT_FALSE(returned.load());
        cancel.set();
        ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "the 600 s deadline is far away";
        EXPECT_EQ(json::serialize(waiting.get()), cancelled);
    }
    {
        std::lock_guard guard(s->lock_);
        EXPECT_TRUE(s->exit_waiting) << "a cancelled read leaves the marker pending";
    }
    // An end that holds at the first pass wins over a set flag.
    manager_->kill(s->session_id, false);
    vm::EventFlag cancel;
    cancel.set();
    const json::object r = read(s, {.wait_exit = true, .cancel = &cancel});
    EXPECT_EQ(r.at("completed"), true);
    EXPECT_EQ(r.at("exit_code"), -9);
}

// --- Resize, status, snapshot ----------------------------------------------------------------

TEST_F(PtyReadIntegration, ResizeClampsAppliesAndNotifies)
{
    auto s = ready_shell();
    const std::string padded = "  " + s->session_id + " ";
    EXPECT_EQ(json::serialize(manager_->resize(padded, 10, 2)), R"({"ok":true,"cols":20,"rows":5})");
    ASSERT_TRUE(manager_->write_text(s->session_id, "stty size", true).at("ok").as_bool());
    EXPECT_TRUE(ring_has(s, "5 20\r\n")) << ring_of(s);
    EXPECT_EQ(json::serialize(manager_->resize(s->session_id, 1000, 300)), R"({"ok":true,"cols":500,"rows":200})");
    const auto notes = recorder_.notes(padded, "resized");
    ASSERT_EQ(notes.size(), 1u) << "the notice carries the id as passed";
    EXPECT_EQ(notes[0].workspace_id, "");
    EXPECT_EQ(json::serialize(manager_->resize("t_none", 80, 24)), R"({"ok":false,"error":"unknown session_id: t_none"})");
    EXPECT_TRUE(recorder_.notes("t_none", "resized").empty());

    manager_->kill(s->session_id, false);
    EXPECT_EQ(json::serialize(manager_->resize(s->session_id, 0, 0)), R"({"ok":true,"cols":20,"rows":5})");
    std::lock_guard guard(s->lock_);
    EXPECT_EQ(s->cols, 20);
    EXPECT_EQ(s->rows, 5);
}

TEST_F(PtyReadIntegration, StatusKeepsTheLastFortyLines)
{
    // Lines ended by CR LF, LF and bare CR; the shell goes with its output,
    // so nothing follows line 100. The terminal passes line ends as written.
    std::string format;
    for (int i = 1; i <= 100; ++i)
        format += "L" + std::to_string(i) + (i % 3 == 0 ? "\\r\\n" : i % 3 == 1 ? "\\r" : "\\n");
    auto s = start("stty -onlcr; exec printf '" + format + "'");
    ASSERT_TRUE(eventually([&] { return !running(s); }));
    const json::object st = manager_->status(s->session_id);
    std::string expected;
    for (int i = 61; i <= 100; ++i)
        expected += (i > 61 ? "\n" : "") + ("L" + std::to_string(i));
    EXPECT_EQ(st.at("last_lines").as_string(), expected);
    std::vector<std::string> keys;
    for (const auto& kv : st)
        keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "session_id", "title", "running", "seq", "pid", "exit_code", "cols",
                                              "rows", "last_lines"}));
    EXPECT_EQ(st.at("running"), false);
    EXPECT_EQ(st.at("exit_code"), 0);
    EXPECT_EQ(json::serialize(manager_->status("X")), R"({"ok":false,"error":"unknown session_id: X"})");

    const json::object snap = manager_->snapshot_for_ui();
    ASSERT_EQ(snap.at("sessions").as_array().size(), 1u);
    const std::string b64(snap.at("scrollback_b64").at(s->session_id).as_string());
    EXPECT_EQ(quorv_ai_agent_vyn::common::base64_decode(b64), ring_of(s));
    EXPECT_EQ(manager_->scrollback_b64("X"), std::nullopt);
    EXPECT_EQ(json::serialize(manager_->snapshot_for_ui("w_other", dir().parent_path().string() + "/elsewhere")),
              R"({"sessions":[],"scrollback_b64":{}})");
}

} // namespace
