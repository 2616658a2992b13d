#include "quorv_ai_agent_vyn/common/async/background_task.hpp"

#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/context_executor.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"

namespace quorv_ai_agent_vyn::common {

struct BackgroundTask::State {
    asio::cancellation_signal signal;
    bool done = false;
    AsyncEvent ended;
    std::string name;
};

namespace {

asio::awaitable<void> run_to_end(std::shared_ptr<BackgroundTask::State> state, asio::awaitable<void> task)
{
    std::exception_ptr error;
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    // No suspension between the task's end and these two lines.
    state->done = true;
    state->ended.set();
    if (error && !is_cancellation(error))
        detail::log_background_failure(state->name, error);
}

} // namespace

std::shared_ptr<BackgroundTask> BackgroundTask::start(const asio::any_io_executor& ex, asio::awaitable<void> task,
                                                      std::string_view name)
{
    auto state = std::make_shared<State>();
    state->name = std::string(name);
    std::shared_ptr<BackgroundTask> handle(new BackgroundTask(state));
    // The signal must outlive the coroutine's unwinding, which still touches
    // the slot after the completion handler ran: the handler hands the last
    // reference to a later turn of the loop.
    auto on_done = [state, ex](std::exception_ptr) { asio::post(ex, [state] {}); };
    asio::co_spawn(bind_context(ex, current_context()), run_to_end(state, std::move(task)),
                   asio::bind_cancellation_slot(state->signal.slot(), std::move(on_done)));
    return handle;
}

BackgroundTask::BackgroundTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

BackgroundTask::~BackgroundTask() = default;

bool BackgroundTask::done() const noexcept
{
    return state_->done;
}

void BackgroundTask::cancel()
{
    if (!state_->done)
        state_->signal.emit(asio::cancellation_type::terminal);
}

namespace {

asio::awaitable<void> wait_for_end(std::shared_ptr<BackgroundTask::State> state)
{
    if (!state->done)
        co_await state->ended.wait();
}

} // namespace

asio::awaitable<void> BackgroundTask::wait()
{
    // Not a coroutine itself: the state is taken now, since the handle may
    // be dropped before the wait first runs.
    return wait_for_end(state_);
}

} // namespace quorv_ai_agent_vyn::common
