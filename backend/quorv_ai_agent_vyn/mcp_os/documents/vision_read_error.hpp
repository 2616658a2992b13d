// The failure of rendering PDF pages as images: a message and a reason
// ("error" unless the renderer names one: "empty", "range"). The image road
// turns it into a refusal record; it never reaches the agent as an error of
// the call.
#pragma once

#include <stdexcept>
#include <string>

namespace quorv_ai_agent_vyn::mcp_os {

class VisionReadError : public std::runtime_error {
public:
    explicit VisionReadError(const std::string& message, std::string reason = "error")
        : std::runtime_error(message), message_(message), reason_(std::move(reason))
    {
    }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

private:
    std::string message_;
    std::string reason_;
};

} // namespace quorv_ai_agent_vyn::mcp_os
