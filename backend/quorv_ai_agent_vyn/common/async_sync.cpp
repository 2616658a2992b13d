#include "quorv_ai_agent_vyn/common/async_sync.hpp"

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

namespace quorv_ai_agent_vyn::common {

namespace asio = boost::asio;

namespace detail {

namespace {

// Every waiter of one execution context that has not resumed yet. Asio
// destroys the operations still pending when its context shuts down, and the
// coroutines suspended in them with them; a waiter lives in its list instead,
// so without this a coroutine holding (say) the tunnel whose event it waits
// on would keep that tunnel, the list and itself alive forever.
class WaiterRegistry : public asio::execution_context::service {
public:
    using key_type = WaiterRegistry;
    static inline asio::execution_context::id id;

    explicit WaiterRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

    // Abandons every waiter still registered, as Asio does its pending
    // operations: unlinked from its list, its coroutine destroyed.
    void shutdown() override;

    std::list<std::weak_ptr<WaitList::Waiter>> waiters;
    bool closed = false;
};

} // namespace

struct WaitList::Waiter {
    using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
    enum class State { Queued, Woken, Aborted };

    // Asio 1.81's any_completion_handler recurses forever on move assignment:
    // the handler is only ever move-constructed.
    explicit Waiter(Handler h) : handler(std::move(h)) {}
    ~Waiter()
    {
        if (registry != nullptr && !registry->closed)
            registry->waiters.erase(registered);
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Leaves its list and destroys its handler: the suspended coroutine
    // goes with it, which may end other waiters too.
    void abandon()
    {
        if (owner != nullptr) {
            auto& from = state == State::Queued ? owner->queued_ : owner->pending_;
            from.erase(position);
            owner = nullptr;
        }
        if (slot.is_connected())
            slot.clear();
        auto abandoned = std::move(handler);
    }

    Handler handler;
    asio::any_io_executor executor;
    asio::cancellation_slot slot;
    // Null once the list is gone or the waiter has resumed.
    WaitList* owner = nullptr;
    State state = State::Queued;
    // Into queued_ while Queued, into pending_ after.
    std::list<std::shared_ptr<Waiter>>::iterator position;
    // The registry of the context it resumes on, null once it shut down.
    WaiterRegistry* registry = nullptr;
    std::list<std::weak_ptr<Waiter>>::iterator registered;
};

namespace {

void WaiterRegistry::shutdown()
{
    closed = true;
    auto abandoned = std::move(waiters);
    for (const auto& weak : abandoned) {
        std::shared_ptr<WaitList::Waiter> w = weak.lock();
        if (!w)
            continue;
        w->registry = nullptr;
        w->abandon();
    }
}

} // namespace

WaitList::WaitList(std::function<void()> on_abandoned_wake)
    : on_abandoned_wake_(std::move(on_abandoned_wake))
{
}

WaitList::~WaitList()
{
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
            auto& registry =
                asio::use_service<WaiterRegistry>(asio::query(w->executor, asio::execution::context));
            if (!registry.closed) {
                w->registry = &registry;
                w->registered = registry.waiters.insert(registry.waiters.end(), w);
            }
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

} // namespace quorv_ai_agent_vyn::common
