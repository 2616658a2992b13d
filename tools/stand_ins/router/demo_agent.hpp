// The stand-in router's scripted demo agent. It plays every run a message
// starts the way the router's agent streams one: the user row, a running
// status, thinking, bubble patches, one LS tool call on the workspace root
// sent over the tunnel to the connection that bound the task, the answer
// quoted, a todo update, the final bubble and the ending status. "ask" mode
// asks for permission first, "plan" mode writes a plan that a later message
// executes. It follows a fixed script: nothing of the backend's own logic.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "stand_ins/router/router.hpp"
#include "stand_ins/router/tunnel.hpp"

namespace plimo::stand_ins {

/// The permission modes of a message that change the script.
inline constexpr std::int64_t PERMISSION_MODE_ASK = 4;
inline constexpr std::int64_t PERMISSION_MODE_PLAN = 5;
/// The decision that approves a permission request.
inline constexpr std::int64_t PERMISSION_DECISION_APPROVE = 1;
/// Bubble patches of one run come at most 30 a second.
inline constexpr std::chrono::milliseconds MIN_BUBBLE_GAP{34};
/// Tool cards carry argument values cut to this many characters and results
/// as a preview of this many.
inline constexpr std::size_t CARD_TEXT_LIMIT = 500;

struct DemoOptions {
    /// Runs are played only when enabled.
    bool enabled = false;
    /// A tool call unanswered this long fails its card and ends the run.
    std::chrono::milliseconds tool_call_timeout{60000};
    /// A permission request unanswered this long counts as denied.
    std::chrono::milliseconds permission_timeout{600000};
    /// Pause between two events of a run.
    std::chrono::milliseconds step{40};
};

/// A tool card's arguments as the router shows them: edit diffs left out,
/// longer text values cut to CARD_TEXT_LIMIT characters followed by "…".
boost::json::object slim_card_args(const boost::json::object& args);

/// Loop-only, except construction.
class DemoAgent final : public RunAgent {
public:
    DemoAgent(RouterStandIn& router, TunnelHub& tunnel, DemoOptions options);
    ~DemoAgent() override;
    DemoAgent(const DemoAgent&) = delete;
    DemoAgent& operator=(const DemoAgent&) = delete;

    /// The loop the runs are played on; before the first run.
    void attach(asio::any_io_executor loop) { loop_ = std::move(loop); }
    void set_options(DemoOptions options) { options_ = options; }
    const DemoOptions& options() const noexcept { return options_; }
    /// Ends every run being played without further events.
    void stop();
    /// As stop, but the plays end by themselves at their next step (a router
    /// restart: the agent goes on serving new runs).
    void forget_runs();

    void run_started(const boost::json::object& run, const boost::json::object& message) override;
    bool cancel(const std::string& run_id) override;
    void permission_resolved(const std::string& task_id, const std::string& permission_request_id,
                             const std::string& tool_call_id, std::int64_t decision) override;

private:
    struct Run;
    asio::awaitable<void> play(std::shared_ptr<Run> run);
    asio::awaitable<bool> pause(Run& run, std::chrono::steady_clock::duration duration);
    asio::awaitable<bool> bubble_patch(Run& run);
    asio::awaitable<bool> ask_permission(Run& run);
    asio::awaitable<bool> call_tool(Run& run);
    void emit(Run& run, boost::json::object event);
    void emit_plan(Run& run, boost::json::object plan);
    void finish(Run& run, const std::string& status);

    RouterStandIn& router_;
    TunnelHub& tunnel_;
    DemoOptions options_;
    asio::any_io_executor loop_;
    std::map<std::string, std::shared_ptr<Run>> live_;
    quorv_ai_agent_vyn::common::CancellationScope plays_;
};

} // namespace plimo::stand_ins
