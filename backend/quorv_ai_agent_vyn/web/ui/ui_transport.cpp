#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/web/http/http.hpp"

namespace quorv_ai_agent_vyn::web {

namespace {

const std::shared_ptr<spdlog::logger>& transport_log()
{
    static const auto logger = common::get_logger("quorv_ai_agent_vyn.web.ui_transport");
    return logger;
}

/// Doubles a full circular buffer's room (from 16) up to `bound`, so that an
/// idle tab keeps a small block and a busy one allocates no more once there.
/// A buffer full at its bound stays so: its next push overwrites the front.
template <typename T>
void grow_when_full(boost::circular_buffer<T>& buffer, std::size_t bound)
{
    if (buffer.full() && buffer.capacity() < bound)
        buffer.set_capacity(std::min(bound, std::max<std::size_t>(16, 2 * buffer.capacity())));
}

constexpr std::array<std::string_view, 8> DROPPABLE_TYPES = {
    "thinking", "delta", "queue_updated", "workspace_status", "terminal_out", "terminal_status", "browser_state",
    "fs_changed",
};
constexpr std::array<std::string_view, 9> DIRECT_TYPES = {
    "tool_full", "thinking_full", "load_older", "ssh_listdir", "ssh_master_status", "ssh_config_aliases",
    "ssh_config_info", "pong", "tool",
};
constexpr std::array<std::string_view, 4> CRITICAL_TYPES = {"send_ack", "send_failed", "permission", "history_item"};

// How far ahead of a full ring's front its entries are fetched (fewer than
// the ring holds).
constexpr std::size_t RING_PREFETCH_AHEAD = 2;

// The length in code points of text that json_body wrote: valid UTF-8, so
// every byte but a continuation byte starts one (a loop the compiler widens).
std::size_t written_code_points(std::string_view text) noexcept
{
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view type) noexcept
{
    return std::find(set.begin(), set.end(), type) != set.end();
}

bool is_aborted(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

} // namespace

// ---- frames, ids and message classes -------------------------------------

std::string sse_frame(std::int64_t event_id, std::string_view json_text)
{
    std::string frame;
    frame.reserve(json_text.size() + 48);
    append_sse_frame(frame, event_id, json_text);
    return frame;
}

void append_sse_frame(std::string& out, std::int64_t event_id, std::string_view json_text)
{
    char id[24];
    const auto end = std::to_chars(id, id + sizeof id, event_id).ptr;
    out.append("id: ").append(id, end).append("\nevent: message\ndata: ");
    out.append(json_text).append("\n\n");
}

std::string sse_format(std::int64_t event_id, const boost::json::value& data)
{
    return sse_frame(event_id, json_body(data, NonFinite::Refuse));
}

std::string sse_keepalive()
{
    return ": keepalive\n\n";
}

std::string new_session_id()
{
    return common::uuid4();
}

MessageClass message_class(std::string_view type) noexcept
{
    if (one_of(DROPPABLE_TYPES, type)) return MessageClass::Droppable;
    if (one_of(DIRECT_TYPES, type)) return MessageClass::Direct;
    if (one_of(CRITICAL_TYPES, type)) return MessageClass::Critical;
    return MessageClass::Ordinary;
}

std::string message_type(const boost::json::object& msg)
{
    return common::member_text(msg, "type");
}

// ---- SseClient --------------------------------------------------------------

struct SseClient::Ticker {
    // Outlives the coroutine: the coroutine's completion handler holds it.
    asio::cancellation_signal signal;
};

SseClient::SseClient(UiHub& hub, std::string session_id)
    : hub_(hub), session_id_(session_id.empty() ? new_session_id() : std::move(session_id))
{
}

asio::awaitable<bool> SseClient::send_json(boost::json::object msg)
{
    if (closed_ || overflow_) {
        transport_log()->debug("send_json dropped type={} (client closed)", message_type(msg));
        co_return false;
    }
    const MessageClass cls = message_class(message_type(msg));
    // Written once: the queue, the ring and every frame share this text, and
    // the caller's object is never referenced again.
    const boost::json::value value(std::move(msg));
    auto text = std::make_shared<const std::string>(json_body(value, NonFinite::Refuse));
    const std::size_t code_points = written_code_points(*text);
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    enqueue(std::move(text), cls, code_points, here);
    co_return true;
}

asio::awaitable<bool> UiSink::offer(WrittenMessage msg)
{
    co_return co_await send_json(boost::json::parse(*msg.text).as_object());
}

asio::awaitable<bool> SseClient::offer(WrittenMessage msg)
{
    if (closed_ || overflow_) {
        transport_log()->debug("send_json dropped type={} (client closed)", msg.type);
        co_return false;
    }
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    enqueue(std::move(msg.text), message_class(msg.type), msg.code_points, here, std::move(msg.supersedes));
    co_return true;
}

bool SseClient::send_text(std::shared_ptr<const std::string> text, std::string_view type, std::size_t code_points,
                          const asio::any_io_executor& here)
{
    return send_text(std::move(text), message_class(type), type, code_points, here);
}

bool SseClient::send_text(std::shared_ptr<const std::string> text, MessageClass cls, std::string_view type,
                          std::size_t code_points, const asio::any_io_executor& here)
{
    if (closed_ || overflow_) {
        transport_log()->debug("send_json dropped type={} (client closed)", type);
        return false;
    }
    enqueue(std::move(text), cls, code_points, here);
    return true;
}

asio::awaitable<std::size_t> send_json_to_all(const std::vector<std::shared_ptr<SseClient>>& tabs,
                                              boost::json::object msg)
{
    const std::string type = message_type(msg);
    const boost::json::value value(std::move(msg));
    auto text = std::make_shared<const std::string>(json_body(value, NonFinite::Refuse));
    const std::size_t code_points = written_code_points(*text);
    const MessageClass cls = message_class(type);
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    std::size_t took = 0;
    for (const auto& tab : tabs)
        if (tab && tab->send_text(text, cls, type, code_points, here)) ++took;
    co_return took;
}

std::size_t SseClient::take_frames(std::string& out, std::size_t max_bytes)
{
    std::size_t n = 0;
    while (!queue_.empty()) {
        const RingItem& item = queue_.front().item;
        if (n > 0 && out.size() + item.msg->size() + 48 > max_bytes) break;
        append_sse_frame(out, item.seq, *item.msg);
        pop_queued();
        ++n;
    }
    return n;
}

void SseClient::enqueue(std::shared_ptr<const std::string> text, MessageClass cls, std::size_t code_points,
                        const asio::any_io_executor& here, std::string key)
{
    if (closed_) return;
    if (!key.empty()) {
        // The superseded items leave the queue with their class marks.
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (it->key != key) {
                ++it;
                continue;
            }
            if (it->cls == MessageClass::Droppable) {
                if (auto d = std::find(droppable_seqs_.begin(), droppable_seqs_.end(), it->item.seq);
                    d != droppable_seqs_.end())
                    droppable_seqs_.erase(d);
            }
            if (it->cls == MessageClass::Critical) --critical_queued_;
            it = queue_.erase(it);
        }
        // One pass that keeps the order of what stays.
        auto kept = ring_.begin();
        for (auto it = ring_.begin(); it != ring_.end(); ++it) {
            if (it->key && *it->key == key) {
                ring_bytes_ -= it->size;
                continue;
            }
            if (kept != it) *kept = std::move(*it);
            ++kept;
        }
        ring_.erase(kept, ring_.end());
    }
    if (queue_.size() >= UI_OUT_QUEUE_MAX) {
        // The queue is in number order, and the numbers of its droppable
        // items are kept aside in the same order: the first droppable item is
        // found without a walk over the queue, which a full queue of other
        // items would otherwise cost on every admission.
        auto victim = queue_.end();
        if (!droppable_seqs_.empty()) {
            victim = std::lower_bound(queue_.begin(), queue_.end(), droppable_seqs_.front(),
                                      [](const Queued& q, std::int64_t seq) { return q.item.seq < seq; });
        } else if (cls != MessageClass::Critical) {
            // A queued critical message is never evicted while the stream
            // stays up: its loss would go unnoticed, since the ring keeps it
            // only until the page reconnects, which nothing would then make
            // it do.
            victim = critical_queued_ == 0 ? queue_.begin()
                                           : std::find_if(queue_.begin(), queue_.end(), [](const Queued& q) {
                                                 return q.cls != MessageClass::Critical;
                                             });
        }
        if (victim == queue_.end()) {
            overflow(here);
            return;
        }
        if (victim->cls == MessageClass::Droppable) droppable_seqs_.pop_front();
        // The victim is most often near the front (the oldest droppable
        // item): the shorter side moves up to close the gap.
        if (victim - queue_.begin() < queue_.end() - victim)
            queue_.rerase(victim);
        else
            queue_.erase(victim);
    }
    // Numbered only once admitted: a discarded message leaves no hole that a
    // replay could mistake for another tab's.
    RingItem item{hub_.next_seq(), std::move(text)};
    if (cls != MessageClass::Direct) push_ring(item, code_points, key);
    // The back-pressure above leaves both below UI_OUT_QUEUE_MAX here, so
    // neither push overwrites anything.
    if (cls == MessageClass::Droppable) {
        grow_when_full(droppable_seqs_, UI_OUT_QUEUE_MAX);
        droppable_seqs_.push_back(item.seq);
    }
    if (cls == MessageClass::Critical) ++critical_queued_;
    grow_when_full(queue_, UI_OUT_QUEUE_MAX);
    queue_.push_back(Queued{std::move(item), cls, std::move(key)});
    wake_soon(here);
}

void SseClient::pop_queued()
{
    const Queued& front = queue_.front();
    if (front.cls == MessageClass::Droppable) droppable_seqs_.pop_front();
    if (front.cls == MessageClass::Critical) --critical_queued_;
    queue_.pop_front();
}

void SseClient::clear_queue()
{
    queue_.clear();
    droppable_seqs_.clear();
    critical_queued_ = 0;
}

void SseClient::wake_soon(const asio::any_io_executor& here)
{
    if (wake_pending_) return;
    wake_pending_ = true;
    try {
        auto notify = [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->wake_pending_ = false;
                self->wake_evt_.set();
            }
        };
        if (common::EventLoop* loop = hub_.loop()) {
            loop->post(std::move(notify));
        } else {
            asio::post(here, std::move(notify));
        }
    } catch (const std::exception& e) {
        wake_pending_ = false;
        transport_log()->debug("ui wake failed error={}", e.what());
    }
}

void SseClient::overflow(const asio::any_io_executor& here)
{
    overflow_ = true;
    needs_repair_ = true;
    wake(&here);
}

void SseClient::wake(const asio::any_io_executor* here) noexcept
{
    try {
        auto notify = [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->wake_evt_.set();
        };
        // Always a post, also on the loop thread itself: the signal is set on
        // the loop's next turn, never inside the admission.
        if (common::EventLoop* loop = hub_.loop()) {
            loop->post(std::move(notify));
        } else if (here) {
            asio::post(*here, std::move(notify));
        } else {
            throw std::runtime_error("no event loop bound to the ui hub and none on this thread");
        }
    } catch (const std::exception& e) {
        transport_log()->debug("ui wake failed error={}", e.what());
    }
}

void SseClient::mark_open() noexcept
{
    connected_ = true;
    closed_ = false;
}

void SseClient::mark_closed() noexcept
{
    connected_ = false;
}

StreamStart SseClient::begin_stream() noexcept
{
    ++stream_epoch_;
    overflow_ = false;
    return StreamStart{.epoch = stream_epoch_, .repair = std::exchange(needs_repair_, false)};
}

void SseClient::close()
{
    closed_ = true;
    connected_ = false;
    clear_queue();
    wake_evt_.set();
    if (auto ticker = std::exchange(ticker_, nullptr)) ticker->signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<std::optional<RingItem>> SseClient::next(common::Clock::Duration timeout)
{
    const auto self = shared_from_this();
    common::Clock& clock = hub_.clock();
    const common::Clock::MonotonicTime deadline = clock.monotonic_now() + timeout;
    auto take = [this] {
        RingItem item = std::move(queue_.front().item);
        pop_queued();
        return item;
    };
    // Drops this call's deadline however the wait ends (cancellation too).
    struct Waiting {
        std::vector<common::Clock::MonotonicTime>& deadlines;
        common::Clock::MonotonicTime deadline;
        ~Waiting() { deadlines.erase(std::find(deadlines.begin(), deadlines.end(), deadline)); }
    };
    for (;;) {
        if (closed_ || overflow_) throw StreamClosed();
        if (!queue_.empty()) co_return take();
        wake_evt_.clear();
        {
            deadlines_.push_back(deadline);
            Waiting waiting{deadlines_, deadline};
            const asio::any_io_executor ex = co_await asio::this_coro::executor;
            ensure_ticker(ex);
            co_await wake_evt_.wait();
        }
        if (closed_ || overflow_) throw StreamClosed();
        if (!queue_.empty()) co_return take();
        // Woken with nothing to take (another consumer took it, or a replay
        // drained the queue) before the time is up: wait on.
        if (clock.monotonic_now() >= deadline) co_return std::nullopt;
    }
}

void SseClient::ensure_ticker(const asio::any_io_executor& ex)
{
    if (ticker_) return;
    auto ticker = std::make_shared<Ticker>();
    ticker_ = ticker;
    auto done = [weak = weak_from_this(), ticker](std::exception_ptr) {
        if (auto self = weak.lock(); self && self->ticker_ == ticker) self->ticker_.reset();
    };
    asio::co_spawn(ex, tick(weak_from_this(), ticker, hub_.clock()),
                   asio::bind_cancellation_slot(ticker->signal.slot(), std::move(done)));
}

asio::awaitable<void> SseClient::tick(std::weak_ptr<SseClient> weak, std::shared_ptr<Ticker> ticker,
                                      common::Clock& clock)
{
    for (;;) {
        common::Clock::MonotonicTime due;
        {
            // Not held across the sleep: a ticker never keeps its session.
            const auto self = weak.lock();
            if (!self) co_return;
            if (self->closed_ || self->deadlines_.empty()) {
                // Gone at once, so that the next wait starts a new ticker.
                if (self->ticker_ == ticker) self->ticker_.reset();
                co_return;
            }
            due = *std::min_element(self->deadlines_.begin(), self->deadlines_.end());
            if (clock.monotonic_now() >= due) {
                self->wake_evt_.set();
                // Let the waiters that are due resume and leave.
                due = clock.monotonic_now();
            }
        }
        co_await clock.sleep_until(due);
    }
}

void SseClient::push_ring(const RingItem& item, std::size_t size, const std::string& key)
{
    if (ring_floor_ == 0) ring_floor_ = item.seq;
    auto evict_front = [this] {
        ring_bytes_ -= ring_.front().size;
        ring_.pop_front();
        if (!ring_.empty()) ring_floor_ = ring_.front().item.seq;
    };
    grow_when_full(ring_, UI_RING_MAX_ITEMS);
    if (ring_.full()) {
        evict_front();
        // A full ring evicts its front on every admission, and the front is
        // the tab's oldest memory: fetch the next entries to go, and the
        // message behind the next one, while other tabs take their turns.
        __builtin_prefetch(&ring_[RING_PREFETCH_AHEAD]);
        __builtin_prefetch(ring_.front().item.msg.get());
    }
    ring_.push_back(Ringed{item, size, key.empty() ? nullptr : std::make_shared<const std::string>(key)});
    ring_bytes_ += size;
    while (ring_bytes_ > UI_RING_MAX_BYTES && ring_.size() > 1) evict_front();
}

std::vector<RingItem> SseClient::ring_items_after(std::int64_t since) const
{
    auto first = std::upper_bound(ring_.begin(), ring_.end(), since,
                                  [](std::int64_t s, const Ringed& r) { return s < r.item.seq; });
    std::vector<RingItem> out;
    out.reserve(static_cast<std::size_t>(std::distance(first, ring_.end())));
    for (auto it = first; it != ring_.end(); ++it) out.push_back(it->item);
    return out;
}

bool SseClient::ring_gap(std::int64_t since) const noexcept
{
    if (ring_.empty()) return true;
    // Ahead of the ring: a cursor of an earlier process, or a direct answer
    // numbered after the newest ringed message.
    if (since > ring_.back().item.seq) return true;
    return since < std::min(ring_floor_, ring_.front().item.seq) - 1;
}

std::vector<RingItem> SseClient::consume_after(std::int64_t last_seq)
{
    std::vector<RingItem> out;
    for (auto& q : queue_) {
        if (q.item.seq > last_seq) out.push_back(std::move(q.item));
    }
    clear_queue();
    return out;
}

UiSessionStats SseClient::stats() const noexcept
{
    return UiSessionStats{.ring = static_cast<std::int64_t>(ring_.size()),
                          .ring_bytes = static_cast<std::int64_t>(ring_bytes_),
                          .queue = static_cast<std::int64_t>(queue_.size())};
}

// ---- UiHub ----------------------------------------------------------------------

struct UiHub::GcTask {
    std::string id;
    // Outlives the coroutine (its cancellation state lives in the slot): the
    // coroutine and its completion handler both hold the task.
    asio::cancellation_signal signal;
    // The idle wait is over: the task runs the hook and the detach to the end.
    bool collecting = false;
    bool finished = false;

    void cancel()
    {
        if (!finished) signal.emit(asio::cancellation_type::terminal);
    }
};

UiHub::UiHub(common::Clock& clock) : clock_(clock) {}

UiHub::~UiHub() = default;

void UiHub::bind_loop(common::EventLoop& loop) noexcept
{
    loop_.store(&loop, std::memory_order_release);
}

asio::awaitable<std::shared_ptr<SseClient>> UiHub::create_session(std::string session_id)
{
    std::string id = session_id.empty() ? new_session_id() : std::move(session_id);
    auto guard = co_await lock_.lock();
    if (auto it = index_.find(id); it != index_.end()) co_return *it->second;
    auto session = std::make_shared<SseClient>(*this, id);
    sessions_.push_back(session);
    index_.emplace(std::move(id), std::prev(sessions_.end()));
    co_return session;
}

std::shared_ptr<SseClient> UiHub::get(std::string_view session_id) const
{
    const std::string id(common::strip_view(session_id));
    if (id.empty()) return nullptr;
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : *it->second;
}

std::shared_ptr<SseClient> UiHub::remove_locked(const std::string& id, const SseClient* only)
{
    auto it = index_.find(id);
    if (it == index_.end()) return nullptr;
    if (only && it->second->get() != only) return nullptr;
    std::shared_ptr<SseClient> removed = std::move(*it->second);
    sessions_.erase(it->second);
    index_.erase(it);
    return removed;
}

asio::awaitable<std::shared_ptr<SseClient>> UiHub::detach(std::string session_id)
{
    std::string id = common::strip(session_id);
    std::shared_ptr<SseClient> removed = co_await detach_session(std::move(id), nullptr, nullptr);
    co_return removed;
}

asio::awaitable<std::shared_ptr<SseClient>> UiHub::detach_session(std::string id, const GcTask* self,
                                                                  const SseClient* only)
{
    auto guard = co_await lock_.lock();
    std::shared_ptr<SseClient> removed = remove_locked(id, only);
    if (auto it = gc_tasks_.find(id); it != gc_tasks_.end() && it->second.get() != self && !it->second->collecting) {
        auto task = std::move(it->second);
        gc_tasks_.erase(it);
        task->cancel();
    }
    if (removed) removed->close();
    co_return removed;
}

asio::awaitable<std::vector<std::shared_ptr<SseClient>>> UiHub::sessions_snapshot()
{
    auto guard = co_await lock_.lock();
    co_return std::vector<std::shared_ptr<SseClient>>(sessions_.begin(), sessions_.end());
}

void UiHub::schedule_gc(std::string_view session_id)
{
    std::string id = common::strip(session_id);
    if (id.empty() || gc_tasks_.contains(id)) return;
    // Nothing to collect: also keeps the streams that close_all ended from
    // arming collections after it.
    if (!index_.contains(id)) return;
    common::EventLoop* bound = loop();
    if (!bound) return;
    auto task = std::make_shared<GcTask>();
    task->id = id;
    gc_tasks_.emplace(std::move(id), task);
    auto done = [self = shared_from_this(), task](std::exception_ptr error) {
        task->finished = true;
        if (auto it = self->gc_tasks_.find(task->id); it != self->gc_tasks_.end() && it->second == task)
            self->gc_tasks_.erase(it);
        if (error && !is_aborted(error)) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                transport_log()->debug("ui session gc ended id={} error={}", task->id, e.what());
            } catch (...) {
                transport_log()->debug("ui session gc ended id={} error=unknown", task->id);
            }
        }
    };
    asio::co_spawn(bound->executor(), gc_after(task),
                   asio::bind_cancellation_slot(task->signal.slot(), std::move(done)));
}

void UiHub::cancel_gc(std::string_view session_id)
{
    auto it = gc_tasks_.find(std::string(common::strip_view(session_id)));
    if (it == gc_tasks_.end() || it->second->collecting) return;
    auto task = std::move(it->second);
    gc_tasks_.erase(it);
    task->cancel();
}

asio::awaitable<void> UiHub::gc_after(std::shared_ptr<GcTask> task)
{
    co_await clock_.sleep_for(UI_SESSION_IDLE_TTL_SECONDS);
    const std::shared_ptr<SseClient> session = get(task->id);
    if (!session || session->connected()) co_return;
    // From here on a returning stream or a command no longer stops the
    // collection: the hook takes the tab out of the workspace hub and gives
    // its tunnel share back, and a session kept after that would stay
    // connected yet receive nothing. The returning stream ends with the
    // detach, and the page comes back to a fresh session.
    task->collecting = true;
    if (const SseClient::GcHook hook = session->on_gc()) {
        try {
            co_await hook();
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) throw;
            transport_log()->debug("ui session gc failed id={} error={}", task->id, e.what());
        } catch (const std::exception& e) {
            transport_log()->debug("ui session gc failed id={} error={}", task->id, e.what());
        }
    }
    const std::string id = task->id;
    co_await detach_session(id, task.get(), session.get());
}

asio::awaitable<void> UiHub::close_all()
{
    std::vector<std::shared_ptr<SseClient>> sessions;
    {
        auto guard = co_await lock_.lock();
        sessions.assign(sessions_.begin(), sessions_.end());
        sessions_.clear();
        index_.clear();
    }
    for (const auto& session : sessions) {
        try {
            session->close();
        } catch (const std::exception&) {
            // One session's failure keeps none of the others open.
        }
    }
    auto tasks = std::move(gc_tasks_);
    gc_tasks_.clear();
    for (auto& [id, task] : tasks) task->cancel();
}

asio::awaitable<std::vector<UiSessionStats>> ui_session_stats(std::shared_ptr<UiHub> hub)
{
    const auto sessions = co_await hub->sessions_snapshot();
    std::vector<UiSessionStats> out;
    out.reserve(sessions.size());
    for (const auto& session : sessions) out.push_back(session->stats());
    co_return out;
}

// ---- dictation streams -------------------------------------------------------

namespace json = boost::json;

namespace {

bool droppable_stt_event(const json::object& msg)
{
    const std::string type = message_type(msg);
    return type == "download_progress" || type == "partial";
}

} // namespace

SttStream::SttStream(std::string session_id, asio::any_io_executor loop, common::Clock& clock)
    : session_id_(std::move(session_id)), loop_(std::move(loop)), clock_(clock)
{
}

void SttStream::put(json::object msg) noexcept
{
    if (closed_) return;
    try {
        if (queue_.size() >= STT_QUEUE_MAX) {
            // A reader that has gone (or lags) must not grow the queue for
            // as long as a producer runs; progress and partials supersede
            // each other, so the oldest of them goes.
            auto oldest = std::find_if(queue_.begin(), queue_.end(), droppable_stt_event);
            if (oldest != queue_.end()) {
                queue_.erase(oldest);
            } else if (droppable_stt_event(msg)) {
                return;
            }
        }
        queue_.push_back(std::move(msg));
        auto notify = [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->wake_evt_.set();
        };
        asio::post(loop_, std::move(notify));
    } catch (const std::exception& e) {
        transport_log()->debug("stt wake failed error={}", e.what());
    }
}

asio::awaitable<std::optional<json::object>> SttStream::next(common::Clock::Duration timeout)
{
    const auto self = shared_from_this();
    auto take = [this] {
        json::object msg = std::move(queue_.front());
        queue_.pop_front();
        return msg;
    };
    // A wake posted for a message the reader has already taken may arrive
    // after the event was cleared: such a wake finds the queue empty and the
    // wait goes on to its deadline rather than ending early. A close still
    // ends the wait.
    const common::Clock::MonotonicTime deadline = clock_.monotonic_now() + timeout;
    for (;;) {
        wake_evt_.clear();
        if (!queue_.empty()) co_return take();
        const common::Clock::MonotonicTime now = clock_.monotonic_now();
        if (now >= deadline) co_return std::nullopt;
        const std::size_t first = co_await common::race(wake_evt_.wait(), clock_.sleep_for(deadline - now));
        if (first == 0 && !queue_.empty()) co_return take();
        if (first != 0 || closed_) co_return std::nullopt;
    }
}

void SttStream::close() noexcept
{
    closed_ = true;
    wake_evt_.set();
}

struct SttHub::GcTask {
    std::string id;
    asio::cancellation_signal signal;
    bool finished = false;

    void cancel()
    {
        if (!finished) signal.emit(asio::cancellation_type::terminal);
    }
};

SttHub::SttHub(asio::any_io_executor loop, common::Clock& clock) : loop_(std::move(loop)), clock_(clock) {}

// A collection task still sleeping holds the hub only weakly: it wakes, finds
// the hub gone and ends. (Cancelling it here could race the loop's thread.)
SttHub::~SttHub() = default;

std::pair<std::string, std::shared_ptr<SttStream>> SttHub::create(std::string session_id)
{
    std::string id = session_id.empty() ? new_session_id() : std::move(session_id);
    auto& row = rows_[id];
    if (!row) {
        row = std::make_shared<SttRow>();
        row->stream = std::make_shared<SttStream>(id, loop_, clock_);
    }
    row->last = clock_.monotonic_now();
    schedule_gc(id);
    return {id, row->stream};
}

std::shared_ptr<SttStream> SttHub::get(std::string_view session_id)
{
    auto it = rows_.find(std::string(common::strip_view(session_id)));
    if (it == rows_.end()) return nullptr;
    it->second->last = clock_.monotonic_now();
    return it->second->stream;
}

std::shared_ptr<SttRow> SttHub::get_row(std::string_view session_id) const
{
    auto it = rows_.find(std::string(common::strip_view(session_id)));
    return it == rows_.end() ? nullptr : it->second;
}

void SttHub::attach(std::string_view session_id, std::shared_ptr<stt::SttSession> session,
                    std::shared_ptr<common::AsyncEvent> end_polling)
{
    auto it = rows_.find(std::string(common::strip_view(session_id)));
    if (it == rows_.end()) return;
    SttRow& row = *it->second;
    if (row.end_polling && row.end_polling != end_polling) row.end_polling->set();
    row.session = std::move(session);
    row.end_polling = std::move(end_polling);
}

void SttHub::touch(std::string_view session_id)
{
    auto it = rows_.find(std::string(common::strip_view(session_id)));
    if (it != rows_.end()) it->second->last = clock_.monotonic_now();
}

std::shared_ptr<SttStream> SttHub::remove(std::string_view session_id)
{
    const std::string id(common::strip_view(session_id));
    auto it = rows_.find(id);
    if (it == rows_.end()) return nullptr;
    std::shared_ptr<SttRow> row = std::move(it->second);
    rows_.erase(it);
    if (auto task = gc_.find(id); task != gc_.end()) {
        auto owned = std::move(task->second);
        gc_.erase(task);
        owned->cancel();
    }
    // A poller must never outlive its dictation.
    if (row->end_polling) row->end_polling->set();
    row->stream->close();
    return row->stream;
}

void SttHub::close_all()
{
    std::vector<std::string> ids;
    ids.reserve(rows_.size());
    for (const auto& [id, row] : rows_) ids.push_back(id);
    for (const auto& id : ids) remove(id);
}

void SttHub::schedule_gc(const std::string& id)
{
    const std::string key = common::strip(id);
    if (key.empty() || gc_.contains(key)) return;
    auto task = std::make_shared<GcTask>();
    task->id = id;
    gc_.emplace(key, task);
    auto done = [weak = weak_from_this(), task, key](std::exception_ptr error) {
        task->finished = true;
        if (auto self = weak.lock()) {
            if (auto it = self->gc_.find(key); it != self->gc_.end() && it->second == task) self->gc_.erase(it);
        }
        if (error && !is_aborted(error)) transport_log()->debug("stt gc ended id={}", task->id);
    };
    asio::co_spawn(loop_, gc_loop(task), asio::bind_cancellation_slot(task->signal.slot(), std::move(done)));
}

asio::awaitable<void> SttHub::gc_loop(std::shared_ptr<GcTask> task)
{
    // Checks again after every interval, so that a dictation that was in use
    // at one check is still collected once it falls idle.
    std::weak_ptr<SttHub> weak = weak_from_this();
    common::Clock& clock = clock_;
    for (;;) {
        co_await clock.sleep_for(STT_TTL_SECONDS);
        auto self = weak.lock();
        if (!self) co_return;
        auto row = self->get_row(task->id);
        if (!row) co_return;
        if (clock.monotonic_now() - row->last >= STT_TTL_SECONDS) {
            // remove() would cancel this very task: take it out first.
            if (auto it = self->gc_.find(common::strip(task->id)); it != self->gc_.end() && it->second == task)
                self->gc_.erase(it);
            self->remove(task->id);
            co_return;
        }
    }
}

} // namespace quorv_ai_agent_vyn::web
