// Dates of HTTP headers and Internet messages (Expires, Date, Last-Modified):
// written in the one form HTTP sends (IMF-fixdate), read in the RFC 5322
// date-time with its obsolete forms (two- and three-digit years, named and
// military zones, no seconds), the RFC 850 form with dashes
// ("Sunday, 06-Nov-94 08:49:37 GMT") and the asctime form
// ("Sun Nov  6 08:49:37 1994").
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::common {

/// Seconds since the Unix epoch of `text`, or nullopt when it is no date. A
/// date without a zone, or with one that is not understood, counts as UTC.
/// Two-digit years 00 to 49 are 2000 to 2049, 50 to 99 and three-digit years
/// count from 1900. Years up to 99999 are read, so a date far beyond what a
/// clock holds still compares as future.
[[nodiscard]] std::optional<std::int64_t> parse_http_date(std::string_view text);

/// `seconds` since the Unix epoch as an IMF-fixdate, "Sun, 06 Nov 1994
/// 08:49:37 GMT": English names whatever the process's locale.
[[nodiscard]] std::string format_http_date(std::int64_t seconds);

} // namespace quorv_ai_agent_vyn::common
