#include "quorv_ai_agent_vyn/mcp_os/files/tools_read_detail.hpp"

#include <algorithm>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_memory.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/format_limits.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"

namespace quorv_ai_agent_vyn::mcp_os::read_detail {

std::optional<boost::json::object> read_remote(const boost::json::object& args, const std::string& path_text)
{
    std::optional<RemoteFs> remote = remote_fs();
    if (!remote)
        return std::nullopt;
    const RemoteResolution resolved = remote_resolve(remote->root, path_text, MetaRead::Allow);
    if (!resolved.ok())
        return tool_result(resolved.error, true);
    const std::string& path = *resolved.path;
    const std::optional<std::string> relative = SshConnection::relpath(path, remote->root);
    const std::string rel = relative && !relative->empty() ? *relative : ".";
    const std::int64_t cap = has_image_suffix(rel) ? MAX_IMAGE_READ_BYTES : MAX_READ_BYTES;

    // The size test is a courtesy: when the host cannot say (no stat, a
    // missing file, a failed command), the read goes ahead and the transfer
    // itself stops at the cap.
    // The size the host gives is also what the transfer reserves of the
    // process's document memory (doc_memory.hpp); a size it cannot give
    // reserves the cap.
    std::int64_t size = cap;
    try {
        const RemoteStat st = remote->conn.stat(path);
        if (st.size > cap)
            return tool_result(too_large(st.size, cap), true);
        size = st.size;
    } catch (const std::exception&) {
    }
    const DocMemoryHold hold = hold_doc_memory(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
    std::string data;
    try {
        data = remote->conn.read_bytes(path, SSH_DEFAULT_TIMEOUT, static_cast<std::uint64_t>(cap));
    } catch (const RemoteNotFoundError&) {
        return tool_result("file not found: " + path, true);
    } catch (const RemoteFileTooLargeError& e) {
        return tool_result(too_large(static_cast<std::int64_t>(e.received()), cap), true);
    }
    return read_loaded(std::nullopt, data, args, rel, true);
}

} // namespace quorv_ai_agent_vyn::mcp_os::read_detail
