#include "quorv_ai_agent_vyn/tunnel/client.hpp"

#include "quorv_ai_agent_vyn/common/text/text.hpp"

#include <boost/json/serialize.hpp>

namespace quorv_ai_agent_vyn::tunnel {

namespace {

std::string control_error_message(const boost::json::object& error)
{
    if (const boost::json::value* message = error.if_contains("message"); message && common::py_truthy(*message))
        return common::py_str(*message);
    return boost::json::serialize(error);
}

} // namespace

RouterControlError::RouterControlError(boost::json::object error)
    : std::runtime_error(control_error_message(error))
    , error_(std::move(error))
{
}

TaskEvictedError::TaskEvictedError(std::string task_id)
    : std::runtime_error("task ownership moved: " + task_id)
    , task_id_(std::move(task_id))
{
}

} // namespace quorv_ai_agent_vyn::tunnel
