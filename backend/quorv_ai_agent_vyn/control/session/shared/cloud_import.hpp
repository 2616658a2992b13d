// What the history asks of the event watch: a chat's UI transcript as the
// router has it, imported with the cursor moved past it. The event watch
// implements it; the history holds it instead of the whole watch.
//
// Threads: the session's event loop.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"

namespace quorv_ai_agent_vyn::control {

class CloudImport {
public:
    /// The router's UI transcript of `task_id` (blank: the state's chat)
    /// after `after_seq`, cleaned of harness noise and with the tool bodies
    /// of finished cards filled; the cursor moves to its max_seq (never
    /// back) and is saved. Router and store errors reach the caller.
    virtual boost::asio::awaitable<Rows> import_from_cloud(std::string task_id, std::int64_t after_seq) = 0;

protected:
    ~CloudImport() = default;
};

} // namespace quorv_ai_agent_vyn::control
