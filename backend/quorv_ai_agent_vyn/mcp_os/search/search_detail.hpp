// Pieces of the search tools shared by their source files and tests; not
// part of the module's API.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace quorv_ai_agent_vyn::mcp_os {
class SshConnection;
}

namespace quorv_ai_agent_vyn::mcp_os::search_detail {

// --- Argument values ------------------------------------------------------------

/// The literal form of a value in messages: texts quoted with backslash
/// escapes (common::py_repr), integers in decimal, floats in their shortest
/// form, True/False/None, lists and objects in brackets and braces.
[[nodiscard]] std::string literal_form(const boost::json::value& v);

/// Equality of two argument values as values: numbers numerically (true is
/// 1, false is 0), texts exactly, arrays item by item, objects by equal key
/// sets with equal values; null equals only null.
[[nodiscard]] bool values_equal(const boost::json::value& a, const boost::json::value& b);

/// The integer of an integer option: integers, integral floats and decimal
/// integer texts (sign, digits, single underscores; white space around).
/// Throws GrepArgsError for booleans, fractions, other texts, arrays,
/// objects and numbers beyond 64 bits.
[[nodiscard]] std::int64_t coerce_int(std::string_view key, const boost::json::value& val);

/// The boolean of a flag: booleans, the numbers 0 and 1, and the texts
/// "1"/"true"/"yes"/"on" and "0"/"false"/"no"/"off" (any case, white space
/// around). Throws GrepArgsError otherwise.
[[nodiscard]] bool coerce_bool(std::string_view key, const boost::json::value& val);

// --- Local root -------------------------------------------------------------------

/// The search root that `path` names inside the active workspace (trimmed;
/// none or blank is the root itself), the control directory's meta subtree
/// allowed. Throws PathSandboxError; other resolution failures pass.
[[nodiscard]] std::filesystem::path resolve_root(std::optional<std::string_view> path);

// --- SSH workspaces -----------------------------------------------------------------

/// What a remote search answers: the text, and whether it is a refusal or
/// failure (an error result) rather than the host's output.
struct RemoteAnswer {
    std::string text;
    bool is_error = false;
};

inline constexpr std::string_view UNSAFE_GLOB_MESSAGE =
    "unsafe glob pattern: only [A-Za-z0-9*?[]{}!._/,-] are allowed (no shell metacharacters)";

/// Most words the brace lists of a remote Glob pattern may make the host's
/// shell build.
inline constexpr std::uint64_t MAX_GLOB_BRACE_WORDS = 1024;

/// Lines of output a remote Grep returns at most (cut on the host).
inline constexpr int REMOTE_GREP_MAX_LINES = 500;

/// Whether the host has `rg` on its PATH ("command -v rg", at most 10 s).
/// Any failure of the transport counts as no.
[[nodiscard]] bool remote_rg_present(const SshConnection& conn);

/// None when `pattern` may reach the host's shell unquoted: only the
/// characters [A-Za-z0-9*?[]{}!._/,-], no brace sequence (a "{" followed by
/// ".." before its "}"), and brace lists that make at most
/// MAX_GLOB_BRACE_WORDS words. Otherwise UNSAFE_GLOB_MESSAGE.
[[nodiscard]] std::optional<std::string> safe_glob_pattern(std::string_view pattern);

/// Glob on the host: the host's shell expands the pattern in the base
/// directory ("path" under `root`) and `ls -d` lists the names; names
/// outside the workspace or in its control directory are dropped, the rest
/// sorted and unique. Refusals (no pattern, unsafe pattern, path refused) and
/// a failed listing are error answers. Errors of the transport are thrown.
[[nodiscard]] RemoteAnswer remote_glob(const SshConnection& conn, const boost::json::object& args,
                                       std::string_view root);

/// Grep on the host with its `rg` (else `grep -rIn`), the control directory
/// left out, the first REMOTE_GREP_MAX_LINES lines of output. `args` is a
/// normalized Grep map. Refusals and transport failures ("grep failed: ...")
/// are error answers; the host's output is an ordinary one. Never throws for
/// the transport.
[[nodiscard]] RemoteAnswer remote_grep(const SshConnection& conn, const boost::json::object& args,
                                       std::string_view root);

} // namespace quorv_ai_agent_vyn::mcp_os::search_detail
