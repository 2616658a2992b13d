// The launch's inner steps, for launch*.cpp and their tests only.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace plimo::desktop::detail {

/// How much of the end of the backend log is read for its tail.
inline constexpr std::size_t LOG_TAIL_READ_BYTES = std::size_t{4} << 20;
/// One readiness attempt: its request, its read and the pause after it.
inline constexpr std::string_view PROBE_REQUEST = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
inline constexpr std::size_t PROBE_READ_BYTES = 16;
inline constexpr std::chrono::milliseconds PROBE_READ_TIMEOUT{500};
inline constexpr std::chrono::milliseconds PROBE_PAUSE{150};
inline constexpr std::string_view BROWSERS_DIR_NAME = "ms-playwright";

/// The log folder's descriptor (created first when `create`), or -1 when
/// there is none or it is not this user's own real folder.
int open_log_folder(bool create) noexcept;
/// `name` in the log folder opened with `flags`, never through a link and
/// only when it is this user's regular file; -1 otherwise.
int open_in_log_folder(std::string_view name, int flags) noexcept;
/// The last `max_bytes` of the file `name` in the log folder, from the first
/// whole line on; nothing when it cannot be read.
std::optional<std::string> read_log_file_tail_bytes(std::string_view name, std::size_t max_bytes);

/// A port on 127.0.0.1 that was free a moment ago. Throws std::runtime_error
/// ("bind ephemeral: ...", "local_addr: ...").
int choose_port();

/// The router address the backend gets: the desktop's PLIMO_MCP_ROUTER_URL
/// when set as UTF-8 text (even when blank), else its VYN_MCP_ROUTER_URL;
/// nothing when that is blank after trimming.
std::optional<std::string> router_url_for_backend();

/// The first "ms-playwright" folder beside the desktop program, beside the
/// backend, or in the resource folder (the program's folder on Linux).
std::optional<std::filesystem::path> browsers_dir(const std::filesystem::path& program_dir,
                                                  const std::filesystem::path& backend);

/// The variables added to (or replacing those of) the backend's inherited
/// environment.
std::map<std::string, std::string> backend_environment(const std::filesystem::path& program_dir,
                                                       const std::filesystem::path& backend,
                                                       const std::string& launch_token);

/// `value` as a JavaScript string literal in double quotes.
std::string js_string(std::string_view value);

/// The inodes of the listening TCP sockets that a connection to
/// 127.0.0.1:`port` can reach (bound to the loopback address or to any
/// address, IPv4 or dual-stack IPv6).
std::set<unsigned long> listening_socket_inodes(int port);
/// The inodes of the sockets among `pid`'s open descriptors.
std::set<unsigned long> socket_inodes_of(int pid);
/// True when something listens on 127.0.0.1:`port` and every such listening
/// socket is one of `pid`'s own.
bool port_served_by(int port, int pid);

/// One attempt: connect, send PROBE_REQUEST, read once; true when the read
/// ends without error (bytes, or the peer closing).
bool probe_once(int port);

enum class Readiness { Ready, TimedOut, Ended };

/// Repeats `probe_once` (PROBE_PAUSE apart) until it succeeds on a port that
/// `pid` itself serves, `limit` has passed since `start`, or the child with
/// the pidfd `ended_fd` (-1: not watched) has ended.
Readiness readiness_probe(std::chrono::steady_clock::time_point start, int port,
                          std::chrono::milliseconds limit, int pid, int ended_fd = -1);

} // namespace plimo::desktop::detail
