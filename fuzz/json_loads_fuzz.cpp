// `loads` on any bytes: it either parses or throws JsonDecodeError, and what
// it parses survives `dumps` and a second `loads` unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"

namespace vc = quorv_ai_agent_vyn::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    boost::json::value value;
    try {
        value = vc::loads(text);
    } catch (const vc::JsonDecodeError&) {
        return 0;
    }
    // Compared as text: NaN is unequal to itself as a value.
    const std::string once = vc::dumps(value);
    const std::string twice = vc::dumps(vc::loads(once));
    if (once != twice)
        std::abort();
    (void)vc::dumps(value, {.ensure_ascii = false});
    (void)vc::dumps_document(value);
    return 0;
}
