// `fromisoformat` on any bytes: a time or IsoTimeError. An aware time that
// the system clock can hold comes back unchanged through isoformat.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"

namespace vc = quorv_ai_agent_vyn::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vc::ParsedTime parsed;
    try {
        parsed = vc::fromisoformat(text);
    } catch (const vc::IsoTimeError&) {
        return 0;
    }
    // The system clock counts nanoseconds in 64 bits: about 292 years either
    // side of 1970.
    constexpr std::int64_t CLOCK_RANGE_US = 9'000'000'000'000'000;
    const std::int64_t us = parsed.utc.time_since_epoch().count();
    if (!parsed.offset || *parsed.offset % std::chrono::minutes(1) != std::chrono::seconds(0) ||
        us > CLOCK_RANGE_US || us < -CLOCK_RANGE_US)
        return 0;
    const auto offset = std::chrono::duration_cast<std::chrono::minutes>(*parsed.offset);
    std::string written;
    try {
        written = vc::isoformat(std::chrono::system_clock::time_point(parsed.utc.time_since_epoch()), offset);
    } catch (const vc::IsoTimeError&) {
        return 0; // the instant falls outside the years 1..9999 at UTC
    }
    const vc::ParsedTime again = vc::fromisoformat(written);
    if (again.utc != parsed.utc || again.offset != parsed.offset)
        std::abort();
    return 0;
}
