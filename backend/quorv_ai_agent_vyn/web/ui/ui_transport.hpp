// The UI event transport: how everything the backend says to a browser tab
// reaches it over one server-sent event stream that survives reconnects.
//
// Each tab has an event session (SseClient): a bounded live queue with fixed
// rules for what back-pressure may drop, a replay ring from which a
// reconnecting tab resumes without gaps, and the marks of its current stream.
// One registry (UiHub) creates, finds and discards the sessions, numbers every
// message of the process from one sequence, and collects the sessions whose
// tab went away and did not come back within 30 s.
//
// Threads: everything runs on the event loop the registry is bound to, except
// SseClient::wake and UiHub::loop, which any thread may call. Nothing here is
// persisted; a restarted backend starts empty and numbers from 1 again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/circular_buffer.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/forward.hpp"
#include "quorv_ai_agent_vyn/control/forward.hpp"
#include "quorv_ai_agent_vyn/web/http/health.hpp"
#include "quorv_ai_agent_vyn/web/ui/stt_streams.hpp"

namespace quorv_ai_agent_vyn::web {

// ---- limits and time constants -------------------------------------------

/// Capacity of one tab's live queue.
inline constexpr std::size_t UI_OUT_QUEUE_MAX = 200;
/// Most messages one tab's replay ring keeps.
inline constexpr std::size_t UI_RING_MAX_ITEMS = 2000;
/// Most total size, in code points of their compact JSON text, of the
/// messages one replay ring keeps (a single larger message stays alone).
inline constexpr std::size_t UI_RING_MAX_BYTES = 1000000;
/// Longest wait of a stream for its next event before it writes a keep-alive.
inline constexpr std::chrono::seconds SSE_KEEPALIVE_SECONDS{15};
/// How long a session whose stream has ended stays registered.
inline constexpr std::chrono::seconds UI_SESSION_IDLE_TTL_SECONDS{30};
/// Max-age of the cookie that carries a tab's session id, in seconds.
inline constexpr std::int64_t UI_SESSION_COOKIE_MAX_AGE = 86400;

// ---- frames, ids and message classes -------------------------------------

/// The event frame of one message: "id: N", "event: message", "data: JSON"
/// and an empty line, each ended by one line feed. The data is written as
/// every JSON body (compact, non-ASCII as itself, invalid UTF-8 as U+FFFD)
/// except that a value without a JSON form (NaN, infinities, nesting too
/// deep), which the page's parser would refuse, throws
/// common::JsonEncodeError and produces no frame.
std::string sse_format(std::int64_t event_id, const boost::json::value& data);
/// The frame of a message already written as compact JSON text.
std::string sse_frame(std::int64_t event_id, std::string_view json_text);
/// The same frame appended to `out` (a batch of frames for one write).
void append_sse_frame(std::string& out, std::int64_t event_id, std::string_view json_text);
/// ": keepalive" and two line feeds (a comment the page ignores).
std::string sse_keepalive();
/// A fresh random version-4 UUID in lower-case canonical text form.
std::string new_session_id();

/// How the live queue and the replay ring treat a message, by its type.
enum class MessageClass {
    /// Streamed or superseding updates: evicted first from a full queue.
    Droppable,
    /// Answers to one request of the tab: numbered and queued, never ringed.
    Direct,
    /// Never evicted: a full queue overflows the session instead.
    Critical,
    /// Everything else, the empty type included.
    Ordinary,
};

/// The class of a type text, compared exactly (case and blanks count).
MessageClass message_class(std::string_view type) noexcept;
/// The type text of a message: "" for a missing or empty (falsy) "type",
/// the value's text form otherwise.
std::string message_type(const boost::json::object& msg);

/// Ends a tab's stream: the session was closed or overflowed. The stream
/// route ends its response so that the page reconnects.
class StreamClosed : public std::exception {
public:
    const char* what() const noexcept override { return "ui stream closed"; }
};

/// One numbered message: its event id and its compact JSON text. The live
/// queue and the replay ring share the text, written once at admission.
struct RingItem {
    std::int64_t seq = 0;
    std::shared_ptr<const std::string> msg;

    /// The message's event frame.
    std::string frame() const { return sse_frame(seq, *msg); }
};

/// A message written once as compact JSON text, offered to several tabs.
struct WrittenMessage {
    std::shared_ptr<const std::string> text;
    std::string type;
    /// The text's length in code points (what the ring counts).
    std::size_t code_points = 0;
    /// Not empty: the message supersedes every earlier one of the same key
    /// still in the tab's live queue or replay ring (a newer frame of the
    /// same browser), which it removes from both.
    std::string supersedes;
};

/// How a UI handler answers its tab.
class UiSink {
public:
    virtual ~UiSink() = default;
    /// Offers `msg` to the tab; false when the tab refused it (closed or
    /// overflowed). Completes without suspending.
    virtual asio::awaitable<bool> send_json(boost::json::object msg) = 0;
    /// The same for a message already written; by default parsed back and
    /// sent with send_json.
    virtual asio::awaitable<bool> offer(WrittenMessage msg);
    /// True while a stream carries the tab's messages to the page.
    virtual bool is_connected() const = 0;
};

class UiHub;

/// What a stream learns when it begins.
struct StreamStart {
    /// The stream's epoch: 1 for a session's first stream, then 2, 3, ...
    std::int64_t epoch = 0;
    /// The session overflowed since the previous stream began: messages
    /// were lost that took no sequence number, so a ring replay would skip
    /// them unseen. The stream must repair the tab in full.
    bool repair = false;
};

/// The backend's side of one tab: its live queue, its replay ring and its
/// stream marks. Owned by shared_ptr (the registry and each stream hold it);
/// the registry it was made for must outlive its use. Loop-only, except
/// wake().
class SseClient : public UiSink, public std::enable_shared_from_this<SseClient> {
public:
    /// The departure hook the registry's idle collection awaits once before
    /// it discards the session.
    using GcHook = std::function<asio::awaitable<void>()>;

    /// `session_id` empty: a fresh id.
    explicit SseClient(UiHub& hub, std::string session_id = {});

    const std::string& session_id() const noexcept { return session_id_; }
    /// True while a stream is marked open and the session is not closed.
    bool is_connected() const override { return connected_ && !closed_; }
    /// The raw mark (true from mark_open until mark_closed or close).
    bool connected() const noexcept { return connected_; }
    bool closed() const noexcept { return closed_; }
    bool overflowed() const noexcept { return overflow_; }

    /// The tab's entrance. Refuses (false, one debug record) while closed or
    /// overflowed. Otherwise writes the message's text once and admits it:
    /// numbered from the registry's sequence, ringed unless direct, queued
    /// within UI_OUT_QUEUE_MAX under the back-pressure rules, and the stream
    /// woken; true then, even when back-pressure discarded it. A message
    /// without a JSON form throws common::JsonEncodeError and changes
    /// nothing (no number taken, nothing queued or evicted).
    asio::awaitable<bool> send_json(boost::json::object msg) override;
    /// Admitted as send_text admits it, after the messages it supersedes
    /// have left the queue and the ring.
    asio::awaitable<bool> offer(WrittenMessage msg) override;
    /// The same for a message whose text is written already (shared by every
    /// tab it goes to): admitted as send_json admits it, without suspending.
    /// `type` is the message's type text, `code_points` the text's length
    /// in code points (what the ring counts).
    bool send_text(std::shared_ptr<const std::string> text, std::string_view type, std::size_t code_points,
                   const asio::any_io_executor& here);
    /// The same with the type's class already looked up (`cls` is
    /// message_class(type)), for a message offered to many tabs at once.
    bool send_text(std::shared_ptr<const std::string> text, MessageClass cls, std::string_view type,
                   std::size_t code_points, const asio::any_io_executor& here);

    /// A stream starts: marks connected and clears the closed mark.
    void mark_open() noexcept;
    /// The current stream ended; queue, ring and marks otherwise stay.
    void mark_closed() noexcept;
    /// A new stream epoch; clears the overflow and hands its repair mark to
    /// the stream. Queue and ring stay.
    StreamStart begin_stream() noexcept;
    /// True when `epoch` is the latest stream's.
    bool end_stream(std::int64_t epoch) const noexcept { return epoch == stream_epoch_; }
    /// Closes the session: refuses every send, empties the live queue and
    /// wakes a waiting stream at once. The ring stays. Idempotent.
    void close();

    /// The next queued message, or nullopt when `timeout` (on the registry's
    /// clock) passes with nothing to take. Throws StreamClosed when the
    /// session is closed or overflowed; the queued items stay then. Several
    /// calls may wait at once; a wake releases them all, and each takes at
    /// most one item.
    asio::awaitable<std::optional<RingItem>> next(common::Clock::Duration timeout);

    /// Wakes a waiting next() through the registry's loop, one loop turn
    /// later. Safe from any thread; without a bound loop it needs the
    /// caller's executor (`here`), else it logs "ui wake failed" at debug.
    void wake(const asio::any_io_executor* here = nullptr) noexcept;

    /// Every ring item whose seq is above `since`, oldest first (a copy).
    std::vector<RingItem> ring_items_after(std::int64_t since) const;
    /// True when a replay from `since` cannot be complete: the ring is empty,
    /// `since` is ahead of it, or what followed `since` fell out of it.
    bool ring_gap(std::int64_t since) const noexcept;
    /// Appends to `out` the frames of the queued items, oldest first, while
    /// `out` stays within `max_bytes` (the first item always goes), and
    /// takes them from the queue; returns how many. What a stream writes
    /// in one go after next() gave it an item.
    std::size_t take_frames(std::string& out, std::size_t max_bytes);
    /// Empties the live queue and returns its items numbered above
    /// `last_seq`, oldest first.
    std::vector<RingItem> consume_after(std::int64_t last_seq);
    /// The queue and ring counts at the moment of the call.
    UiSessionStats stats() const noexcept;

    void set_on_gc(GcHook hook) { on_gc_ = std::move(hook); }
    const GcHook& on_gc() const noexcept { return on_gc_; }

    /// The tab that owns this session, as the workspace hub knows it; null
    /// for a session no tab has taken yet (free to be adopted).
    const std::shared_ptr<control::UiClient>& ui_client() const noexcept { return ui_client_; }
    void set_ui_client(std::shared_ptr<control::UiClient> client) { ui_client_ = std::move(client); }

private:
    struct Queued {
        RingItem item;
        MessageClass cls;
        std::string key;
    };
    // Kept small and in one block: every admission appends one and, with a
    // full ring, evicts the oldest, whose memory is the coldest the tab has.
    struct Ringed {
        RingItem item;
        std::size_t size;
        /// Null for a message that supersedes nothing (nearly all of them).
        std::shared_ptr<const std::string> key;
    };

    struct Ticker;

    // Keeps one keep-alive sleeper running while next() calls wait.
    void ensure_ticker(const asio::any_io_executor& ex);
    static asio::awaitable<void> tick(std::weak_ptr<SseClient> weak, std::shared_ptr<Ticker> ticker,
                                      common::Clock& clock);

    // Admission of an already written message (back-pressure, number, ring,
    // queue, wake).
    void enqueue(std::shared_ptr<const std::string> text, MessageClass cls, std::size_t code_points,
                 const asio::any_io_executor& here, std::string key = {});
    void push_ring(const RingItem& item, std::size_t code_points, const std::string& key);
    // Takes the queue's front item off, or every item, keeping the class
    // marks below in step.
    void pop_queued();
    void clear_queue();
    void overflow(const asio::any_io_executor& here);

    // Wakes a waiting stream once per loop turn however many messages come
    // meanwhile (loop-only).
    void wake_soon(const asio::any_io_executor& here);

    UiHub& hub_;
    std::string session_id_;
    bool connected_ = false;
    bool wake_pending_ = false;
    // At most UI_OUT_QUEUE_MAX items, in one block that grows in steps up to
    // that bound and is kept: admissions and takes allocate nothing. The
    // droppable marks below likewise.
    boost::circular_buffer<Queued> queue_;
    // The numbers of the queued droppable items, oldest first, and how many
    // critical ones are queued: where back-pressure finds its victim.
    boost::circular_buffer<std::int64_t> droppable_seqs_;
    std::size_t critical_queued_ = 0;
    common::AsyncEvent wake_evt_;
    // Grows in steps up to UI_RING_MAX_ITEMS (an idle tab keeps a small one).
    boost::circular_buffer<Ringed> ring_;
    std::size_t ring_bytes_ = 0;
    // The number the ring's record begins at: its front, or an earlier one
    // when superseded messages left the front (nothing was lost there).
    std::int64_t ring_floor_ = 0;
    bool closed_ = false;
    std::int64_t stream_epoch_ = 0;
    bool overflow_ = false;
    // Set with overflow_, cleared only when a stream begins and is told.
    bool needs_repair_ = false;
    GcHook on_gc_;
    std::shared_ptr<control::UiClient> ui_client_;
    // When each waiting next() call times out; a single sleeper (the
    // ticker) wakes them at the earliest, so a wait costs no timer of its own.
    std::vector<common::Clock::MonotonicTime> deadlines_;
    std::shared_ptr<Ticker> ticker_;
};

/// The registry of tab sessions, the bound loop and the event sequence.
/// Create it with std::make_shared (its collection tasks hold it). Loop-only,
/// except loop().
class UiHub : public std::enable_shared_from_this<UiHub> {
public:
    /// `clock`: what the idle collection and next() wait on; it must outlive
    /// the registry.
    explicit UiHub(common::Clock& clock = common::system_clock());
    ~UiHub();
    UiHub(const UiHub&) = delete;
    UiHub& operator=(const UiHub&) = delete;

    /// The loop every session lives on (replaces an earlier binding).
    void bind_loop(common::EventLoop& loop) noexcept;
    /// The bound loop, or null. Safe from any thread.
    common::EventLoop* loop() const noexcept { return loop_.load(std::memory_order_acquire); }
    common::Clock& clock() const noexcept { return clock_; }

    /// The next number of the process-wide event sequence (1, 2, 3, ...).
    std::int64_t next_seq() noexcept { return ++seq_; }

    /// The session registered under `session_id` (taken unchanged), as it is,
    /// or a new one registered under it (under a fresh id when empty).
    asio::awaitable<std::shared_ptr<SseClient>> create_session(std::string session_id);
    /// The session of the trimmed id, or null; creates nothing.
    std::shared_ptr<SseClient> get(std::string_view session_id) const;
    /// Removes the session of the trimmed id and its pending collection, then
    /// closes it. Returns it, or null when none was registered.
    asio::awaitable<std::shared_ptr<SseClient>> detach(std::string session_id);
    /// The registered sessions, in registration order (a copy).
    asio::awaitable<std::vector<std::shared_ptr<SseClient>>> sessions_snapshot();

    /// Starts the idle collection of the trimmed id (UI_SESSION_IDLE_TTL_SECONDS
    /// on the clock) unless one is pending or no loop is bound.
    void schedule_gc(std::string_view session_id);
    /// Drops and cancels the pending collection of the trimmed id. A
    /// collection whose wait is over runs to its end.
    void cancel_gc(std::string_view session_id);
    /// Closes and forgets every session and cancels every collection.
    asio::awaitable<void> close_all();

    /// Collection tasks registered now.
    std::size_t gc_tasks() const noexcept { return gc_tasks_.size(); }

    struct GcTask;

private:
    asio::awaitable<void> gc_after(std::shared_ptr<GcTask> task);
    asio::awaitable<std::shared_ptr<SseClient>> detach_session(std::string session_id, const GcTask* self,
                                                               const SseClient* only);
    std::shared_ptr<SseClient> remove_locked(const std::string& id, const SseClient* only);

    common::Clock& clock_;
    // Registration order, and the index by id.
    std::list<std::shared_ptr<SseClient>> sessions_;
    std::unordered_map<std::string, std::list<std::shared_ptr<SseClient>>::iterator> index_;
    std::atomic<common::EventLoop*> loop_{nullptr};
    std::int64_t seq_ = 0;
    common::AsyncMutex lock_;
    std::unordered_map<std::string, std::shared_ptr<GcTask>> gc_tasks_;
};

/// Offers `msg` to every session of `tabs`, written once for all of them;
/// returns how many took it. A message without a JSON form throws
/// common::JsonEncodeError before any session sees it.
asio::awaitable<std::size_t> send_json_to_all(const std::vector<std::shared_ptr<SseClient>>& tabs,
                                              boost::json::object msg);

/// The queue and ring figures of every registered session, for /metrics.
asio::awaitable<std::vector<UiSessionStats>> ui_session_stats(std::shared_ptr<UiHub> hub);

} // namespace quorv_ai_agent_vyn::web
