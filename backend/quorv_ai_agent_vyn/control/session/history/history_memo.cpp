// Chat session: the current chat id, the memo of display-ready histories and
// the background warm-up of recent chats.
//
// The memo answers a repeated full read of an unchanged chat with one stat.
// Its entries carry the stat pair taken before their rows were read, so a
// write during the read leaves an entry that can never match the file again
// (it is replaced by the next full read or evicted); older rows are never
// paired with a newer pair. Every store call names the session's store and
// the chat: the process-wide active chat, which the sessions of other
// workspaces rebind from their worker threads, decides nothing here.
#include "quorv_ai_agent_vyn/control/session/history/history.hpp"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"

namespace quorv_ai_agent_vyn::control {

using chat_controller_detail::log;

namespace {

/// The seconds between two launches of the warm-up.
constexpr double WARM_INTERVAL_S = 60.0;

/// The stat of `rel`, or nullopt when the file is missing or the stat
/// failed with an operating-system error; other errors (the SSH transport)
/// pass.
std::optional<StatPair> stat_or_none(MetaStore& store, const std::string& rel)
{
    try {
        return store.stat(rel);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

} // namespace

std::string History::active_tid() const
{
    if (session_.state() && !session_.state()->task_id.empty())
        return session_.state()->task_id;
    return get_active_task_id();
}

std::optional<Rows> History::peek_sanitized_memo(std::string_view tid)
{
    if (tid.empty() || !session_.root())
        return std::nullopt;
    MetaStorePtr st = session_.store();
    const std::optional<StatPair> now = stat_or_none(*st, transcript_rel(tid));
    if (!now)
        return std::nullopt;
    return peek_memo_at(st->id(), tid, *now);
}

std::optional<Rows> History::peek_memo_at(const std::string& store_id, std::string_view tid, StatPair now)
{
    std::lock_guard lock(sanitized_memo_lock_);
    for (auto it = sanitized_memo_.begin(); it != sanitized_memo_.end(); ++it) {
        if (it->store_id != store_id || it->task_id != tid)
            continue;
        if (it->mtime_ns != now.mtime_ns || it->size != now.size)
            return std::nullopt;
        sanitized_memo_.splice(sanitized_memo_.end(), sanitized_memo_, it);
        return sanitized_memo_.back().items;
    }
    return std::nullopt;
}

void History::store_sanitized_memo(std::string_view tid, Rows items, StatPair signature)
{
    if (tid.empty() || !session_.root() || signature.size > SANITIZED_MEMO_MAX_FILE_BYTES)
        return;
    const std::string store_id = session_.store()->id();
    std::list<SanitizedMemoEntry> evicted;  // freed after the lock is released
    std::lock_guard lock(sanitized_memo_lock_);
    for (auto it = sanitized_memo_.begin(); it != sanitized_memo_.end(); ++it) {
        if (it->store_id == store_id && it->task_id == tid) {
            evicted.splice(evicted.end(), sanitized_memo_, it);
            break;
        }
    }
    sanitized_memo_.push_back(SanitizedMemoEntry{store_id, std::string(tid), signature.size, signature.mtime_ns,
                                                 std::move(items)});
    std::int64_t total = 0;
    for (const auto& entry : sanitized_memo_)
        total += entry.size;
    while (!sanitized_memo_.empty() &&
           (sanitized_memo_.size() > SANITIZED_MEMO_MAX_ENTRIES || total > SANITIZED_MEMO_MAX_TOTAL_BYTES)) {
        total -= sanitized_memo_.front().size;
        evicted.splice(evicted.end(), sanitized_memo_, sanitized_memo_.begin());
    }
}

std::vector<std::string> History::memo_task_ids()
{
    std::lock_guard lock(sanitized_memo_lock_);
    std::vector<std::string> out;
    for (const auto& entry : sanitized_memo_)
        out.push_back(entry.task_id);
    return out;
}

Rows History::peek_local_history(std::string_view task_id)
{
    std::string tid = common::strip(task_id);
    if (tid.empty())
        tid = active_tid();
    MetaStorePtr st = session_.store();
    // The binding serves callers that name no chat; this read names its own.
    if (!tid.empty())
        set_active_task_id(tid, session_.root(), st);
    const bool memo = !tid.empty() && session_.root().has_value();
    Rows items;
    StatPair signature;
    try {
        // An empty id names the single legacy transcript, never whatever
        // chat is active by the time the read starts.
        if (!tid.empty())
            common::check_safe_id(tid, "task id");
        const chat_store_detail::ChatTarget chat{st, tid};
        const std::string rel = chat.transcript_rel();
        // The pair from before the read describes the rows read (or older
        // ones, which the next stat then misses).
        const std::optional<StatPair> before = st->stat(rel);
        if (!before)
            return {};
        signature = *before;
        if (memo) {
            if (std::optional<Rows> hit = peek_memo_at(st->id(), tid, signature))
                return std::move(*hit);
        }
        Rows rows = chat_store_detail::load_transcript_of(chat, signature);
        items = sanitize_local_transcript(rows);
    } catch (const std::exception& e) {
        if (is_backend_missing(e))
            return {};
        throw;
    }
    if (memo)
        store_sanitized_memo(tid, items, signature);
    release_heap();
    return items;
}

boost::asio::awaitable<Rows> History::peek_local_history_async(std::string task_id)
{
    auto self = session_.keep_alive();
    // The current chat is read here, on the loop that owns the state.
    std::string tid = common::strip(task_id);
    if (tid.empty())
        tid = active_tid();
    auto read = [this, tid] {
        // A paint: the stat the tail paint took just before, and a host's
        // file read whole a moment ago, are not asked again.
        const MetaReadScope scope;
        return peek_local_history(tid);
    };
    Rows items = co_await common::run_on_pool(session_.pool(), std::move(read));
    co_return items;
}

boost::asio::awaitable<void> History::warm_known_chats()
{
    auto self = session_.keep_alive();
    if (!session_.root())
        co_return;
    std::map<std::string, StatPair> stats;
    std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
        auto list = [this, &stats] { stats = list_local_chat_stats(MetaRoot(session_.store())); };
        co_await common::run_on_pool(session_.pool(), std::move(list));
    }());
    if (failure) {
        log().debug("warm list failed: {}", chat_controller_detail::error_text(failure));
        co_return;
    }
    const std::string active = session_.state() ? session_.state()->task_id : std::string();
    int warmed = 0;
    for (const auto& [tid, signature] : stats) {
        if (warmed >= WARM_CHATS_MAX)
            break;
        if (signature.size <= 0 || signature.size > WARM_CHAT_MAX_FILE_BYTES)
            continue;
        if (!tid.empty() && tid == active)
            continue;
        bool loaded = false;
        // One job per chat: the memo lookup's stat, the load and the
        // clean-up all stay off the loop. A failed lookup ends the run.
        auto warm = [this, tid = tid, signature = signature, &loaded] {
            if (peek_sanitized_memo(tid))
                return;
            try {
                Rows rows = load_transcript(tid, MetaRoot(session_.store()), signature);
                if (rows.empty())
                    return;
                Rows items = sanitize_local_transcript(rows);
                store_sanitized_memo(tid, std::move(items), signature);
                loaded = true;
            } catch (const std::exception& e) {
                log().debug("warm chat {} failed: {}", tid, e.what());
            }
        };
        co_await common::run_on_pool(session_.pool(), std::move(warm));
        if (loaded)
            ++warmed;
    }
    auto trim = [] { release_heap(); };
    co_await common::run_on_pool(session_.pool(), std::move(trim));
}

void History::maybe_warm_chats()
{
    if (!session_.root() || common::is_running(warm_task_))
        return;
    const double now = session_.clock().monotonic_seconds();
    if (now - warm_last_ts_ < WARM_INTERVAL_S)
        return;
    warm_last_ts_ = now;
    warm_task_ = session_.start_task(warm_known_chats(), "warm known chats");
}

} // namespace quorv_ai_agent_vyn::control
