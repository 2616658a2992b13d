// The clean-up of orphan transcripts: after a chat list built from a
// successful router listing, the transcripts of chats the workspace no
// longer owns are removed in the background, at most one pass per 30 s.

#include "quorv_ai_agent_vyn/control/session/panels/chat_list.hpp"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"

namespace quorv_ai_agent_vyn::control {

using chat_controller_detail::log;

namespace {

/// The least time between the starts of two clean-up passes.
constexpr double GC_INTERVAL_S = 30.0;

std::string id_list(const std::vector<std::string>& ids)
{
    std::string out = "[";
    for (const auto& id : ids) {
        if (out.size() > 1)
            out += ", ";
        out += common::py_repr(id);
    }
    return out + "]";
}

} // namespace

void ChatList::schedule_gc(std::set<std::string> keep_tids)
{
    if (common::is_running(gc_task_))
        return;
    const double now = session_.clock().monotonic_seconds();
    if (now - gc_last_ts_ < GC_INTERVAL_S)
        return;
    gc_last_ts_ = now;
    gc_task_ = session_.start_task(run_gc(std::move(keep_tids)), "chat transcript clean-up");
}

boost::asio::awaitable<void> ChatList::run_gc(std::set<std::string> keep_tids)
{
    // The ids a build kept may predate a chat made since (a draft's first
    // message), so the chats the session holds now are kept too.
    if (session_.state() && !common::strip(session_.state()->task_id).empty())
        keep_tids.insert(common::strip(session_.state()->task_id));
    keep_tids.insert(known_.begin(), known_.end());
    std::vector<std::string> keep(keep_tids.begin(), keep_tids.end());

    std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
        auto collect = [this, &keep] { return gc_local_transcripts(keep, MetaRoot(session_.store())); };
        std::vector<std::string> removed = co_await common::run_on_pool(session_.pool(), std::move(collect));
        if (!removed.empty())
            log().info("gc: removed orphan transcripts {}", id_list(removed));
        auto legacy = [this] { (void)gc_legacy_transcript(MetaRoot(session_.store())); };
        co_await common::run_on_pool(session_.pool(), std::move(legacy));
    }());
    if (failure)
        log().debug("gc pass failed: {}", chat_controller_detail::error_text(failure));
}

} // namespace quorv_ai_agent_vyn::control
