// Raw file bytes for images and downloads.
#include "quorv_ai_agent_vyn/web/fs/fs_api.hpp"
#include "quorv_ai_agent_vyn/web/fs/fs_api_detail.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"
#include "quorv_ai_agent_vyn/web/http/media_types.hpp"

namespace quorv_ai_agent_vyn::web {

namespace {

// These bytes pass through both header forms of content_disposition unchanged. A space, quote,
// backslash, slash or any byte from 0x80 up fails the test, so one such byte moves the whole name
// to the percent-encoded form.
bool plain_name_char(unsigned char c) noexcept
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '~';
}

// C0 controls, DEL, and the C1 controls in their UTF-8 form (C2 80..C2 9F).
bool holds_control(std::string_view name) noexcept
{
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f)
            return true;
        // The bound check lets a name ending in a lone C2 byte through without reading past its
        // end. C2 85 is refused, while C2 A0 (a no-break space) passes.
        if (c == 0xc2 && i + 1 < name.size()) {
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9f)
                return true;
        }
    }
    return false;
}

Response not_found()
{
    return Response::json_error("not found", 404);
}

Response raw_local(std::string_view path, bool download)
{
    const detail::LocalTarget target = detail::resolve_local(path);
    const std::string& full = target.resolved.native();
    common::UniqueFd fd;
    try {
        // Without O_NONBLOCK, opening a pipe that has no writer would stall the request. With it
        // the open returns, and the regular-file test below answers 404.
        fd = mcp_os::open_workspace_path(full, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    } catch (const mcp_os::PathSandboxError& e) {
        throw FsApiError(FsFailure::Refused, e.what());
    } catch (const common::FileError& e) {
        const int err = e.code().value();
        if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG)
            return not_found();
        // A refusal to read, or a link swapped in after the check: the
        // server's error answer.
        throw;
    }
    struct stat st {};
    // The type is read from the open descriptor rather than the path, so the file tested is the
    // very one sent, even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0)
        throw common::FileError(errno, "stat", full);
    if (!S_ISREG(st.st_mode))
        return not_found();
    const std::string name = target.resolved.filename().native();
    // A download name is checked before anything is sent.
    const std::string disposition = download ? content_disposition(name) : std::string();
    Response answer = Response::send_file(std::move(fd), target.resolved, media_type_for(name));
    if (download)
        answer.add_header("Content-Disposition", disposition);
    return answer;
}

Response raw_remote(const mcp_os::RemoteFs& remote, std::string_view path, bool download)
{
    const std::string rpath = detail::resolve_remote(remote.root, path);
    const std::size_t slash = rpath.rfind('/');
    // With no slash, npos + 1 wraps to 0 and the whole path becomes the name. A path ending in a
    // slash leaves it empty, hence the fallback.
    std::string name = rpath.substr(slash + 1);
    if (name.empty())
        name = "file";
    // Refused before the transfer: a name no header can carry.
    const std::string disposition = download ? content_disposition(name) : std::string();
    std::string data;
    try {
        // The whole remote file is held in memory before the answer is built, whereas the local
        // branch hands over an open descriptor.
        data = remote.conn.read_bytes(rpath);
    } catch (const mcp_os::RemoteNotFoundError&) {
        return not_found();
    } catch (const mcp_os::InvalidRemotePathError& e) {
        throw FsApiError(FsFailure::BadInput, e.what());
    }
    Response answer = Response::text(std::move(data), 200, media_type_for(name));
    if (download)
        answer.add_header("Content-Disposition", disposition);
    return answer;
}

} // namespace

// Throws BadInput on a control character before building either form. An empty name counts as
// plain and gives an empty quoted file name.
std::string content_disposition(std::string_view name)
{
    if (holds_control(name))
        throw FsApiError(FsFailure::BadInput, "file name holds a control character");
    bool plain = true;
    for (const char c : name)
        plain = plain && plain_name_char(static_cast<unsigned char>(c));
    if (plain)
        return "attachment; filename=\"" + std::string(name) + "\"";
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out = "attachment; filename*=utf-8''";
    for (const char ch : name) {
        // The unsigned cast keeps the table index within 0..15, since a plain char may be
        // negative. For example, "a é" becomes a%20%C3%A9: the space is 0x20 and é is the two
        // bytes C3 A9.
        const auto c = static_cast<unsigned char>(ch);
        if (plain_name_char(c)) {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0f];
        }
    }
    return out;
}

// A missing file comes back as a 404 response from either branch, while a refused path or bad name
// leaves as an FsApiError, so callers must handle both.
Response raw_file_response(std::string_view path, bool download)
{
    if (std::optional<mcp_os::RemoteFs> remote = mcp_os::remote_fs())
        return raw_remote(*remote, path, download);
    return raw_local(path, download);
}

} // namespace quorv_ai_agent_vyn::web
