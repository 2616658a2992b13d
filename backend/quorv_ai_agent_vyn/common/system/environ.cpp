/*
 * Tries the names in order and takes the first value that is not blank, so an earlier name hides a
 * later one only when it holds something.
 */
#include "quorv_ai_agent_vyn/common/system/environ.hpp"

#include <cstdlib>

#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::common {

std::string getenv_pref(std::initializer_list<std::string_view> names,
                        std::string_view default_value)
{
    for (const std::string_view name : names) {
        // getenv needs a terminating NUL, which a string_view does not promise.
        const char* raw = std::getenv(std::string(name).c_str());
        if (raw == nullptr) {
            continue;
        }
        const std::string_view value = strip_view(raw);
        if (!value.empty()) {
            return std::string(value);
        }
    }
    return std::string(default_value);
}

} // namespace quorv_ai_agent_vyn::common
