// The echo guard of the user messages the send path has just shown: the
// items sent, and the rows posted with the run the router answered for each.

#include "quorv_ai_agent_vyn/control/session/shared/echo_guard.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_types.hpp"

namespace quorv_ai_agent_vyn::control {

namespace {

// The echo guard remembers at most this many user items.
constexpr std::size_t RECENT_USER_ITEMS_MAX = 200;

} // namespace

void EchoGuard::note_sent_user_item(std::string_view item_id)
{
    std::string id = common::strip(item_id);
    if (id.empty())
        return;
    const auto now = session_.clock().monotonic_now();
    auto known = std::find_if(recent_user_item_ids_.begin(), recent_user_item_ids_.end(),
                              [&id](const auto& entry) { return entry.first == id; });
    if (known != recent_user_item_ids_.end())
        known->second = now;  // a new time, the same place in the order
    else
        recent_user_item_ids_.emplace_back(std::move(id), now);
    while (recent_user_item_ids_.size() > RECENT_USER_ITEMS_MAX)
        recent_user_item_ids_.pop_front();
}

bool EchoGuard::user_item_just_sent(std::string_view item_id)
{
    const std::string id = common::strip(item_id);
    if (id.empty())
        return false;
    const auto now = session_.clock().monotonic_now();
    const auto grace = chat_controller_detail::seconds(USER_ITEM_DEDUP_GRACE_S);
    while (!recent_user_item_ids_.empty() && now - recent_user_item_ids_.front().second > grace)
        recent_user_item_ids_.pop_front();
    return std::any_of(recent_user_item_ids_.begin(), recent_user_item_ids_.end(),
                       [&id](const auto& entry) { return entry.first == id; });
}

void EchoGuard::note_posted_user_row(std::string task_id, std::string text, std::string row_id)
{
    if (row_id.empty())
        return;
    posted_user_rows_.push_back(PostedUserRow{.task_id = std::move(task_id),
                                              .text = std::move(text),
                                              .row_id = std::move(row_id),
                                              .router_id = {},
                                              .run_id = {},
                                              .answered = false,
                                              .at = session_.clock().monotonic_now(),
                                              .bound_by_send = false});
    bool dropped = false;
    while (posted_user_rows_.size() > RECENT_USER_ITEMS_MAX) {
        posted_user_rows_.pop_front();
        dropped = true;
    }
    if (dropped)
        posted_rows_changed();
}

void EchoGuard::note_posted_run(std::string_view row_id, std::string_view run_id)
{
    for (PostedUserRow& p : posted_user_rows_) {
        if (p.row_id != row_id || p.answered)
            continue;
        p.answered = true;
        p.run_id = common::strip(run_id);
        p.at = session_.clock().monotonic_now();  // the grace counts from the answer
        posted_rows_changed();
        return;
    }
}

void EchoGuard::forget_posted_user_row(std::string_view row_id)
{
    if (std::erase_if(posted_user_rows_, [row_id](const PostedUserRow& p) { return p.row_id == row_id; }) > 0)
        posted_rows_changed();
}

void EchoGuard::note_send_binds_row(std::string_view row_id)
{
    for (PostedUserRow& p : posted_user_rows_) {
        if (p.row_id == row_id && p.answered && !p.run_id.empty())
            p.bound_by_send = true;
    }
}

bool EchoGuard::send_binds_row(std::string_view row_id, std::string_view run_id) const
{
    const std::string run = common::strip(run_id);
    return !run.empty() && std::any_of(posted_user_rows_.begin(), posted_user_rows_.end(), [&](const PostedUserRow& p) {
               return p.row_id == row_id && p.bound_by_send && p.run_id == run;
           });
}

void EchoGuard::posted_rows_changed()
{
    // A pulse: every copy waiting now wakes and looks again.
    posted_rows_changed_.set();
    posted_rows_changed_.clear();
}

void EchoGuard::drop_expired_posted_rows()
{
    const auto now = session_.clock().monotonic_now();
    const auto grace = chat_controller_detail::seconds(USER_ITEM_DEDUP_GRACE_S);
    std::erase_if(posted_user_rows_, [now, grace](const PostedUserRow& p) { return p.answered && now - p.at > grace; });
}

bool EchoGuard::copy_awaits_answer(std::string_view task_id, std::string_view router_id, std::string_view run_id)
{
    drop_expired_posted_rows();
    const std::string rid = common::strip(router_id);
    const std::string run = common::strip(run_id);
    if (run.empty())
        return false;
    for (const PostedUserRow& p : posted_user_rows_) {
        if ((!rid.empty() && p.router_id == rid) || (p.run_id == run && p.router_id.empty()))
            return false;
    }
    return std::any_of(posted_user_rows_.begin(), posted_user_rows_.end(),
                       [task_id](const PostedUserRow& p) { return !p.answered && p.task_id == task_id; });
}

boost::asio::awaitable<std::optional<std::string>> EchoGuard::posted_user_row_of(std::string task_id,
                                                                                  std::string text,
                                                                                  std::string router_id,
                                                                                  std::string run_id)
{
    auto self = session_.keep_alive();
    const std::string rid = common::strip(router_id);
    const std::string run = common::strip(run_id);
    auto claim = [&rid](PostedUserRow& p) {
        p.router_id = rid.empty() ? p.row_id : rid;
        return p.row_id;
    };
    // Each pass decides, or waits until a post of the chat is answered or
    // forgotten; posts are answered within their limit, so the waits end.
    while (true) {
        drop_expired_posted_rows();
        if (!rid.empty()) {
            for (const PostedUserRow& p : posted_user_rows_) {
                if (p.router_id == rid)
                    co_return p.row_id;  // the same copy replayed
            }
        }
        if (!run.empty()) {
            for (PostedUserRow& p : posted_user_rows_) {
                if (p.run_id == run && p.router_id.empty())
                    co_return claim(p);
            }
            if (copy_awaits_answer(task_id, rid, run)) {
                co_await posted_rows_changed_.wait();
                continue;
            }
        }
        // No run to go by (the event names none, or the router answered the
        // post without one): the oldest message of that chat and text not
        // yet matched, so two equal messages in a row each get their own copy.
        for (PostedUserRow& p : posted_user_rows_) {
            if (p.router_id.empty() && (run.empty() || p.run_id.empty()) && p.task_id == task_id && p.text == text)
                co_return claim(p);
        }
        co_return std::nullopt;
    }
}

std::set<std::string> EchoGuard::posted_row_ids() const
{
    std::set<std::string> ids;
    for (const PostedUserRow& p : posted_user_rows_)
        ids.insert(p.row_id);
    return ids;
}

std::set<std::string> EchoGuard::unconfirmed_posted_rows() const
{
    std::set<std::string> ids;
    for (const PostedUserRow& p : posted_user_rows_) {
        if (p.router_id.empty())
            ids.insert(p.row_id);
    }
    return ids;
}

} // namespace quorv_ai_agent_vyn::control
