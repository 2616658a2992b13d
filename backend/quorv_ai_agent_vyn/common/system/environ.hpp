// Reading settings that have a current (PLIMO_) and an older (VYN_)
// environment name.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::common {

/// The first of `names` whose value, stripped of surrounding white space, is
/// not empty, returned stripped; `default_value` unchanged when none
/// qualifies (unset, empty or blank). Reads the process environment only;
/// never fails. Safe from any thread as long as nobody writes the
/// environment at the same time.
[[nodiscard]] std::string getenv_pref(std::initializer_list<std::string_view> names,
                                      std::string_view default_value = {});

} // namespace quorv_ai_agent_vyn::common
