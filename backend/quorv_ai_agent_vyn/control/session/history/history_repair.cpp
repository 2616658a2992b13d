// Repair detection: whether a chat's local transcript has to be replaced by
// the router's copy. Three signals decide: a last row torn by a killed
// append, a schema version behind the one this backend writes, and bubble
// rows left behind as empty shells. The chat's event cursor is never
// compared with row seq values: rows mix message and event numbers, so a
// healthy chat would look behind.
//
// A giant transcript is never parsed whole for this: the bounded test reads
// the state file, the last 64 KiB and the newest fast_tail_bytes_ window,
// all on the worker pool (the window's clean-up too, so no tab waits on it).

#include "quorv_ai_agent_vyn/control/session/history/history.hpp"

#include <exception>
#include <set>
#include <string>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;

namespace {

// Every user row of `stored` named in `posted` has its copy among
// `incoming`: the same id, the same run, or the same text.
bool covers_stored_messages(const Rows& incoming, const Rows& stored, const std::set<std::string>& posted)
{
    std::set<std::string> ids, runs, texts;
    for (const RowPtr& row : incoming) {
        if (!row || common::member_text(*row, "kind") != "user")
            continue;
        ids.insert(common::member_text(*row, "id"));
        if (std::string run = common::member_text(*row, "run_id"); !run.empty())
            runs.insert(std::move(run));
        texts.insert(common::member_text(*row, "text"));
    }
    for (const RowPtr& row : stored) {
        if (!row || common::member_text(*row, "kind") != "user" || !posted.contains(common::member_text(*row, "id")))
            continue;
        const std::string run = common::member_text(*row, "run_id");
        if (!ids.contains(common::member_text(*row, "id")) && !(!run.empty() && runs.contains(run)) &&
            !texts.contains(common::member_text(*row, "text")))
            return false;
    }
    return true;
}

// A stored "ui_schema_version": missing, null, false, 0 or empty count as 0.
int stored_schema(const json::object& state)
{
    return static_cast<int>(
        common::member_int(state, "ui_schema_version", {.unreadable = common::Unreadable::fallback}));
}

} // namespace

bool History::is_stale_shell(const Row& row) const
{
    if (!bubble_is_empty_shell(row) || common::member_text(row, "run_id").empty())
        return false;
    const json::object* bubble = common::member_object(row, "bubble");
    // A run the user stopped before anything of it came, or that failed
    // before its first word, ends empty: the turn is its mark, not a shell
    // the router's copy should fill (its copy has nothing, and would take
    // the mark and every reply's time with it).
    if (bubble && (common::member_flag(*bubble, "stoppedByUser") || common::member_flag(*bubble, "runFailed")))
        return false;
    return (bubble && common::member_flag(*bubble, "isDone")) || !run_.busy();
}

bool History::transcript_needs_repair(const Rows& items, int router_schema, bool tail_torn) const
{
    if (items.empty())
        return true;
    if (local_ui_schema_version_ < router_schema)
        return true;
    for (const RowPtr& row : items) {
        if (row && is_stale_shell(*row))
            return true;
    }
    return tail_torn;
}

boost::asio::awaitable<bool> History::tail_is_torn(std::string tid)
{
    auto self = session_.keep_alive();
    const std::string chat = common::strip(tid);
    if (chat.empty())
        co_return false;
    bool torn = false;
    try {
        // What the paint's reads learned a moment ago answers: a torn tail
        // only starts a repair, whose write checks the file again.
        auto probe = [this, &chat] {
            const MetaReadScope scope;
            return transcript_tail_torn(chat, MetaRoot(session_.store()));
        };
        torn = co_await common::run_on_pool(session_.pool(), std::move(probe));
    } catch (...) {
        if (common::is_cancellation(std::current_exception()))
            throw;
        torn = false;  // an unreachable store counts as an intact tail
    }
    co_return torn;
}

boost::asio::awaitable<bool> History::transcript_needs_repair_bounded(std::string tid)
{
    auto self = session_.keep_alive();
    const std::string chat = common::strip(tid);
    if (chat.empty())
        co_return true;

    // The judgement reads what the paint just read (the state, the tail)
    // from what those reads learned: it only decides whether to ask the
    // router, and the repair's write checks the file again before it
    // replaces anything.
    json::object state;
    try {
        auto read = [this, &chat] {
            const MetaReadScope scope;
            return load_task_state(chat, MetaRoot(session_.store()));
        };
        state = co_await common::run_on_pool(session_.pool(), std::move(read));
    } catch (...) {
        if (common::is_cancellation(std::current_exception()))
            throw;
        state = {};  // unreadable: never stamped, so repaired
    }
    const int stored = stored_schema(state);
    if (stored < UI_SCHEMA_VERSION)
        co_return true;
    const bool torn = co_await tail_is_torn(chat);
    if (torn)
        co_return true;

    // The window and, when it is the whole file, its clean-up: both on the
    // pool. Any failure of either answers no repair.
    struct Window {
        Rows rows;
        bool truncated = false;
    };
    std::optional<Window> window;
    try {
        auto read = [this, &chat] {
            const MetaReadScope scope;
            TailWindow tail =
                load_transcript_tail(chat, MetaRoot(session_.store()), TailOptions{.max_bytes = fast_tail_bytes_});
            Window w{.rows = std::move(tail.rows), .truncated = tail.truncated};
            if (!w.truncated && !w.rows.empty())
                w.rows = sanitize_local_transcript(w.rows);
            return w;
        };
        window = co_await common::run_on_pool(session_.pool(), std::move(read));
    } catch (...) {
        if (common::is_cancellation(std::current_exception()))
            throw;
        co_return false;
    }
    if (window->rows.empty())
        co_return true;
    if (!window->truncated)
        co_return transcript_needs_repair(window->rows, stored, false);
    // A window of a larger file: only the shells of what it holds count.
    for (const RowPtr& row : window->rows) {
        if (row && is_stale_shell(*row))
            co_return true;
    }
    co_return false;
}

boost::asio::awaitable<std::optional<StatPair>> History::transcript_stat(std::string tid)
{
    auto self = session_.keep_alive();
    const std::string chat = common::strip(tid);
    auto read = [this, &chat] { return session_.store()->stat(transcript_rel(chat)); };
    co_return co_await common::run_on_pool(session_.pool(), std::move(read));
}

boost::asio::awaitable<bool> History::replace_transcript_if_unchanged(Rows items, std::string tid,
                                                                      std::optional<StatPair> before)
{
    auto self = session_.keep_alive();
    const std::string chat = common::strip(tid);
    const std::set<std::string> posted = echo_.unconfirmed_posted_rows();
    auto write = [this, &items, &chat, &before, &posted] {
        MetaStorePtr meta = session_.store();
        const std::string rel = transcript_rel(chat);
        // The writers of the file (append, upsert, replace) take this lock
        // for their whole read-modify-write; it is re-entrant, so the
        // replacement takes it again inside.
        std::lock_guard<std::recursive_mutex> guard(file_lock_for(file_lock_key(*meta, rel)));
        if (meta->stat(rel) != before)
            return false;
        // A message this process stored and posted whose copy the router
        // did not have yet when it answered (written at send time, posted
        // after the import began) would go with the replacement: the file
        // is kept instead.
        if (!posted.empty() && !covers_stored_messages(items, load_transcript(chat, MetaRoot(meta)), posted))
            return false;
        replace_transcript(items, chat, MetaRoot(meta));
        return true;
    };
    co_return co_await common::run_on_pool(session_.pool(), std::move(write));
}

} // namespace quorv_ai_agent_vyn::control
