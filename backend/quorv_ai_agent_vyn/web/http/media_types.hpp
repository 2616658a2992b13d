// Media types by file-name extension, from the system's standard table
// (Debian's /etc/mime.types, carried into the program when it is built, so
// answers do not depend on the machine the backend runs on).
#pragma once

#include <string_view>

namespace quorv_ai_agent_vyn::web {

/// The type given to a name whose extension the table does not know.
inline constexpr std::string_view DEFAULT_MEDIA_TYPE = "application/octet-stream";

/// The extension of a file name, lower-cased ASCII, without its dot: the
/// text after the last "." of the name's last "/"-separated segment, when
/// that "." is neither the segment's first nor its last character; else
/// empty. ".bashrc" and "notes." have none; "backup.tar.gz" has "gz".
[[nodiscard]] std::string_view name_extension(std::string_view name) noexcept;

/// The media type of `name` (a file name or a path; only its last segment's
/// extension counts, compared without regard to case), or
/// DEFAULT_MEDIA_TYPE. Where the table lists one extension under several
/// types, the first listed wins. Safe from any thread.
[[nodiscard]] std::string_view media_type_for(std::string_view name);

} // namespace quorv_ai_agent_vyn::web
