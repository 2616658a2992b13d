/*
 * Recognises notebooks by their path and explains why bytes are no strict UTF-8. The decoder walks
 * the bytes once from the front, keeps no state between calls and stops at the first fault.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/ipynb_extract.hpp"

#include <cstdio>

#include "quorv_ai_agent_vyn/mcp_os/documents/binary_detect.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

bool is_ipynb_path(std::string_view path)
{
    return path_has_suffix(path, ".ipynb");
}

// The lead byte fixes the length and the range of the second byte; later bytes must be 80..BF. So
// C0 AF fails at its lead byte, and E0 80 80 at its second byte, below A0.
std::string utf8_decode_fault(std::string_view bytes)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF; // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;
            if (c == 0xED)
                hi = 0x9F; // no encoded surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            if (c == 0xF4)
                hi = 0x8F;
        }
        const char* reason = nullptr;
        if (len == 0) {
            reason = "invalid start byte";
        } else {
            for (std::size_t k = 1; k < len && reason == nullptr; ++k) {
                if (i + k >= n) {
                    reason = "unexpected end of data";
                    break;
                }
                const unsigned d = b[i + k];
                const bool ok = k == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
                if (!ok)
                    reason = "invalid continuation byte";
            }
        }
        // The message names the lead byte and its position even when a later byte is at fault: "a"
        // then E2 28 reports 0xe2 in position 1.
        if (reason != nullptr) {
            char buf[120];
            std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", c, i, reason);
            return buf;
        }
        i += len;
    }
    return {};
}

} // namespace quorv_ai_agent_vyn::mcp_os
