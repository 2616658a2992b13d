// The readers of what OpenSSH hands over: the Host names of a client
// configuration file and the settings printed by `ssh -G`, on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_config.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const std::string& alias : vm::parse_ssh_config_aliases(bytes)) {
        if (alias.empty() || alias == "*")
            std::abort();
        (void)vm::is_safe_ssh_name(alias);
    }
    for (const auto& [key, value] : vm::parse_ssh_g_output(bytes)) {
        if (key.empty() || value.empty())
            std::abort();
    }
    (void)vm::is_safe_ssh_name(bytes);
    return 0;
}
