// Helpers shared by the source files of meta_store; not part of its API.
#pragma once

#include <string_view>

namespace quorv_ai_agent_vyn::control::meta_detail {

/// Throws MetaPathError when `rel` holds a NUL byte, "\n" or "\r": such a
/// key would name another file once it reaches a C path or a command line.
void refuse_unsafe_key(std::string_view rel);

/// "path outside meta root: " + rel.
[[noreturn]] void throw_outside_root(std::string_view rel);

/// The not-found error of the stores for `rel` (common::FileError, ENOENT).
[[noreturn]] void throw_not_found(std::string_view op, std::string_view rel);

/// The same, carrying the exception being handled as its nested cause; call
/// only inside a catch block.
[[noreturn]] void throw_not_found_nested(std::string_view op, std::string_view rel);

} // namespace quorv_ai_agent_vyn::control::meta_detail
