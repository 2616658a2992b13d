// The history of a chat session: the rows of every paint (hydration, the fast
// tail paint of a giant chat and its repaint), the "history" message and the
// Load-Older pager behind it, the memo of display-ready histories and its
// warm-up, the background repair from the router's copy, the finished-run
// look-up, the schema versions the repair judges by, and the detail replies.
//
// Threads: the session's event loop, but peek_local_history and the memo's
// peek and store, also called on worker threads (the memo has a mutex).
//
// Order: one Load-Older at a time, and a pager set-up or reset that lands
// while a page is read wins over that page. A paint's middle and the
// repaint hold hydrate_lock_, which the watch's gap resync takes too. One
// repair at a time; one asked for meanwhile is dropped. Every store call
// names the session's store and chat, never the process-wide active chat.
//
// Lifetime: a History lives inside its session; it reaches the session
// through SessionContext, the live run through LivePaint and the watch
// through CloudImport and its echo guard, by reference. Its coroutines (from
// their entry) and its background work (repair, warm-up) hold the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"
#include "quorv_ai_agent_vyn/control/replay/hydrate.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_context.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_types.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/history_upkeep.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/tail_limit.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/live_paint.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/run_ids.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/cloud_import.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/echo_guard.hpp"

namespace quorv_ai_agent_vyn::control {


/// One entry of the sanitized-history memo.
struct SanitizedMemoEntry {
    std::string store_id;
    std::string task_id;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    Rows items;
};

class History final : public HistoryUpkeep, public TailLimit {
public:
    /// `scan_record_dir`: where passes over giant local transcripts keep
    /// their records; unset: every first paint reads the whole file.
    History(SessionContext& session, std::optional<std::filesystem::path> scan_record_dir, const RunState& run,
            LivePaint& live, CloudImport& watch, const EchoGuard& echo) noexcept
        : session_(session), run_(run), live_(live), watch_(watch), echo_(echo),
          scan_record_dir_(std::move(scan_record_dir)) {}
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // --- The paint and the Load-Older pager ---------------------------------------------
    /// The history rows of a chat for a paint (blank: the session's chat):
    /// the local transcript, or its newest window when over fast_tail_bytes();
    /// imported from the router when empty, repaired when its last row is
    /// torn; the live run kept pending and its cached bubble merged in. Errors
    /// of the state-file read but an unreachable store reach the caller.
    boost::asio::awaitable<Rows> hydrate(std::string task_id);
    boost::asio::awaitable<Rows> hydrate();
    /// The paint of a transcript over fast_tail_bytes(): its newest window
    /// cleaned up, the disk pager set up behind it, the repair started when
    /// its last row is torn, the live run kept pending. nullopt when the fast
    /// path does not apply (blank id, a file within the window, no user row
    /// in it, nothing left after the clean-up, an unreachable store). With
    /// `probe_format` (the chat's first paint) the on-open format conversion
    /// is decided from the same pass over the file as the pager's index.
    boost::asio::awaitable<std::optional<Rows>> fast_tail_local_history(std::string tid, bool probe_format = false);
    /// Builds the paint of `tid` again from disk, under hydrate_lock_, and
    /// sends it while `tid` is still the session's chat (once the session is
    /// idle after a fast tail chat's run). Failures are logged at debug level.
    boost::asio::awaitable<void> repaint_full_history(std::string tid) override;
    /// The "history" message of `items` (hydrated rows, oldest first): the
    /// newest `limit` chat rows (from a user row), clipped, with "has_more"
    /// and "hidden_count" (rows kept in memory plus, with the disk pager on,
    /// the user turns left on disk); "task_id": `task_id`, else active_tid().
    /// With `replace_older` the older rows become the in-memory pager's
    /// (handed out before any disk page), and a paint no disk set-up preceded
    /// switches an earlier disk pager off. Without it (a chat not on screen)
    /// the pager is left alone and the counts are `items`' own. Never waits.
    [[nodiscard]] boost::json::object history_envelope(const Rows& items, std::string_view task_id = {},
                                                       std::size_t limit = INITIAL_HISTORY_WINDOW,
                                                       bool replace_older = true);
    /// The "history_prepend" message of the next older page of the state's
    /// chat: kept rows first (pages of at least `limit` rows from a user
    /// row), then pages of `limit` user turns read from the transcript on the
    /// pool; no gap or overlap, newest first, "has_more" exactly when
    /// "hidden_count" > 0. Another chat's pager answers an empty last page and
    /// is dropped; a failed read an empty page with "has_more" (the next call
    /// reads it again); a rewritten transcript ends the pager. One at a time.
    /// A failed clean-up reaches the caller, with the pager unchanged.
    boost::asio::awaitable<boost::json::object> take_older_history(std::size_t limit);
    boost::asio::awaitable<boost::json::object> take_older_history();
    /// What the fast tail paint hands the disk pager: the tail read of a
    /// giant chat and the scan of its user turns.
    struct OlderPagerSetup {
        std::string task_id;                ///< the chat whose tail was painted
        StatPair signature;                 ///< the transcript's stat pair the tail read and the scan used
        std::int64_t boundary = 0;          ///< first_user_start of the tail read: where the painted tail begins
        std::vector<std::int64_t> offsets;  ///< line starts of the user turns (the scan); those at or after
                                            ///< `boundary` are dropped. Empty when the scan failed.
    };
    /// Sets the disk pager up for a painted tail: the index (offsets before
    /// the boundary, sorted), the counts, the cursor at the boundary, bound
    /// to the chat and the signature; the kept rows are dropped (the paint's
    /// envelope fills them), so call it before that envelope. False, ignored,
    /// when `setup.task_id` is not the state's chat any more. With no
    /// offsets, the first Load-Older answers an empty last page.
    bool reset_older_pager(OlderPagerSetup setup);
    /// The session points at another chat: the pager of the chat left goes,
    /// and a pager index still being built for it is given up.
    void leave_chat();
    /// Returns once no pager index is being built in the background (the
    /// one pass over a giant chat that a first paint without a kept scan
    /// record leaves for after the paint), the record it keeps written.
    boost::asio::awaitable<void> older_index_settled();

    // --- Memo and warm-up ---------------------------------------------------------------
    /// The full display-ready history of `task_id` (blank: active_tid()):
    /// from the memo while the transcript's stat pair is unchanged, else read,
    /// cleaned up and memoised under the pair taken before the read, then the
    /// heap trimmed. Binds the chat and this store as the process-wide active
    /// ones. An unreachable SSH workspace gives {}; other errors reach the
    /// caller. Blocking: worker threads only; safe on several at once.
    [[nodiscard]] Rows peek_local_history(std::string_view task_id);
    /// peek_local_history on the worker pool; its errors reach the caller.
    boost::asio::awaitable<Rows> peek_local_history_async(std::string task_id);
    /// The memo's rows of `tid` as a new list when its entry's stat pair is
    /// the transcript's now (one stat); nullopt for a miss, an empty id, no
    /// root, a missing file or an OS error of the stat. Other store errors
    /// (the SSH connection down) reach the caller. Blocking; any thread.
    [[nodiscard]] std::optional<Rows> peek_sanitized_memo(std::string_view tid);
    /// Keeps `items` for `tid` under `signature`, the stat pair taken before
    /// the rows were read (a write meanwhile leaves the entry unable to
    /// match); nothing for an empty id, no root or a file over
    /// SANITIZED_MEMO_MAX_FILE_BYTES. Evicts least recently used entries down
    /// to the memo's bounds. Reads nothing; any thread.
    void store_sanitized_memo(std::string_view tid, Rows items, StatPair signature);
    /// Loads up to WARM_CHATS_MAX other chats of at most
    /// WARM_CHAT_MAX_FILE_BYTES into the memo in the background, unless there
    /// is no root, a warm-up runs or the last one began under 60 s ago.
    void maybe_warm_chats();
    /// The current chat: the state's chat id, else the transcript store's
    /// active chat, else "". Never fails.
    [[nodiscard]] std::string active_tid() const;

    // --- Repair and the live-run guard --------------------------------------------------
    /// The background repair of the active chat: when bounded reads say its
    /// transcript is torn, unstamped or holds stale bubble shells, imports
    /// the router's copy, writes it (only while the file is as it was before
    /// the import), stamps the chat's schema version and sends the repaired
    /// history for that chat. Never fails.
    boost::asio::awaitable<void> repair_and_reemit_history();
    /// Sends a repaired chat's history message; its older rows go to
    /// Load-Older only while the chat is still shown.
    boost::asio::awaitable<void> emit_repaired_history(Rows items, std::string tid);
    /// The painted rows with the newest bubble row of a run still live set
    /// back to not done (new rows; the input is never changed). Never waits.
    [[nodiscard]] Rows mark_live_run_pending(const Rows& items) const;
    /// A bubble row that holds nothing yet: no text, thinking, tool calls or
    /// segments. False for any other kind.
    [[nodiscard]] static bool bubble_is_empty_shell(const Row& item);
    /// Whether rows held in memory call for the router's copy: empty rows, a
    /// schema behind `router_schema`, a stale shell row, or a torn tail.
    [[nodiscard]] bool transcript_needs_repair(const Rows& items, int router_schema = UI_SCHEMA_VERSION,
                                               bool tail_torn = false) const;
    /// The same judgement from bounded reads only (state file, the last
    /// 64 KiB, the newest fast_tail_bytes() window), on the worker pool.
    boost::asio::awaitable<bool> transcript_needs_repair_bounded(std::string tid);
    /// The transcript ends in a row a killed writer left half written; false
    /// for a blank id and on any error.
    boost::asio::awaitable<bool> tail_is_torn(std::string tid);

    // --- Finished runs ------------------------------------------------------------------
    /// Brings the chat's persisted finished-run markers into both marker
    /// sets; adds only. A failed read is logged and changes nothing. Read
    /// once per chat and session: every later paint would only read again
    /// what this session keeps and writes itself (on an SSH host a round
    /// trip before each paint), and a marker another machine stored since
    /// spares only a look at the transcript, which holds every finished
    /// run's row.
    boost::asio::awaitable<void> load_finalized_markers(std::string tid);
    /// load_finalized_markers from the chat's state the caller has just
    /// read (`state`), once per chat and session as that reads it.
    void take_finalized_markers(const std::string& tid, const boost::json::object& state);
    /// The run ids with a finished row in the chat's transcript, from one
    /// streaming pass on the pool, kept per chat while its stat pair holds.
    boost::asio::awaitable<std::shared_ptr<const std::set<std::string>>> finished_run_ids(std::string tid) override;

    // --- Detail on demand ---------------------------------------------------------------
    /// The full text of one thinking block of a run, as the "thinking_full"
    /// reply {type, run_id, block_index, content}: from the run's blob, else
    /// the chat's transcript; empty content when nothing is found, a read
    /// fails, or an id is blank or cannot name a file (nothing is read then).
    /// An empty `task_id` means the session's chat; one of spaces stays blank.
    boost::asio::awaitable<boost::json::object> get_thinking_full(std::string task_id, std::string run_id,
                                                                  std::int64_t block_index);
    /// The full arguments and result of one tool call of a run, as the
    /// "tool_full" reply {type, run_id, tool_call_id, args, result}; `args`
    /// {} and `result` null when nothing is found. Ids as get_thinking_full.
    boost::asio::awaitable<boost::json::object> get_tool_full(std::string task_id, std::string run_id,
                                                              std::string tool_call_id);

    // --- What the other areas read and set ----------------------------------------------
    /// Transcripts over this many bytes are painted from their tail.
    [[nodiscard]] std::int64_t fast_tail_bytes() const noexcept override { return fast_tail_bytes_; }
    /// The chats painted from their tail since their last repaint.
    [[nodiscard]] const std::set<std::string>& fast_tail_tids() const noexcept override { return fast_tail_tids_; }
    /// Held by whoever rewrites a transcript a paint may be reading.
    [[nodiscard]] common::AsyncMutex& hydrate_lock() noexcept override { return hydrate_lock_; }
    /// The schema version the repair judges the shown chat's rows by; per chat.
    [[nodiscard]] int local_ui_schema_version() const noexcept { return local_ui_schema_version_; }
    void set_local_ui_schema_version(int version) noexcept override { local_ui_schema_version_ = version; }
    [[nodiscard]] const std::map<std::string, int>& schema_version_by_tid() const noexcept
    {
        return schema_version_by_tid_;
    }
    void set_chat_schema_version(const std::string& tid, int version) override
    {
        schema_version_by_tid_[tid] = version;
    }

    // The pager, the memo, the warm-up and the repair as they stand.
    [[nodiscard]] bool repair_inflight() const noexcept { return repair_inflight_; }
    [[nodiscard]] const Rows& history_older() const noexcept { return history_older_; }
    [[nodiscard]] const std::optional<std::int64_t>& older_byte_cursor() const noexcept { return older_byte_cursor_; }
    [[nodiscard]] const std::vector<std::int64_t>& older_offsets() const noexcept { return older_offsets_; }
    [[nodiscard]] std::int64_t older_end_idx() const noexcept { return older_end_idx_; }
    [[nodiscard]] std::int64_t older_turn_count() const noexcept { return older_turn_count_; }
    [[nodiscard]] const std::set<std::string>& migrated_chat_ids() const noexcept { return migrated_chat_ids_; }
    [[nodiscard]] const common::TaskPtr& warm_task() const noexcept { return warm_task_; }
    [[nodiscard]] double warm_last_ts() const noexcept { return warm_last_ts_; }
    /// The chats the memo holds, least recently used first. Any thread.
    [[nodiscard]] std::vector<std::string> memo_task_ids();

private:
    // A detail request's chat: `task_id` trimmed; empty (not blank): the session's.
    [[nodiscard]] std::string detail_chat_id(const std::string& task_id) const;
    // The middle of hydrate, under the caller's hydrate_lock_: the schema
    // version, the torn-tail repair of `local` (the full history) or the import.
    boost::asio::awaitable<Rows> hydrate_unlocked(Rows local, std::string tid);
    // The lookup of the memo alone, for a stat pair the caller took.
    [[nodiscard]] std::optional<Rows> peek_memo_at(const std::string& store_id, std::string_view tid, StatPair now);
    // One warm-up run, in listing order; all its store work on the pool.
    boost::asio::awaitable<void> warm_known_chats();
    // Switches the disk pager off (cursor none, index empty, counts 0); the rows in memory stay.
    void reset_older_pager();
    // The pass over a giant chat that indexes its user turns for the disk
    // pager and keeps its scan record, made after a paint that did not wait
    // for it. One at a time per session: a paint of the same file adopts the
    // one running, any other paint or a chat left cancels it.
    struct IndexBuild {
        std::string task_id;
        StatPair signature;            // the stat pair the paint read the file at
        bool convert = false;          // the chat's on-open format conversion is still to decide
        std::atomic<bool> cancel{false};
        common::AsyncEvent done;
    };
    // Starts, or adopts, the index build of a paint of `tid` at `signature`;
    // the disk pager set up by that paint waits for its index.
    void start_older_index(const std::string& tid, const StatPair& signature, bool convert);
    boost::asio::awaitable<void> build_older_index(std::shared_ptr<IndexBuild> build);
    // The pager's index: the offsets before its cursor, sorted, and the counts.
    void set_older_index(std::vector<std::int64_t> offsets, std::int64_t boundary);
    void cancel_older_index();
    // The next disk page of `tid` (the caller holds older_lock_): the rows from
    // the `limit`-th undelivered user turn to the cursor, read on the pool.
    boost::asio::awaitable<boost::json::object> take_older_from_disk(std::string tid, std::size_t limit);
    // An empty shell of a run (a run id) that is finished, or that no run in
    // progress can still be filling (the session is not busy).
    [[nodiscard]] bool is_stale_shell(const Row& row) const;
    // The transcript's stat pair (nullopt: no file), on the worker pool; taken
    // before an import, so the rewrite can tell whether the file moved.
    boost::asio::awaitable<std::optional<StatPair>> transcript_stat(std::string tid);
    // Replaces the chat's transcript with `items` on the worker pool, but only
    // while its stat pair still equals `before`, checked and written under
    // the transcript's lock: a row written since the stat is never lost.
    // False, and nothing written, on a mismatch. Store errors reach the caller.
    boost::asio::awaitable<bool> replace_transcript_if_unchanged(Rows items, std::string tid,
                                                                 std::optional<StatPair> before);

    struct FinishedRunIds {
        std::string store_id;
        std::string task_id;
        StatPair stat;
        std::shared_ptr<const std::set<std::string>> ids;
    };

    SessionContext& session_;
    const RunState& run_;
    LivePaint& live_;
    CloudImport& watch_;
    const EchoGuard& echo_;
    bool repair_inflight_ = false;
    const std::int64_t fast_tail_bytes_ = 4194304;
    const std::optional<std::filesystem::path> scan_record_dir_;  // kept scan records of local transcripts
    std::optional<std::int64_t> older_byte_cursor_;
    std::vector<std::int64_t> older_offsets_;
    std::int64_t older_end_idx_ = 0;
    std::int64_t older_turn_count_ = 0;
    std::string older_task_id_;                // the chat the pager state (memory and disk) belongs to
    std::optional<StatPair> older_signature_;  // disk pager: the transcript's stat pair at set-up
    common::AsyncMutex older_lock_;            // one Load-Older at a time
    bool older_setup_fresh_ = false;           // a disk pager set-up awaits its paint's envelope
    std::shared_ptr<IndexBuild> index_build_;        // the index build running, if any
    std::shared_ptr<IndexBuild> older_index_build_;  // the build the disk pager awaits its index from
    std::list<std::shared_ptr<IndexBuild>> index_builds_running_;  // cancelled ones too, until they stop
    // The last paint's "history" message while its count of older turns
    // waits for the index: sent again with the count when it lands, unless
    // a page was taken or the pager reset first.
    std::optional<boost::json::object> counting_envelope_;
    std::set<std::string> fast_tail_tids_;
    Rows history_older_;
    int local_ui_schema_version_ = 0;
    std::map<std::string, int> schema_version_by_tid_;
    common::AsyncMutex hydrate_lock_;
    std::list<SanitizedMemoEntry> sanitized_memo_;  // least recently used first
    std::mutex sanitized_memo_lock_;
    common::TaskPtr warm_task_;
    double warm_last_ts_ = 0.0;
    std::set<std::string> migrated_chat_ids_;
    RecentRunIds markers_loaded_{MARKED_CHATS_KEPT};  // the chats whose markers were read
    std::list<FinishedRunIds> finished_run_ids_;  // least recently used first, at most a few chats
};

} // namespace quorv_ai_agent_vyn::control
