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
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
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
    // The scan was left for after the paint (no kept record covers most of
    // the file): `offsets` is empty and the index comes from a build later.
    bool index_deferred = false;
    // The window's rows hold a flat row: the conversion cannot wait.
    bool window_flat = false;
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
    out.window_flat = std::any_of(tail.rows.begin(), tail.rows.end(), [](const RowPtr& row) {
        if (!row)
            return false;
        const std::string_view kind = row_kind(*row);
        return kind == "thinking" || kind == "tool" || kind == "assistant";
    });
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
// a restart too) reads only what was appended since. A local file whose
// bytes past its record exceed the window is not scanned here at all: the
// paint comes back `index_deferred` and the scan is made after it.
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
        // the tail and the scan read the file as it was then. On a host a
        // file the caller reads whole comes with it, for that read to take
        // (one round trip for both; at most what the host's reads keep).
        if (store->root_path()) {
            stat = store->stat(transcript_rel(tid));
        } else if (auto small = store->stat_and_small_file(transcript_rel(tid),
                                                           std::min(window, static_cast<std::int64_t>(REMOTE_READ_KEEP_FILE)))) {
            stat = small->first;
        }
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
    // A local file that no kept record covers but for the window's worth
    // of bytes is painted from its tail alone: the pass over the rest (the
    // pager's index, the format probe and the record) is made afterwards.
    const bool may_defer = store->root_path().has_value();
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
            if (may_defer)
                options.defer_above = window;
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
    if (scanned && scan.deferred && convert && (!out.painted || out.window_flat)) {
        // Flat rows on screen, or no paint from the tail (the caller reads
        // the whole file): the probe cannot wait, the chat is converted
        // before it is painted.
        try {
            ScanOptions options{.stat = stat, .users = true, .pool = &pool};
            options.record_dir = record_dir;
            scan = scan_transcript(tid, MetaRoot(store), options);
        } catch (...) {
            scanned = false;
            conversion_failure = std::current_exception();
        }
    }
    if (scanned && scan.deferred) {
        out.index_deferred = true;
        return out;
    }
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
    const bool pager_set = reset_older_pager(OlderPagerSetup{.task_id = tid,
                                                             .signature = paint.signature,
                                                             .boundary = paint.boundary,
                                                             .offsets = std::move(paint.offsets)});
    fast_tail_tids_.insert(tid);
    if (!paint.index_deferred) {
        // This paint's index came with it: a build for an earlier paint is
        // of no use to the pager now.
        if (pager_set)
            cancel_older_index();
    }

    try {
        const bool torn = co_await tail_is_torn(tid);
        if (torn)
            (void)session_.start_task(repair_and_reemit_history(), "history repair");
    } catch (...) {
        if (common::is_cancellation(std::current_exception()))
            throw;
        // A failed probe or start leaves the paint as it is.
    }
    // The pass the paint did not wait for, once the paint is ready.
    if (paint.index_deferred && pager_set)
        start_older_index(tid, paint.signature, probe_format && session_.store()->root_path().has_value());
    co_return mark_live_run_pending(paint.items);
}

void History::start_older_index(const std::string& tid, const StatPair& signature, bool convert)
{
    // A build of the same file as it was painted serves this paint too.
    if (index_build_ && index_build_->task_id == tid && index_build_->signature == signature &&
        !index_build_->cancel.load()) {
        index_build_->convert = index_build_->convert || convert;
        older_index_build_ = index_build_;
        return;
    }
    cancel_older_index();
    auto build = std::make_shared<IndexBuild>();
    build->task_id = tid;
    build->signature = signature;
    build->convert = convert;
    index_build_ = build;
    older_index_build_ = build;
    index_builds_running_.push_back(build);
    try {
        (void)session_.start_task(build_older_index(build), "history index");
    } catch (const std::exception& e) {
        log().debug("history index of {} not started: {}", tid, e.what());
        index_build_.reset();
        older_index_build_.reset();
        index_builds_running_.remove(build);
        build->done.set();
    }
}

void History::cancel_older_index()
{
    if (!index_build_)
        return;
    index_build_->cancel.store(true);
    index_build_.reset();
}

boost::asio::awaitable<void> History::build_older_index(std::shared_ptr<IndexBuild> build)
{
    auto self = session_.keep_alive();
    struct Settle {
        History& history;
        const std::shared_ptr<IndexBuild>& build;
        ~Settle()
        {
            history.index_builds_running_.remove(build);
            build->done.set();
        }
    } settle{*this, build};
    MetaStorePtr store = session_.store();
    TranscriptScan scan;
    bool scanned = false;
    auto read = [&] {
        ScanOptions options{.stat = build->signature, .users = true, .pool = &session_.pool()};
        if (store->root_path())
            options.record_dir = scan_record_dir_;
        options.cancel = &build->cancel;
        try {
            scan = scan_transcript(build->task_id, MetaRoot(store), options);
            scanned = true;
        } catch (const ScanCancelled&) {
        } catch (const std::exception& e) {
            log().debug("history index of {} failed: {}", build->task_id, e.what());
        }
    };
    co_await common::run_on_pool(session_.pool(), std::move(read));
    if (index_build_ == build)
        index_build_.reset();
    if (!scanned || build->cancel.load())
        co_return;
    const bool convert = build->convert && scan.flat;
    if (older_index_build_ == build && convert) {
        // Offsets into a file about to be rewritten: the repaint below
        // sets the pager up again.
        older_index_build_.reset();
    }
    if (older_index_build_ == build) {
        older_index_build_.reset();
        if (older_task_id_ == build->task_id && older_signature_ == build->signature && older_byte_cursor_) {
            set_older_index(std::move(scan.user_offsets), *older_byte_cursor_);
            if (counting_envelope_) {
                // The paint's message again, its count now known: the page
                // sees the same items and only updates its Load-Older.
                json::object msg = std::move(*counting_envelope_);
                counting_envelope_.reset();
                const std::int64_t hidden = static_cast<std::int64_t>(history_older_.size()) + older_turn_count_;
                msg["has_more"] = hidden > 0;
                msg["hidden_count"] = hidden;
                std::exception_ptr failure = co_await common::caught(session_.emit(msg, build->task_id));
                if (failure && common::is_cancellation(failure))
                    std::rethrow_exception(failure);
            }
        }
    }
    if (convert) {
        // Older rows are still flat: the conversion rewrites the file, and
        // the chat on screen is painted again from the converted one.
        std::exception_ptr failure;
        const std::string tid = build->task_id;
        co_await common::run_on_pool(session_.pool(), [&] {
            try {
                (void)migrate_local_chat_v2(tid, MetaRoot(store), scan);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure) {
            log().debug("on-open chat migration failed for {}: {}", tid, chat_controller_detail::error_text(failure));
            co_return;
        }
        if (session_.state() && common::strip(session_.state()->task_id) == tid)
            (void)session_.start_task(repaint_full_history(tid), "history repaint");
    }
}

boost::asio::awaitable<void> History::older_index_settled()
{
    auto self = session_.keep_alive();
    while (!index_builds_running_.empty()) {
        const std::shared_ptr<IndexBuild> build = index_builds_running_.front();
        co_await build->done.wait();
    }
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
