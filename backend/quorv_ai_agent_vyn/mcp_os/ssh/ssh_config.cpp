#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <utf8proc.h>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/paths/paths.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace {

namespace fs = std::filesystem;

/// `ssh -G` prints a few kilobytes; anything beyond this is not its output.
constexpr std::size_t kMaxSshOutput = 1 << 20;

/// Calls `f(code_point, byte_offset, byte_length)` for each code point of
/// well-formed UTF-8 text; stops early when `f` returns false.
template <typename F>
void for_each_code_point(std::string_view text, F&& f)
{
    std::size_t i = 0;
    while (i < text.size()) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                        static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
        if (!f(static_cast<char32_t>(cp), i, len))
            return;
        i += len;
    }
}

/// The pieces between runs of white space (common::is_space); none for blank
/// text.
std::vector<std::string_view> split_white(std::string_view text)
{
    constexpr std::size_t kNone = std::string_view::npos;
    std::vector<std::string_view> pieces;
    std::size_t start = kNone;
    for_each_code_point(text, [&](char32_t c, std::size_t at, std::size_t) {
        if (common::is_space(c)) {
            if (start != kNone)
                pieces.push_back(text.substr(start, at - start));
            start = kNone;
        } else if (start == kNone) {
            start = at;
        }
        return true;
    });
    if (start != kNone)
        pieces.push_back(text.substr(start));
    return pieces;
}

/// The whole file, or nullopt when it cannot be opened or read. O_NONBLOCK:
/// should the path turn into a FIFO after it was checked, the open must not
/// wait for a writer.
std::optional<std::string> read_config_file(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

bool is_control(char32_t c) noexcept
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

} // namespace

fs::path ssh_config_path()
{
    if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr && *profile != '\0')
        return fs::path(profile) / ".ssh" / "config";
    return paths::home_dir() / ".ssh" / "config";
}

std::vector<std::string> ssh_config_aliases()
{
    fs::path path;
    try {
        path = ssh_config_path();
    } catch (const paths::HomeDirError&) {
        return {};
    }
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return {};
    const std::optional<std::string> bytes = read_config_file(path);
    if (!bytes)
        return {};
    return parse_ssh_config_aliases(*bytes);
}

std::vector<std::string> parse_ssh_config_aliases(std::string_view bytes)
{
    std::vector<std::string> names;
    for (const std::string& raw : common::splitlines(common::decode_utf8_replace(bytes))) {
        const std::string_view line = common::strip_view(raw);
        if (line.empty() || line.front() == '#')
            continue;
        const std::vector<std::string_view> tokens = split_white(line);
        // "Host=web" is a valid ssh spelling, but the names are only taken
        // from the plain "Host name..." form.
        if (tokens.size() < 2 || common::lower(tokens.front()) != "host")
            continue;
        for (std::size_t i = 1; i < tokens.size(); ++i) {
            if (tokens[i] != "*" && std::find(names.begin(), names.end(), tokens[i]) == names.end())
                names.emplace_back(tokens[i]);
        }
    }
    // Byte order of well-formed UTF-8 is code point order.
    std::sort(names.begin(), names.end());
    return names;
}

bool is_safe_ssh_name(std::string_view name) noexcept
{
    if (name.empty() || name.front() == '-' || !common::is_valid_utf8(name))
        return false;
    bool safe = true;
    for_each_code_point(name, [&](char32_t c, std::size_t, std::size_t) {
        safe = !is_control(c) && !common::is_space(c);
        return safe;
    });
    return safe;
}

SshHostInfo ssh_host_info(std::string_view alias, const SshLookupOptions& options)
{
    const std::string_view name = common::strip_view(alias);
    // The alias comes from the UI: it must never reach ssh as an option.
    if (!is_safe_ssh_name(name))
        return {};

    common::RunResult result;
    try {
        result = common::run({.argv = {"ssh", "-G", "--", std::string(name)},
                              .in = common::Stdio::Null,
                              .out = common::Stdio::Pipe,
                              .err = common::Stdio::Pipe},
                             {.timeout = options.timeout, .max_output_bytes = kMaxSshOutput});
    } catch (const common::SpawnError&) {
        return {};
    }
    if (result.timed_out || result.returncode != 0)
        return {};
    return parse_ssh_g_output(result.out);
}

SshHostInfo parse_ssh_g_output(std::string_view out)
{
    static constexpr std::string_view kKeys[] = {"hostname", "user", "port", "identityfile",
                                                 "proxyjump"};
    SshHostInfo info;
    for (const std::string& raw : common::splitlines(common::decode_utf8_replace(out))) {
        const std::string_view line = common::strip_view(raw);
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, space);
        const std::string_view value = line.substr(space + 1);
        if (key.empty() || value.empty() ||
            std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys))
            continue;
        info.emplace(std::string(key), std::string(value));
    }
    return info;
}

boost::json::object ssh_config_for_ui(std::string_view alias, const SshLookupOptions& options)
{
    const SshHostInfo info = ssh_host_info(alias, options);
    boost::json::object out;
    if (info.empty())
        return out;
    const auto get = [&](const char* key, const char* fallback) {
        const auto it = info.find(key);
        return it == info.end() ? std::string(fallback) : it->second;
    };
    out["hostname"] = get("hostname", "");
    out["user"] = get("user", "");
    out["port"] = get("port", "22");
    out["identity"] = get("identityfile", "");
    out["proxyjump"] = get("proxyjump", "");
    return out;
}

std::string ensure_master_hint(std::string_view destination)
{
    std::string hint = "SSH master for ";
    hint += destination;
    hint += " is not connected. Open the login terminal (and enter your password once).";
    return hint;
}

} // namespace quorv_ai_agent_vyn::mcp_os
