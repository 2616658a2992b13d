/*
 * Rebinds executors to a context snapshot and awaits a task as a child coroutine on such an
 * executor, so the caller's own executor keeps the context it had.
 */
#include "quorv_ai_agent_vyn/common/async/context_executor.hpp"

namespace quorv_ai_agent_vyn::common {

asio::any_io_executor bind_context(const asio::any_io_executor& ex, ContextSnapshot snapshot)
{
    using Bound = ContextExecutor<asio::any_io_executor>;
    if (const Bound* bound = ex.target<Bound>())
        return Bound(bound->get_inner_executor(), std::move(snapshot));
    return Bound(ex, std::move(snapshot));
}

asio::awaitable<void> with_context(ContextSnapshot snapshot, asio::awaitable<void> task)
{
    auto ex = bind_context(co_await asio::this_coro::executor, std::move(snapshot));
    // The caller stays suspended until the child ends.
    co_await asio::co_spawn(ex, std::move(task), asio::use_awaitable);
}

} // namespace quorv_ai_agent_vyn::common
