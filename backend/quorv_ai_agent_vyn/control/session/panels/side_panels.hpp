// The side panels of a chat session: the todo list, the plan and the context
// gauge of each chat, kept per chat and for the active chat, fetched from the
// router on demand (throttled while no run is active), taken from the
// router's live pushes, and sent as "todos", "plan" and "context". Also the
// gauge's pure pieces: its payload, reduced from the router's answer, and the
// text that tells two payloads apart.
//
// Threads: SidePanels runs on the session's event loop; the pure functions
// are safe from any thread. A SidePanels lives inside its session: its
// coroutines run under the session's own guard (each entry point of the
// session holds it), so they end when the session's callers end them.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/control/session/shared/session_context.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/context_refresh.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/panel_feed.hpp"

namespace quorv_ai_agent_vyn::control {

/// While no run is active, a todo, plan or context refresh asks the router
/// at most once in this many seconds per chat.
inline constexpr double IDLE_RPC_TTL_S = 10.0;

/// Most parts a context payload lists. The router's answer lists one part
/// per message and tool result of the chat, so a long chat's list grows
/// with every run, and each copy of it (the cached payload, its signature,
/// every tab's queue, replay ring and frames) with it; the gauge's figures
/// come from the totals, which stay exact.
inline constexpr std::size_t CONTEXT_PARTS_MAX = 256;

/// {llm_tokens, total_tokens, threshold_tokens, parts} from the router's
/// task-context answer; {} when `ctx` is no object. The token counts pass
/// as they came when non-empty (llm_tokens falls back to total_tokens),
/// else 0. `parts` keeps the objects of the answer's list, in order, as
/// {title, kind, id (texts, "" when empty), approx_tokens (an integer:
/// numbers truncated toward zero, decimal text parsed, 0 when empty)}.
/// Beyond CONTEXT_PARTS_MAX objects, the oldest are folded into one leading
/// part {title "N earlier parts", kind "earlier", id "", approx_tokens their
/// sum} and the newest CONTEXT_PARTS_MAX - 1 follow it.
/// Throws common::PyValueError, PyTypeError or PyOverflowError for an
/// approx_tokens that is no integer (fractional text, a list, an object, a
/// number beyond 64 bits), folded or not.
[[nodiscard]] boost::json::object context_ui_payload(const boost::json::value& ctx);

/// A text equal for equal payloads and different otherwise: the JSON text
/// with sorted keys and text left unescaped.
[[nodiscard]] std::string context_payload_signature(const boost::json::object& payload);

class SidePanels final : public ContextRefresh, public PanelFeed {
public:
    explicit SidePanels(SessionContext& session) noexcept : session_(session) {}
    SidePanels(const SidePanels&) = delete;
    SidePanels& operator=(const SidePanels&) = delete;

    /// Stores the normalized todo list (or plan) of `task_id` (blank: the
    /// active chat, trimmed) and sends it; the active chat's value changes
    /// only when the chat is still the active one.
    boost::asio::awaitable<void> set_todos(boost::json::value items, std::string task_id) override;
    boost::asio::awaitable<void> set_plan(boost::json::value raw, std::string task_id) override;
    /// Loads the todo list (or plan) of `task_id` from the router unless a
    /// skip rule applies (no state, a draft, signed out, or idle and fetched
    /// less than IDLE_RPC_TTL_S ago), stores it and sends it; every skip
    /// and failure sends the list held when the call began instead.
    boost::asio::awaitable<void> refresh_todos(std::string task_id);
    boost::asio::awaitable<void> refresh_plan(std::string task_id) override;
    /// Fetches the active chat's context gauge unless a fresh one is held,
    /// and sends "context" when it changed (with `force`, also unchanged). An
    /// answer that comes after the chat was switched is dropped.
    boost::asio::awaitable<void> refresh_context(bool force) override;
    /// Sends "todos", "plan" and the active chat's cached "context" from
    /// memory; the active chat is read anew after every wait.
    boost::asio::awaitable<void> emit_cached();
    /// Empties the active chat's todo list and plan (the session points at
    /// another chat with nothing in flight); the per-chat caches stay.
    void clear_active() noexcept;

    [[nodiscard]] const boost::json::array& todos() const noexcept { return todos_; }
    [[nodiscard]] const boost::json::object& plan() const noexcept { return plan_; }
    /// The cached context payload of `chat`, or null.
    [[nodiscard]] const boost::json::object* context_of(const std::string& chat) const;

private:
    // The chat a panel call is about: `task_id`, else the active chat,
    // trimmed; and the active chat as the state names it ("" without one).
    [[nodiscard]] std::string panel_chat_id(const std::string& task_id) const;
    [[nodiscard]] std::string active_chat_id() const;
    // Whether a todo or plan refresh of `chat` asks the router.
    [[nodiscard]] bool fetch_due(const std::string& chat, const std::map<std::string, double>& fetched) const;
    // The member `member` of the router's panel answer for `chat` (null when
    // the answer is not an object or lacks it), fetched with `get` and
    // stamped in `fetched` on success; nullopt when a failure was logged as
    // "<what> failed: ...". Cancellation passes through.
    boost::asio::awaitable<std::optional<boost::json::value>> fetch_panel(
        std::string chat, std::map<std::string, double>& fetched, std::string_view what, std::string_view member,
        boost::asio::awaitable<boost::json::value> (AgentClient::*get)(std::string));

    SessionContext& session_;
    boost::json::array todos_;  // the active chat's
    boost::json::object plan_;  // the active chat's
    std::map<std::string, boost::json::array> todos_by_tid_;
    std::map<std::string, boost::json::object> plan_by_tid_;
    std::map<std::string, double> last_todos_fetch_by_tid_;  // monotonic seconds
    std::map<std::string, double> last_plan_fetch_by_tid_;
    std::map<std::string, std::string> last_context_sig_by_tid_;
    std::map<std::string, boost::json::object> last_context_payload_by_tid_;
    std::map<std::string, double> last_context_fetch_by_tid_;
};

} // namespace quorv_ai_agent_vyn::control
