// The chat store's reader of transcript files on any bytes: every line is a
// row, a skipped value or a broken line, and nothing else happens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_detail.hpp"

namespace vctl = quorv_ai_agent_vyn::control;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    int broken = 0;
    const vctl::Rows rows = vctl::chat_store_detail::parse_all_lines(bytes, broken);
    if (broken < 0 || rows.size() + static_cast<std::size_t>(broken) > size)
        std::abort();
    for (const auto& row : rows) {
        if (!row)
            std::abort();
        (void)vctl::is_user_turn(*row);
    }
    (void)vctl::is_v2_transcript(rows);
    (void)vctl::has_user_kind(bytes);
    (void)vctl::chat_store_detail::object_lines(bytes);
    return 0;
}
