// Test-only: one environment variable set or removed for the life of an
// object, restored afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace quorv_ai_agent_vyn::common::testing {

class ScopedEnv {
public:
    /// Sets `name` to `value`, or removes it when `value` is empty optional.
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name))
    {
        if (const char* old = std::getenv(name_.c_str()))
            old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(std::string name, const std::string& value)
        : ScopedEnv(std::move(name), std::optional<std::string>(value))
    {
    }
    ScopedEnv(std::string name, const char* value) : ScopedEnv(std::move(name), std::optional<std::string>(value)) {}
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace quorv_ai_agent_vyn::common::testing
