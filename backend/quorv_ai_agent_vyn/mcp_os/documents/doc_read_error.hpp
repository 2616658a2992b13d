// The failure every document reader reports: a machine-readable `reason`
// ("empty", "corrupted", "unavailable", "password_protected", "range",
// "encoding") and the `message` shown to the agent, which is also what().
// Each reader has its own class (pdf_extract.hpp, docx_extract.hpp, ...);
// they share this template only for their two fields, not a catchable base,
// so a caller catches the class of the reader it called. An error raised in
// answer to another failure (the package layer's, a parser's) carries that
// failure's text in its message and the failure itself nested
// (std::throw_with_nested), so std::rethrow_if_nested reaches the cause.
#pragma once

#include <stdexcept>
#include <string>

namespace quorv_ai_agent_vyn::mcp_os {

template <class Tag>
class DocReadError : public std::runtime_error {
public:
    DocReadError(std::string reason, const std::string& message)
        : std::runtime_error(message), reason_(std::move(reason))
    {
    }
    [[nodiscard]] const std::string& reason() const noexcept { return reason_; }
    [[nodiscard]] std::string message() const { return what(); }

private:
    std::string reason_;
};

} // namespace quorv_ai_agent_vyn::mcp_os
