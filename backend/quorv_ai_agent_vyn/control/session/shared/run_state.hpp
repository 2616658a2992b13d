// The run state of one chat session: whether a send or a run holds the
// session, the run it follows, the chat a send or plan awaits its run in,
// the run whose bubble the tabs show, the generation of the last claim, and
// which tab started each run, and which runs are live (streamed lately).
//
// Every change is one of the named transitions below; each says what it
// requires of the caller and what it leaves. The run state decides nothing
// itself: the session reads the fields, judges, and calls the transition.
// The ends are applied in one place only, LiveRun::end_run, which each
// road calls with its reason (RunEndReason).
//
// The phase (RunPhase) is what the busy flag and the active run say
// together; the awaited chat and the bubble run go across phases. Each
// transition is checked against the table of the transitions each phase
// allows (RunState::allowed): an illegal one is logged as an error and then
// applied as ever, or, where illegal transitions abort (debug builds, the
// tests), ends the process.
//
// Threads: the session's event loop only. No I/O, no waits, so a
// transition never lets another coroutine in half-way; only an illegal
// transition logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"

namespace quorv_ai_agent_vyn::control {

/// Why a run ends, or a claim that no run took: every road that ends one
/// names its reason to LiveRun::end_run, the one place a run ends, which
/// applies the reason's end transition and the bookkeeping that goes with it.
enum class RunEndReason {
    Finished,        ///< the run's final bubble came
    StatusEnded,     ///< a status event says the run (or the awaited chat's run) is over
    TaskIdle,        ///< the chat reports idle while busy, and nothing of the session streams
    NotRunning,      ///< the router's task record names no run
    FinishedUnseen,  ///< a run that ended while the session did not see it, found finished
    Lost,            ///< the router no longer has the run
    Stopped,         ///< the user's stop
    StoppedDone,     ///< the user's stop of a run whose bubble was done already
    SendOver,        ///< a send is over and no run holds its claim
    ClaimUntaken,    ///< the user row is stored, but no run took the claim
    ClaimGivenBack,  ///< a claim that no run took goes back
    PlanStartFailed, ///< the start request of a plan execution failed
    PlanAbandoned,   ///< a plan execution cancelled after its start request went out
    ChatLeft,        ///< the session points at another chat with nothing in flight
};

/// What holds the session, read from the busy flag and the active run.
enum class RunPhase : std::uint8_t {
    Idle,     ///< not busy, no run followed
    Claimed,  ///< busy, no run named yet: a claim awaits its run, or was answered
    Running,  ///< busy with the run followed
    Named,    ///< not busy, a run still named: given back with a claim, or another run's end cleared busy
};
inline constexpr std::size_t RUN_PHASES = 4;

/// The named transitions of the run state, as the table of legal ones knows them.
enum class RunTransition : std::uint8_t {
    Claim, AwaitIn, StopAwaiting, Hold, Attach, Adopt, TakeOver, Show, HideBubble,
    Finish, GoIdle, GiveBack, Release, Reset,
};
inline constexpr std::size_t RUN_TRANSITIONS = 14;

[[nodiscard]] std::string_view to_text(RunPhase phase) noexcept;
[[nodiscard]] std::string_view to_text(RunTransition step) noexcept;

/// The rule of a live run's age: noted at `stamp`, it is recently live at
/// `now` while less than `ttl` has passed; a live run without a stamp
/// counts as live for good.
[[nodiscard]] bool noted_recently(std::optional<common::Clock::MonotonicTime> stamp, common::Clock::MonotonicTime now,
                                  common::Clock::Duration ttl) noexcept;

class RunState {
public:
    /// What an illegal transition does besides its error line: nothing
    /// more (release builds), or abort (debug builds; the tests set it).
    enum class OnIllegal : std::uint8_t { Log, Abort };
    /// Process-wide; the default is Abort in debug builds, else Log.
    static void on_illegal(OnIllegal what) noexcept;
    [[nodiscard]] static OnIllegal on_illegal() noexcept;
    /// How many illegal transitions this process saw.
    [[nodiscard]] static std::uint64_t illegal_transitions() noexcept;
    /// The table: whether `step` is legal in `from`.
    [[nodiscard]] static bool allowed(RunPhase from, RunTransition step) noexcept;

    /// The phase the fields are in.
    [[nodiscard]] RunPhase phase() const noexcept
    {
        if (busy_)
            return active_run_.empty() ? RunPhase::Claimed : RunPhase::Running;
        return active_run_.empty() ? RunPhase::Idle : RunPhase::Named;
    }
    /// A send, a plan execution or a run holds the session.
    [[nodiscard]] bool busy() const noexcept { return busy_; }
    /// The run the session follows; "" when none is known yet.
    [[nodiscard]] const std::string& active_run() const noexcept { return active_run_; }
    /// The chat a send or plan awaits its run in, until the router's
    /// answer names it; "" when nothing is awaited.
    [[nodiscard]] const std::string& awaited_chat() const noexcept { return awaited_chat_; }
    /// The run whose bubble the tabs show; it can outlive the active run
    /// (a finished run's bubble stays on screen).
    [[nodiscard]] const std::string& bubble_run() const noexcept { return bubble_run_; }
    /// The active run, else the bubble run; "" when neither.
    [[nodiscard]] const std::string& shown_run() const noexcept
    {
        return !active_run_.empty() ? active_run_ : bubble_run_;
    }
    /// Busy, following a run or awaiting one.
    [[nodiscard]] bool in_flight() const noexcept
    {
        return busy_ || !active_run_.empty() || !awaited_chat_.empty();
    }
    /// Counts claims: a coroutine that noted it before a wait still owns
    /// the run state after it exactly when no other claim came between.
    [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }

    // --- Claims -------------------------------------------------------------------------

    /// A send or plan execution takes the session: busy, awaiting its run in
    /// `chat`, a new generation. The run fields stay: a finished run the
    /// watch still names gives way once the new run is attached. Requires
    /// that nothing holds the session (Idle or Named).
    void claim(std::string chat);
    /// The claim's chat is settled (a draft became a router task):
    /// awaiting the run in `chat`. Requires a claim.
    void await_in(std::string chat);
    /// The post of the claim was answered or failed: no run is awaited.
    void stop_awaiting() noexcept;
    /// The claim's run is under way: busy. Requires the router's answer
    /// naming the run.
    void hold() noexcept;
    /// The router's answer named the claim's run: it is the active run and
    /// the bubble run. Busy is left as it is.
    void attach(std::string run);

    // --- Runs the session finds -----------------------------------------------------------

    /// A run found running (the router's task record, a stream event of
    /// the awaited chat) becomes the session's: busy, the active run.
    void adopt(std::string run);
    /// Another run replaces the active one, which went silent; busy stays.
    void take_over(std::string run);
    /// The tabs' bubble follows `run`.
    void show(std::string run);
    /// No bubble is shown as the run's (a new message starts a new bubble).
    void hide_bubble() noexcept;

    // --- Ends -------------------------------------------------------------------------------
    // A session applies these in one place only, LiveRun::end_run, which
    // names the reason and does the bookkeeping that goes with each end.

    /// `run` ended: not busy, and the fields that named it are cleared; a
    /// claim's awaited chat stays.
    void finish(const std::string& run) noexcept;
    /// Not busy and no active run; the awaited chat and the bubble stay.
    void go_idle() noexcept;
    /// A claim that no run took goes back: not busy, nothing awaited; a run
    /// still named stays named.
    void give_back() noexcept;
    /// Not busy, no active run, nothing awaited; the bubble stays.
    void release() noexcept;
    /// Nothing at all: the session points at another chat with nothing in
    /// flight. The generation stays. Requires that nothing holds the
    /// session (Idle or Named).
    void reset() noexcept;

    // --- The tabs that started runs ---------------------------------------------------------

    /// The tab `client_id` (trimmed; blank: nothing changes) sent the last
    /// message; the next run bound is its.
    void note_origin(std::string_view client_id);
    /// Binds `run_id` (trimmed) to the tab of the last message, unless the
    /// run is bound already: the first binding of a run stays.
    void bind_client(std::string_view run_id);
    /// The tab bound to the run (`run_id`, else the active run, else the
    /// bubble run: the fall-backs apply to empty ids only, and a blank id
    /// trims to none), else the tab that sent the last message; "" when
    /// none is known.
    [[nodiscard]] std::string client_of(std::string_view run_id = {}) const;
    /// Forgets the run's binding (a finished run the session drops).
    void forget_client(const std::string& run_id) { run_clients_.erase(run_id); }
    [[nodiscard]] std::size_t bound_runs() const noexcept { return run_clients_.size(); }

    // --- Live runs --------------------------------------------------------------------------

    /// `run` (non-empty, trimmed) streamed at `now`: it is live, stamped `now`
    /// (a later note moves the stamp).
    void note_live(std::string run, common::Clock::MonotonicTime now);
    /// `run` ended: not live, its stamp gone. An unknown run is no error.
    void forget_live(const std::string& run);
    /// `run` is live, and noted less than `ttl` before `now`; a live run
    /// without a stamp counts as live for good.
    [[nodiscard]] bool recently_live(const std::string& run, common::Clock::MonotonicTime now,
                                     common::Clock::Duration ttl) const;
    /// `run` is live, whatever its age.
    [[nodiscard]] bool is_live(const std::string& run) const { return live_runs_.contains(run); }
    [[nodiscard]] bool any_live() const noexcept { return !live_runs_.empty(); }
    /// The live runs, whatever their age; they stay until their end is seen.
    [[nodiscard]] const std::set<std::string>& live_runs() const noexcept { return live_runs_; }

private:
    // Checks `step` against the table before it is applied.
    void check(RunTransition step) const noexcept;

    bool busy_ = false;
    std::string active_run_;
    std::string awaited_chat_;
    std::string bubble_run_;
    std::uint64_t generation_ = 0;
    std::map<std::string, std::string> run_clients_;  // run id -> tab
    std::string last_client_;     // the tab of the last message
    std::string pending_client_;  // the tab the next run is bound to
    std::set<std::string> live_runs_;  // a run without a stamp is live for good
    std::map<std::string, common::Clock::MonotonicTime> live_stamps_;  // run id -> last note
};

} // namespace quorv_ai_agent_vyn::control
