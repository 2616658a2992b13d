#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace quorv_ai_agent_vyn::common {

namespace asio = boost::asio;

namespace detail {

struct WaitList::Waiter {
    using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
    enum class State { Queued, Woken, Aborted };

    // Asio 1.81's any_completion_handler recurses forever on move assignment:
    // the handler is only ever move-constructed.
    explicit Waiter(Handler h) : handler(std::move(h)) {}

    Handler handler;
    asio::any_io_executor executor;
    asio::cancellation_slot slot;
    // Null once the list is gone or the waiter has resumed.
    WaitList* owner = nullptr;
    State state = State::Queued;
    // Into queued_ while Queued, into pending_ after.
    std::list<std::shared_ptr<Waiter>>::iterator position;
};

// The lists enrolled with one execution context. A list is enrolled once (its
// first wait) and leaves when destroyed, so waits themselves never come here.
// Its own lock: an idle list may be destroyed on any thread, say with the
// object holding it, while the loop enrols others.
class WaitList::Registry : public asio::execution_context::service {
public:
    using key_type = Registry;
    static inline asio::execution_context::id id;

    explicit Registry(asio::execution_context& context) : asio::execution_context::service(context) {}

    void enrol(WaitList& list)
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        list.registry_ = this;
        list.prev_ = nullptr;
        list.next_ = first_;
        if (first_ != nullptr)
            first_->prev_ = &list;
        first_ = &list;
    }

    void leave(WaitList& list)
    {
        std::lock_guard lock(mutex_);
        unlink(list);
    }

    // Runs once the context's threads have left it. Each list leaves the
    // registry, giving up its waiters that resume here; their handlers are
    // destroyed after the lock is released, since their coroutines' ends may
    // destroy lists too.
    void shutdown() override
    {
        std::vector<Waiter::Handler> abandoned;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            while (first_ != nullptr) {
                WaitList& list = *first_;
                unlink(list);
                give_up_waiters(list, abandoned);
            }
        }
        abandoned.clear();
    }

private:
    // Moves the handlers of the list's waiters that resume here (queued or
    // woken) to `handlers`; waiters of other contexts stay.
    void give_up_waiters(WaitList& list, std::vector<Waiter::Handler>& handlers)
    {
        for (auto* from : {&list.queued_, &list.pending_}) {
            for (auto it = from->begin(); it != from->end();) {
                Waiter& w = **it;
                if (&asio::query(w.executor, asio::execution::context) != &context()) {
                    ++it;
                    continue;
                }
                w.owner = nullptr;
                if (w.slot.is_connected())
                    w.slot.clear();
                handlers.push_back(std::move(w.handler));
                it = from->erase(it);
            }
        }
    }

    void unlink(WaitList& list)
    {
        if (list.prev_ != nullptr)
            list.prev_->next_ = list.next_;
        else
            first_ = list.next_;
        if (list.next_ != nullptr)
            list.next_->prev_ = list.prev_;
        list.prev_ = nullptr;
        list.next_ = nullptr;
        list.registry_ = nullptr;
    }

    std::mutex mutex_;
    WaitList* first_ = nullptr;
    bool closed_ = false;
};

WaitList::WaitList(std::function<void()> on_abandoned_wake)
    : on_abandoned_wake_(std::move(on_abandoned_wake))
{
}

WaitList::~WaitList()
{
    if (registry_ != nullptr)
        registry_->leave(*this);
    for (auto& w : pending_)
        w->owner = nullptr;
    auto queued = std::move(queued_);
    for (auto& w : queued) {
        w->owner = nullptr;
        if (w->slot.is_connected())
            w->slot.clear();
        // Destroying the handler unwinds the suspended coroutine on its
        // executor, as Asio does for operations abandoned at shutdown.
        auto abandoned = std::move(w->handler);
    }
}

asio::awaitable<void> WaitList::wait()
{
    return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        [this](auto handler) {
            asio::any_io_executor executor = asio::get_associated_executor(handler);
            auto w = std::make_shared<Waiter>(Waiter::Handler(std::move(handler)));
            w->executor = std::move(executor);
            // The type-erased handler chains its own slot to the original
            // one; ours goes there, leaving the original slot's handler alone.
            w->slot = w->handler.get_cancellation_slot();
            w->owner = this;
            w->position = queued_.insert(queued_.end(), w);
            if (registry_ == nullptr)
                asio::use_service<Registry>(asio::query(w->executor, asio::execution::context)).enrol(*this);
            if (w->slot.is_connected()) {
                // The slot holds a weak reference: the waiter keeps its
                // handler, whose coroutine owns the slot.
                w->slot.assign([weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none)
                        return;
                    if (auto w = weak.lock(); w && w->owner)
                        w->owner->abort(w);
                });
            }
        },
        asio::use_awaitable);
}

bool WaitList::wake_one()
{
    if (queued_.empty())
        return false;
    std::shared_ptr<Waiter> w = queued_.front();
    w->state = Waiter::State::Woken;
    pending_.splice(pending_.end(), queued_, w->position);
    post_delivery(w);
    return true;
}

void WaitList::wake_all()
{
    while (wake_one()) {
    }
}

void WaitList::abort(const std::shared_ptr<Waiter>& w)
{
    switch (w->state) {
    case Waiter::State::Queued:
        w->state = Waiter::State::Aborted;
        pending_.splice(pending_.end(), queued_, w->position);
        post_delivery(w);
        break;
    case Waiter::State::Woken:
        // Its resumption is already posted and will report the abort.
        w->state = Waiter::State::Aborted;
        if (on_abandoned_wake_)
            on_abandoned_wake_();
        break;
    case Waiter::State::Aborted:
        break;
    }
}

void WaitList::post_delivery(const std::shared_ptr<Waiter>& w)
{
    asio::post(w->executor, [w] { deliver(w); });
}

void WaitList::deliver(const std::shared_ptr<Waiter>& w)
{
    if (w->owner) {
        w->owner->pending_.erase(w->position);
        w->owner = nullptr;
    }
    if (w->slot.is_connected())
        w->slot.clear();
    // Given up when its context shut down: that destroys this handler unrun.
    if (!w->handler)
        return;
    boost::system::error_code ec;
    if (w->state == Waiter::State::Aborted)
        ec = asio::error::operation_aborted;
    auto handler = std::move(w->handler);
    std::move(handler)(ec);
}

} // namespace detail

// ---------------------------------------------------------------------------

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept
{
    if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() noexcept
{
    if (mutex_)
        std::exchange(mutex_, nullptr)->release();
}

AsyncMutex::AsyncMutex() : waiters_([this] { release(); }) {}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock()
{
    if (!locked_) {
        locked_ = true;
        co_return Guard(*this);
    }
    // release() hands the mutex over before waking us: we own it on return.
    co_await waiters_.wait();
    co_return Guard(*this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock()
{
    if (locked_)
        return std::nullopt;
    locked_ = true;
    return Guard(*this);
}

void AsyncMutex::release() noexcept
{
    if (!waiters_.wake_one())
        locked_ = false;
}

// ---------------------------------------------------------------------------

void AsyncEvent::set()
{
    if (set_)
        return;
    set_ = true;
    waiters_.wake_all();
}

asio::awaitable<void> AsyncEvent::wait()
{
    if (!set_)
        co_await waiters_.wait();
}

// ---------------------------------------------------------------------------

namespace detail {

void throw_future_cancelled()
{
    throw boost::system::system_error(asio::error::operation_aborted, "future cancelled");
}

} // namespace detail

} // namespace quorv_ai_agent_vyn::common
