// Command channels: a shell kept running on the host behind one ssh child
// on the master, which reads framed commands on its standard input and
// answers each with a framed result. A command then costs one round trip
// instead of a session opened, an exec answered and a process started.
//
// The frames carry lengths, never markers: a request is a line
// "<script bytes> <input bytes or -> [s]" ("s" for a session command),
// the script, the input, and the
// channel's token on a line of its own; the host's shell reads each part
// with `head -c` (GNU head reads no byte past its count from a pipe) and
// runs the command only when the token follows exactly where it should,
// so a request cut short by a dying client never runs in part. An answer
// is a line "<status> <stdout bytes> <stderr bytes>" and those bytes (a
// session command's after a line "p <pid>"). The channel's first line is
// "<token> <pid> <0|1>", the 1 when it can run session commands. The
// command runs as run() runs it on a child of its own: `eval` of its text
// in the user's shell, its input a file of exactly the bytes
// given (or the null device), so nothing it reads can reach the channel's
// frames.
//
// Each channel carries one command at a time; a host has at most
// MAX_CHANNELS_PER_HOST, of which the shared commands (the remote store's)
// take all but one. A command that finds none free waits for one at most
// about a round trip (the host's fastest recent command) and then takes a
// child of its own, so a long command (a lock wait held by another
// machine, a big listing) never holds a short one behind it for longer
// than a child would cost. A command that finds no ready channel takes a
// child too while one opens (one at a time) for the commands after it.
//
// A session command (a Bash tool call) runs in a session of its own under
// `setsid`, its shell naming its pid on the channel before it runs the
// command, and its outputs are pipes read to their end: its answer, its
// kill and what it leaves running are those of a child's session. A
// channel's
// shell leads its session's process group on the host (the server starts
// every session in a session of its own), and its token stands in its
// arguments, so a command that times out or is stopped is ended there as
// run() ends a child's: the group's end takes the channel with it, and the
// next command opens another.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "quorv_ai_agent_vyn/common/async/event_flag.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote_detail.hpp"

namespace quorv_ai_agent_vyn::mcp_os::ssh_detail {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// Channels one host may hold open. Each is a session on the master, which
/// the server bounds (ten by default) together with terminals and jobs.
constexpr std::size_t MAX_CHANNELS_PER_HOST = 3;
/// How often idle and dead channels are looked for (more often when the
/// idle time is shorter).
constexpr std::chrono::milliseconds REAPER_TICK = 5s;
/// How long a channel closed by its end of input may take to exit before
/// its ssh is killed.
constexpr auto CLOSE_WAIT = 2s;
/// How often a waiting command looks at its stop flag.
constexpr auto STOP_POLL = 50ms;
/// How often a command waiting for a channel looks at the one opening.
constexpr auto WAIT_SLICE = 5ms;
/// ssh's own error output kept of a channel, for the error of a lost one.
constexpr std::size_t ERR_KEPT = 64 * 1024;
/// What the host may print before the channel's first line (start-up files
/// of the login shell): more than this and the channel is given up.
constexpr std::size_t GREETING_MAX = 256 * 1024;
/// The longest script or input the host's shell reads itself (its `read`
/// takes a pipe a byte at a time); longer parts are read by `head -c`.
constexpr std::size_t TEXT_PART_MAX = 4096;
/// An answer's first line is three numbers; longer is no answer.
constexpr std::size_t ANSWER_LINE_MAX = 96;
/// The channel's shell exits with this when the host lacks what it needs.
constexpr int UNSUPPORTED_EXIT = 97;
constexpr std::string_view TOKEN_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";

/// The channel's shell: the login shell runs this text as the session's
/// command. Each command runs in a fresh login shell program of its own
/// (as `sh -c` with its text as an argument, where the host's process list
/// shows it as it shows a child's command), which starts with the default
/// traps and no positional parameters, reads the start-up files a child's
/// shell reads, and names itself and the lines of its errors as that shell
/// does; the channel's own variables carry a prefix no store script uses.
std::string channel_script(std::string_view token)
{
    std::string s = "plimo_t=" + std::string(token) + "\n";
    s += "case $(head --version 2>/dev/null) in *GNU*) ;; *) exit " + std::to_string(UNSUPPORTED_EXIT) + " ;; esac\n";
    s += "plimo_d=$(mktemp -d 2>/dev/null) || exit " + std::to_string(UNSUPPORTED_EXIT) + "\n";
    s += "trap 'rm -rf \"$plimo_d\"' EXIT\n";
    // A shell that counts its nesting gets the level a child's shell has,
    // so it reads the start-up files sshd's shell reads (bash reads
    // ~/.bashrc only at the top level of an ssh session).
    s += "case ${BASH_VERSION-}${ZSH_VERSION-} in '') plimo_v=${SHLVL-} ;; *) plimo_v=$((SHLVL-1)) ;; esac\n";
    s += "trap 'exit 143' TERM HUP\n";
    // Whether a command can get a session of its own here: util-linux's
    // `setsid`, which makes its caller (never a group's leader here) the
    // leader of a new session in place, so the pid the shell names is the
    // group's. The first line tells the client.
    s += "case $(setsid --version 2>/dev/null) in *util-linux*) plimo_g=1 ;; *) plimo_g=0 ;; esac\n";
    // The channel's output, for the session command's pid line; no command
    // keeps it.
    s += "exec 7>&1\n";
    // Whether this shell's `read -N` takes an exact count of characters
    // (bash 4.1 on): the short text parts of a request (flagged "t" for the
    // script, "i" for the input: bytes 1-127 only, so a character is a
    // byte) are then read without a process.
    s += "case ${BASH_VERSION-} in [5-9]*|4.[1-9]*) plimo_b=1 ;; *) plimo_b=0 ;; esac\n";
    s += "printf '%s %s %s\\n' \"$plimo_t\" \"$$\" \"$plimo_g\"\n";
    s += "while IFS=' ' read -r plimo_n plimo_m plimo_k; do\n";
    s += "  case $plimo_n in ''|*[!0-9]*) exit 96 ;; esac\n";
    s += "  case $plimo_m in -) ;; ''|*[!0-9]*) exit 96 ;; esac\n";
    s += "  case $plimo_k in *[!sti]*) exit 96 ;; *s*) [ \"$plimo_g\" = 1 ] || exit 96 ;; esac\n";
    s += "  case $plimo_b$plimo_k in 1*t*) plimo_s=; [ \"$plimo_n\" = 0 ] || IFS= read -r -N \"$plimo_n\" plimo_s "
         "|| exit 96; [ \"${#plimo_s}\" = \"$plimo_n\" ] || exit 96 ;;\n"
         "    *) plimo_s=$(head -c \"$plimo_n\") ;; esac\n";
    s += "  if [ \"$plimo_m\" = - ]; then plimo_i=/dev/null; else plimo_i=$plimo_d/i\n";
    s += "    case $plimo_b$plimo_k in 1*i*) plimo_x=; [ \"$plimo_m\" = 0 ] || IFS= read -r -N \"$plimo_m\" plimo_x "
         "|| exit 96; [ \"${#plimo_x}\" = \"$plimo_m\" ] || exit 96; printf '%s' \"$plimo_x\" >\"$plimo_i\" || exit 96 ;;\n"
         "      *) head -c \"$plimo_m\" >\"$plimo_i\" || exit 96 ;; esac\n";
    s += "  fi\n";
    s += "  IFS= read -r plimo_e && [ \"$plimo_e\" = \"$plimo_t\" ] || exit 96\n";
    s += "  case $plimo_k in *s*) plimo_q=1 ;; *) plimo_q= ;; esac\n";
    s += "  if [ -z \"$plimo_q\" ]; then\n";
    s += "    SHLVL=$plimo_v \"${SHELL:-/bin/sh}\" -c 'plimo_s=$1; shift\neval \"$plimo_s\"' \"$0\" \"$plimo_s\" "
         "<\"$plimo_i\" >\"$plimo_d/o\" 2>\"$plimo_d/e\" 7>&-\n";
    s += "    plimo_r=$?\n";
    s += "  else\n";
    // A command in a session of its own, as a child's shell runs it: its
    // shell leads the session's group (and names the channel's token in
    // its arguments for the kill), tells its pid first, and runs the
    // command in a subshell it waits for, so an `exec` leaves the leader in
    // place. Its outputs are pipes, read to their end: the answer comes
    // once every process holding them has let them go (as a child's road
    // waits for its session's output to close), and a process left running
    // with them redirected elsewhere can never write into a later answer.
    s += "    { { SHLVL=$plimo_v setsid \"${SHELL:-/bin/sh}\" -c "
         "'printf \"p %s\\n\" \"$$\" >&7; exec 7>&-; plimo_s=$1; shift 2\n(eval \"$plimo_s\")\nexit $?' "
         "\"$0\" \"$plimo_s\" \"$plimo_t\" <\"$plimo_i\" 2>&1 >&3 3>&-; echo \"$?\" >\"$plimo_d/r\"; } "
         "| cat >\"$plimo_d/e\" 3>&- 7>&-; } 3>&1 | cat >\"$plimo_d/o\" 7>&-\n";
    s += "    IFS= read -r plimo_r <\"$plimo_d/r\" || exit 96\n";
    s += "  fi\n";
    // One wc for both sizes: "<n> o", "<m> e", "<total> total"; no
    // process at all when the command printed nothing.
    s += "  if [ -s \"$plimo_d/o\" ] || [ -s \"$plimo_d/e\" ]; then\n";
    s += "    set -- $(cd \"$plimo_d\" && wc -c o e)\n";
    s += "    printf '%s %s %s\\n' \"$plimo_r\" \"$1\" \"$3\"\n";
    s += "    cat \"$plimo_d/o\" \"$plimo_d/e\"\n";
    s += "  else printf '%s 0 0\\n' \"$plimo_r\"; fi\n";
    s += "done\n";
    return s;
}

struct Channel {
    common::Process child;
    std::string token;
    long group = 0;            // 0 until the shell's first line named it
    bool sessions = false;     // whether its host runs a command in a session of its own
    std::string greeting_part; // what came of that line so far
    std::string err_tail;
    Clock::time_point last_used;
};

void set_nonblocking(int fd) noexcept
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void keep_tail(std::string& kept, std::string_view more)
{
    kept.append(more);
    if (kept.size() > ERR_KEPT)
        kept.erase(0, kept.size() - ERR_KEPT);
}

/// Keeps the tail of what a channel's ssh has written on its error output
/// so far, without waiting.
void drain_err(Channel& ch)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(ch.child.stderr_fd(), buf, sizeof buf);
        if (n <= 0)
            return;
        keep_tail(ch.err_tail, {buf, static_cast<std::size_t>(n)});
    }
}

enum class Io { Done, TimedOut, Stopped, Ended };

/// Writes `request` to the channel while reading its output into `out`
/// until `complete(out)` holds (after the whole request went), the
/// deadline passes, the stop flag is set, or the channel's ssh ends. Its
/// error output is kept (the tail) all along, so it never blocks on it.
/// `written` counts the bytes of the request that went.
template <typename Complete>
Io exchange(Channel& ch, std::string_view request, std::size_t& written, std::string& out,
            Clock::time_point deadline, const EventFlag* stop, const Complete& complete)
{
    written = 0;
    char buf[65536];
    for (;;) {
        if (written == request.size() && complete(out))
            return Io::Done;
        if (stop != nullptr && stop->is_set())
            return Io::Stopped;
        const auto now = Clock::now();
        if (now >= deadline)
            return Io::TimedOut;
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms;
        if (stop != nullptr)
            wait = std::min<std::chrono::milliseconds>(wait, STOP_POLL);
        pollfd fds[3] = {
            {.fd = ch.child.stdout_fd(), .events = POLLIN, .revents = 0},
            {.fd = ch.child.stderr_fd(), .events = POLLIN, .revents = 0},
            {.fd = written < request.size() ? ch.child.stdin_fd() : -1, .events = POLLOUT, .revents = 0},
        };
        const int ready = ::poll(fds, 3, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR)
            return Io::Ended;
        if (ready <= 0)
            continue;
        if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            const ssize_t n = ::read(fds[1].fd, buf, sizeof buf);
            if (n > 0)
                keep_tail(ch.err_tail, {buf, static_cast<std::size_t>(n)});
        }
        if ((fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = ::write(fds[2].fd, request.data() + written, request.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return Io::Ended;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::read(fds[0].fd, buf, sizeof buf);
            if (n > 0)
                out.append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                return Io::Ended;
        }
    }
}

struct Greeting {
    long pid = 0;
    bool sessions = false;
};
std::optional<Greeting> greeting(std::string& out, std::string_view token);

/// Where a warming channel stands.
enum class Warming { Ready, Waiting, Gone };

/// Reads, without waiting, what a channel that is being opened has printed:
/// Ready once its shell's first line named its group (and nothing came
/// after it), Gone once its ssh has ended (reaped, so its exit status is
/// known) or it printed too much without that line, Waiting otherwise.
Warming warm_up(Channel& ch)
{
    char buf[4096];
    bool ended = false;
    for (;;) {
        const ssize_t n = ::read(ch.child.stdout_fd(), buf, sizeof buf);
        if (n > 0) {
            ch.greeting_part.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        ended = n == 0 || (errno != EAGAIN && errno != EINTR);
        break;
    }
    drain_err(ch);
    if (auto first = greeting(ch.greeting_part, ch.token)) {
        if (!ch.greeting_part.empty())
            return Warming::Gone;
        ch.group = first->pid;
        ch.sessions = first->sessions;
        return Warming::Ready;
    }
    if (ch.greeting_part.size() > GREETING_MAX)
        return Warming::Gone;
    return ended && ch.child.poll() ? Warming::Gone : Warming::Waiting;
}

/// Whether an idle channel's ssh is still there: nothing may have arrived
/// on its output (the host writes only answers) and it has not hung up.
bool idle_channel_alive(Channel& ch)
{
    if (ch.child.poll())
        return false;
    pollfd fds[2] = {
        {.fd = ch.child.stdout_fd(), .events = POLLIN, .revents = 0},
        {.fd = ch.child.stderr_fd(), .events = POLLIN, .revents = 0},
    };
    if (::poll(fds, 2, 0) < 0)
        return false;
    if ((fds[1].revents & (POLLHUP | POLLERR)) != 0)
        return false;
    if ((fds[1].revents & POLLIN) != 0) {
        char buf[4096];
        const ssize_t n = ::read(fds[1].fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        keep_tail(ch.err_tail, {buf, static_cast<std::size_t>(n)});
    }
    return fds[0].revents == 0;
}

/// Ends a channel: its end of input lets the host's shell exit; an ssh that
/// is still there after CLOSE_WAIT is killed. Always reaps it.
void close_channel(std::unique_ptr<Channel> ch) noexcept
{
    if (!ch || ch->child.pid() < 0)
        return;
    ch->child.close_stdin();
    try {
        if (!ch->child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(CLOSE_WAIT))) {
            ch->child.kill_group(SIGKILL);
            (void)ch->child.wait();
        }
    } catch (const std::exception&) {
        ch->child.kill_group(SIGKILL);
    }
}

/// The exit status and error output of a channel whose ssh has ended.
ChannelOutcome lost(Channel& ch)
{
    int rc = -1;
    try {
        auto ended = ch.child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(CLOSE_WAIT));
        if (!ended) {
            ch.child.kill_group(SIGKILL);
            ended = ch.child.wait();
        }
        rc = *ended;
    } catch (const std::exception&) {
        ch.child.kill_group(SIGKILL);
    }
    drain_err(ch);
    return {.kind = ChannelOutcome::Kind::Lost, .returncode = rc, .out = {}, .err = std::move(ch.err_tail)};
}

struct HostChannels {
    std::vector<std::unique_ptr<Channel>> idle;
    /// Opened, their shells' first lines not read yet.
    std::vector<std::unique_ptr<Channel>> warming;
    std::size_t open = 0;
    bool unsupported = false;
    /// A channel's shell found no way to give a command a session of its
    /// own: such commands take children.
    bool no_sessions = false;
    /// Channels carrying a shared command (the remote store's): they may
    /// take all but one.
    std::size_t shared_busy = 0;
    /// How long the last answered commands took, for channel_wait_bound.
    std::array<std::chrono::milliseconds, 16> recent{};
    std::size_t recent_count = 0;
};

/// Moves the host's warming channels that are ready to its idle ones and
/// those that are gone to `gone`; a shell that found the host without what
/// it needs marks the host.
void settle_warming(HostChannels& host, std::vector<std::unique_ptr<Channel>>& gone)
{
    for (auto it = host.warming.begin(); it != host.warming.end();) {
        const Warming state = warm_up(**it);
        if (state == Warming::Waiting) {
            ++it;
            continue;
        }
        if (state == Warming::Ready) {
            (*it)->last_used = Clock::now();
            host.no_sessions = !(*it)->sessions;
            host.idle.push_back(std::move(*it));
        } else {
            if ((*it)->child.returncode() == UNSUPPORTED_EXIT)
                host.unsupported = true;
            gone.push_back(std::move(*it));
            --host.open;
        }
        it = host.warming.erase(it);
    }
}

struct Pool {
    std::mutex mutex;
    std::condition_variable wake;
    /// Told whenever a channel (or the place of one) is given back.
    std::condition_variable freed;
    std::unordered_map<std::string, HostChannels> hosts;
    bool reaper_started = false;
    std::chrono::milliseconds idle_for = CHANNEL_IDLE_DEFAULT;
};

Pool& pool()
{
    // Never destroyed: the reaper thread and static-lived users may reach it
    // during the program's static destruction. At exit the channels' ssh
    // children see their input end and leave, and their shells on the host
    // with them.
    static Pool* const p = new Pool;
    return *p;
}

std::atomic<std::size_t> sent_count{0};
std::atomic<bool> recording{false};
std::mutex recorded_mutex;
std::vector<ChannelCommandSpan> recorded;

void count_sent(std::string_view command, Clock::time_point started)
{
    sent_count.fetch_add(1, std::memory_order_relaxed);
    if (!recording.load(std::memory_order_relaxed))
        return;
    std::lock_guard lock(recorded_mutex);
    recorded.push_back({.command = std::string(command), .start = started, .end = Clock::now()});
}

/// Takes out the channels that are dead, or idle for `idle_for` (all idle
/// ones when zero), for the caller to close after the lock.
std::vector<std::unique_ptr<Channel>> take_stale(Pool& p, std::chrono::milliseconds idle_for)
{
    std::vector<std::unique_ptr<Channel>> stale;
    const auto now = Clock::now();
    for (auto& [key, host] : p.hosts) {
        settle_warming(host, stale);
        if (idle_for.count() == 0) {
            host.open -= host.warming.size();
            for (auto& ch : host.warming)
                stale.push_back(std::move(ch));
            host.warming.clear();
        }
        auto& idle = host.idle;
        for (auto it = idle.begin(); it != idle.end();) {
            if (idle_for.count() == 0 || now - (*it)->last_used >= idle_for || !idle_channel_alive(**it)) {
                stale.push_back(std::move(*it));
                it = idle.erase(it);
                --host.open;
            } else {
                ++it;
            }
        }
    }
    return stale;
}

void start_reaper(Pool& p)
{
    if (p.reaper_started)
        return;
    p.reaper_started = true;
    std::thread([&p] {
        std::unique_lock lock(p.mutex);
        for (;;) {
            // With no channel kept, nothing wakes this thread until one is.
            const bool kept = std::any_of(p.hosts.begin(), p.hosts.end(), [](const auto& entry) {
                return !entry.second.idle.empty() || !entry.second.warming.empty();
            });
            if (kept)
                p.wake.wait_for(lock, std::min(REAPER_TICK, p.idle_for));
            else
                p.wake.wait(lock);
            auto stale = take_stale(p, p.idle_for);
            if (stale.empty())
                continue;
            lock.unlock();
            for (auto& ch : stale)
                close_channel(std::move(ch));
            lock.lock();
        }
    }).detach();
}

/// What acquire found.
struct Acquired {
    std::unique_ptr<Channel> channel;
    /// No channel: whether the caller may open one (it is then counted as
    /// open).
    bool may_open = false;
};

/// The longest a command waits for a busy channel to free: the host's
/// fastest recent command, about one round trip, which is what a child
/// costs more than a channel; nothing while none is known.
std::chrono::milliseconds channel_wait_bound(const HostChannels& host)
{
    if (host.recent_count == 0)
        return std::chrono::milliseconds(0);
    const auto n = std::min(host.recent_count, host.recent.size());
    return *std::min_element(host.recent.begin(), host.recent.begin() + static_cast<std::ptrdiff_t>(n));
}

/// A live idle channel of `key` (one that can run a command in a session
/// of its own, when `session`; one of all but the last free one, when
/// `shared`). With none free, the caller may open one, or else waits for
/// one to free, at most channel_wait_bound and never past `deadline` or a
/// stop.
Acquired acquire(const std::string& key, bool session, bool shared, Clock::time_point deadline,
                 const EventFlag* stop)
{
    auto& p = pool();
    std::vector<std::unique_ptr<Channel>> dead;
    Acquired got;
    {
        std::unique_lock lock(p.mutex);
        auto& host = p.hosts[key];
        const auto give_up_at = std::min(deadline, Clock::now() + channel_wait_bound(host));
        for (;;) {
            settle_warming(host, dead);
            const bool refused = (session && host.no_sessions)
                                 || (shared && host.shared_busy + 1 >= MAX_CHANNELS_PER_HOST);
            while (!refused && !host.idle.empty() && !got.channel) {
                auto ch = std::move(host.idle.back());
                host.idle.pop_back();
                if (idle_channel_alive(*ch)) {
                    got.channel = std::move(ch);
                } else {
                    dead.push_back(std::move(ch));
                    --host.open;
                }
            }
            if (got.channel) {
                if (shared)
                    ++host.shared_busy;
                break;
            }
            // One channel opens at a time: the commands meanwhile take
            // children, and the next channel opens once that one is ready.
            got.may_open = !(session && host.no_sessions) && !host.unsupported && host.warming.empty()
                           && host.open < MAX_CHANNELS_PER_HOST;
            if (got.may_open) {
                ++host.open;
                break;
            }
            if (host.unsupported || (session && host.no_sessions) || (stop != nullptr && stop->is_set())
                || Clock::now() >= give_up_at)
                break;
            // Woken when a channel is given back; a warming one is looked
            // at every few milliseconds.
            p.freed.wait_until(lock, std::min(give_up_at, Clock::now() + WAIT_SLICE));
        }
    }
    for (auto& ch : dead)
        close_channel(std::move(ch));
    return got;
}

/// Gives a channel back (or, with nullptr, the place of one that is gone),
/// with the time its command took when it answered.
void release(const std::string& key, std::unique_ptr<Channel> ch, bool shared,
             std::optional<Clock::duration> took = std::nullopt)
{
    auto& p = pool();
    {
        std::lock_guard lock(p.mutex);
        auto& host = p.hosts[key];
        if (shared)
            --host.shared_busy;
        if (took) {
            host.recent[host.recent_count % host.recent.size()] =
                std::chrono::ceil<std::chrono::milliseconds>(*took);
            ++host.recent_count;
        }
        if (!ch) {
            --host.open;
        } else {
            ch->last_used = Clock::now();
            host.idle.push_back(std::move(ch));
            start_reaper(p);
            p.wake.notify_one();
        }
    }
    p.freed.notify_all();
}

/// Gives back the place of a channel that could not be opened.
void release_opening(const std::string& key)
{
    auto& p = pool();
    {
        std::lock_guard lock(p.mutex);
        --p.hosts[key].open;
    }
    p.freed.notify_all();
}

/// A channel just opened, for a later command once its shell has answered.
void add_warming(const std::string& key, std::unique_ptr<Channel> ch)
{
    auto& p = pool();
    std::lock_guard lock(p.mutex);
    p.hosts[key].warming.push_back(std::move(ch));
    start_reaper(p);
    p.wake.notify_one();
}

/// The channel's first line, "<token> <pid> <0|1>", after whatever the
/// login shell's start-up printed: the pid it names and whether the host
/// can give a command a session of its own, and `out` left holding what
/// follows it.
std::optional<Greeting> greeting(std::string& out, std::string_view token)
{
    for (std::size_t at = out.find(token); at != std::string::npos; at = out.find(token, at + 1)) {
        if (at != 0 && out[at - 1] != '\n')
            continue;
        const std::size_t end = out.find('\n', at);
        if (end == std::string::npos || end < at + token.size() + 4 || out[at + token.size()] != ' ')
            return std::nullopt;
        const char flag = out[end - 1];
        if (out[end - 2] != ' ' || (flag != '0' && flag != '1'))
            return std::nullopt;
        long pid = 0;
        const char* first = out.data() + at + token.size() + 1;
        auto [ptr, ec] = std::from_chars(first, out.data() + end - 2, pid);
        if (ec != std::errc() || ptr != out.data() + end - 2 || pid <= 1)
            return std::nullopt;
        out.erase(0, end + 1);
        return Greeting{.pid = pid, .sessions = flag == '1'};
    }
    return std::nullopt;
}

/// A session command's first line, "p <pid>": the pid of the shell that
/// leads its session, and the bytes of the line; nullopt while the line is
/// not all there, `bad` when it is no such line.
std::optional<std::pair<long, std::size_t>> session_head(std::string_view out, bool& bad)
{
    const std::size_t end = out.find('\n');
    if (end == std::string_view::npos) {
        bad = out.size() > ANSWER_LINE_MAX;
        return std::nullopt;
    }
    long pid = 0;
    const auto [ptr, ec] = std::from_chars(out.data() + std::min<std::size_t>(2, end), out.data() + end, pid);
    if (!out.starts_with("p ") || ec != std::errc() || ptr != out.data() + end || pid <= 1) {
        bad = true;
        return std::nullopt;
    }
    return std::pair{pid, end + 1};
}

struct AnswerHead {
    int status = 0;
    std::size_t out_bytes = 0;
    std::size_t err_bytes = 0;
    std::size_t line = 0; // bytes of the line, its line feed included
};

/// The answer's first line, once it is all there; `bad` when it is not
/// three numbers.
std::optional<AnswerHead> answer_head(std::string_view out, bool& bad)
{
    const std::size_t end = out.find('\n');
    if (end == std::string_view::npos) {
        bad = out.size() > ANSWER_LINE_MAX;
        return std::nullopt;
    }
    AnswerHead head{.line = end + 1};
    const char* p = out.data();
    const char* last = out.data() + end;
    auto number = [&](auto& value) {
        while (p < last && *p == ' ')
            ++p;
        auto [ptr, ec] = std::from_chars(p, last, value);
        const bool ok = ec == std::errc() && ptr != p;
        p = ptr;
        return ok;
    };
    if (!number(head.status) || !number(head.out_bytes) || !number(head.err_bytes) || p != last) {
        bad = true;
        return std::nullopt;
    }
    return head;
}

/// Whether a part of a request may be read by the host's shell itself: at
/// most TEXT_PART_MAX bytes, each of them 1-127 (a character each in any
/// locale a shell runs in).
bool short_text(std::string_view part)
{
    return part.size() <= TEXT_PART_MAX
           && std::all_of(part.begin(), part.end(), [](char c) { return c > 0 && static_cast<unsigned char>(c) < 128; });
}

/// The flags word of a request line: " " and "s" for a session command,
/// "t" when the script and "i" when the input is short text; "" for none.
std::string request_flags(std::string_view command, const std::optional<std::string>& input, bool session)
{
    std::string flags;
    if (session)
        flags += 's';
    if (short_text(command))
        flags += 't';
    if (input && short_text(*input))
        flags += 'i';
    return flags.empty() ? flags : " " + flags;
}

/// Starts a channel's ssh; its shell's first line is read later (warm_up).
/// Null when ssh cannot start.
std::unique_ptr<Channel> open_channel(const SshHost& host)
{
    auto ch = std::make_unique<Channel>();
    ch->token = "plimo-chan-" + common::random_chars(16, TOKEN_ALPHABET);
    auto argv = batch_ssh_argv(host);
    argv.push_back(channel_script(ch->token));
    try {
        ch->child = common::Process::spawn(
            {.argv = std::move(argv), .in = common::Stdio::Pipe, .out = common::Stdio::Pipe, .err = common::Stdio::Pipe});
    } catch (const common::SpawnError&) {
        return nullptr;
    }
    for (int fd : {ch->child.stdin_fd(), ch->child.stdout_fd(), ch->child.stderr_fd()})
        set_nonblocking(fd);
    return ch;
}

/// Kills a channel's ssh and, once its shell has named its group, that
/// group on the host (the command in it included).
void end_channel(const SshHost& host, Channel& ch)
{
    ch.child.kill_group(SIGKILL);
    (void)ch.child.wait();
    if (ch.group > 0)
        end_host_group(host, ch.group, ch.token);
}

} // namespace

ChannelOutcome run_on_channel(const SshHost& host, std::string_view command, const RemoteRunOptions& options)
{
    const std::string key = host.control_socket().string();
    const auto deadline = Clock::now() + options.timeout;
    const bool session = options.road == RemoteRoad::ChannelSession;
    const bool shared = options.road == RemoteRoad::SharedChannel;
    Acquired got = acquire(key, session, shared, deadline, options.stop);
    std::unique_ptr<Channel> ch = std::move(got.channel);
    if (ch && session && !ch->sessions) {
        release(key, std::move(ch), shared);
        return {.kind = ChannelOutcome::Kind::Unavailable};
    }
    if (!ch) {
        // A command that would wait for a new channel runs on a child: the
        // client sends a session's input only once its exec is answered, so
        // a new channel's first command would cost a round trip more than a
        // child. The channel opens meanwhile, for the commands after it.
        if (got.may_open) {
            if (auto fresh = open_channel(host))
                add_warming(key, std::move(fresh));
            else
                release_opening(key);
        }
        return {.kind = ChannelOutcome::Kind::Unavailable};
    }

    const auto started = Clock::now();
    std::string request = std::to_string(command.size()) + " "
                          + (options.input_bytes ? std::to_string(options.input_bytes->size()) : std::string("-"))
                          + request_flags(command, options.input_bytes, session) + "\n";
    request.reserve(request.size() + command.size() + (options.input_bytes ? options.input_bytes->size() : 0)
                    + ch->token.size() + 1);
    request.append(command);
    if (options.input_bytes)
        request.append(*options.input_bytes);
    request.append(ch->token);
    request.push_back('\n');

    std::string out;
    // A session command's answer follows the line naming its session.
    std::optional<std::pair<long, std::size_t>> leader;
    std::optional<AnswerHead> head;
    bool bad = false;
    const auto body = [&](const std::string& got) {
        return std::string_view(got).substr(leader ? leader->second : 0);
    };
    const auto answered = [&](const std::string& got) {
        if (session && !leader)
            leader = session_head(got, bad);
        if (bad || (session && !leader))
            return bad;
        if (!head)
            head = answer_head(body(got), bad);
        return bad || (head && body(got).size() >= head->line + head->out_bytes + head->err_bytes);
    };
    std::size_t written = 0;
    const auto io = exchange(*ch, request, written, out, deadline, options.stop, answered);
    if (io == Io::Done && !bad && body(out).size() == head->line + head->out_bytes + head->err_bytes) {
        const std::string_view answer = body(out);
        ChannelOutcome done{.kind = ChannelOutcome::Kind::Answered,
                            .returncode = head->status,
                            .out = std::string(answer.substr(head->line, head->out_bytes)),
                            .err = std::string(answer.substr(head->line + head->out_bytes))};
        count_sent(command, started);
        release(key, std::move(ch), shared, Clock::now() - started);
        return done;
    }
    if (io == Io::TimedOut || io == Io::Stopped) {
        count_sent(command, started);
        if (session && !leader && !bad && written == request.size()) {
            // The host names the command's session as soon as it has read
            // the request, whatever the command does; a request the host
            // has not read whole never runs. So the kill waits a moment
            // for that line rather than leave a started command running.
            std::size_t none = 0;
            (void)exchange(*ch, {}, none, out, Clock::now() + REMOTE_KILL_GRACE, nullptr,
                           [&](const std::string& got) {
                               leader = session_head(got, bad);
                               return bad || leader.has_value();
                           });
        }
        if (leader)
            end_host_group(host, leader->first, ch->token);
        end_channel(host, *ch);
        release(key, nullptr, shared);
        return {.kind = io == Io::TimedOut ? ChannelOutcome::Kind::TimedOut : ChannelOutcome::Kind::Stopped};
    }
    if (io == Io::Ended) {
        ChannelOutcome ended = lost(*ch);
        release(key, nullptr, shared);
        count_sent(command, started);
        return ended;
    }
    // An answer that does not fit its frame: the channel cannot be trusted
    // with another command, and what this one did is unknown.
    count_sent(command, started);
    if (leader)
        end_host_group(host, leader->first, ch->token);
    end_channel(host, *ch);
    release(key, nullptr, shared);
    return {.kind = ChannelOutcome::Kind::Lost, .returncode = -1, .out = {}, .err = "ssh command channel: malformed answer"};
}

std::size_t channel_commands_sent()
{
    return sent_count.load(std::memory_order_relaxed);
}

void record_channel_commands(bool on)
{
    recording.store(on, std::memory_order_relaxed);
}

std::vector<std::string> channel_commands_recorded()
{
    std::lock_guard lock(recorded_mutex);
    std::vector<std::string> texts;
    texts.reserve(recorded.size());
    for (const auto& span : recorded)
        texts.push_back(span.command);
    return texts;
}

std::vector<ChannelCommandSpan> channel_command_spans()
{
    std::lock_guard lock(recorded_mutex);
    return recorded;
}

void set_channel_idle_time(std::chrono::milliseconds idle)
{
    auto& p = pool();
    std::lock_guard lock(p.mutex);
    p.idle_for = std::max(idle, std::chrono::milliseconds(1));
    p.wake.notify_one();
}

void close_idle_channels()
{
    auto& p = pool();
    std::vector<std::unique_ptr<Channel>> stale;
    {
        std::lock_guard lock(p.mutex);
        stale = take_stale(p, std::chrono::milliseconds(0));
    }
    for (auto& ch : stale)
        close_channel(std::move(ch));
}

} // namespace quorv_ai_agent_vyn::mcp_os::ssh_detail
