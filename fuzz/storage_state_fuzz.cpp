// What the browser reads back of its login snapshot: the file's bytes (from
// a folder anyone may have filled) and, once opened, the record inside.
// The input is tried as the file itself and, sealed under a fixed key, as
// the record's text; every record that reads back goes through the cookie
// counts and the replay script, and a record the writer seals must read
// back as a record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/storage_state.hpp"

namespace mb = quorv_ai_agent_vyn::mcp_os::browser;
namespace vc = quorv_ai_agent_vyn::common;
namespace json = boost::json;

namespace {

void use_record(const json::object& record)
{
    for (std::string_view member : {"cookies", "origins"}) {
        const json::value* list = record.if_contains(member);
        if (list != nullptr && !list->is_null() && !list->is_array())
            std::abort(); // the reader refuses such a record
    }
    if (const json::value* cookies = record.if_contains("cookies"); cookies != nullptr && cookies->is_array()) {
        (void)mb::cookie_log_counts_of_maps(cookies->get_array());
        try {
            (void)mb::cookie_log_counts(cookies->get_array());
        } catch (const std::invalid_argument&) {
        }
    }
    try {
        (void)mb::local_storage_init_script(record);
    } catch (const std::invalid_argument&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string key(mb::SNAPSHOT_KEY_BYTES, 'k');
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto record = mb::parse_storage_state(bytes, key))
        use_record(*record);
    const std::string sealed = mb::seal_snapshot(bytes, key);
    if (auto record = mb::parse_storage_state(sealed, key)) {
        use_record(*record);
        // What the writer seals always reads back as a record. (Not always
        // the same one: two lone surrogate halves side by side are written
        // as one escaped pair, which reads back as one character.)
        if (!mb::parse_storage_state(mb::seal_snapshot(vc::dumps(*record), key), key))
            std::abort();
    }
    return 0;
}
