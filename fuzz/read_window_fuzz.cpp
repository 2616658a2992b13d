// The Read tool's text window on any text and window arguments: the lines it
// counts and shows agree with common::splitlines, every answer is a result
// or a refusal of a window argument, never a crash, and a window held to a
// character cap fits it.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/tools_read.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/tools_read_detail.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace common = quorv_ai_agent_vyn::common;
namespace json = boost::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    // Four bytes of window arguments, then the text (made valid UTF-8 as a
    // decoded file is).
    const auto arg = [&](std::size_t i) { return static_cast<std::int64_t>(static_cast<std::int8_t>(data[i])); };
    const std::string text =
        common::decode_utf8_replace(std::string_view(reinterpret_cast<const char*>(data) + 4, size - 4));

    std::vector<std::string_view> window;
    const std::int64_t total = vm::read_detail::scan_lines(text, 1, INT64_MAX, &window);
    const std::vector<std::string> expected = common::splitlines(text);
    if (total != static_cast<std::int64_t>(expected.size()) || window.size() != expected.size())
        std::abort();
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (window[i] != expected[i])
            std::abort();

    json::object args;
    if (data[0] & 1)
        args["line"] = arg(1);
    else if (data[0] & 2)
        args["offset"] = arg(1) * 1000;
    if (data[0] & 4)
        args["limit"] = arg(2);
    if (data[0] & 8)
        args["context_lines"] = arg(3);
    // Held to a character cap (as document text is), the lines shown fit it
    // (a cap of at least a line number's width: the inputs are short).
    const std::optional<std::size_t> cap =
        data[0] & 16 ? std::optional<std::size_t>(8 + (data[3] & 0x7f)) : std::nullopt;
    const json::object result = vm::read_text_body(text, args, cap);
    if (!result.contains("content") || !result.contains("isError"))
        std::abort();
    if (cap && !result.at("isError").as_bool()) {
        std::string_view shown = result.at("content").as_array().at(0).as_object().at("text").as_string();
        if (shown.starts_with('['))
            shown.remove_prefix(std::min(shown.size(), shown.find('\n') + 1));
        if (shown != "(empty file)" && common::cp_len(shown) > *cap)
            std::abort();
    }
    return 0;
}
