// Finding a program on the search path, for the callers that name the file
// they run (ripgrep, git, the environment snapshot's probes) instead of
// leaving the search to the spawn helper. Looked up afresh on every call, so
// a program installed or removed while the backend runs is seen at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::common {

/// The full path of the program `name` as the usual PATH search of this
/// process finds it: the directories of PATH in order (the system's default
/// path "/bin:/usr/bin" when PATH is unset, nothing when it is set but
/// empty; an empty entry names the current directory), the first entry that
/// exists, is executable by this process and is not a directory. A name
/// holding "/" is checked as it is. Reads the environment: must not race
/// with setenv in another thread.
[[nodiscard]] std::optional<std::string> which(std::string_view name);

} // namespace quorv_ai_agent_vyn::common
