// The fast tail paint of a giant chat: a transcript larger than the tail
// window is painted from its newest fast_tail_bytes_ (at most twelve user
// turns) and its older history is paged from disk, so the first paint costs
// a bounded read however large the file, and the chat's full history is
// never held in memory. After a run of such a chat ends and the session is
// idle, the chat's paint is built again from disk and sent (the repaint).

#include "quorv_ai_agent_vyn/control/session/history/history.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/pool_share.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/session/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

namespace {

// What the worker hands back to the loop: the cleaned window and what the
// disk pager is set up from. `painted` false: the fast path does not apply.
struct TailPaint {
    bool painted = false;
    Rows items;
    StatPair signature;
    std::int64_t boundary = 0;
    std::vector<std::int64_t> offsets;  // empty when the scan failed
};

bool holds_user_row(const Rows& rows)
{
    return std::any_of(rows.begin(), rows.end(), [](const RowPtr& row) { return row && row_kind(*row) == "user"; });
}

// The tail window and its clean-up, for a file of `stat`; the window's rows
// are parsed on the free threads of `pool` too.
void read_window(const MetaStorePtr& store, const std::string& tid, std::int64_t window, const StatPair& stat,
                 common::WorkerPool& pool, TailPaint& out)
{
    TailWindow tail;
    try {
        tail = load_transcript_tail(tid, MetaRoot(store), TailOptions{.max_bytes = window, .stat = stat, .pool = &pool});
    } catch (const std::exception& e) {
        if (is_backend_missing(e))
            return;
        throw;
    }
    if (!tail.truncated || !holds_user_row(tail.rows))
        return;
    try {
        out.items = sanitize_local_transcript(tail.rows);
    } catch (const std::exception&) {
        return;  // the caller reads the whole transcript instead
    }
    tail.rows.clear();
    if (out.items.empty())
        return;
    out.painted = true;
    out.signature = stat;
    out.boundary = tail.first_user_start;
}

// The on-open format conversion of a chat whose file is not painted from its
// tail: the probe reads the file on its own. Its failure goes to the caller.
void convert_on_open(const MetaStorePtr& store, const std::string& tid, std::exception_ptr& failure)
{
    try {
        (void)migrate_local_chat_v2(tid, MetaRoot(store));
    } catch (...) {
        failure = std::current_exception();
    }
}

// The tail read, its clean-up and the user-turn scan, on a worker thread:
// every byte read and every row parsed, kept or freed, stays off the loop.
// The window and the scan of the whole file run side by side (the scan
// split over the free threads of `pool`). With `probe_format` the same scan
// answers the on-open format probe; a chat that still holds flat rows is
// converted first and read again. A failure of the conversion lands in
// `conversion_failure`, the paint goes on. With `record_dir` a local file's
// scan keeps a record of itself there, so the next paint of the chat (after
// a restart too) reads only what was appended since.
TailPaint read_tail_paint(const MetaStorePtr& store, const std::string& tid, std::int64_t window,
                          common::WorkerPool& pool, bool probe_format, std::exception_ptr& conversion_failure,
                          const std::optional<std::filesystem::path>& record_dir)
{
    TailPaint out;
    std::optional<StatPair> stat;
    // Workspaces on a host are never converted.
    const bool convert = probe_format && store->root_path().has_value();
    try {
        // The pair taken before the reads is the signature the pager keeps:
        // the tail and the scan read the file as it was then.
        stat = store->stat(transcript_rel(tid));
    } catch (const std::exception& e) {
        if (convert)
            conversion_failure = std::current_exception();
        if (is_backend_missing(e))
            return out;
        throw;
    }
    // A file within the window is read whole by the caller; reading it
    // here would only parse it twice.
    if (!stat || stat->size <= window) {
        if (convert)
            convert_on_open(store, tid, conversion_failure);
        return out;
    }
    TranscriptScan scan;
    bool scanned = false;
    std::vector<std::function<void()>> jobs;
    // The scan on this thread, the window on a helper: a thread that ends
    // its job only waits for the other, so the one that ends first should
    // be the one that goes back to the pool, where it joins the scan's
    // parts. Without a kept record the scan is the paint's longest part by
    // far; with one, the window waits only for its helper to wake.
    auto read_the_window = [&] { read_window(store, tid, window, *stat, pool, out); };
    jobs.emplace_back([&] {
        try {
            // Workspaces on a host keep no records: their files are read
            // through the store's line reader.
            ScanOptions options{.stat = stat, .users = true, .pool = &pool};
            if (store->root_path())
                options.record_dir = record_dir;
            scan = scan_transcript(tid, MetaRoot(store), options);
            scanned = true;
        } catch (...) {
            // Without the index the paint goes ahead; Load-Older then ends
            // at once. A probe that could not read the file converts nothing.
            if (convert)
                conversion_failure = std::current_exception();
        }
    });
    jobs.emplace_back(std::move(read_the_window));
    common::run_jobs_beside(&pool, std::move(jobs));
    if (convert && scanned && scan.flat) {
        // The conversion rewrites the file: what was read of it is stale.
        try {
            (void)migrate_local_chat_v2(tid, MetaRoot(store), scan);
        } catch (...) {
            conversion_failure = std::current_exception();
        }
        std::exception_ptr ignored;
        return read_tail_paint(store, tid, window, pool, false, ignored, record_dir);
    }
    if (out.painted)
        out.offsets = std::move(scan.user_offsets);
    return out;
}

} // namespace

boost::asio::awaitable<std::optional<Rows>> History::fast_tail_local_history(std::string tid, bool probe_format)
{
    auto self = session_.keep_alive();
    if (tid.empty())
        co_return std::nullopt;
    const std::int64_t window = fast_tail_bytes_;
    std::exception_ptr conversion_failure;
    auto read = [this, tid, window, probe_format, &conversion_failure] {
        // A paint: the stat the chat list or this focus's other reads took
        // a moment ago will do (a host answers it without a round trip).
        const MetaReadScope scope;
        return read_tail_paint(session_.store(), tid, window, session_.pool(), probe_format, conversion_failure,
                               scan_record_dir_);
    };
    TailPaint paint;
    std::exception_ptr failure;
    try {
        paint = co_await common::run_on_pool(session_.pool(), std::move(read));
    } catch (...) {
        failure = std::current_exception();
    }
    if (conversion_failure) {
        // Tried once per chat and session, whatever its outcome.
        log().debug("on-open chat migration failed for {}: {}", tid,
                    chat_controller_detail::error_text(conversion_failure));
    }
    if (failure)
        std::rethrow_exception(failure);
    if (!paint.painted)
        co_return std::nullopt;

    // Written in one step on the loop, after both reads; a set-up for a chat
    // that is no longer the session's is ignored by the pager.
    (void)reset_older_pager(OlderPagerSetup{.task_id = tid,
                                            .signature = paint.signature,
                                            .boundary = paint.boundary,
                                            .offsets = std::move(paint.offsets)});
    fast_tail_tids_.insert(tid);

    try {
        const bool torn = co_await tail_is_torn(tid);
        if (torn)
            (void)session_.start_task(repair_and_reemit_history(), "history repair");
    } catch (...) {
        if (common::is_cancellation(std::current_exception()))
            throw;
        // A failed probe or start leaves the paint as it is.
    }
    co_return mark_live_run_pending(paint.items);
}

boost::asio::awaitable<void> History::repaint_full_history(std::string tid)
{
    auto self = session_.keep_alive();
    // The run's last bubble write gets a short window to land first.
    co_await live_.await_pending_bubble_flush(0.35);
    fast_tail_tids_.erase(tid);
    std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
        Rows items;
        bool shown = false;
        {
            auto guard = co_await hydrate_lock_.lock();
            // Only the chat on screen is repainted: the paint sets up the
            // session's one pager.
            if (session_.state() && common::strip(session_.state()->task_id) == tid) {
                std::optional<Rows> tail = co_await fast_tail_local_history(tid);
                if (tail) {
                    items = std::move(*tail);
                } else {
                    // The file shrank below the window (a repair rewrote it).
                    reset_older_pager();
                    Rows local = co_await peek_local_history_async(tid);
                    items = mark_live_run_pending(local);
                }
                shown = true;
            }
        }
        if (shown) {
            items = live_.merge_live_bubble_into_items(items, tid);
            json::object msg = history_envelope(items, tid);
            co_await session_.emit(msg, tid);
        }
    }());
    if (failure)
        log().debug("history repaint failed: {}", chat_controller_detail::error_text(failure));
}

} // namespace quorv_ai_agent_vyn::control
