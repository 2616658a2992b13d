// The echo guard: the user messages the send path has just shown, so that
// the router's copy of one, coming back on the event stream, is taken for
// the row already shown instead of shown again. It remembers the items
// sent (for USER_ITEM_DEDUP_GRACE_S) and the rows posted with the run the
// router answered for each. The event watch holds one.
//
// The router stores a posted message under an id of its own and sends it
// back as a user event that names the run the message started. A send
// notes the row it wrote before the post, and the run the router answered
// once the post is answered (note_posted_run; "" when the post failed or
// started no run). The copy of a message is the event that names its run
// (or, replayed, the same router id); only an event that names no run, or a
// message the router answered without one, is matched by chat and text, and
// then at most once. An event that names a run while a post of its chat is
// unanswered waits for that answer (the post's own limit bounds it), so
// another client's message of the same words is never taken for this one.
//
// Threads: the session's event loop only.
#pragma once

#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_roles.hpp"

namespace quorv_ai_agent_vyn::control {

class EchoGuard {
public:
    explicit EchoGuard(SessionTasks& session) noexcept : session_(session) {}
    EchoGuard(const EchoGuard&) = delete;
    EchoGuard& operator=(const EchoGuard&) = delete;

    void note_sent_user_item(std::string_view item_id);
    /// The user item was noted less than USER_ITEM_DEDUP_GRACE_S ago.
    [[nodiscard]] bool user_item_just_sent(std::string_view item_id);

    void note_posted_user_row(std::string task_id, std::string text, std::string row_id);
    void note_posted_run(std::string_view row_id, std::string_view run_id);
    /// The copy names a run that no answered post of its chat has, while a
    /// post of that chat still waits for its answer: posted_user_row_of
    /// would wait for that answer.
    [[nodiscard]] bool copy_awaits_answer(std::string_view task_id, std::string_view router_id, std::string_view run_id);
    void forget_posted_user_row(std::string_view row_id);
    /// The send that posted the row binds it itself to the run the router
    /// answered (a write of the chat's file, on an SSH host a round trip or
    /// more): that run's copy need not bind it a second time.
    void note_send_binds_row(std::string_view row_id);
    /// The row was posted by a send that binds it to `run_id` itself.
    [[nodiscard]] bool send_binds_row(std::string_view row_id, std::string_view run_id) const;
    /// The id of the row the send wrote for the copy, or nullopt.
    boost::asio::awaitable<std::optional<std::string>> posted_user_row_of(std::string task_id, std::string text,
                                                                          std::string router_id, std::string run_id);
    /// The rows this process posted that it still remembers.
    [[nodiscard]] std::set<std::string> posted_row_ids() const;
    /// The rows this process posted whose router copy has not come back yet.
    [[nodiscard]] std::set<std::string> unconfirmed_posted_rows() const;

    // The answer of one noted post: answered() notes its run; a post that
    // ends unanswered (a failure, a cancellation) is forgotten when this
    // goes out of scope, so no copy waits for it and none is taken for it.
    class PostedRowAnswer {
    public:
        PostedRowAnswer(EchoGuard& guard, std::string row_id) noexcept : guard_(guard), row_id_(std::move(row_id)) {}
        PostedRowAnswer(const PostedRowAnswer&) = delete;
        PostedRowAnswer& operator=(const PostedRowAnswer&) = delete;
        ~PostedRowAnswer()
        {
            if (!answered_)
                guard_.forget_posted_user_row(row_id_);
        }
        void answered(std::string_view run_id)
        {
            answered_ = true;
            guard_.note_posted_run(row_id_, run_id);
        }

    private:
        EchoGuard& guard_;
        std::string row_id_;
        bool answered_ = false;
    };

private:
    struct PostedUserRow {
        std::string task_id;
        std::string text;
        std::string row_id;     // the row the send wrote
        std::string router_id;  // the router's id of its copy, once seen
        std::string run_id;     // the run the router answered, once answered
        bool answered = false;
        common::Clock::MonotonicTime at;  // when posted, then when answered
        bool bound_by_send = false;       // the send binds the row to run_id itself
    };
    // Forgets the answered posts older than the grace; an unanswered one
    // stays until its post ends.
    void drop_expired_posted_rows();
    // Wakes the copies that wait for a post's answer.
    void posted_rows_changed();

    SessionTasks& session_;
    std::deque<std::pair<std::string, common::Clock::MonotonicTime>> recent_user_item_ids_;  // oldest first, at most 200
    std::deque<PostedUserRow> posted_user_rows_;  // oldest first, at most 200, each kept 30 s once answered
    common::AsyncEvent posted_rows_changed_;
};

} // namespace quorv_ai_agent_vyn::control
