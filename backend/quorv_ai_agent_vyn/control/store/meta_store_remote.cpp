// RemoteMetaStore: the meta tree on an SSH host, one remote command per
// operation over the host's master connection, and what its reads learned
// of the host's files for a moment after.
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <functional>
#include <set>
#include <stdexcept>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store_detail.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_path.hpp"

namespace quorv_ai_agent_vyn::control {

namespace {

// A hidden temporary beside `full`, for a write that is moved over it. The
// pid keeps processes apart, the random part threads of one process.
std::string temporary_beside(const std::string& full)
{
    const std::size_t slash = full.rfind('/');
    return full.substr(0, slash + 1) + "." + full.substr(slash + 1) + "." + std::to_string(::getpid()) + "." +
           common::random_chars(8, "abcdefghijklmnopqrstuvwxyz0123456789") + ".tmp";
}

using common::shlex_quote;

// The most bytes of one write, and of all, that a group sends inside its
// command rather than as input.
constexpr std::size_t GROUP_INLINE_MAX = 16384;
constexpr std::size_t GROUP_INLINE_TOTAL = 32768;
/// The store's commands are plain scripts that end with their shell: each
/// rides one of the host's command channels, one round trip, and leaves the
/// last free one to the run's tool calls and the file commands.
constexpr auto ON_CHANNEL = mcp_os::RemoteRoad::SharedChannel;
using meta_detail::throw_not_found;
using meta_detail::throw_not_found_nested;
using mcp_os::SshError;
using mcp_os::SshNotConnectedError;

/// The host's error text, or `fallback` when it printed none.
std::string host_text(std::string_view err, std::string_view fallback)
{
    std::string text = common::strip(common::decode_utf8_replace(err));
    return text.empty() ? std::string(fallback) : text;
}

// The statuses of the host lock's prelude (host_locked).
constexpr int EXIT_ROOT_GONE = 92;
constexpr int EXIT_LOCK_TIMEOUT = 91;

/// Seconds a write waits for the host lock before it gives up.
constexpr int HOST_LOCK_WAIT_S = 120;

/// The lock of a host with neither flock(1) nor perl, in `$k`, the folder
/// `.write-lock.d` of the meta root. Each contender marks the folder with a
/// folder named by its shell's pid and holds the lock once its mark is the
/// only one of a live process: a mark stays until its owner leaves, so of
/// two contenders the later to look always sees the other's. A contender
/// that sees another live mark takes its own back at once unless it has the
/// lowest pid of them, which keeps its mark and waits, so two never give way
/// to each other for ever. A dead process's mark is removed with rmdir of
/// its own name, which can remove nothing else: two waiters clearing the
/// same dead mark at the same instant take away that mark and no fresh one,
/// and the folder itself goes only when it is empty. The holder also writes
/// its pid to `pid`, the lock older builds wait on, and a live pid there
/// holds this lock too.
std::string mkdir_lock_prelude(const std::string& quoted_root)
{
    return "k=" + quoted_root +
           "/.write-lock.d; n=0; m=; while :; do "
           "if [ -z \"$m\" ]; then mkdir \"$k\" 2>/dev/null; mkdir \"$k/$$\" 2>/dev/null && m=1; fi; "
           "if [ -n \"$m\" ]; then a=1; s=1; "
           "for e in \"$k\"/*; do o=${e##*/}; case \"$o\" in ''|*[!0-9]*|\"$$\") continue;; esac; "
           "if kill -0 \"$o\" 2>/dev/null; then a=; [ \"$o\" -gt $$ ] || s=; else rmdir \"$e\" 2>/dev/null; fi; done; "
           "[ -n \"$s\" ] || { rmdir \"$k/$$\" 2>/dev/null; m=; }; "
           "if [ -n \"$a\" ]; then o=$(cat \"$k/pid\" 2>/dev/null); case \"$o\" in ''|*[!0-9]*|\"$$\") break;; esac; "
           "kill -0 \"$o\" 2>/dev/null || break; fi; fi; "
           "n=$((n+1)); [ \"$n\" -le " + std::to_string(HOST_LOCK_WAIT_S * 5) +
           " ] || { [ -z \"$m\" ] || rmdir \"$k/$$\" 2>/dev/null; exit 91; }; "
           "sleep 0.2 2>/dev/null || sleep 1; done; echo $$ > \"$k/pid\"; "
           "trap 'mkdir_lock_release; exit 129' HUP INT TERM; ";
}

/// Leaves the lock of mkdir_lock_prelude, run only once it is held (on the
/// other roads `$k` is empty): its pid, its mark, and the folder if no
/// other mark is in it.
constexpr std::string_view MKDIR_LOCK_RELEASE =
    "mkdir_lock_release() { [ -n \"$k\" ] || return 0; rm -f \"$k/pid\"; "
    "rmdir \"$k/$$\" 2>/dev/null && rmdir \"$k\" 2>/dev/null; k=; return 0; }; ";

/// `body` (a write's commands) run while this command holds the meta
/// root's write lock on the host, so that the writes of every machine that
/// shares the folder are serialised there: a check made by `body` (a size,
/// a checksum, the last byte before an append) still holds when its write
/// lands. The lock is `flock` on `.write-lock` in the meta root, through
/// flock(1), else perl's flock (macOS has perl but no flock binary); both
/// lock the same open file, which the shell holds until the command ends,
/// so a killed command never leaves it taken. A host with neither takes a
/// directory lock (mkdir_lock_prelude), and every wait is bounded (exit 91).
///
/// The workspace folder itself is never made. The command enters it once,
/// before anything else, and names every file relative to it (`body` must
/// too, see on_host): a folder that is gone stops the command with exit 92,
/// and one moved or removed later is followed by the shell's working
/// directory, never made again by name by a `mkdir -p` or a redirection.
/// Once the lock is held the folder is looked for again, as a write may
/// have waited for the lock a long while: gone by then, exit 92 before
/// anything is written. Only the meta root may be made, and the folders
/// below it.
std::string host_locked(const std::string& meta_root, std::string_view body)
{
    const std::string folder = meta_root.substr(0, std::max<std::size_t>(1, meta_root.rfind('/')));
    const std::string w = shlex_quote(folder);
    const std::string r = shlex_quote(meta_root.substr(meta_root.rfind('/') + 1));
    const std::string gone = "{ echo 'workspace folder missing' >&2; exit 92; }";
    const std::string wait = std::to_string(HOST_LOCK_WAIT_S);
    std::string script = std::string(MKDIR_LOCK_RELEASE) + "cd " + w + " 2>/dev/null || { [ -d " + w + " ] || " + gone +
                         "; echo 'cannot enter the workspace folder' >&2; exit 1; }; [ -d " + r +
                         " ] || mkdir " + r + " 2>/dev/null || [ -d " + r + " ] || exit 92; k=; exec 9>>" + r +
                         "/.write-lock || exit 91; if command -v flock >/dev/null 2>&1; then flock -w " + wait +
                         " 9 || exit 91; elif command -v perl >/dev/null 2>&1; then perl -e "
                         "'use Fcntl qw(:flock); $SIG{ALRM} = sub { exit 1 }; alarm " + wait +
                         "; open(my $f, \">>&=\", 9) or exit 1; flock($f, LOCK_EX) or exit 1' || exit 91; else " +
                         mkdir_lock_prelude(r) + "fi; [ -d " + w + " ] || { mkdir_lock_release; " + gone + "; }; (\n";
    script += body;
    script += "\n); r=$?; mkdir_lock_release; exit $r";
    return script;
}

/// `full` (a path below the meta root) as the write commands name it: from
/// the workspace folder host_locked has entered, ".plimo/..." (never an
/// option's shape), so no write can make the folder again by its name.
std::string on_host(std::string_view meta_root, const std::string& full)
{
    return full.substr(meta_root.rfind('/') + 1);
}

std::optional<std::int64_t> whole_number(std::string_view text) noexcept
{
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::vector<std::string_view> fields_of(std::string_view text)
{
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < text.size()) {
        at = text.find_first_not_of(" \t\r\n", at);
        if (at == std::string_view::npos)
            break;
        std::size_t end = text.find_first_of(" \t\r\n", at);
        if (end == std::string_view::npos)
            end = text.size();
        fields.push_back(text.substr(at, end - at));
        at = end;
    }
    return fields;
}

/// The nanoseconds of a GNU "%y" time ("2026-12-17 10:22:32.845785887
/// +0000"): the digits after the "." of its clock field, padded or cut to
/// nine; 0 when it has none.
std::int64_t fraction_ns(std::string_view clock)
{
    const std::size_t dot = clock.find('.');
    if (dot == std::string_view::npos)
        return 0;
    std::string digits;
    for (char c : clock.substr(dot + 1)) {
        if (c < '0' || c > '9')
            break;
        if (digits.size() < 9)
            digits += c;
    }
    digits.resize(9, '0');
    return whole_number(digits).value_or(0);
}

// The GNU form first (size, whole seconds and the full time, whose fraction
// gives nanoseconds where the file system keeps them), the BSD form (whole
// seconds) when it fails; links are followed as on local disk. One round
// trip either way.
/// The checksum POSIX `cksum` prints first: CRC-32 of polynomial 0x04C11DB7
/// over the bytes and then the length's bytes (low first), complemented.
std::uint32_t posix_cksum(std::string_view data) noexcept
{
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i << 24;
            for (int bit = 0; bit < 8; ++bit)
                c = (c & 0x80000000U) != 0 ? (c << 1) ^ 0x04C11DB7U : c << 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0;
    auto add = [&](unsigned char byte) { crc = (crc << 8) ^ table[((crc >> 24) ^ byte) & 0xFFU]; };
    for (char c : data)
        add(static_cast<unsigned char>(c));
    for (std::size_t n = data.size(); n != 0; n >>= 8)
        add(static_cast<unsigned char>(n & 0xFFU));
    return ~crc;
}

std::string remote_stat_command(std::string_view quoted_path)
{
    return "stat -L -c '%s %Y %y' " + std::string(quoted_path) + " 2>/dev/null || stat -L -f '%z %m' "
           + std::string(quoted_path);
}

/// Parses one reply of remote_stat_command; nullopt when it does not hold
/// the numbers.
std::optional<StatPair> parse_remote_stat(std::string_view reply)
{
    const auto fields = fields_of(reply);
    if (fields.size() < 2)
        return std::nullopt;
    auto size = whole_number(fields[0]);
    auto seconds = whole_number(fields[1]);
    if (!size || !seconds)
        return std::nullopt;
    const std::int64_t ns = fields.size() >= 4 ? fraction_ns(fields[3]) : 0;
    return StatPair{.mtime_ns = *seconds * 1'000'000'000 + ns, .size = *size};
}

/// Runs `command` on the host; nullopt when it failed there (a lost master
/// is thrown: the caller's reads must not take it for a missing file).
std::optional<mcp_os::RemoteResult> run_unless_failed(mcp_os::SshConnection& conn, const std::string& command)
{
    try {
        return conn.run(command, {.road = ON_CHANNEL});
    } catch (const SshNotConnectedError&) {
        throw;
    } catch (const SshError&) {
        return std::nullopt;
    }
}

/// The answer of a command that prints a file's stat on its first line and
/// then (some of) its bytes, exiting 98 when there is no regular file.
struct StatHeaded {
    mcp_os::RemoteResult result;
    std::size_t newline = 0;  // where the stat's line ends in result.out
    StatPair stat;
};

/// Runs such a command; nullopt when there is no regular file, the host's
/// answer holds no stat, or the command failed on the host (a lost master
/// is thrown).
std::optional<StatHeaded> run_stat_headed(mcp_os::SshConnection& conn, const std::string& command)
{
    std::optional<mcp_os::RemoteResult> ran = run_unless_failed(conn, command);
    if (!ran)
        return std::nullopt;
    mcp_os::RemoteResult result = std::move(*ran);
    if (result.returncode == 98)
        return std::nullopt;
    const std::size_t nl = result.out.find('\n');
    if (nl == std::string::npos)
        return std::nullopt;
    auto stat = parse_remote_stat(common::decode_utf8_replace(std::string_view(result.out).substr(0, nl)));
    if (!stat)
        return std::nullopt;
    return StatHeaded{.result = std::move(result), .newline = nl, .stat = *stat};
}

// The commands of the writes. Each ends with status 0 when its write is
// made and leaves by `exit` otherwise, so a group can run them one after
// another in one shell; each takes its bytes from `input`, a shell command
// that prints them ("cat", standard input, for a single call). Host
// processes are what a command costs beyond its round trip, so the common
// case spawns few: a folder is made only when missing, a mode is copied
// only when it is not the 0600 every created file has.

// "$(tail -c 1)" drops a last "\n", so it is empty exactly when the file
// already ends a line (or is empty).
std::string append_line_script(const std::string& full, std::string_view input)
{
    const std::string d = shlex_quote(full.substr(0, full.rfind('/')));
    const std::string f = shlex_quote(full);
    return "[ -d " + d + " ] || mkdir -p " + d + " || exit 1; umask 077; { if [ -s " + f +
           " ] && [ -n \"$(tail -c 1 " + f + ")\" ]; then printf '\\n'; fi; " + std::string(input) + "; } >> " + f +
           " || exit 1; ";
}

// The folder, the new bytes into a temporary beside the target, the
// target's mode, the move. A client killed in mid-transfer leaves its
// command reading a short input that ends like a whole one, so the
// temporary's size is checked before the move (unless `input` is a shell
// builtin, whose status tells): the target never takes part of the bytes.
// Exit 95: no folder; 97: the target is a directory; 96: the bytes did not
// all arrive; 1: the move failed. `t` is the temporary's quoted path. With
// `known_mode` (a group's shared stat, see write_group) the target's mode
// is taken from that variable when the stat answered ("$g_sok" set; the
// variable is empty when the target did not exist).
std::string replace_script(const std::string& full, std::size_t size, std::string_view input, bool input_checked,
                           const std::string& t, std::string_view known_mode = {})
{
    const std::string d = shlex_quote(full.substr(0, full.rfind('/')));
    const std::string f = shlex_quote(full);
    std::string script = "[ -d " + d + " ] || mkdir -p " + d + " || exit 95; [ -d " + f +
                         " ] && exit 97; umask 077; if { " + std::string(input) + "; } > " + t +
                         (input_checked ? "" : " && [ $(wc -c < " + t + ") -eq " + std::to_string(size) + " ]") +
                         "; then :; else rm -f " + t + "; exit 96; fi; ";
    if (!known_mode.empty()) {
        const std::string m = "\"$" + std::string(known_mode) + "\"";
        script += "if [ -n \"$g_sok\" ]; then [ -z " + m + " ] || [ " + m + " = 600 ] || chmod " + m + " " + t +
                  " 2>/dev/null; el";
    }
    script += "if [ -f " + f + " ] && m=$(stat -L -c %a " + f + " 2>/dev/null || stat -L -f %Lp " + f +
              " 2>/dev/null); then [ \"$m\" = 600 ] || chmod \"$m\" " + t + " 2>/dev/null; fi; mv -f " + t + " " + f +
              " || { rm -f " + t + "; exit 1; }; ";
    return script;
}

/// What a conditional splice checks, writes and moves: the pieces of
/// replace_range_if_script, which a group also uses apart.
struct RangeSplice {
    std::string f;  ///< the target, quoted
    std::string t;  ///< its temporary, quoted
    std::int64_t start_byte = 0;
    std::int64_t end_byte = 0;
    std::int64_t expected_size = 0;
    std::int64_t new_size = 0;
    std::uint32_t crc = 0;  ///< posix_cksum of the expected bytes
    std::size_t expected_bytes = 0;
    bool whole = false;  ///< the range is the whole file
    bool writes = false; ///< the replacement differs from the expected bytes
    /// The range ends the file and the replacement is the expected bytes and
    /// more: the write is an append of the rest, the file is not copied.
    bool appends = false;

    RangeSplice(const std::string& full, std::string temporary, std::int64_t start, std::string_view expected,
                std::int64_t size, std::string_view replacement)
        : f(shlex_quote(full)), t(std::move(temporary)), start_byte(start),
          end_byte(start + static_cast<std::int64_t>(expected.size())), expected_size(size),
          new_size(size - static_cast<std::int64_t>(expected.size()) + static_cast<std::int64_t>(replacement.size())),
          crc(posix_cksum(expected)), expected_bytes(expected.size()), whole(start == 0 && end_byte == size),
          writes(replacement != expected),
          appends(end_byte == size && replacement.size() > expected.size() && replacement.starts_with(expected))
    {
    }

    /// The bytes `input` prints appended to the target once they have all
    /// arrived (`count` of them, staged in the temporary first): a client
    /// killed in mid-transfer never leaves half a row at the file's end.
    [[nodiscard]] std::string append(std::string_view input, std::size_t count) const
    {
        return "umask 077; if { " + std::string(input) + "; } > " + t + " && [ $(wc -c < " + t + ") -eq " +
               std::to_string(count) + " ]; then :; else rm -f " + t + "; exit 96; fi; cat " + t + " >> " + f +
               " || { rm -f " + t + "; exit 1; }; rm -f " + t + "; ";
    }

    /// Exit 94 unless the file has the expected size and range; sets m to
    /// its mode. One stat gives the size and the mode (GNU stat, else BSD).
    [[nodiscard]] std::string check() const
    {
        return "[ -f " + f + " ] || exit 94; s=$(stat -L -c '%s %a' " + f + " 2>/dev/null || stat -L -f '%z %Lp' " + f +
               ") || exit 94; m=${s##* }; [ \"${s%% *}\" -eq " + std::to_string(expected_size) +
               " ] 2>/dev/null || exit 94; c=$(" + range_bytes() + "cksum" + (whole ? " < " + f : std::string()) +
               ") || exit 94; [ \"${c%% *}\" = " + std::to_string(crc) + " ] || exit 94; ";
    }

    /// A pipeline's start that prints the range ("" for the whole file,
    /// which cksum reads itself). A range that reaches the file's end needs
    /// no `head`: host processes are what the command costs beyond its
    /// round trip.
    [[nodiscard]] std::string range_bytes() const
    {
        if (whole)
            return {};
        std::string cmd = "tail -c +" + std::to_string(start_byte + 1) + " " + f + " | ";
        if (end_byte != expected_size)
            cmd += "head -c " + std::to_string(expected_bytes) + " | ";
        return cmd;
    }

    /// The commands that print the new file, `input` printing the
    /// replacement.
    [[nodiscard]] std::string parts(std::string_view input) const
    {
        std::string out;
        if (start_byte > 0)
            out += "head -c " + std::to_string(start_byte) + " " + f + " && ";
        out += "{ " + std::string(input) + "; }";
        if (end_byte < expected_size)
            out += " && tail -c +" + std::to_string(end_byte + 1) + " " + f;
        return out;
    }

    /// The new file into the temporary; with `size_check`, its size is
    /// checked too (exit 96).
    [[nodiscard]] std::string build(std::string_view input, bool size_check) const
    {
        std::string out = "umask 077; if { " + parts(input) + "; } > " + t + "; then :; else rm -f " + t + "; exit 1; fi; ";
        if (size_check)
            out += "[ $(wc -c < " + t + ") -eq " + std::to_string(new_size) + " ] || { rm -f " + t + "; exit 96; }; ";
        return out;
    }

    /// The temporary takes the mode in `mode` (a quoted shell word) and
    /// is moved over the target.
    [[nodiscard]] std::string move(std::string_view mode) const
    {
        const std::string m(mode);
        return "[ " + m + " = 600 ] || chmod " + m + " " + t + " 2>/dev/null; mv -f " + t + " " + f + " || { rm -f " + t +
               "; exit 1; }; ";
    }
};

// Exit 94: the file is missing or no longer the one the caller knows (its
// size, or the checksum of the range). The splice is replace_range's, and as
// in a whole-file replacement the temporary must have its full size before
// the move: a client killed mid-transfer leaves a short input that ends like
// a whole one (exit 96). A replacement equal to the expected bytes only
// checks.
std::string replace_range_if_script(const RangeSplice& r, std::string_view input, bool input_checked)
{
    std::string script = r.check();
    if (!r.writes)
        return script;
    return script + r.build(input, !(r.whole && input_checked)) + r.move("\"$m\"");
}

/// A range check replace_range_if answers "differs" to without asking.
bool range_check_refused(const MetaWrite& w) noexcept
{
    return w.start_byte < 0 || w.expected_size < w.start_byte + static_cast<std::int64_t>(w.expected.size());
}

/// The error of a group's write that stopped with `rc` (its own command's
/// exit status), as its single call throws it; null for a range check that
/// found the file changed.
std::exception_ptr group_write_error(const MetaWrite& w, const std::string& full, int rc, std::string_view err)
{
    switch (w.kind) {
    case MetaWrite::Kind::AppendLine:
        if (rc == 94 && !w.absent_bytes.empty())
            return nullptr;
        return std::make_exception_ptr(MetaWriteError("append " + full + ": " + host_text(err, "append failed")));
    case MetaWrite::Kind::Replace:
        if (rc == 95)
            return std::make_exception_ptr(SshError(host_text(err, "mkdir failed")));
        if (rc == 97)
            return std::make_exception_ptr(MetaWriteError("replace " + full + ": Is a directory"));
        if (rc == 96)
            return std::make_exception_ptr(
                MetaWriteError("replace " + full + ": " + host_text(err, "the bytes did not all arrive")));
        return std::make_exception_ptr(MetaWriteError("replace " + full + ": " + host_text(err, "mv failed")));
    case MetaWrite::Kind::ReplaceRangeIf:
        if (rc == 94)
            return nullptr;
        return std::make_exception_ptr(MetaWriteError(
            "replace range " + full + ": " +
            host_text(err, rc == 96 ? "the bytes did not all arrive" : "splice failed")));    case MetaWrite::Kind::Remove:
        return std::make_exception_ptr(MetaWriteError("remove " + full + ": " + host_text(err, "rm failed")));
    }
    return nullptr;
}

// --- A write group's plan ----------------------------------------------------------------------

/// Whether a group's write sends bytes: a removal sends none, nor does a
/// range check whose replacement is the expected bytes.
bool group_write_sends(const MetaWrite& w) noexcept
{
    return w.kind != MetaWrite::Kind::Remove && !(w.kind == MetaWrite::Kind::ReplaceRangeIf && w.data == w.expected);
}

/// How many of `writes` the group makes: a range the single call refuses
/// without asking ends the group there.
std::size_t group_extent(const std::vector<MetaWrite>& writes) noexcept
{
    std::size_t count = 0;
    while (count < writes.size() &&
           !(writes[count].kind == MetaWrite::Kind::ReplaceRangeIf && range_check_refused(writes[count])))
        ++count;
    return count;
}

/// Where a group's write takes its bytes from: its own text in the
/// command, or a slice of the sent input at `offset`.
struct GroupSource {
    bool inline_text = false;
    std::size_t offset = 0;
};

/// What the steps of one write group share: its writes' paths, where each
/// write's bytes come from, the checks made ahead of the first write and
/// the pieces of the script that makes them.
struct GroupPlan {
    std::size_t count = 0;
    std::vector<std::string> fulls;  ///< as errors name them
    std::vector<std::string> heres;  ///< as the command names them

    std::vector<GroupSource> sources;
    std::string input;               ///< the bytes sent as standard input
    std::size_t sent_items = 0;      ///< the writes that take a slice of it
    std::string p;                   ///< the sent bytes' temporary, quoted
    std::vector<std::string> slices; ///< the command that prints each write's bytes

    std::vector<std::optional<RangeSplice>> splices;
    std::vector<bool> ahead;         ///< checked before the first write
    std::vector<bool> prebuilt;      ///< its new file made ahead too
    std::string range_stdin;         ///< the one range cksum reads on its standard input
    std::vector<std::string> range_fds; ///< whole files cksum opens
    std::string expected_sums;       ///< what the one cksum prints when nothing changed
    std::string sum_operands;
    std::string sum_redirects;
};

/// The whole read a group makes first, when it makes one.
struct GroupRead {
    std::string quoted; ///< as the command names it
    std::string mark;   ///< ends the file's bytes in the answer
};

// Small text goes in the command, printed by the shell itself; the rest
// is sent as standard input and kept in a temporary on the host before
// any write is made, so a client killed while sending changes nothing.
// Each write then takes its slice of the temporary.
void plan_group_sources(GroupPlan& plan, const std::vector<MetaWrite>& writes)
{
    plan.sources.assign(plan.count, GroupSource{});
    std::size_t inlined = 0;
    for (std::size_t i = 0; i < plan.count; ++i) {
        const MetaWrite& w = writes[i];
        if (!group_write_sends(w))
            continue;
        if (w.data.size() <= GROUP_INLINE_MAX && inlined + w.data.size() <= GROUP_INLINE_TOTAL &&
            w.data.find('\0') == std::string::npos) {
            plan.sources[i].inline_text = true;
            inlined += w.data.size();
            continue;
        }
        plan.sources[i].offset = plan.input.size();
        plan.input += w.data;
        ++plan.sent_items;
    }
    plan.p = shlex_quote(temporary_beside(plan.heres.front()));
    // The first slice is the file's head, the last its tail: one process each.
    plan.slices.assign(plan.count, std::string());
    for (std::size_t i = 0, seen = 0; i < plan.count; ++i) {
        const MetaWrite& w = writes[i];
        if (!group_write_sends(w))
            continue;
        if (plan.sources[i].inline_text) {
            plan.slices[i] = "printf '%s' " + shlex_quote(w.data);
            continue;
        }
        ++seen;
        if (plan.sources[i].offset == 0) {
            plan.slices[i] = "head -c " + std::to_string(w.data.size()) + " \"$p\"";
            continue;
        }
        const std::string tail = "tail -c +" + std::to_string(plan.sources[i].offset + 1) + " \"$p\"";
        plan.slices[i] = seen == plan.sent_items ? tail : tail + " | head -c " + std::to_string(w.data.size());
    }
}

// The checks of the writes whose files no earlier write of the group
// touches are made before the first write, where they share processes:
// one stat for every size and mode (the sent bytes' temporary, the
// splices' targets and new files, the replaced files), one cksum for
// every range. What a write's file holds then it still holds at its
// turn: the group holds the paths' locks and this process is the only
// writer. The shared checks only ever let a write skip its own: when
// one does not answer as expected (a file changed, a host whose tools
// print otherwise), each write makes its own checks at its turn, as
// alone, and refuses as it would alone.
void plan_group_checks(GroupPlan& plan, const std::vector<MetaWrite>& writes)
{
    plan.splices.assign(plan.count, std::nullopt);
    plan.ahead.assign(plan.count, false);
    plan.prebuilt.assign(plan.count, false);
    std::set<std::string> touched;
    for (std::size_t i = 0; i < plan.count; ++i) {
        const MetaWrite& w = writes[i];
        const bool first_touch = touched.insert(plan.heres[i]).second;
        if (w.kind != MetaWrite::Kind::ReplaceRangeIf) {
            plan.ahead[i] = first_touch && w.kind == MetaWrite::Kind::Replace;
            continue;
        }
        plan.splices[i].emplace(plan.heres[i], shlex_quote(temporary_beside(plan.heres[i])), w.start_byte, w.expected,
                                w.expected_size, w.data);
        const RangeSplice& r = *plan.splices[i];
        if (!first_touch)
            continue;
        if (r.whole && plan.range_fds.size() < 7) {
            plan.range_fds.push_back(r.f);
        } else if (!r.whole && plan.range_stdin.empty()) {
            plan.range_stdin = r.range_bytes();
        } else {
            continue;
        }
        plan.ahead[i] = true;
        // With the sent bytes on the host (and the umask their stage set),
        // the new file is made ahead too, so the shared stat checks its size.
        plan.prebuilt[i] = r.writes && plan.sent_items > 0;
    }
    // The one cksum's operands (the standard input's range first, then each
    // whole file on a descriptor of its own) and the sums it prints for them.
    for (std::size_t i = 0; i < plan.count; ++i)
        if (plan.ahead[i] && plan.splices[i] && !plan.splices[i]->whole) {
            plan.expected_sums = std::to_string(plan.splices[i]->crc) + " " +
                                 std::to_string(plan.splices[i]->expected_bytes) + " -";
            plan.sum_operands = " -";
        }
    std::size_t fd = 3;
    for (std::size_t i = 0; i < plan.count; ++i)
        if (plan.ahead[i] && plan.splices[i] && plan.splices[i]->whole) {
            const std::string n = std::to_string(fd++);
            plan.expected_sums += (plan.expected_sums.empty() ? "" : "\n") + std::to_string(plan.splices[i]->crc) +
                                  " " + std::to_string(plan.splices[i]->expected_bytes) + " /dev/fd/" + n;
            plan.sum_operands += " /dev/fd/" + n;
            plan.sum_redirects += " " + n + "< " + plan.splices[i]->f;
        }
}

// The read first: "A" and the end mark (nothing there), or "G", the
// file's bytes and the end mark on a line of its own; a file there that
// cat cannot read ends the command with 93 before any write.
std::string group_read_script(const GroupRead& read)
{
    const std::string& rf = read.quoted;
    return "if [ -e " + rf + " ] || [ -L " + rf + " ]; then printf 'G\\n'; cat -- " + rf +
           " || exit 93; printf '\\n" + read.mark + "\\n'; else printf 'A\\n" + read.mark + "\\n'; fi; ";
}

// The script's variables, and the temporaries the exit removes. A splice
// checked ahead names its text in two places (made ahead or at its turn,
// and as alone): the text rides in the command once, in a variable.
std::string group_variables_script(GroupPlan& plan, const std::vector<MetaWrite>& writes, std::string& temporaries)
{
    std::string script = "i=-1; g_ok=; g_sok=; g_s=; g_c=; ";
    for (std::size_t i = 0; i < plan.count; ++i)
        if (plan.ahead[i] && plan.splices[i] && plan.splices[i]->writes && plan.sources[i].inline_text) {
            script += "g_d" + std::to_string(i) + "=" + shlex_quote(writes[i].data) + "; ";
            plan.slices[i] = "printf '%s' \"$g_d" + std::to_string(i) + "\"";
        }
    // The new files made ahead go with the exit, as the sent bytes do; the
    // trap names them by variable, its text being quoted itself.
    for (std::size_t i = 0; i < plan.count; ++i)
        if (plan.prebuilt[i]) {
            script += "g_t" + std::to_string(i) + "=" + plan.splices[i]->t + "; ";
            temporaries += " \"$g_t" + std::to_string(i) + "\"";
        }
    // Where the exit runs an rm anyway, a removal rides on it: its variable
    // is set only at its turn, so a group that stops before leaves the file.
    for (std::size_t i = 0; i < plan.count; ++i)
        if (plan.sent_items > 0 && writes[i].kind == MetaWrite::Kind::Remove) {
            const std::string v = "g_r" + std::to_string(i);
            script += v + "=; ";
            temporaries += " ${" + v + ":+\"$" + v + "\"}";
        }
    return script;
}

// The exit trap prints the index of the write that stopped the group (-1
// before the writes: 95, no folder for the temporary; 96, the bytes did
// not all arrive); the sent bytes are staged before any write, and the new
// files made ahead follow (one that fails is made again at its turn).
std::string group_stage_script(const GroupPlan& plan, const std::string& temporaries)
{
    std::string script;
    if (plan.sent_items > 0) {
        const std::string d = shlex_quote(plan.heres.front().substr(0, plan.heres.front().rfind('/')));
        script += "p=" + plan.p + "; trap 'r=$?; rm -f \"$p\"" + temporaries +
                  "; [ $r -eq 0 ] || echo $i; exit $r' EXIT; [ -d " + d + " ] || mkdir -p " + d +
                  " || exit 95; umask 077; cat > \"$p\" || exit 96; ";
    } else {
        script += "trap 'r=$?; [ $r -eq 0 ] || echo $i; exit $r' EXIT; ";
    }
    for (std::size_t i = 0; i < plan.count; ++i)
        if (plan.prebuilt[i])
            script += "[ -f " + plan.splices[i]->f + " ] && { " + plan.splices[i]->parts(plan.slices[i]) + "; } > " +
                      plan.splices[i]->t + " 2>/dev/null; ";
    return script;
}

// The shared stat: each existing file in turn, its size and mode on a
// line of their own; the stat answered when every file got its line.
std::string group_stat_script(const GroupPlan& plan)
{
    struct Stated {
        std::string label;
        std::string path;  // quoted
    };
    std::vector<Stated> stated;
    if (plan.sent_items > 0)
        stated.push_back({"p", "\"$p\""});
    for (std::size_t i = 0; i < plan.count; ++i) {
        if (!plan.ahead[i])
            continue;
        stated.push_back({std::to_string(i), plan.splices[i] ? plan.splices[i]->f : shlex_quote(plan.heres[i])});
        if (plan.prebuilt[i])
            stated.push_back({"t" + std::to_string(i), plan.splices[i]->t});
    }
    if (stated.empty())
        return {};
    std::string script = "set --; ";
    for (const Stated& st : stated)
        script += "g_e" + st.label + "=; g_z" + st.label + "=; g_m" + st.label + "=; [ -f " + st.path +
                  " ] && { set -- \"$@\" " + st.path + "; g_e" + st.label + "=1; }; ";
    // GNU stat's form first; BSD's only where that is unknown (on a GNU
    // host it fails, its format taken for a file).
    script += "[ $# -eq 0 ] || g_s=$(stat -L -c '%s %a' \"$@\" 2>/dev/null) || "
              "g_s=$(stat -L -f '%z %Lp' \"$@\" 2>/dev/null) || g_s=; g_n=$#; set -- $g_s; if [ $# -eq $((g_n * 2)) ]; then g_sok=1; ";
    for (const Stated& st : stated)
        script += "if [ -n \"$g_e" + st.label + "\" ]; then g_z" + st.label + "=$1; g_m" + st.label +
                  "=$2; shift 2; fi; ";
    script += "fi; ";
    return script;
}

// The sent bytes' size, and the one cksum of the ranges checked ahead
// once the shared stat found each file at its size.
std::string group_sums_script(const GroupPlan& plan)
{
    std::string script;
    if (plan.sent_items > 0)
        script += "[ \"$g_zp\" = " + std::to_string(plan.input.size()) + " ] || [ $(wc -c < \"$p\") -eq " +
                  std::to_string(plan.input.size()) + " ] || exit 96; ";
    if (plan.expected_sums.empty())
        return script;
    std::string sizes = "[ -n \"$g_sok\" ]";
    for (std::size_t i = 0; i < plan.count; ++i) {
        if (!plan.ahead[i] || !plan.splices[i])
            continue;
        const RangeSplice& r = *plan.splices[i];
        sizes += " && [ \"$g_z" + std::to_string(i) + "\" = " + std::to_string(r.expected_size) + " ]";
        if (plan.prebuilt[i])
            sizes += " && [ \"$g_zt" + std::to_string(i) + "\" = " + std::to_string(r.new_size) + " ]";
    }
    script += "if " + sizes + "; then g_c=$({ " + plan.range_stdin + "cksum" + plan.sum_operands +
              plan.sum_redirects + "; } 2>/dev/null); [ \"$g_c\" = " + shlex_quote(plan.expected_sums) +
              " ] && g_ok=1; fi; ";
    return script;
}

// Write `i` at its turn, with its own checks unless the shared ones
// answered for it.
std::string group_write_script(const GroupPlan& plan, const MetaWrite& w, std::size_t i)
{
    const std::string& here = plan.heres[i];
    const std::string& slice = plan.slices[i];
    const bool inline_text = plan.sources[i].inline_text;
    std::string script = "i=" + std::to_string(i) + "; ";
    switch (w.kind) {
    case MetaWrite::Kind::AppendLine:
        // A guarded append: any answer but grep's "not there" (1), a
        // tool missing on the host included, stops the group here for
        // the caller to look for itself.
        if (!w.absent_bytes.empty())
            script += "tail -c " + std::to_string(std::max<std::int64_t>(0, w.absent_window)) + " " +
                      shlex_quote(here) + " 2>/dev/null | grep -q -F -e " + shlex_quote(w.absent_bytes) +
                      "; [ $? -eq 1 ] || exit 94; ";
        script += append_line_script(here, slice);
        break;
    case MetaWrite::Kind::Replace:
        script += replace_script(here, w.data.size(), slice, inline_text, shlex_quote(temporary_beside(here)),
                                 plan.ahead[i] ? "g_m" + std::to_string(i) : std::string());
        break;
    case MetaWrite::Kind::ReplaceRangeIf: {
        const RangeSplice& r = *plan.splices[i];
        const std::string alone = replace_range_if_script(r, slice, inline_text);
        if (!plan.ahead[i]) {
            script += alone;
            break;
        }
        std::string checked;
        if (r.writes) {
            if (!plan.prebuilt[i])
                checked += r.build(slice, !(r.whole && inline_text));
            checked += r.move("\"$g_m" + std::to_string(i) + "\"");
        }
        script += "if [ -n \"$g_ok\" ]; then " + (checked.empty() ? std::string(":; ") : checked) + "else " + alone +
                  "fi; ";
        break;
    }
    case MetaWrite::Kind::Remove:
        // As remove() alone: a file left behind is harmless and ends
        // nothing.
        if (plan.sent_items > 0)
            script += "g_r" + std::to_string(i) + "=" + shlex_quote(here) + "; ";
        else
            script += "rm -f " + shlex_quote(here) + " 2>/dev/null; ";
        break;
    }
    return script;
}

// The group's command: the read (when there is one), the variables, the
// stage of the sent bytes and the trap, the shared checks, then each write
// in turn. The first write that fails ends the group with its own status.
std::string group_script(GroupPlan& plan, const std::vector<MetaWrite>& writes, const GroupRead* read)
{
    std::string script = read != nullptr ? group_read_script(*read) : std::string();
    std::string temporaries;
    script += group_variables_script(plan, writes, temporaries);
    script += group_stage_script(plan, temporaries);
    script += group_stat_script(plan);
    script += group_sums_script(plan);
    for (std::size_t i = 0; i < plan.count; ++i)
        script += group_write_script(plan, writes[i], i);
    script += "exit 0";
    return script;
}

/// The group's outcome from its command's status and what the host printed
/// after the read's frame (`rest`): all done, the write the trap named
/// stopped with its own error, or nothing known done.
MetaGroupOutcome group_answer(const GroupPlan& plan, const std::vector<MetaWrite>& writes,
                              const mcp_os::RemoteResult& result, std::string_view rest)
{
    MetaGroupOutcome outcome;
    if (result.returncode == 0) {
        outcome.done = plan.count;
        return outcome;
    }
    const std::optional<std::int64_t> at = whole_number(common::strip(common::decode_utf8_replace(rest)));
    if (!at || *at < 0 || static_cast<std::size_t>(*at) >= plan.count) {
        // Nothing was made (no folder, bytes missing), or how far the host
        // got is unknown (a killed command).
        if (result.returncode == 95 && at == -1)
            outcome.error = std::make_exception_ptr(SshError(host_text(result.err, "mkdir failed")));
        else
            outcome.error = std::make_exception_ptr(MetaWriteError(
                "write group " + plan.fulls.front() + ": " +
                host_text(result.err, result.returncode == 96 && at == -1
                                          ? std::string("the bytes did not all arrive")
                                          : "exit status " + std::to_string(result.returncode))));
        return outcome;
    }
    outcome.done = static_cast<std::size_t>(*at);
    outcome.error = group_write_error(writes[outcome.done], plan.fulls[outcome.done], result.returncode, result.err);
    return outcome;
}

} // namespace

RemoteMetaStore::RemoteMetaStore(mcp_os::SshConnection conn, std::string_view remote_root)
    : conn_(std::move(conn))
{
    std::string root = mcp_os::SshConnection::normpath(common::strip(remote_root).empty()
                                                           ? std::string_view(mcp_os::DATA_DIR_NAME)
                                                           : remote_root);
    const std::size_t slash = root.rfind('/');
    if (root.substr(slash + 1) != mcp_os::DATA_DIR_NAME)
        root = mcp_os::SshConnection::join(root, mcp_os::DATA_DIR_NAME);
    root_ = std::move(root);
}

std::string RemoteMetaStore::map(std::string_view rel) const
{
    meta_detail::refuse_unsafe_key(rel);
    // The trailing "/." keeps the normalisation's trim of white space away
    // from the key's last character: "a " names "a ", as on local disk.
    const std::string base = !rel.empty() && rel.front() == '/' ? std::string(rel) : root_ + "/" + std::string(rel);
    std::string full = mcp_os::remote_normpath(base + "/.");
    // The connection normalises every path it is given again, and that trim
    // would land a key ending in white space on another file.
    if (mcp_os::remote_normpath(full) != full)
        throw MetaPathError("meta path must not end in white space: " + common::py_repr(rel));
    if (full.size() <= root_.size() + 1 || full.compare(0, root_.size(), root_) != 0 || full[root_.size()] != '/')
        meta_detail::throw_outside_root(rel);
    return full;
}

std::string RemoteMetaStore::id() const
{
    const mcp_os::SshHost& host = conn_.host_cfg();
    return "ssh:" + host.user() + "@" + host.host() + ":" + std::to_string(host.port()) + ":" + root_;
}

// --- What reads learned ------------------------------------------------------------------------

class RemoteMetaStore::WriteMark {
public:
    WriteMark(RemoteMetaStore& store, std::string full) : store_(store), full_(std::move(full)) { bump(); }
    ~WriteMark() { bump(); }
    WriteMark(const WriteMark&) = delete;
    WriteMark& operator=(const WriteMark&) = delete;

private:
    void bump()
    {
        std::lock_guard lock(store_.known_mutex_);
        ++store_.write_counts_[full_];
        if (auto it = store_.known_.find(full_); it != store_.known_.end()) {
            if (it->second.content)
                store_.known_bytes_ -= it->second.content->size();
            store_.known_.erase(it);
        }
    }

    RemoteMetaStore& store_;
    std::string full_;
};

void RemoteMetaStore::set_read_fresh(std::chrono::milliseconds fresh)
{
    std::lock_guard lock(known_mutex_);
    fresh_ = fresh;
    known_.clear();
    known_bytes_ = 0;
}

std::optional<RemoteMetaStore::Known> RemoteMetaStore::known(const std::string& full)
{
    if (!MetaReadScope::active())
        return std::nullopt;
    // With the master down a read fails as its command would, never served
    // from what was learned while it was up.
    conn_.ensure_connected();
    std::lock_guard lock(known_mutex_);
    auto it = known_.find(full);
    if (it == known_.end())
        return std::nullopt;
    if (std::chrono::steady_clock::now() - it->second.at >= fresh_) {
        if (it->second.content)
            known_bytes_ -= it->second.content->size();
        known_.erase(it);
        return std::nullopt;
    }
    return it->second;
}

std::uint64_t RemoteMetaStore::write_count(const std::string& full)
{
    std::lock_guard lock(known_mutex_);
    auto it = write_counts_.find(full);
    return it == write_counts_.end() ? 0 : it->second;
}

void RemoteMetaStore::learn(const std::string& full, std::uint64_t count, const std::function<void(Known&)>& add)
{
    std::lock_guard lock(known_mutex_);
    if (fresh_.count() <= 0)
        return;
    // A write began since the read's command was sent (or is running): what
    // the read saw may be older than what the host holds now.
    auto counted = write_counts_.find(full);
    if ((counted == write_counts_.end() ? 0 : counted->second) != count || count % 2 != 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    auto [it, added] = known_.try_emplace(full);
    Known& k = it->second;
    if (!added && now - k.at >= fresh_) {
        if (k.content)
            known_bytes_ -= k.content->size();
        k = Known{};
        added = true;
    }
    // An entry is as fresh as its oldest fact.
    if (added)
        k.at = now;
    const std::size_t before = k.content ? k.content->size() : 0;
    add(k);
    // A later read that found the file outweighs an earlier one that did not.
    if (k.regular == true || k.content || (k.stat_known && k.stat))
        k.absent = false;
    if (k.content && k.content->size() > REMOTE_READ_KEEP_FILE)
        k.content.reset();
    known_bytes_ = known_bytes_ - before + (k.content ? k.content->size() : 0);
    if (known_bytes_ > REMOTE_READ_KEEP_TOTAL) {
        known_.clear();
        known_bytes_ = 0;
    }
}

// --- Reads ---------------------------------------------------------------------------------------

bool RemoteMetaStore::exists(std::string_view rel)
{
    const std::string full = map(rel);
    if (auto k = known(full)) {
        if (k->regular)
            return *k->regular;
        if (k->content)
            return true;
    }
    const std::uint64_t count = write_count(full);
    const bool regular = conn_.test(full, mcp_os::RemoteTest::RegularFile);
    // A false answer may be a failed ssh rather than the host's word.
    if (regular)
        learn(full, count, [](Known& k) { k.regular = true; });
    return regular;
}

std::string RemoteMetaStore::read_bytes(std::string_view rel)
{
    // One ssh command rather than an sftp session: the files read whole are
    // small side files, read on the way of a write. Exit 98: nothing there.
    const std::string full = map(rel);
    if (auto k = known(full); k && (k->content || k->absent)) {
        if (k->absent)
            throw common::FileError(ENOENT, "read", full);
        return std::move(*k->content);
    }
    const std::uint64_t count = write_count(full);
    const std::string f = shlex_quote(full);
    mcp_os::RemoteResult result =
        conn_.run("[ -e " + f + " ] || [ -L " + f + " ] || exit 98; exec cat -- " + f, {.road = ON_CHANNEL});
    if (result.returncode == 98)
        throw common::FileError(ENOENT, "read", full);
    if (result.returncode != 0)
        throw SshError("read " + full + ": " + host_text(result.err, "cat failed"));
    learn(full, count, [&result](Known& k) { k.content = result.out; });
    return std::move(result.out);
}

std::shared_ptr<std::mutex> RemoteMetaStore::path_lock(const std::string& full)
{
    std::lock_guard lock(locks_mutex_);
    auto& slot = path_locks_[full];
    if (!slot)
        slot = std::make_shared<std::mutex>();
    return slot;
}

mcp_os::RemoteResult RemoteMetaStore::run_write(std::string_view command, std::string input)
{
    mcp_os::RemoteResult result =
        conn_.run(host_locked(root_, command), {.input_bytes = std::move(input), .road = ON_CHANNEL});
    if (result.returncode == EXIT_ROOT_GONE) {
        root_gone_.store(true);
        const std::string folder = root_.substr(0, std::max<std::size_t>(1, root_.rfind('/')));
        throw common::FileError(ENOENT, "write", folder);
    }
    if (result.returncode == EXIT_LOCK_TIMEOUT)
        throw MetaWriteError("write under " + root_ + ": another writer held the host's write lock for " +
                             std::to_string(HOST_LOCK_WAIT_S) + " s");
    root_gone_.store(false);
    return result;
}

bool RemoteMetaStore::recheck_root()
{
    const std::string folder = root_.substr(0, std::max<std::size_t>(1, root_.rfind('/')));
    const mcp_os::RemoteResult result = conn_.run("[ -d " + shlex_quote(folder) + " ] || exit " +
                                                  std::to_string(EXIT_ROOT_GONE), {.road = ON_CHANNEL});
    if (result.returncode != 0 && result.returncode != EXIT_ROOT_GONE)
        throw SshError("look for " + folder + ": " + host_text(result.err, "test failed"));
    root_gone_.store(result.returncode == EXIT_ROOT_GONE);
    return root_gone_.load();
}

void RemoteMetaStore::write_bytes(std::string_view rel, std::string_view data, WriteMode mode)
{
    const std::string full = map(rel);
    const std::shared_ptr<std::mutex> serial = path_lock(full);
    std::lock_guard lock(*serial);
    const WriteMark mark(*this, full);
    const std::string here = on_host(root_, full);
    const std::string dir = here.substr(0, here.rfind('/'));
    if (mode == WriteMode::Append) {
        // One command per append: appends come many a second (run blobs,
        // transcript rows), each a round trip to the host. The umask applies
        // to this command only: a file it creates is 0600.
        auto result = run_write("[ -d " + shlex_quote(dir) + " ] || mkdir -p " + shlex_quote(dir) +
                                    " || exit 1; umask 077; cat >> " + shlex_quote(here),
                                std::string(data));
        if (result.returncode != 0)
            throw MetaWriteError("append " + full + ": " + host_text(result.err, "append failed"));
        return;
    }
    // One command for the whole replacement (replace_script).
    const std::string command = replace_script(here, data.size(), "cat", false, shlex_quote(temporary_beside(here)));
    const mcp_os::RemoteResult result = run_write(command, std::string(data));
    if (result.returncode == 95)
        throw SshError(host_text(result.err, "mkdir failed"));
    if (result.returncode == 97)
        throw MetaWriteError("replace " + full + ": Is a directory");
    if (result.returncode == 96)
        throw MetaWriteError("replace " + full + ": " + host_text(result.err, "the bytes did not all arrive"));
    if (result.returncode != 0)
        throw MetaWriteError("replace " + full + ": " + host_text(result.err, "mv failed"));
}

void RemoteMetaStore::replace_range(std::string_view rel, std::int64_t start_byte, std::int64_t end_byte,
                                    std::string_view replacement)
{
    const std::string full = map(rel);
    auto outside = [&](const std::string& size) {
        return std::out_of_range("replace range of " + std::string(rel) + ": [" + std::to_string(start_byte) + ", " +
                                 std::to_string(end_byte) + ") outside a file of " + size + " bytes");
    };
    if (start_byte < 0 || end_byte < start_byte)
        throw outside("any");
    const std::shared_ptr<std::mutex> serial = path_lock(full);
    std::lock_guard lock(*serial);
    const WriteMark mark(*this, full);
    const std::string here = on_host(root_, full);
    const std::string f = shlex_quote(here);
    const std::string t = shlex_quote(temporary_beside(here));
    // Exit 98: no regular file; 96: the range ends past the file (its size
    // printed). The copy runs under umask 077 and then takes the target's
    // mode (GNU stat, else BSD stat), as a whole-file replacement does; a
    // failed copy or move removes the temporary.
    const std::string command =
        "[ -f " + f + " ] || exit 98; n=$(stat -L -c %s " + f + " 2>/dev/null || stat -L -f %z " + f +
        ") || exit 98; if [ \"$n\" -lt " + std::to_string(end_byte) + " ]; then echo \"$n\"; exit 96; fi; umask 077; " +
        "if { head -c " + std::to_string(start_byte) + " " + f + " && cat && tail -c +" + std::to_string(end_byte + 1) +
        " " + f + "; } > " + t + "; then m=$(stat -L -c %a " + f + " 2>/dev/null || stat -L -f %Lp " + f +
        " 2>/dev/null) && chmod \"$m\" " + t + " 2>/dev/null; mv -f " + t + " " + f + " && exit 0; fi; rm -f " + t +
        "; exit 1";
    const mcp_os::RemoteResult result = run_write(command, std::string(replacement));
    if (result.returncode == 98)
        throw_not_found("replace_range", rel);
    if (result.returncode == 96)
        throw outside(common::strip(common::decode_utf8_replace(result.out)));
    if (result.returncode != 0)
        throw MetaWriteError("replace range " + full + ": " + host_text(result.err, "splice failed"));
}

std::optional<std::int64_t> RemoteMetaStore::replace_range_if(std::string_view rel, std::int64_t start_byte,
                                                              std::string_view expected, std::int64_t expected_size,
                                                              std::string_view replacement)
{
    if (start_byte < 0 || expected_size < start_byte + static_cast<std::int64_t>(expected.size()))
        return std::nullopt;
    const std::string full = map(rel);
    const std::shared_ptr<std::mutex> serial = path_lock(full);
    std::lock_guard lock(*serial);
    const WriteMark mark(*this, full);
    const std::int64_t new_size =
        expected_size - static_cast<std::int64_t>(expected.size()) + static_cast<std::int64_t>(replacement.size());
    const std::string here = on_host(root_, full);
    const RangeSplice splice(here, shlex_quote(temporary_beside(here)), start_byte, expected, expected_size,
                             replacement);
    // Checked and made under the host's lock: no other machine's write can
    // land between the check and this one.
    const std::string rest(splice.appends ? replacement.substr(expected.size()) : std::string_view());
    const std::string command = splice.appends ? splice.check() + splice.append("cat", rest.size())
                                               : replace_range_if_script(splice, "cat", false);
    const mcp_os::RemoteResult result =
        run_write(command, splice.appends            ? rest
                           : replacement == expected ? std::string()
                                                     : std::string(replacement));
    if (result.returncode == 96)
        throw MetaWriteError("replace range " + full + ": " + host_text(result.err, "the bytes did not all arrive"));
    if (result.returncode == 94)
        return std::nullopt;
    if (result.returncode != 0)
        throw MetaWriteError("replace range " + full + ": " + host_text(result.err, "splice failed"));
    return new_size;
}

void RemoteMetaStore::append_line(std::string_view rel, std::string_view line)
{
    const std::string full = map(rel);
    const std::shared_ptr<std::mutex> serial = path_lock(full);
    std::lock_guard lock(*serial);
    const WriteMark mark(*this, full);
    auto result = run_write(append_line_script(on_host(root_, full), "cat"), std::string(line));
    if (result.returncode != 0)
        throw MetaWriteError("append " + full + ": " + host_text(result.err, "append failed"));
}

MetaGroupOutcome RemoteMetaStore::write_group(const std::vector<MetaWrite>& writes)
{
    return run_group(writes, std::string(), nullptr);
}

MetaGroupOutcome RemoteMetaStore::write_group_after_read(const std::vector<MetaWrite>& writes, std::string_view read_rel,
                                                        std::optional<std::optional<std::string>>* read_out)
{
    std::string full;
    try {
        full = map(read_rel);
    } catch (...) {
        return MetaGroupOutcome{.done = 0, .error = std::current_exception()};
    }
    return run_group(writes, full, read_out);
}

MetaGroupOutcome RemoteMetaStore::run_group(const std::vector<MetaWrite>& writes, const std::string& read_full,
                                            std::optional<std::optional<std::string>>* read_out)
{
    MetaGroupOutcome outcome;
    GroupPlan plan;
    plan.count = group_extent(writes);
    if (plan.count == 0)
        return outcome;
    plan.fulls.reserve(plan.count);
    plan.heres.reserve(plan.count);
    try {
        for (std::size_t i = 0; i < plan.count; ++i) {
            plan.fulls.push_back(map(writes[i].rel));
            plan.heres.push_back(on_host(root_, plan.fulls.back()));
        }
    } catch (...) {
        outcome.error = std::current_exception();
        return outcome;
    }
    // Every path's lock, in one order (the map's) for every group: no two
    // groups wait for each other, and a single call holds one lock only.
    std::map<std::string, std::shared_ptr<std::mutex>> serial;
    for (const std::string& full : plan.fulls)
        serial.try_emplace(full, path_lock(full));
    std::vector<std::unique_lock<std::mutex>> held;
    held.reserve(serial.size());
    for (auto& [full, lock] : serial)
        held.emplace_back(*lock);
    std::vector<std::unique_ptr<WriteMark>> marks;
    marks.reserve(serial.size());
    for (const auto& [full, lock] : serial)
        marks.push_back(std::make_unique<WriteMark>(*this, full));

    plan_group_sources(plan, writes);
    plan_group_checks(plan, writes);
    std::optional<GroupRead> read;
    std::uint64_t read_count = 0;
    if (!read_full.empty()) {
        read.emplace(GroupRead{.quoted = shlex_quote(on_host(root_, read_full)),
                               .mark = common::random_chars(16, "abcdefghijklmnopqrstuvwxyz0123456789")});
        read_count = write_count(read_full);
    }
    const std::string script = group_script(plan, writes, read ? &*read : nullptr);

    mcp_os::RemoteResult result;
    try {
        result = run_write(script, std::move(plan.input));
    } catch (...) {
        outcome.error = std::current_exception();
        return outcome;
    }
    std::string_view rest = result.out;
    if (read) {
        const bool framed = learn_group_read(read_full, read_count, read->mark, rest, read_out);
        if (result.returncode == 93) {
            // The read came first and stopped the command: nothing written.
            outcome.error =
                std::make_exception_ptr(SshError("read " + read_full + ": " + host_text(result.err, "cat failed")));
            return outcome;
        }
        // A torn frame teaches nothing; how far the writes got is then told
        // by the status alone (a whole group, or not known).
        if (!framed)
            rest = result.returncode == 0 ? std::string_view() : std::string_view(result.out);
    }
    return group_answer(plan, writes, result, rest);
}

bool RemoteMetaStore::learn_group_read(const std::string& read_full, std::uint64_t read_count,
                                       const std::string& read_mark, std::string_view& rest,
                                       std::optional<std::optional<std::string>>* read_out)
{
    // The read's frame, learned when whole; the group's own answer follows
    // it.
    const std::string absent = "A\n" + read_mark + "\n";
    const std::string end = "\n" + read_mark + "\n";
    if (rest.starts_with(absent)) {
        learn(read_full, read_count, [](Known& k) {
            k.regular = false;
            k.stat_known = true;
            k.stat.reset();
            k.content.reset();
            k.absent = true;
        });
        rest.remove_prefix(absent.size());
        if (read_out != nullptr)
            read_out->emplace(std::nullopt);
        return true;
    }
    if (!rest.starts_with("G\n"))
        return false;
    const std::size_t stop = rest.find(end, 2);
    if (stop == std::string_view::npos)
        return false;
    std::string content(rest.substr(2, stop - 2));
    if (read_out != nullptr)
        read_out->emplace(content);
    learn(read_full, read_count, [&content](Known& k) {
        // Bytes read now outweigh a stat learned before them.
        if (k.stat_known && (!k.stat || k.stat->size != static_cast<std::int64_t>(content.size()))) {
            k.stat_known = false;
            k.stat.reset();
        }
        k.content = std::move(content);
    });
    rest.remove_prefix(stop + end.size());
    return true;
}

std::optional<StatPair> RemoteMetaStore::stat(std::string_view rel)
{
    const std::string full = map(rel);
    if (auto k = known(full); k && k->stat_known)
        return k->stat;
    const std::uint64_t count = write_count(full);
    try {
        auto result = conn_.run(remote_stat_command(shlex_quote(full)), {.road = ON_CHANNEL});
        std::optional<StatPair> pair;
        if (result.returncode == 0)
            pair = parse_remote_stat(common::decode_utf8_replace(result.out));
        learn(full, count, [&pair](Known& k) {
            k.stat_known = true;
            k.stat = pair;
        });
        return pair;
    } catch (const SshNotConnectedError&) {
        throw;
    } catch (const SshError&) {
        return std::nullopt;
    }
}

std::string RemoteMetaStore::read_head(std::string_view rel, std::int64_t max_bytes)
{
    const std::string full = map(rel);
    if (auto k = known(full); k && k->content)
        return k->content->substr(0, static_cast<std::size_t>(std::max<std::int64_t>(0, max_bytes)));
    mcp_os::RemoteResult result;
    try {
        result = conn_.run("head -c " + std::to_string(std::max<std::int64_t>(0, max_bytes)) + " " + shlex_quote(full),
                           {.road = ON_CHANNEL});
    } catch (const SshNotConnectedError&) {
        throw;
    } catch (const SshError&) {
        throw_not_found_nested("read_head", rel);
    }
    if (result.returncode != 0)
        throw_not_found("read_head", rel);
    return std::move(result.out);
}

std::string RemoteMetaStore::read_tail(std::string_view rel, std::int64_t max_bytes)
{
    const std::string full = map(rel);
    if (auto k = known(full); k && k->content) {
        const std::size_t n = std::min(k->content->size(), static_cast<std::size_t>(std::max<std::int64_t>(0, max_bytes)));
        return k->content->substr(k->content->size() - n);
    }
    mcp_os::RemoteResult result;
    try {
        result = conn_.run("tail -c " + std::to_string(std::max<std::int64_t>(0, max_bytes)) + " " + shlex_quote(full),
                           {.road = ON_CHANNEL});
    } catch (const SshNotConnectedError&) {
        throw;
    } catch (const SshError&) {
        throw_not_found_nested("read_tail", rel);
    }
    if (result.returncode != 0)
        throw_not_found("read_tail", rel);
    return std::move(result.out);
}

std::optional<StatPair> RemoteMetaStore::stat_file(std::string_view rel)
{
    const std::string full = map(rel);
    // A file read whole is a regular file, as exists() takes it.
    if (auto k = known(full); k && k->stat_known && (k->regular == true || k->content))
        return k->stat;
    const std::uint64_t count = write_count(full);
    const std::string f = shlex_quote(full);
    try {
        auto result = conn_.run("[ -f " + f + " ] || exit 98; " + remote_stat_command(f), {.road = ON_CHANNEL});
        if (result.returncode != 0)
            return std::nullopt;
        std::optional<StatPair> pair = parse_remote_stat(common::decode_utf8_replace(result.out));
        if (pair)
            learn(full, count, [&pair](Known& k) {
                k.regular = true;
                k.stat_known = true;
                k.stat = pair;
            });
        return pair;
    } catch (const SshNotConnectedError&) {
        throw;
    } catch (const SshError&) {
        return std::nullopt;
    }
}

std::optional<std::pair<StatPair, std::string>> RemoteMetaStore::stat_and_tail(std::string_view rel,
                                                                               std::int64_t max_bytes)
{
    const std::string full = map(rel);
    if (auto k = known(full); k && k->stat_known && k->stat && k->content) {
        const std::size_t n = std::min(k->content->size(), static_cast<std::size_t>(std::max<std::int64_t>(0, max_bytes)));
        return std::make_pair(*k->stat, k->content->substr(k->content->size() - n));
    }
    // The stat on its own line, then the tail's bytes; exit 98: no regular
    // file. The tail is cut where the stat says the file ends, so that its
    // bytes lie at the offsets the stat gives them even while another
    // writer appends: a caller may splice at those offsets.
    const std::string f = shlex_quote(full);
    const std::int64_t want = std::max<std::int64_t>(0, max_bytes);
    const std::string command = "[ -f " + f + " ] || exit 98; s=$(" + remote_stat_command(f)
                                + ") || exit 98; printf '%s\n' \"$s\"; z=${s%% *}; n=" + std::to_string(want)
                                + "; [ \"$z\" -gt \"$n\" ] || n=$z; tail -c +$((z - n + 1)) " + f
                                + " | head -c \"$n\"";
    auto headed = run_stat_headed(conn_, command);
    if (!headed)
        return std::nullopt;
    const mcp_os::RemoteResult& result = headed->result;
    const std::size_t nl = headed->newline;
    const std::optional<StatPair> pair = headed->stat;
    // Fewer bytes than the stat promised: the tail failed (the file went
    // or shrank after the stat).
    const auto got = static_cast<std::int64_t>(result.out.size() - nl - 1);
    if (result.returncode != 0 || got != std::min(want, std::max<std::int64_t>(0, pair->size)))
        throw_not_found("read_tail", rel);
    return std::make_pair(*pair, result.out.substr(nl + 1));
}

std::optional<std::pair<StatPair, std::optional<std::string>>> RemoteMetaStore::stat_and_small_file(
    std::string_view rel, std::int64_t max_bytes)
{
    const std::string full = map(rel);
    if (auto k = known(full); k && k->stat_known && k->stat && (k->regular == true || k->content)) {
        std::optional<std::string> content;
        if (k->stat->size <= max_bytes) {
            if (!k->content)
                return std::make_pair(*k->stat, std::optional<std::string>(read_bytes(rel)));
            content = std::move(k->content);
        }
        return std::make_pair(*k->stat, std::move(content));
    }
    // The stat on its own line, then the file when the stat's size is
    // within the bound; exit 98: no regular file.
    const std::uint64_t count = write_count(full);
    const std::string f = shlex_quote(full);
    const std::int64_t bound = std::max<std::int64_t>(0, max_bytes);
    const std::string command = "[ -f " + f + " ] || exit 98; s=$(" + remote_stat_command(f)
                                + ") || exit 98; printf '%s\n' \"$s\"; z=${s%% *}; [ \"$z\" -le " + std::to_string(bound)
                                + " ] || exit 0; exec head -c \"$z\" " + f;
    auto headed = run_stat_headed(conn_, command);
    if (!headed)
        return std::nullopt;
    const mcp_os::RemoteResult& result = headed->result;
    const std::size_t nl = headed->newline;
    const std::optional<StatPair> pair = headed->stat;
    std::optional<std::string> content;
    if (pair->size <= bound) {
        if (result.returncode != 0 || static_cast<std::int64_t>(result.out.size() - nl - 1) != pair->size)
            return std::make_pair(*pair, std::move(content));  // changed between the two: the caller reads it
        content = result.out.substr(nl + 1);
    }
    learn(full, count, [&](Known& k) {
        k.regular = true;
        k.stat_known = true;
        k.stat = pair;
        if (content)
            k.content = content;
    });
    return std::make_pair(*pair, std::move(content));
}

void RemoteMetaStore::prefetch(const std::vector<std::string>& rels, std::int64_t max_bytes)
{
    if (rels.empty())
        return;
    std::vector<std::string> fulls;
    std::vector<std::uint64_t> counts;
    std::string args;
    for (const auto& rel : rels) {
        fulls.push_back(map(rel));
        counts.push_back(write_count(fulls.back()));
        args += " " + shlex_quote(fulls.back());
    }
    // Each path's record: "A" (nothing there), "N" (not a regular file, or
    // no stat), "F <stat>" (too big), or "G <stat>" followed by that many
    // bytes and the end mark on a line of its own: a file that shrank
    // between its stat and its read leaves the mark where it does not
    // belong, and the reply is read no further.
    const std::string mark = common::random_chars(16, "abcdefghijklmnopqrstuvwxyz0123456789");
    const std::int64_t bound = std::max<std::int64_t>(0, max_bytes);
    const std::string command = "set --" + args + "; for f in \"$@\"; do"
                                " if [ ! -e \"$f\" ] && [ ! -L \"$f\" ]; then printf 'A\\n'; continue; fi;"
                                " [ -f \"$f\" ] || { printf 'N\\n'; continue; };"
                                " s=$(" + remote_stat_command("\"$f\"") + ") || { printf 'N\\n'; continue; };"
                                " z=${s%% *};"
                                " if [ \"$z\" -le " + std::to_string(bound) + " ]; then printf 'G %s\\n' \"$s\";"
                                " head -c \"$z\" \"$f\"; printf '\\n" + mark + "\\n';"
                                " else printf 'F %s\\n' \"$s\"; fi; done";
    const std::optional<mcp_os::RemoteResult> result = run_unless_failed(conn_, command);
    if (!result || result->returncode != 0)
        return;
    const std::string_view out = result->out;
    const std::string end = "\n" + mark + "\n";
    std::size_t at = 0;
    for (std::size_t i = 0; i < fulls.size(); ++i) {
        const std::size_t nl = out.find('\n', at);
        if (nl == std::string_view::npos)
            return;
        const std::string_view head = out.substr(at, nl - at);
        at = nl + 1;
        if (head == "A") {
            learn(fulls[i], counts[i], [](Known& k) {
                k.regular = false;
                k.stat_known = true;
                k.stat.reset();
                k.absent = true;
            });
            continue;
        }
        if (head == "N")
            continue;
        if (head.size() < 2 || (head[0] != 'F' && head[0] != 'G') || head[1] != ' ')
            return;
        const std::optional<StatPair> pair = parse_remote_stat(common::decode_utf8_replace(head.substr(2)));
        if (!pair)
            return;
        std::optional<std::string> content;
        if (head[0] == 'G') {
            if (pair->size < 0 || pair->size > bound || out.size() - at < static_cast<std::size_t>(pair->size) + end.size()
                || out.compare(at + static_cast<std::size_t>(pair->size), end.size(), end) != 0)
                return;
            content = std::string(out.substr(at, static_cast<std::size_t>(pair->size)));
            at += static_cast<std::size_t>(pair->size) + end.size();
        }
        learn(fulls[i], counts[i], [&](Known& k) {
            k.regular = true;
            k.stat_known = true;
            k.stat = pair;
            if (content)
                k.content = std::move(content);
        });
    }
}

std::string RemoteMetaStore::read_range(std::string_view rel, std::int64_t start_byte, std::int64_t end_byte)
{
    const std::string full = map(rel);
    const std::int64_t length = end_byte - start_byte;
    if (length <= 0)
        return {};
    const std::int64_t from = std::max<std::int64_t>(0, start_byte);
    if (auto k = known(full); k && k->content) {
        if (static_cast<std::size_t>(from) >= k->content->size())
            return {};
        return k->content->substr(static_cast<std::size_t>(from), static_cast<std::size_t>(length));
    }
    const std::uint64_t count = write_count(full);
    // tail counts from 1; the pipeline's status is head's, so a missing file
    // reads as nothing rather than failing.
    const std::string command = "tail -c +" + std::to_string(std::max<std::int64_t>(0, start_byte) + 1) + " "
                                + shlex_quote(full) + " | head -c " + std::to_string(length);
    mcp_os::RemoteResult result;
    try {
        result = conn_.run(command, {.road = ON_CHANNEL});
    } catch (const SshNotConnectedError&) {
        throw;
    } catch (const SshError&) {
        throw_not_found_nested("read_range", rel);
    }
    if (result.returncode != 0 && result.out.empty())
        throw_not_found("read_range", rel);
    // Fewer bytes than asked from the start: the whole file (an empty reply
    // may be a missing one, and teaches nothing).
    if (result.returncode == 0 && from == 0 && !result.out.empty()
        && static_cast<std::int64_t>(result.out.size()) < length)
        learn(full, count, [&result](Known& k) { k.content = result.out; });
    return std::move(result.out);
}

std::map<std::string, std::string> RemoteMetaStore::read_head_many(const std::vector<std::string>& rels,
                                                                   std::int64_t max_bytes)
{
    std::vector<std::pair<std::string, std::string>> named;
    named.reserve(rels.size());
    for (const auto& rel : rels)
        named.emplace_back(rel, map(rel));
    try {
        return conn_.read_head_many(named, static_cast<std::size_t>(std::max<std::int64_t>(0, max_bytes)));
    } catch (const SshNotConnectedError&) {
        throw;
    } catch (const std::exception&) {
        // A name the batch cannot carry, or a batch the host failed: one
        // read per path still answers.
    }
    return MetaStore::read_head_many(rels, max_bytes);
}

namespace {

/// Lines of a remote file, one bounded range read per chunk; holds at most
/// one chunk plus the unfinished line before it.
class ChunkedLineReader final : public MetaLineReader {
public:
    ChunkedLineReader(RemoteMetaStore& store, std::string rel, IterLinesOptions opts)
        : store_(store), rel_(std::move(rel)), end_(opts.end_byte), pos_(opts.start_byte)
    {
    }

    bool next(MetaLine& out) override
    {
        for (;;) {
            const std::size_t nl = data_.find('\n', consumed_);
            if (nl != std::string::npos) {
                const std::size_t from = consumed_;
                consumed_ = nl + 1;
                std::size_t stop = nl;
                while (stop > from && data_[stop - 1] == '\r')
                    --stop;
                if (stop == from)
                    continue;
                out.start = base_ + static_cast<std::int64_t>(from);
                out.bytes.assign(data_, from, stop - from);
                out.end = out.start + static_cast<std::int64_t>(out.bytes.size()) + 1;
                return true;
            }
            if (finished_)
                return take_rest(out);
            fetch();
        }
    }

private:
    void fetch()
    {
        if (end_ && pos_ >= *end_) {
            finished_ = true;
            return;
        }
        const std::int64_t upper = std::min(end_ ? *end_ : pos_ + REMOTE_LINE_CHUNK, pos_ + REMOTE_LINE_CHUNK);
        std::string chunk = store_.read_range(rel_, pos_, upper);
        if (chunk.empty()) {
            finished_ = true;
            return;
        }
        data_.erase(0, consumed_);
        consumed_ = 0;
        base_ = pos_ - static_cast<std::int64_t>(data_.size());
        data_ += chunk;
        pos_ += static_cast<std::int64_t>(chunk.size());
        if (static_cast<std::int64_t>(chunk.size()) < REMOTE_LINE_CHUNK)
            finished_ = true;
    }

    /// The unfinished last line, without any trailing "\r" or "\n".
    bool take_rest(MetaLine& out)
    {
        if (consumed_ >= data_.size())
            return false;
        const std::size_t from = consumed_;
        consumed_ = data_.size();
        std::size_t stop = data_.size();
        while (stop > from && (data_[stop - 1] == '\r' || data_[stop - 1] == '\n'))
            --stop;
        if (stop == from)
            return false;
        out.start = base_ + static_cast<std::int64_t>(from);
        out.bytes.assign(data_, from, stop - from);
        out.end = out.start + static_cast<std::int64_t>(out.bytes.size());
        return true;
    }

    RemoteMetaStore& store_;
    std::string rel_;
    std::optional<std::int64_t> end_;
    std::int64_t pos_ = 0;
    bool finished_ = false;
    std::string data_;
    std::size_t consumed_ = 0;
    std::int64_t base_ = 0; ///< file offset of data_[0]
};

// Enters the directory (status 1 when it cannot, a file included) and prints
// every entry's name, hidden ones and broken links included, each followed
// by a NUL.
constexpr std::string_view LISTDIR_LOOP =
    " 2>/dev/null || exit 1; for f in .[!.]* ..?* *; do"
    " [ -e \"$f\" ] || [ -L \"$f\" ] || continue;"
    " printf '%s\\0' \"$f\"; done; true";

/// The NUL-ended records of a reply (a last one without its NUL counts).
std::vector<std::string_view> nul_records(std::string_view reply)
{
    std::vector<std::string_view> records;
    while (!reply.empty()) {
        const std::size_t cut = reply.find('\0');
        records.push_back(reply.substr(0, cut));
        reply.remove_prefix(cut == std::string_view::npos ? reply.size() : cut + 1);
    }
    return records;
}

// Enters the directory (status 1 when it cannot) and prints, for every
// regular file in it, hidden ones included, "name|<stat reply>" and a NUL:
// names may hold anything but NUL and "/". The regular files are picked by
// the shell itself and stated by one GNU stat for the whole directory; a
// host without GNU stat takes one BSD stat per file.
constexpr std::string_view LIST_STAT_LOOP =
    " 2>/dev/null || exit 1; set -- .[!.]* ..?* *; i=0; k=;"
    " for f in \"$@\"; do i=$((i+1)); [ -f \"$f\" ] && k=\"$k \\\"\\${$i}\\\"\"; done; eval \"set -- $k\";"
    " [ \"$#\" -gt 0 ] || exit 0;"
    " if stat -L --printf '' -- / >/dev/null 2>&1; then stat -L --printf '%n|%s %Y %y\\0' -- \"$@\" 2>/dev/null;"
    " else for f in \"$@\"; do s=$(stat -L -f '%z %m' -- \"$f\" 2>/dev/null) || continue;"
    " printf '%s|%s\\0' \"$f\" \"$s\"; done; fi; true";

} // namespace

std::unique_ptr<MetaLineReader> RemoteMetaStore::iter_lines(std::string_view rel, IterLinesOptions opts)
{
    return std::make_unique<ChunkedLineReader>(*this, std::string(rel), opts);
}

std::map<std::string, std::uint64_t> RemoteMetaStore::write_counts_below(const std::string& full)
{
    std::lock_guard lock(known_mutex_);
    std::map<std::string, std::uint64_t> counts;
    const std::string prefix = full + "/";
    for (auto it = write_counts_.lower_bound(prefix); it != write_counts_.end() && it->first.starts_with(prefix); ++it)
        counts.emplace(it->first, it->second);
    return counts;
}

void RemoteMetaStore::learn_listing(const std::string& full, const std::map<std::string, std::uint64_t>& counts,
                                    const std::map<std::string, StatPair>& stats,
                                    const std::map<std::string, std::string>& heads)
{
    for (const auto& [name, pair] : stats) {
        if (name.find('/') != std::string::npos)
            continue;
        const std::string path = full + "/" + name;
        const auto counted = counts.find(path);
        const auto head = heads.find(name);
        // A head as long as the file is the whole file, read in the same
        // command just after the file's stat.
        const bool whole = head != heads.end() && pair.size >= 0
                           && head->second.size() == static_cast<std::size_t>(pair.size);
        learn(path, counted == counts.end() ? 0 : counted->second, [&](Known& k) {
            k.regular = true;
            k.stat_known = true;
            k.stat = pair;
            if (whole)
                k.content = head->second;
        });
    }
}

std::map<std::string, StatPair> RemoteMetaStore::list_stat(std::string_view rel)
{
    const std::string full = map(rel);
    const auto counts = write_counts_below(full);
    auto result = conn_.run("cd " + shlex_quote(full) + std::string(LIST_STAT_LOOP), {.road = ON_CHANNEL});
    std::map<std::string, StatPair> stats;
    if (result.returncode != 0)
        return stats;
    for (std::string_view record : nul_records(result.out)) {
        const std::size_t bar = record.rfind('|');
        if (bar == std::string_view::npos || bar == 0)
            continue;
        if (auto pair = parse_remote_stat(record.substr(bar + 1)))
            stats[std::string(record.substr(0, bar))] = *pair;
    }
    learn_listing(full, counts, stats, {});
    return stats;
}

namespace {

// The listing of LIST_STAT_LOOP, an empty record, then (with GNU stat on
// the host) the names of the wanted files, each NUL-ended, an empty record,
// and their heads in the framed reply of SshConnection::heads_script. The
// wanted files are picked from the same glob as the listing; the names to
// leave out arrive on standard input between "/" characters, which no file
// name can hold, so one pattern test per file settles them.
std::string list_with_heads_command(const std::string& dir, const std::string& folder, const HeadsWanted& want)
{
    std::string pick = " case \"$f\" in *" + shlex_quote(want.suffix) + ") ;; *) continue;; esac;";
    if (!want.skip_prefix.empty())
        pick += " case \"$f\" in " + shlex_quote(want.skip_prefix) + "*) continue;; esac;";
    for (const std::string& suffix : want.skip_suffixes)
        pick += " case \"$f\" in *" + shlex_quote(suffix) + ") continue;; esac;";
    for (const std::string& infix : want.skip_infixes)
        pick += " case \"$f\" in *" + shlex_quote(infix) + "*) continue;; esac;";
    // A folder it cannot enter is told apart from a workspace folder gone
    // on the host (the write lock's status for it), in the same command.
    return "skip=$(cat); cd " + shlex_quote(dir) + " 2>/dev/null || { [ -d " + shlex_quote(folder)
           + " ] || exit " + std::to_string(EXIT_ROOT_GONE) + "; exit 1; }; set -- .[!.]* ..?* *; i=0; k=; h=; n=0;"
             " for f in \"$@\"; do i=$((i+1)); [ -f \"$f\" ] || continue; k=\"$k \\\"\\${$i}\\\"\";"
           + pick
           + " case \"$skip\" in *\"/$f/\"*) continue;; esac;"
             " [ -s \"$f\" ] && [ -r \"$f\" ] && [ \"$n\" -lt 512 ] || continue; n=$((n+1));"
             " h=\"$h \\\"\\${$i}\\\"\"; done;"
             " g=; if [ -z \"$k\" ]; then :;"
             " elif stat -L --printf '' -- / >/dev/null 2>&1; then g=1;"
             " eval \"stat -L --printf '%n|%s %Y %y\\\\0' -- $k\" 2>/dev/null;"
             " else eval \"set -- $k\"; for f in \"$@\"; do s=$(stat -L -f '%z %m' -- \"$f\" 2>/dev/null) || continue;"
             " printf '%s|%s\\0' \"$f\" \"$s\"; done; fi; printf '\\0';"
             " [ -n \"$g\" ] && [ -n \"$h\" ] || exit 0; eval \"set -- $h\";"
             " printf '%s\\0' \"$@\"; printf '\\0'\n"
           + mcp_os::SshConnection::heads_script(static_cast<std::size_t>(std::max<std::int64_t>(0, want.max_bytes)));
}

} // namespace

ListingWithHeads RemoteMetaStore::list_stat_with_heads(std::string_view rel, const HeadsWanted& want)
{
    const std::string full = map(rel);
    std::string skip = "/";
    for (const std::string& name : want.skip_names) {
        if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
            continue; // no file of the listing can bear it
        skip += name;
        skip += '/';
    }
    const std::string folder = root_.substr(0, std::max<std::size_t>(1, root_.rfind('/')));
    const auto counts = write_counts_below(full);
    auto result = conn_.run(list_with_heads_command(full, folder, want), {.input_bytes = skip, .road = ON_CHANNEL});
    if (result.returncode == 0)
        root_gone_.store(false);  // the folder is there again: the listing entered it
    if (result.returncode == EXIT_ROOT_GONE) {
        // Marked, so that a send is refused before it writes; the listing
        // itself is empty, as for a meta root not made yet.
        root_gone_.store(true);
        return {};
    }
    ListingWithHeads out;
    std::string_view rest = result.out;
    // NUL-ended records up to the first empty one; false when the reply
    // ends first.
    const auto records = [&rest](const std::function<void(std::string_view)>& each) {
        while (true) {
            const std::size_t cut = rest.find('\0');
            if (cut == std::string_view::npos)
                return false;
            const std::string_view record = rest.substr(0, cut);
            rest.remove_prefix(cut + 1);
            if (record.empty())
                return true;
            each(record);
        }
    };
    const bool listed = records([&out](std::string_view record) {
        const std::size_t bar = record.rfind('|');
        if (bar == std::string_view::npos || bar == 0)
            return;
        if (auto pair = parse_remote_stat(record.substr(bar + 1)))
            out.stats[std::string(record.substr(0, bar))] = *pair;
    });
    if (!listed) {
        // Not the reply of this script (the folder missing, a host that
        // stopped short): the listing alone says what a listing says.
        if (result.returncode != 0)
            out.stats.clear();
        return out;
    }
    std::vector<std::string> names;
    std::optional<std::vector<std::string>> heads;
    if (records([&names](std::string_view name) { names.emplace_back(name); }) && !names.empty())
        heads = mcp_os::SshConnection::parse_heads_script(
            rest, names.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, want.max_bytes)));
    if (heads)
        for (std::size_t i = 0; i < names.size(); ++i)
            if (out.stats.contains(names[i]))
                out.heads.emplace(std::move(names[i]), (*heads)[i]);
    learn_listing(full, counts, out.stats, out.heads);
    return out;
}

std::vector<std::string> RemoteMetaStore::listdir(std::string_view rel)
{
    const std::string full = map(rel);
    auto result = conn_.run("cd " + shlex_quote(full) + std::string(LISTDIR_LOOP), {.road = ON_CHANNEL});
    std::vector<std::string> names;
    if (result.returncode != 0)
        return names;
    for (auto& record : nul_records(result.out))
        names.emplace_back(record);
    std::sort(names.begin(), names.end());
    return names;
}

void RemoteMetaStore::remove(std::string_view rel)
{
    const std::string full = map(rel);
    const WriteMark mark(*this, full);
    try {
        conn_.rm(full);
    } catch (const SshNotConnectedError&) {
        throw;
    } catch (const std::exception&) {
        // A leftover file is harmless; the caller has moved on.
    }
}

} // namespace quorv_ai_agent_vyn::control
