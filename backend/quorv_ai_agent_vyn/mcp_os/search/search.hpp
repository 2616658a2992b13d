// The agent's Grep and Glob tools: the normalization of Grep's arguments
// (which accepts the many spellings agents use for the same option and
// refuses the rest with messages written for the agent), and the two handlers
// that pick the search root inside the call's workspace, run the local
// ripgrep engine or the search on an SSH workspace's host, and turn every
// outcome into a tool result.
//
// Threads: everything here keeps no state and may run on any number of
// worker threads at once. The workspace of a call is read from the call's
// binding (sandbox.hpp), never passed in.
#pragma once

#include <stdexcept>

#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::mcp_os {

/// A Grep argument refused by normalize_grep_args. The message names the
/// key, shows the value in its literal form and says what was expected; it
/// becomes the tool's error text word for word.
class GrepArgsError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// The one clean argument map of a Grep call: the command-line forms "-i",
/// "-C", "-B", "-A", "-n" become the short keys (refused when the short key
/// holds a different value), unknown keys are refused all at once, integer
/// and boolean options are converted, "output_mode" is checked and lower-
/// cased, null values are dropped, and the short keys are copied to their
/// long forms where those are absent ("i" true also sets
/// "case_insensitive"). "pattern", "path" and "glob" pass unchanged. The
/// caller's object is not modified. Throws GrepArgsError.
[[nodiscard]] boost::json::object normalize_grep_args(const boost::json::object& args);

/// The "Grep" tool: searches file contents in the call's workspace (or on
/// its SSH host). Every refusal and failure is an error result.
[[nodiscard]] boost::json::object tool_fs_grep(const boost::json::object& args);

/// The "Glob" tool: lists the files whose paths match "pattern" (else
/// "glob"). Its arguments pass to the engine unchanged (no unknown-key
/// check). Every refusal and failure is an error result.
[[nodiscard]] boost::json::object tool_fs_glob(const boost::json::object& args);

} // namespace quorv_ai_agent_vyn::mcp_os
