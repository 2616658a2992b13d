// Which sanitizer a test binary is built with, for the few checks whose
// meaning a sanitizer changes (resident memory under AddressSanitizer's
// quarantine of freed blocks).
#pragma once

namespace quorv_ai_agent_vyn::common::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool ADDRESS_SANITIZER = true;
#else
inline constexpr bool ADDRESS_SANITIZER = false;
#endif
#else
inline constexpr bool ADDRESS_SANITIZER = false;
#endif

} // namespace quorv_ai_agent_vyn::common::testing
