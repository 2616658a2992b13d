// Address checks that decide where secrets may go: which hosts only this
// machine can reach, and which URLs may carry a token, a refresh token or a
// device code without exposing it on the network.
#pragma once

#include <string_view>

namespace quorv_ai_agent_vyn::common {

/// True for addresses only this machine can reach: an IPv4 address in
/// 127.0.0.0/8, the IPv6 address ::1, or the name "localhost". Names are
/// taken as given (no resolution).
[[nodiscard]] bool is_loopback_host(std::string_view host);

/// True when a secret may travel to `url`: its scheme is https or wss, or it
/// is http or ws to a loopback host (is_loopback_host). Anything else, a URL
/// that does not parse and one without a host included, is false: the
/// secret would cross the network in the clear.
[[nodiscard]] bool url_may_carry_secret(std::string_view url);

} // namespace quorv_ai_agent_vyn::common
