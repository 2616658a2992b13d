// The send queue's drain.

#include "quorv_ai_agent_vyn/control/chat_controller.hpp"

namespace quorv_ai_agent_vyn::control {

boost::asio::awaitable<void> ChatController::drain_queue()
{
    // FIXME: the drain pass (claim, send, re-queue with back-off) comes with
    // the send road; until then a pass ends at once and leaves the queue.
    co_return;
}

} // namespace quorv_ai_agent_vyn::control
