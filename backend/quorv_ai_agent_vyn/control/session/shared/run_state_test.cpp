#include "quorv_ai_agent_vyn/control/session/shared/run_state.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/run_state_test_support.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

using quorv_ai_agent_vyn::control::RunPhase;
using quorv_ai_agent_vyn::control::RunState;
using quorv_ai_agent_vyn::control::RunTransition;

struct Fields {
    bool busy = false;
    std::string active;
    std::string awaited;
    std::string bubble;
    std::uint64_t claims = 0;

    bool operator==(const Fields&) const = default;
};

Fields fields_of(const RunState& run)
{
    return {run.busy(), run.active_run(), run.awaited_chat(), run.bubble_run(), run.generation()};
}

std::ostream& operator<<(std::ostream& out, const Fields& f)
{
    return out << "{busy " << f.busy << ", active '" << f.active << "', awaited '" << f.awaited << "', bubble '"
               << f.bubble << "', claims " << f.claims << "}";
}

// A session whose send claimed it in chat T, whose run R streams, with R's
// bubble on screen.
RunState streaming()
{
    RunState run;
    run.claim("T");
    run.stop_awaiting();
    run.hold();
    run.attach("R");
    return run;
}

// The same session after an end that was not R's cleared busy: R is still
// named, as the active run and the bubble, and nothing holds the session.
RunState named()
{
    RunState run = streaming();
    run.finish("S");
    return run;
}

TEST(RunStateTransitions, EachLeavesWhatItSays)
{
    struct Case {
        const char* name;
        std::function<RunState()> from;
        std::function<void(RunState&)> step;
        Fields want;
    };
    const auto fresh = [] { return RunState(); };
    const Case cases[] = {
        {"claim: busy, awaiting, a new generation", fresh, [](RunState& r) { r.claim("T"); },
         {true, "", "T", "", 1}},
        {"a claim keeps a finished run named until its own run attaches", named,
         [](RunState& r) { r.claim("T2"); }, {true, "R", "T2", "R", 2}},
        {"await_in moves the awaited chat only",
         [] {
             RunState r;
             r.claim("draft:1");
             return r;
         },
         [](RunState& r) { r.await_in("T"); }, {true, "", "T", "", 1}},
        {"attach names the run twice and leaves busy", fresh, [](RunState& r) { r.attach("R"); },
         {false, "R", "", "R", 0}},
        {"adopt: busy with the run, the bubble left", fresh, [](RunState& r) { r.adopt("R"); },
         {true, "R", "", "", 0}},
        {"take_over replaces the active run only", streaming, [](RunState& r) { r.take_over("S"); },
         {true, "S", "", "R", 1}},
        {"show and hide move the bubble only", streaming,
         [](RunState& r) {
             r.show("S");
             r.hide_bubble();
         },
         {true, "R", "", "", 1}},
        {"finish of the run clears both its names", streaming, [](RunState& r) { r.finish("R"); },
         {false, "", "", "", 1}},
        {"finish of another run clears busy only", streaming, [](RunState& r) { r.finish("S"); },
         {false, "R", "", "R", 1}},
        {"finish given the field itself still clears it",
         streaming, [](RunState& r) { r.finish(r.active_run()); }, {false, "", "", "", 1}},
        {"finish keeps the awaited chat",
         [] {
             RunState r;
             r.claim("T");
             r.take_over("R");
             return r;
         },
         [](RunState& r) { r.finish("R"); }, {false, "", "T", "", 1}},
        {"go_idle keeps the awaited chat and the bubble",
         [] {
             RunState r = streaming();
             r.await_in("T");
             return r;
         },
         [](RunState& r) { r.go_idle(); }, {false, "", "T", "R", 1}},
        {"give_back keeps a named run",
         [] {
             RunState r;
             r.claim("T");
             r.take_over("R");
             return r;
         },
         [](RunState& r) { r.give_back(); }, {false, "R", "", "", 1}},
        {"release keeps the bubble",
         [] {
             RunState r = streaming();
             r.await_in("T");
             return r;
         },
         [](RunState& r) { r.release(); }, {false, "", "", "R", 1}},
        {"reset clears all but the generation",
         [] {
             RunState r = named();
             r.await_in("T");
             return r;
         },
         [](RunState& r) { r.reset(); }, {false, "", "", "", 1}},
    };
    for (const Case& c : cases) {
        RunState run = c.from();
        c.step(run);
        EXPECT_EQ(fields_of(run), c.want) << c.name;
    }
}

// Each phase as the roads leave it.
RunState in_phase(RunPhase phase)
{
    switch (phase) {
    case RunPhase::Idle:
        return RunState();
    case RunPhase::Claimed: {
        RunState run;
        run.claim("T");
        return run;
    }
    case RunPhase::Running:
        return streaming();
    case RunPhase::Named:
        return named();
    }
    return RunState();
}

TEST(RunStatePhases, ThePhaseReadsTheBusyFlagAndTheActiveRun)
{
    struct Case {
        const char* name;
        std::function<void(RunState&)> steps;
        RunPhase want;
    };
    const Case cases[] = {
        {"fresh", [](RunState&) {}, RunPhase::Idle},
        {"a bubble and an awaited chat alone hold nothing",
         [](RunState& r) {
             r.show("B");
             r.await_in("T");
         },
         RunPhase::Idle},
        {"a claim", [](RunState& r) { r.claim("T"); }, RunPhase::Claimed},
        {"a claim answered, its run not named yet",
         [](RunState& r) {
             r.claim("T");
             r.stop_awaiting();
         },
         RunPhase::Claimed},
        {"the claim's run attached", [](RunState& r) { r = streaming(); }, RunPhase::Running},
        {"a run adopted", [](RunState& r) { r.adopt("R"); }, RunPhase::Running},
        {"a claim given back with its run named",
         [](RunState& r) {
             r.claim("T");
             r.take_over("R");
             r.give_back();
         },
         RunPhase::Named},
        {"the run's end", [](RunState& r) { r = streaming(); r.finish("R"); }, RunPhase::Idle},
        {"a claim over a named run", [](RunState& r) { r = named(); r.claim("T"); }, RunPhase::Running},
    };
    for (const Case& c : cases) {
        RunState run;
        c.steps(run);
        EXPECT_EQ(run.phase(), c.want) << c.name;
        EXPECT_EQ(run.busy(), c.want == RunPhase::Claimed || c.want == RunPhase::Running) << c.name;
        EXPECT_EQ(run.active_run().empty(), c.want == RunPhase::Idle || c.want == RunPhase::Claimed) << c.name;
    }
}

// Every transition from every phase: a claim and a chat switch's reset need
// a session nothing holds; the rest are legal anywhere. An illegal one is
// counted and logged, and (when it does not abort) applied as ever.
TEST(RunStatePhases, TheTableSaysWhichTransitionsEachPhaseAllows)
{
    const std::pair<RunTransition, std::function<void(RunState&)>> steps[] = {
        {RunTransition::Claim, [](RunState& r) { r.claim("T2"); }},
        {RunTransition::AwaitIn, [](RunState& r) { r.await_in("T2"); }},
        {RunTransition::StopAwaiting, [](RunState& r) { r.stop_awaiting(); }},
        {RunTransition::Hold, [](RunState& r) { r.hold(); }},
        {RunTransition::Attach, [](RunState& r) { r.attach("R2"); }},
        {RunTransition::Adopt, [](RunState& r) { r.adopt("R2"); }},
        {RunTransition::TakeOver, [](RunState& r) { r.take_over("R2"); }},
        {RunTransition::Show, [](RunState& r) { r.show("R2"); }},
        {RunTransition::HideBubble, [](RunState& r) { r.hide_bubble(); }},
        {RunTransition::Finish, [](RunState& r) { r.finish("R"); }},
        {RunTransition::GoIdle, [](RunState& r) { r.go_idle(); }},
        {RunTransition::GiveBack, [](RunState& r) { r.give_back(); }},
        {RunTransition::Release, [](RunState& r) { r.release(); }},
        {RunTransition::Reset, [](RunState& r) { r.reset(); }},
    };
    const std::pair<RunTransition, RunPhase> illegal[] = {
        {RunTransition::Claim, RunPhase::Claimed},
        {RunTransition::Claim, RunPhase::Running},
        {RunTransition::Reset, RunPhase::Claimed},
        {RunTransition::Reset, RunPhase::Running},
    };
    ASSERT_EQ(std::size(steps), quorv_ai_agent_vyn::control::RUN_TRANSITIONS);
    const RunState::OnIllegal before = RunState::on_illegal();
    RunState::on_illegal(RunState::OnIllegal::Log);
    int illegal_seen = 0;
    for (const RunPhase phase : {RunPhase::Idle, RunPhase::Claimed, RunPhase::Running, RunPhase::Named}) {
        for (const auto& [step, apply] : steps) {
            const bool want_legal = std::find(std::begin(illegal), std::end(illegal), std::pair{step, phase}) ==
                                    std::end(illegal);
            const std::string name = std::string(to_text(step)) + " in " + std::string(to_text(phase));
            EXPECT_EQ(RunState::allowed(phase, step), want_legal) << name;
            RunState run = in_phase(phase);
            ASSERT_EQ(run.phase(), phase) << name;
            const std::uint64_t counted = RunState::illegal_transitions();
            apply(run);
            EXPECT_EQ(RunState::illegal_transitions() - counted, want_legal ? 0u : 1u) << name;
            illegal_seen += want_legal ? 0 : 1;
        }
    }
    EXPECT_EQ(illegal_seen, 4);
    // Applied as ever: the second claim still takes the session.
    RunState run = streaming();
    run.claim("T2");
    EXPECT_EQ(fields_of(run), (Fields{true, "R", "T2", "R", 2}));
    RunState::on_illegal(before);
}

TEST(RunStatePhasesDeathTest, AnIllegalTransitionAbortsWhereIllegalTransitionsAbort)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(RunState::on_illegal(), RunState::OnIllegal::Abort);
    EXPECT_DEATH(
        {
            RunState run = streaming();
            run.claim("T2");
        },
        "");
    EXPECT_DEATH(
        {
            RunState run;
            run.claim("T");
            run.reset();
        },
        "");
    // A legal claim and reset do not.
    RunState run = named();
    run.claim("T2");
    run.release();
    run.reset();
    EXPECT_EQ(run.phase(), RunPhase::Idle);
}

TEST(RunStateTransitions, InFlightAndTheShownRunReadTheFields)
{
    RunState run;
    EXPECT_FALSE(run.in_flight());
    EXPECT_EQ(run.shown_run(), "");
    run.await_in("T");
    EXPECT_TRUE(run.in_flight());  // awaiting alone counts
    run.stop_awaiting();
    run.show("B");
    EXPECT_FALSE(run.in_flight());  // a bubble on screen does not
    EXPECT_EQ(run.shown_run(), "B");
    run.take_over("A");
    EXPECT_TRUE(run.in_flight());
    EXPECT_EQ(run.shown_run(), "A");
}

TEST(RunStateTabs, ARunKeepsTheTabOfItsFirstBindingAndBlanksBindNothing)
{
    RunState run;
    EXPECT_EQ(run.client_of(), "");
    run.bind_client("R1");  // no tab known yet: nothing bound
    run.note_origin("  ");  // a blank tab changes nothing
    EXPECT_EQ(run.bound_runs(), 0u);
    run.note_origin(" tab-A ");
    run.bind_client(" R1 ");
    run.note_origin("tab-B");
    run.bind_client("R1");  // bound already: tab-A stays
    run.bind_client("R2");
    run.bind_client("   ");
    EXPECT_EQ(run.bound_runs(), 2u);
    EXPECT_EQ(run.client_of("R1"), "tab-A");
    EXPECT_EQ(run.client_of("R2"), "tab-B");
    EXPECT_EQ(run.client_of("unbound"), "tab-B");  // the last message's tab
    run.take_over("R1");
    EXPECT_EQ(run.client_of(), "tab-A");  // no id: the active run's
    run.forget_client("R1");
    EXPECT_EQ(run.client_of(), "tab-B");
    run.reset();  // the tabs outlive a chat switch
    EXPECT_EQ(run.client_of("R2"), "tab-B");
}

TEST(RunStateLiveRuns, EachOperationLeavesWhatItSays)
{
    using Clock = quorv_ai_agent_vyn::common::Clock;
    using std::chrono::seconds;
    const Clock::MonotonicTime t0{seconds(1000)};
    const Clock::Duration ttl = seconds(60);
    struct Case {
        const char* name;
        std::function<void(RunState&)> step;
        Clock::MonotonicTime now;
        bool live;
        bool recent;
        bool any;
    };
    const Case cases[] = {
        {"nothing noted: not live", [](RunState&) {}, t0, false, false, false},
        {"noted: live and recent", [&](RunState& r) { r.note_live("R", t0); }, t0 + seconds(59), true, true, true},
        {"noted the ttl ago: live, no longer recent", [&](RunState& r) { r.note_live("R", t0); }, t0 + ttl, true,
         false, true},
        {"a later note moves the stamp",
         [&](RunState& r) {
             r.note_live("R", t0);
             r.note_live("R", t0 + seconds(50));
         },
         t0 + seconds(100), true, true, true},
        {"forgotten: neither",
         [&](RunState& r) {
             r.note_live("R", t0);
             r.forget_live("R");
         },
         t0, false, false, false},
        {"forgetting an unknown run changes nothing",
         [&](RunState& r) {
             r.note_live("R", t0);
             r.forget_live("S");
         },
         t0, true, true, true},
        {"another run's note leaves R alone", [&](RunState& r) { r.note_live("S", t0); }, t0, false, false, true},
        {"the claims and their ends leave the live runs",
         [&](RunState& r) {
             r.note_live("R", t0);
             r.claim("T");
             r.finish("R");
             r.reset();
         },
         t0, true, true, true},
    };
    for (const Case& c : cases) {
        RunState run;
        c.step(run);
        EXPECT_EQ(run.is_live("R"), c.live) << c.name;
        EXPECT_EQ(run.recently_live("R", c.now, ttl), c.recent) << c.name;
        EXPECT_EQ(run.any_live(), c.any) << c.name;
        EXPECT_EQ(run.live_runs().contains("R"), c.live) << c.name;
    }
}

TEST(RunStateLiveRuns, ARunLiveWithoutAStampIsLiveForGood)
{
    using Clock = quorv_ai_agent_vyn::common::Clock;
    using quorv_ai_agent_vyn::control::noted_recently;
    const Clock::MonotonicTime late{std::chrono::hours(24 * 365)};
    EXPECT_TRUE(noted_recently(std::nullopt, late, std::chrono::seconds(60)));
    EXPECT_FALSE(noted_recently(late - std::chrono::seconds(60), late, std::chrono::seconds(60)));
    RunState run;
    run.note_live("R", late);
    EXPECT_TRUE(run.recently_live("R", late, std::chrono::seconds(60)));
    run.forget_live("R");
    EXPECT_FALSE(run.recently_live("R", late, std::chrono::seconds(60)));
}

} // namespace
