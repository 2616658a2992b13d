// The gap resync: events lost between the cursor and the router's log are
// imported again from the router's UI transcript, merged into the chat's
// local transcript (which keeps owning what it holds), shown, and the
// cursor moved past the gap, also when the import fails.

#include "quorv_ai_agent_vyn/control/chat_controller.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/control/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/chat_controller_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

boost::asio::awaitable<Rows> ChatController::import_from_cloud(std::string task_id, std::int64_t after_seq)
{
    auto self = shared_from_this();
    if (!state_)
        co_return Rows{};
    const std::string tid = common::strip(!task_id.empty() ? task_id : state_->task_id);
    if (tid.empty())
        co_return Rows{};
    std::shared_ptr<AgentClient> agent = agent_required();
    const json::value answer = co_await agent->get_ui_transcript(tid, true, after_seq);
    Rows items;
    const json::object* doc = answer.if_object();
    const json::value* listed = doc ? doc->if_contains("items") : nullptr;
    if (listed && listed->is_array()) {
        for (const json::value& item : listed->as_array()) {
            if (!item.is_object())
                continue;
            const json::object& row = item.as_object();
            // The worker's notice of earlier actions is harness noise.
            if (common::text_or_empty(row.if_contains("kind")) == "user" &&
                is_prior_actions_noise(common::text_or_empty(row.if_contains("text"))))
                continue;
            items.push_back(std::make_shared<const Row>(row));
        }
    }
    // FIXME: the tool bodies of bubble rows are filled in with history
    // hydration's tool-body fetch.
    std::int64_t highest = 0;
    for (std::string_view key : {"max_seq", "last_seq"}) {
        const json::value* v = doc ? doc->if_contains(key) : nullptr;
        if (auto n = v ? common::py_int_or_none(*v) : std::nullopt; n && *n > 0) {
            highest = *n;
            break;
        }
    }
    if (highest > cursor_of(tid)) {
        seq_by_task_[tid] = highest;
        if (tid == watched_chat())
            after_seq_ = highest;
        co_await flush_seq_now(tid);
    }
    const json::value* version = doc ? doc->if_contains("ui_schema_version") : nullptr;
    local_ui_schema_version_ =
        static_cast<int>(version ? common::py_int_or_none(*version).value_or(UI_SCHEMA_VERSION) : UI_SCHEMA_VERSION);
    co_return items;
}

boost::asio::awaitable<void> ChatController::resync_after_gap(std::string task_id, std::int64_t fallback_seq)
{
    auto self = shared_from_this();
    const std::string tid = common::strip(!task_id.empty() ? task_id : (state_ ? state_->task_id : std::string()));
    if (tid.empty() || is_draft_task_id(tid))
        co_return;
    const std::int64_t start = cursor_of(tid);
    const std::int64_t fallback = std::max(start, fallback_seq);

    std::exception_ptr failure;
    try {
        auto importing = import_from_cloud(tid, start);
        Rows items = co_await std::move(importing);
        if (!items.empty()) {
            {
                // The file's own lock keeps a row appended meanwhile; the
                // history lock keeps painting off the file while it changes.
                auto guard = co_await hydrate_lock_.lock();
                auto rewrite = [this, &items, &tid] {
                    const MetaRoot root(store());
                    (void)resync_transcript(items, tid, root);
                    const json::object fields{{"ui_schema_version", UI_SCHEMA_VERSION}};
                    (void)save_task_state(fields, tid, root);
                };
                co_await common::run_on_pool(pool_, std::move(rewrite));
            }
            local_ui_schema_version_ = UI_SCHEMA_VERSION;
            schema_version_by_tid_[tid] = UI_SCHEMA_VERSION;
            for (const RowPtr& item : items) {
                json::object msg;
                msg["type"] = "history_item";
                msg["item"] = *item;
                msg["task_id"] = tid;
                co_await emit(msg, tid);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (common::is_cancellation(failure))
            std::rethrow_exception(failure);
        log().warn("watch resync failed task={}: {}", tid, chat_controller_detail::error_text(failure));
    }
    // The cursor never moves back and ends past the gap either way.
    const std::int64_t target = std::max(cursor_of(tid), fallback);
    if (tid == watch_task_id_)
        after_seq_ = std::max(after_seq_, target);
    seq_by_task_[tid] = target;
    co_await flush_seq_now(tid);
}

} // namespace quorv_ai_agent_vyn::control
