#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_path.hpp"

#include <vector>

#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace {

std::string_view strip_trailing_slashes(std::string_view s) noexcept
{
    while (!s.empty() && s.back() == '/')
        s.remove_suffix(1);
    return s;
}

} // namespace

std::string remote_normpath(std::string_view path)
{
    const std::string_view text = common::strip_view(path);
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        if (piece == "..") {
            if (!kept.empty())
                kept.pop_back();
        } else if (!piece.empty() && piece != ".") {
            kept.push_back(piece);
        }
        start = end + 1;
    }
    if (kept.empty())
        return "/";
    std::string out;
    for (const std::string_view piece : kept) {
        out += '/';
        out += piece;
    }
    return out;
}

std::string remote_join(std::string_view root, std::string_view rel)
{
    const std::string r = remote_normpath(root);
    if (rel.empty())
        return r;
    // The test is on `rel` as given: " /etc" is a relative name beginning
    // with a blank, not an absolute path.
    if (rel.front() == '/')
        return remote_normpath(rel);
    std::string joined(strip_trailing_slashes(r));
    joined += '/';
    joined += rel;
    return remote_normpath(joined);
}

std::optional<std::string> remote_relpath(std::string_view path, std::string_view root)
{
    const std::string p = remote_normpath(path);
    const std::string r_norm = remote_normpath(root);
    const std::string_view r = strip_trailing_slashes(r_norm);
    if (p == r)
        return std::string();
    if (p.size() <= r.size() || p.compare(0, r.size(), r) != 0 || p[r.size()] != '/')
        return std::nullopt;
    return p.substr(r.size() + 1);
}

std::string resolve_remote_path(std::string_view remote_root, std::string_view path, MetaRead meta)
{
    const std::string raw = common::strip(path);
    if (raw.empty())
        throw RemotePathError("empty path");
    const std::string root = remote_normpath(remote_root);
    std::string full;
    if (raw.front() == '/')
        full = remote_normpath(raw);
    else
        full = remote_normpath(std::string(strip_trailing_slashes(root)) + "/" + raw);
    const std::optional<std::string> rel = remote_relpath(full, root);
    if (!rel)
        throw RemotePathError("path outside workspace: " + std::string(path));
    if (is_control_rel(*rel) && !(meta == MetaRead::Allow && is_meta_rel(*rel)))
        throw RemotePathError("protected path: " + *rel);
    return full;
}

bool is_remote_meta_protected(std::string_view remote_root, std::string_view path)
{
    try {
        (void)resolve_remote_path(remote_root, path);
        return false;
    } catch (const RemotePathError&) {
        return true;
    }
}

} // namespace quorv_ai_agent_vyn::mcp_os
