// The read-only view of a child run (one per session): its opening and
// closing, and the look-up of one run's current bubble that both it and the
// page's peek use: from the live run's cache, else the chat's stored
// subagent record, else the router (what disk or router gave is cached).
// The live run holds one and keeps the viewed run and its prompt, which its
// event application reads too; the view is lent them.
//
// Threads: the session's event loop; the store reads and writes run on the
// worker pool. Every entry point holds the session's guard (keep_alive).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/control/session/shared/session_context.hpp"

namespace quorv_ai_agent_vyn::control {

class LiveRun;

class SubagentView {
public:
    SubagentView(SessionContext& session, LiveRun& live, std::string& viewed_run, std::string& viewed_prompt) noexcept
        : session_(session), live_(live), viewed_run_(viewed_run), viewed_prompt_(viewed_prompt) {}
    SubagentView(const SubagentView&) = delete;
    SubagentView& operator=(const SubagentView&) = delete;

    /// The current bubble of one run, shaped as a "subagent_view" body
    /// {type, run_id, prompt, bubble, is_done}. Never fails: an empty
    /// finished view when nothing is found, the session has no state or is
    /// signed out.
    boost::asio::awaitable<boost::json::object> peek_run_bubble(std::string run_id);
    /// Opens the view of a child run and sends one "subagent_view"; a blank
    /// id does nothing. A failed store of the found record reaches the
    /// caller, before anything is sent.
    boost::asio::awaitable<void> open_subagent_view(std::string child_run_id);
    /// Closes the view and sends "subagent_view_closed", unless the id names
    /// another run than the one viewed.
    boost::asio::awaitable<void> close_subagent_view(std::string child_run_id);
    boost::asio::awaitable<void> close_subagent_view();

private:
    struct RunLookup {
        boost::json::object view;
        bool found = false;
    };
    boost::asio::awaitable<RunLookup> lookup_run_bubble(std::string run_id);

    SessionContext& session_;
    LiveRun& live_;
    std::string& viewed_run_;
    std::string& viewed_prompt_;
};

} // namespace quorv_ai_agent_vyn::control
