// The chat list of a session: the chats it knows, the "chats" message sent to
// the tabs with its short-lived cache, the titles read from the transcripts'
// heads, and the clean-up of transcripts the workspace no longer owns.
//
// A build merges the router's task list for the workspace with the
// transcripts on disk, names every chat from its own transcript, leaves out
// chats without a user message and puts the active chat first. A build
// whose router listing and disk listing both worked also starts the orphan
// clean-up with the ids it keeps.
//
// Threads: the session's event loop; store work runs on the worker pool. A
// ChatList lives inside its session: its coroutines run under the session's
// guard (the session's entry points hold it, and the clean-up is started as
// a task of the session's own), so they end with the session's callers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_context.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/known_chats.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

namespace quorv_ai_agent_vyn::control {

/// How long a built chat list is sent again from the cache, in seconds.
inline constexpr double CHATS_TTL_S = 10.0;

/// The heads of a list build's chats, by chat id; a chat whose head could
/// not be read holds nullopt.
using ChatHeads = std::map<std::string, std::optional<std::string>>;

/// The heads (first CHAT_META_HEAD_MAX bytes) of the chats of `tids` that
/// have a non-empty transcript in `store` the parse cache does not hold,
/// from one read_head_many on `pool` (one round trip on an SSH store);
/// those in `listed_heads` came with the listing and are not read again.
/// Chats whose head the store could not read are absent; a failed read
/// gives an empty map.
boost::asio::awaitable<ChatHeads> read_list_heads(MetaStorePtr store, common::WorkerPool& pool,
                                                  std::vector<std::string> tids,
                                                  std::map<std::string, StatPair> local_stats,
                                                  std::map<std::string, std::string> listed_heads = {});

/// Title and user flag of one chat of `store` from the cheapest source that
/// settles them: the stat pair's size, the parse cache, the head (read alone
/// on `pool` into `head_cache` when the batch lacks it), else the whole
/// transcript. Every answer is confirmed. Store errors reach the caller.
boost::asio::awaitable<ChatHeadMeta> list_meta_of(MetaStorePtr store, common::WorkerPool& pool, std::string tid,
                                                  std::optional<StatPair> st, ChatHeads& head_cache);

class ChatList final : public KnownChats {
public:
    explicit ChatList(SessionContext& session) noexcept : session_(session) {}
    ChatList(const ChatList&) = delete;
    ChatList& operator=(const ChatList&) = delete;

    // --- The chats the session knows ---------------------------------------------------

    /// The router tasks this session has listed, made or switched to.
    [[nodiscard]] const std::set<std::string>& known() const noexcept { return known_; }
    [[nodiscard]] bool knows(const std::string& task_id) const override { return known_.contains(task_id); }
    void know(std::string task_id) override { known_.insert(std::move(task_id)); }
    void forget(const std::string& task_id) override { known_.erase(task_id); }

    // --- The list -----------------------------------------------------------------------

    /// Forgets the cached list.
    void invalidate() noexcept override { cache_.reset(); }
    /// The cached "chats" message, if any.
    [[nodiscard]] const std::optional<boost::json::object>& cached() const noexcept { return cache_; }
    /// The last list built and sent, kept past an invalidation: what is
    /// known of the chats until the next build answers.
    [[nodiscard]] const std::optional<boost::json::object>& last_built() const noexcept { return last_built_; }
    /// When the cached list was built (the session clock's monotonic
    /// seconds); 0 before the first build.
    [[nodiscard]] double built_at() const noexcept { return fetched_ts_; }
    /// The orphan clean-up pass, running or ended; null before the first.
    [[nodiscard]] const common::TaskPtr& gc_task() const noexcept { return gc_task_; }
    /// Sends the chat list: the cached one unless `force`, and with `force`
    /// still the cached one while it is younger than CHATS_TTL_S; else a
    /// new build, which is cached.
    boost::asio::awaitable<void> emit(bool force, std::string active_task_id) override;
    /// Builds the "chats" message, the chat `active_task_id` (blank: the
    /// state's) counting as active; every chat listed becomes known.
    boost::asio::awaitable<boost::json::object> build(std::string active_task_id);

    /// The title of a chat from its parsed rows: the first user row's text,
    /// trimmed, with each line feed made a blank (other white space stays),
    /// cut to 45 code points and "…" when longer than 48; "New chat" when no
    /// user row has text.
    [[nodiscard]] static std::string title_from_items(const Rows& items);

private:
    // Starts one clean-up pass with `keep_tids` unless a pass runs or the
    // last one started under 30 s ago. Never waits.
    void schedule_gc(std::set<std::string> keep_tids);
    // One clean-up pass: removes the transcripts (and side files) of chats
    // outside `keep_tids`, the active chat and the known ones (taken when
    // the pass starts), drafts excepted, then the legacy transcript once
    // backed up. Failures are logged at debug level.
    boost::asio::awaitable<void> run_gc(std::set<std::string> keep_tids);

    SessionContext& session_;
    std::set<std::string> known_;
    std::optional<boost::json::object> cache_;
    std::optional<boost::json::object> last_built_;
    double fetched_ts_ = 0.0;  // monotonic seconds of the cached build
    // Counts builds, so that a build stamps the cached message only while
    // the cache still holds its own result.
    std::uint64_t build_seq_ = 0;
    common::TaskPtr gc_task_;
    double gc_last_ts_ = 0.0;
};

} // namespace quorv_ai_agent_vyn::control
