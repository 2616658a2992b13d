// The system's media-type table as it was when the program was built.
#pragma once

#include <string_view>

namespace quorv_ai_agent_vyn::web::media_types_detail {

/// The text of /etc/mime.types (Debian's media-types package).
[[nodiscard]] std::string_view mime_types_text() noexcept;

} // namespace quorv_ai_agent_vyn::web::media_types_detail
