// The chat list's build and its short-lived cache; the titles come from
// chat_list_meta.cpp, the clean-up from chat_list_gc.cpp.

#include "quorv_ai_agent_vyn/control/session/panels/chat_list.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/draft_ids.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

namespace {

// The id of a router task: `task_id`, else `id`, trimmed.
std::string task_entry_id(const json::object& task)
{
    std::string id = field_text(task, "task_id");
    if (id.empty())
        id = field_text(task, "id");
    return common::strip(id);
}

// Seconds since the epoch of an `updated_at` ("Z" read as UTC, no offset as
// local time); 0.0 when blank or unreadable.
double updated_seconds(std::string_view updated_at)
{
    std::optional<double> ms = common::parse_ts_ms(json::value(updated_at));
    return ms ? *ms / 1000.0 : 0.0;
}

json::object chat_row(std::string task_id, std::string title, std::string updated_at, std::string status,
                      bool is_empty)
{
    json::object row;
    row["task_id"] = std::move(task_id);
    row["title"] = std::move(title);
    row["updated_at"] = std::move(updated_at);
    row["status"] = std::move(status);
    row["is_empty"] = is_empty;
    return row;
}

// The active chat first, then the most recent `updated_at`, then rows
// without a readable one; ties by task id (code point order, which byte
// order of UTF-8 gives).
void sort_chat_rows(std::vector<json::object>& rows, const std::string& active)
{
    using Key = std::tuple<int, double, std::string>;
    std::vector<std::pair<Key, std::size_t>> keyed;
    keyed.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string tid(rows[i].at("task_id").as_string());
        const int pin = tid == active ? 0 : 1;
        const double t = updated_seconds(rows[i].at("updated_at").as_string());
        keyed.emplace_back(Key{pin, -t, std::move(tid)}, i);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<json::object> sorted;
    sorted.reserve(rows.size());
    for (auto& [key, index] : keyed)
        sorted.push_back(std::move(rows[index]));
    rows = std::move(sorted);
}

// A router entry that can name a chat.
struct TaskEntry {
    std::string id;
    const json::object* task;
};

// The router's entries that can name a chat: objects with an id that passes
// the id check (a file name and clean-up key is made of it), in their order.
std::vector<TaskEntry> usable_task_entries(const json::array& tasks)
{
    std::vector<TaskEntry> entries;
    bool warned = false;
    for (const json::value& v : tasks) {
        if (!v.is_object())
            continue;
        std::string id = task_entry_id(v.get_object());
        if (id.empty())
            continue;
        if (!common::is_safe_id(id)) {
            if (!warned)
                log().warn("chat list: skipped router task with unusable id {}",
                           common::py_repr(common::cp_len(id) > 80 ? common::cp_truncate(id, 80) + "..." : id));
            warned = true;
            continue;
        }
        entries.push_back(TaskEntry{std::move(id), &v.get_object()});
    }
    return entries;
}

} // namespace

boost::asio::awaitable<void> ChatList::emit(bool force, std::string active_task_id)
{
    const bool fresh = cache_ && session_.clock().monotonic_seconds() - fetched_ts_ < CHATS_TTL_S;
    if (cache_ && (!force || fresh)) {
        json::object copy = *cache_;
        co_await session_.emit(copy, std::string());
        co_return;
    }
    json::object msg = co_await build(std::move(active_task_id));
    cache_ = msg;
    fetched_ts_ = session_.clock().monotonic_seconds();
    const std::uint64_t build = ++build_seq_;
    co_await session_.emit(msg, std::string());
    // Later copies carry the chat id this first emission stamped, unless a
    // newer build or an invalidation replaced the cache meanwhile.
    if (build == build_seq_ && cache_ && msg.contains("task_id"))
        (*cache_)["task_id"] = msg["task_id"];
    if (build == build_seq_)
        last_built_ = std::move(msg);
}

boost::asio::awaitable<json::object> ChatList::build(std::string active_task_id)
{
    json::object msg;
    msg["type"] = "chats";
    msg["chats"] = json::array{};
    if (!session_.state()) {
        msg["active_task_id"] = "";
        co_return msg;
    }
    const std::string workspace_id = session_.state()->workspace_id;
    const std::string active = common::strip(!active_task_id.empty() ? active_task_id : session_.state()->task_id);

    // The transcripts on disk. A failed read lists none of them, and then
    // must not start a clean-up, which would take every one as an orphan.
    // On an SSH workspace the listing brings the heads of the chats it
    // lists, so that a build takes one round trip, and it is started before
    // the router is asked: the two reads run side by side. What it reads
    // stays owned by the listing's job, which may outlive this build.
    auto read = std::make_shared<std::optional<ChatStatsWithHeads>>();
    auto list = [store = session_.store(), read] {
        try {
            *read = try_list_chat_stats_with_heads(MetaRoot(store), CHAT_META_HEAD_MAX);
        } catch (const std::exception& e) {
            log().debug("chat listing failed: {}", e.what());
        }
    };
    common::TaskPtr listing =
        common::BackgroundTask::start(session_.executor(), common::run_on_pool(session_.pool(), std::move(list)),
                                      "chat listing");
    struct CancelListing {
        common::TaskPtr& task;
        ~CancelListing()
        {
            if (common::is_running(task))
                task->cancel();
        }
    } cancel_listing{listing};

    // The router's tasks of the workspace. A listing that fails, or whose
    // answer holds no task list, counts as failed: no clean-up follows.
    json::array tasks;
    bool listed_ok = false;
    if (session_.has_shared_tunnel() && session_.state()->agent) {
        std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
            std::shared_ptr<AgentClient> agent = session_.agent_required();
            json::value answer = co_await agent->list_tasks(workspace_id, 50);
            const json::value* raw = answer.is_object() ? answer.get_object().if_contains("tasks") : nullptr;
            if (!answer.is_object())
                throw std::runtime_error("answer is not an object");
            if (raw != nullptr && raw->is_array())
                tasks = raw->get_array();
            else if (!is_empty_value(raw))
                throw std::runtime_error("tasks is not a list");
            listed_ok = true;
        }());
        if (failure)
            log().debug("list_tasks failed: {}", chat_controller_detail::error_text(failure));
    }

    std::map<std::string, StatPair> stats;
    std::map<std::string, std::string> listed_heads;
    bool stats_ok = false;
    co_await listing->wait();
    if (*read) {
        stats = std::move((*read)->stats);
        listed_heads = std::move((*read)->heads);
        stats_ok = true;
    }

    const std::vector<TaskEntry> entries = usable_task_entries(tasks);
    std::vector<std::string> batch_ids;
    for (const TaskEntry& entry : entries)
        if (std::find(batch_ids.begin(), batch_ids.end(), entry.id) == batch_ids.end())
            batch_ids.push_back(entry.id);
    // The chats found only on disk, and the active chat, have their heads
    // read in the same batch: on an SSH workspace one round trip in all
    // instead of one per chat. What each chat reads is unchanged.
    {
        std::set<std::string> batched(batch_ids.begin(), batch_ids.end());
        for (const auto& [tid, st] : stats)
            if (st.size > 0 && (!is_draft_task_id(tid) || tid == active) && batched.insert(tid).second)
                batch_ids.push_back(tid);
    }
    ChatHeads head_cache =
        co_await read_list_heads(session_.store(), session_.pool(), batch_ids, stats, std::move(listed_heads));

    auto stat_of = [&stats](const std::string& tid) -> std::optional<StatPair> {
        auto it = stats.find(tid);
        return it == stats.end() ? std::nullopt : std::optional<StatPair>(it->second);
    };

    std::vector<json::object> rows;
    std::set<std::string> listed;
    for (const TaskEntry& entry : entries) {
        if (listed.contains(entry.id))
            continue;
        const std::optional<StatPair> st = stat_of(entry.id);
        const bool is_active = entry.id == active;
        if (!st && !is_active)
            continue;
        ChatHeadMeta meta = co_await list_meta_of(session_.store(), session_.pool(), entry.id, st, head_cache);
        if (!is_active && !meta.has_user)
            continue;
        listed.insert(entry.id);
        known_.insert(entry.id);
        std::string updated = field_text(*entry.task, "updated_at");
        if (updated.empty())
            updated = field_text(*entry.task, "created_at");
        rows.push_back(chat_row(entry.id, std::move(meta.title), std::move(updated),
                                field_text(*entry.task, "status"), !meta.has_user));
    }

    for (const auto& [tid, st] : stats) {
        if (st.size <= 0 || tid.empty() || listed.contains(tid) || is_draft_task_id(tid))
            continue;
        ChatHeadMeta meta = co_await list_meta_of(session_.store(), session_.pool(), tid, st, head_cache);
        if (!meta.has_user)
            continue;
        listed.insert(tid);
        known_.insert(tid);
        rows.push_back(chat_row(tid, std::move(meta.title), "", "", false));
    }

    if (!active.empty() && !listed.contains(active)) {
        ChatHeadMeta meta =
            co_await list_meta_of(session_.store(), session_.pool(), active, stat_of(active), head_cache);
        if (meta.has_user)
            rows.insert(rows.begin(), chat_row(active, std::move(meta.title), "", "", false));
    }

    sort_chat_rows(rows, active);

    if (listed_ok && stats_ok) {
        std::set<std::string> keep = listed;
        if (!active.empty())
            keep.insert(active);
        schedule_gc(std::move(keep));
    }

    json::array chats;
    chats.reserve(rows.size());
    for (auto& row : rows)
        chats.push_back(std::move(row));
    msg["chats"] = std::move(chats);
    msg["active_task_id"] = active;
    co_return msg;
}

} // namespace quorv_ai_agent_vyn::control
