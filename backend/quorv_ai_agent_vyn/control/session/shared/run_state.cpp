#include "quorv_ai_agent_vyn/control/session/shared/run_state.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::control {

namespace {

using Phases = std::array<bool, RUN_PHASES>;  // Idle, Claimed, Running, Named

constexpr Phases ANY{true, true, true, true};
constexpr Phases NOT_HELD{true, false, false, true};  // Idle, Named

// What each transition may start from. A claim, and a chat switch's reset,
// need a session that nothing holds: a claim over a held session would run
// two runs side by side (its takers check under the session's lock), and a
// switch that reset a held session would orphan its run. A run still named
// but not busy gives way (a claim keeps it named until the claim's own run
// attaches). The rest are legal from every phase: the roads call them on
// what the router tells, which comes in any order (a run's status after its
// end, the end of another run, a stop that came first), and an end of
// nothing is a no-op.
constexpr std::array<Phases, RUN_TRANSITIONS> LEGAL{{
    NOT_HELD,  // Claim
    ANY,       // AwaitIn
    ANY,       // StopAwaiting
    ANY,       // Hold
    ANY,       // Attach
    ANY,       // Adopt
    ANY,       // TakeOver
    ANY,       // Show
    ANY,       // HideBubble
    ANY,       // Finish
    ANY,       // GoIdle
    ANY,       // GiveBack
    ANY,       // Release
    NOT_HELD,  // Reset
}};

#ifdef NDEBUG
constexpr RunState::OnIllegal DEFAULT_ON_ILLEGAL = RunState::OnIllegal::Log;
#else
constexpr RunState::OnIllegal DEFAULT_ON_ILLEGAL = RunState::OnIllegal::Abort;
#endif

std::atomic<RunState::OnIllegal> on_illegal_{DEFAULT_ON_ILLEGAL};
std::atomic<std::uint64_t> illegal_seen_{0};

spdlog::logger& log()
{
    static const auto logger = common::get_logger("quorv_ai_agent_vyn.control.run_state");
    return *logger;
}

} // namespace

std::string_view to_text(RunPhase phase) noexcept
{
    switch (phase) {
    case RunPhase::Idle: return "idle";
    case RunPhase::Claimed: return "claimed";
    case RunPhase::Running: return "running";
    case RunPhase::Named: return "named";
    }
    return "?";
}

std::string_view to_text(RunTransition step) noexcept
{
    switch (step) {
    case RunTransition::Claim: return "claim";
    case RunTransition::AwaitIn: return "await_in";
    case RunTransition::StopAwaiting: return "stop_awaiting";
    case RunTransition::Hold: return "hold";
    case RunTransition::Attach: return "attach";
    case RunTransition::Adopt: return "adopt";
    case RunTransition::TakeOver: return "take_over";
    case RunTransition::Show: return "show";
    case RunTransition::HideBubble: return "hide_bubble";
    case RunTransition::Finish: return "finish";
    case RunTransition::GoIdle: return "go_idle";
    case RunTransition::GiveBack: return "give_back";
    case RunTransition::Release: return "release";
    case RunTransition::Reset: return "reset";
    }
    return "?";
}

void RunState::on_illegal(OnIllegal what) noexcept
{
    on_illegal_.store(what);
}

RunState::OnIllegal RunState::on_illegal() noexcept
{
    return on_illegal_.load();
}

std::uint64_t RunState::illegal_transitions() noexcept
{
    return illegal_seen_.load();
}

bool RunState::allowed(RunPhase from, RunTransition step) noexcept
{
    return LEGAL[static_cast<std::size_t>(step)][static_cast<std::size_t>(from)];
}

void RunState::check(RunTransition step) const noexcept
{
    const RunPhase from = phase();
    if (allowed(from, step))
        return;
    illegal_seen_.fetch_add(1);
    try {
        log().error("illegal run transition {} in phase {} (active run '{}', awaited chat '{}')", to_text(step),
                    to_text(from), active_run_, awaited_chat_);
    } catch (...) {
        // The line is lost; the transition is still counted.
    }
    if (on_illegal_.load() == OnIllegal::Abort)
        std::abort();
}

void RunState::claim(std::string chat)
{
    check(RunTransition::Claim);
    busy_ = true;
    awaited_chat_ = std::move(chat);
    ++generation_;
}

void RunState::await_in(std::string chat)
{
    check(RunTransition::AwaitIn);
    awaited_chat_ = std::move(chat);
}

void RunState::stop_awaiting() noexcept
{
    check(RunTransition::StopAwaiting);
    awaited_chat_.clear();
}

void RunState::hold() noexcept
{
    check(RunTransition::Hold);
    busy_ = true;
}

void RunState::attach(std::string run)
{
    check(RunTransition::Attach);
    bubble_run_ = run;
    active_run_ = std::move(run);
}

void RunState::adopt(std::string run)
{
    check(RunTransition::Adopt);
    busy_ = true;
    active_run_ = std::move(run);
}

void RunState::take_over(std::string run)
{
    check(RunTransition::TakeOver);
    active_run_ = std::move(run);
}

void RunState::show(std::string run)
{
    check(RunTransition::Show);
    bubble_run_ = std::move(run);
}

void RunState::hide_bubble() noexcept
{
    check(RunTransition::HideBubble);
    bubble_run_.clear();
}

void RunState::finish(const std::string& run) noexcept
{
    check(RunTransition::Finish);
    busy_ = false;
    // Compared before either is cleared: `run` may be one of the fields.
    const bool active = active_run_ == run;
    const bool bubble = bubble_run_ == run;
    if (active)
        active_run_.clear();
    if (bubble)
        bubble_run_.clear();
}

void RunState::go_idle() noexcept
{
    check(RunTransition::GoIdle);
    busy_ = false;
    active_run_.clear();
}

void RunState::give_back() noexcept
{
    check(RunTransition::GiveBack);
    busy_ = false;
    awaited_chat_.clear();
}

void RunState::release() noexcept
{
    check(RunTransition::Release);
    busy_ = false;
    active_run_.clear();
    awaited_chat_.clear();
}

void RunState::reset() noexcept
{
    check(RunTransition::Reset);
    busy_ = false;
    active_run_.clear();
    awaited_chat_.clear();
    bubble_run_.clear();
}

void RunState::note_origin(std::string_view client_id)
{
    std::string cid = common::strip(client_id);
    if (cid.empty())
        return;
    last_client_ = cid;
    pending_client_ = std::move(cid);
}

void RunState::bind_client(std::string_view run_id)
{
    const std::string rid = common::strip(run_id);
    const std::string cid = common::strip(!pending_client_.empty() ? pending_client_ : last_client_);
    if (rid.empty() || cid.empty())
        return;
    run_clients_.try_emplace(rid, cid);  // the first binding of a run stays
}

std::string RunState::client_of(std::string_view run_id) const
{
    const std::string_view chosen = !run_id.empty()        ? run_id
                                    : !active_run_.empty() ? std::string_view(active_run_)
                                                           : std::string_view(bubble_run_);
    const std::string rid = common::strip(chosen);
    if (!rid.empty()) {
        auto bound = run_clients_.find(rid);
        if (bound != run_clients_.end())
            return bound->second;
    }
    return common::strip(last_client_);
}

void RunState::note_live(std::string run, common::Clock::MonotonicTime now)
{
    live_stamps_[run] = now;
    live_runs_.insert(std::move(run));
}

void RunState::forget_live(const std::string& run)
{
    live_runs_.erase(run);
    live_stamps_.erase(run);
}

bool RunState::recently_live(const std::string& run, common::Clock::MonotonicTime now,
                             common::Clock::Duration ttl) const
{
    if (!live_runs_.contains(run))
        return false;
    auto stamp = live_stamps_.find(run);
    return noted_recently(stamp == live_stamps_.end() ? std::nullopt : std::optional(stamp->second), now, ttl);
}

bool noted_recently(std::optional<common::Clock::MonotonicTime> stamp, common::Clock::MonotonicTime now,
                    common::Clock::Duration ttl) noexcept
{
    return !stamp || now - *stamp < ttl;
}

} // namespace quorv_ai_agent_vyn::control
