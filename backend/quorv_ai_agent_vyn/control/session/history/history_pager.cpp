// Chat session: the "history" message of a paint and the Load-Older pager.
//
// Load-Older hands out, newest first, the rows older than the painted
// window: first those the paint kept in memory (the whole older history of
// a chat read in full, or the part of a giant chat's painted tail that lies
// before the window), then, for a giant chat, pages of user turns read
// straight from the transcript between the offsets its fast tail paint
// indexed. The pager state names its chat and, for the disk part, the
// transcript's stat pair at set-up; state left by another chat is never
// used, and a transcript rewritten under the pager (a repair) ends it.
//
// Page reads and their clean-up run on the worker pool; one Load-Older runs
// at a time (older_lock_), and a set-up or reset that lands while a page is
// being read wins over that page.
#include "quorv_ai_agent_vyn/control/session/history/history.hpp"

#include <algorithm>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;

namespace {

json::object prepend_message(const Rows& items, bool has_more, std::int64_t hidden_count, const std::string& tid)
{
    json::array rows;
    rows.reserve(items.size());
    for (const RowPtr& row : items) {
        if (row)
            rows.emplace_back(*row);
    }
    json::object msg;
    msg["type"] = "history_prepend";
    msg["items"] = std::move(rows);
    msg["has_more"] = has_more;
    msg["hidden_count"] = hidden_count;
    msg["task_id"] = tid;
    return msg;
}

/// What a disk page read found.
enum class PageOutcome {
    Read,       ///< rows of the page (possibly none)
    Rewritten,  ///< the transcript is no longer the one indexed
};

struct DiskPage {
    PageOutcome outcome = PageOutcome::Read;
    Rows rows;  ///< the transcript rows of the range, as read
};

/// Whether the line is a user turn starting at `at`.
bool user_turn_at(const MetaLine& line, std::int64_t at)
{
    if (line.start != at || !has_user_kind(line.bytes))
        return false;
    ParsedLine parsed = parse_json_line(line.bytes);
    return parsed.row && is_user_turn(*parsed.row);
}

/// Reads the rows of [start, end) of `rel`. While the file still has the
/// stat pair the index was built on, the range is read as it is. After any
/// change (rows appended by a run, or a whole rewrite) the range must still
/// begin with a user turn at `start` and the line at `end` must be a user
/// turn starting there, else the file counts as rewritten: offsets into a
/// rewritten file would cut rows apart or hand out rows twice.
DiskPage read_disk_page(MetaStore& store, const std::string& rel, std::int64_t start, std::int64_t end,
                        const std::optional<StatPair>& signature)
{
    DiskPage page;
    const std::optional<StatPair> now = store.stat(rel);
    if (!now || now->size < end) {
        page.outcome = PageOutcome::Rewritten;
        return page;
    }
    const bool unchanged = signature && *now == *signature;
    IterLinesOptions window{.start_byte = start};
    if (unchanged)
        window.end_byte = end;
    Rows rows;
    bool first = true;
    bool aligned = unchanged;
    auto reader = store.iter_lines(rel, window);
    MetaLine line;
    while (reader->next(line)) {
        if (line.start >= end) {
            aligned = aligned || user_turn_at(line, end);
            break;
        }
        if (first && !unchanged && !user_turn_at(line, start))
            break;
        first = false;
        ParsedLine parsed = parse_json_line(line.bytes);
        if (parsed.row)
            rows.push_back(std::move(parsed.row));
    }
    if (!aligned) {
        page.outcome = PageOutcome::Rewritten;
        return page;
    }
    page.rows = std::move(rows);
    return page;
}

} // namespace

json::object History::history_envelope(const Rows& items, std::string_view task_id, std::size_t limit,
                                       bool replace_older)
{
    std::string tid = std::string(task_id);
    if (tid.empty())
        tid = active_tid();
    HistoryWindow split = split_history_window(items, std::max<std::size_t>(limit, 1));
    // The pager serves the chat on screen: a chat painted without taking it
    // over counts its own older rows and leaves it as it is.
    const std::int64_t own_hidden = static_cast<std::int64_t>(split.older.size());
    // A disk pager of another chat is never paged.
    if (replace_older && older_byte_cursor_ && older_task_id_ != tid)
        reset_older_pager();
    if (replace_older) {
        // A full history painted over an earlier tail paint's pager: the
        // rows below hold all of the older history now.
        if (older_byte_cursor_ && !older_setup_fresh_)
            reset_older_pager();
        older_setup_fresh_ = false;
        // With the disk pager on these are the rows of the painted tail
        // before the window: they come before the first disk page.
        history_older_ = clip_thinking(split.older);
        older_task_id_ = tid;
    }
    const std::int64_t hidden = !replace_older ? own_hidden
                                               : static_cast<std::int64_t>(history_older_.size()) +
                                                     (older_byte_cursor_ ? older_turn_count_ : 0);
    // A disk pager whose index is still being built has older turns to
    // offer (the paint found the file larger than its window) but no count
    // of them yet: "has_more" without one; the message is sent again with
    // the count once the index lands.
    const bool counting = replace_older && older_byte_cursor_ && older_index_build_;
    json::array rows;
    rows.reserve(split.window.size());
    for (const RowPtr& row : clip_thinking(split.window)) {
        if (row)
            rows.emplace_back(*row);
    }
    json::object msg;
    msg["type"] = "history";
    msg["items"] = std::move(rows);
    msg["has_more"] = hidden > 0 || counting;
    msg["hidden_count"] = hidden;
    msg["task_id"] = tid;
    if (counting)
        counting_envelope_ = msg;
    else if (replace_older)
        counting_envelope_.reset();
    return msg;
}

boost::asio::awaitable<json::object> History::take_older_history()
{
    return take_older_history(OLDER_HISTORY_PAGE);
}

boost::asio::awaitable<json::object> History::take_older_history(std::size_t limit)
{
    auto self = session_.keep_alive();
    auto guard = co_await older_lock_.lock();
    limit = std::max<std::size_t>(limit, 1);
    // A page says how many are left: the paint's count is not sent again.
    counting_envelope_.reset();
    const std::string tid = session_.state() ? session_.state()->task_id : std::string();
    if (older_task_id_ != tid) {
        // What is kept belongs to a chat no longer shown.
        history_older_.clear();
        reset_older_pager();
        older_task_id_ = tid;
        co_return prepend_message({}, false, 0, tid);
    }
    if (older_byte_cursor_ && older_index_build_) {
        // The index is on its way: the page, which says how many turns are
        // left, waits for it (a reset or another chat meanwhile wins, as
        // for a page being read).
        const std::shared_ptr<IndexBuild> build = older_index_build_;
        co_await build->done.wait();
        if (older_index_build_ == build) {
            // Settled without landing (it failed or was given up): no index.
            older_index_build_.reset();
        }
        if (older_task_id_ != tid)
            co_return prepend_message({}, false, 0, tid);
    }
    if (!history_older_.empty()) {
        const std::size_t size = history_older_.size();
        std::size_t split_at = 0;
        if (size > limit) {
            split_at = size - limit;
            while (split_at > 0 && row_kind(row_at(history_older_, split_at, "take_older_history")) != "user")
                --split_at;
        }
        Rows page(history_older_.begin() + static_cast<std::ptrdiff_t>(split_at), history_older_.end());
        history_older_.resize(split_at);
        const std::int64_t hidden = static_cast<std::int64_t>(history_older_.size()) +
                                    (older_byte_cursor_ ? older_turn_count_ : 0);
        co_return prepend_message(clip_thinking(page), hidden > 0, hidden, tid);
    }
    if (older_byte_cursor_) {
        json::object msg = co_await take_older_from_disk(tid, limit);
        co_return msg;
    }
    co_return prepend_message({}, false, 0, tid);
}

boost::asio::awaitable<json::object> History::take_older_from_disk(std::string tid, std::size_t limit)
{
    auto self = session_.keep_alive();
    if (older_end_idx_ <= 0 || older_offsets_.empty()) {
        reset_older_pager();
        co_return prepend_message({}, false, 0, tid);
    }
    const std::int64_t end = *older_byte_cursor_;
    const std::int64_t end_idx = std::min<std::int64_t>(older_end_idx_, static_cast<std::int64_t>(older_offsets_.size()));
    const std::int64_t idx_from = std::max<std::int64_t>(0, end_idx - static_cast<std::int64_t>(limit));
    const std::int64_t start = older_offsets_[static_cast<std::size_t>(idx_from)];
    const std::optional<StatPair> signature = older_signature_;
    // The state this page is cut from; a set-up or reset meanwhile wins.
    const std::optional<std::int64_t> cursor_before = older_byte_cursor_;
    const std::int64_t end_idx_before = older_end_idx_;

    DiskPage page;
    Rows items;
    bool read_failed = false;
    // Any failure of the read is a failed page; a failure of the clean-up
    // reaches the caller (both with the pager unchanged).
    auto read = [this, &page, &items, &read_failed, &tid, start, end, &signature] {
        try {
            MetaStorePtr st = session_.store();
            page = read_disk_page(*st, transcript_rel(tid), start, end, signature);
        } catch (...) {
            read_failed = true;
            return;
        }
        if (page.outcome == PageOutcome::Read && !page.rows.empty())
            items = sanitize_local_transcript(page.rows);
    };
    co_await common::run_on_pool(session_.pool(), std::move(read));
    if (older_task_id_ != tid || older_byte_cursor_ != cursor_before || older_end_idx_ != end_idx_before) {
        // The pager was set up anew or ended while the page was read.
        co_return prepend_message({}, false, 0, tid);
    }
    if (read_failed) {
        // The page keeps offering Load-Older; the next request reads it again.
        co_return prepend_message({}, true, older_end_idx_, tid);
    }
    if (page.outcome == PageOutcome::Rewritten || page.rows.empty()) {
        reset_older_pager();
        co_return prepend_message({}, false, 0, tid);
    }
    older_end_idx_ = idx_from;
    older_turn_count_ = idx_from;
    if (idx_from > 0)
        older_byte_cursor_ = start;
    else
        reset_older_pager();
    co_return prepend_message(clip_thinking(items), idx_from > 0, idx_from, tid);
}

void History::reset_older_pager()
{
    older_index_build_.reset();
    counting_envelope_.reset();
    older_byte_cursor_.reset();
    older_offsets_.clear();
    older_end_idx_ = 0;
    older_turn_count_ = 0;
    older_signature_.reset();
}

void History::leave_chat()
{
    history_older_.clear();
    reset_older_pager();
    cancel_older_index();
}

bool History::reset_older_pager(OlderPagerSetup setup)
{
    const std::string shown = session_.state() ? session_.state()->task_id : std::string();
    if (setup.task_id != shown)
        return false;
    reset_older_pager();
    set_older_index(std::move(setup.offsets), setup.boundary);
    older_byte_cursor_ = setup.boundary;
    older_signature_ = setup.signature;
    older_task_id_ = std::move(setup.task_id);
    older_setup_fresh_ = true;
    history_older_.clear();
    return true;
}

void History::set_older_index(std::vector<std::int64_t> offsets, std::int64_t boundary)
{
    std::vector<std::int64_t> older;
    older.reserve(offsets.size());
    for (std::int64_t offset : offsets) {
        if (offset >= 0 && offset < boundary)
            older.push_back(offset);
    }
    std::sort(older.begin(), older.end());
    older.erase(std::unique(older.begin(), older.end()), older.end());
    older_end_idx_ = static_cast<std::int64_t>(older.size());
    older_turn_count_ = older_end_idx_;
    older_offsets_ = std::move(older);
}

} // namespace quorv_ai_agent_vyn::control
