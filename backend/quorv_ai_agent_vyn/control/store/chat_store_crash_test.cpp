// A writer of the chat store killed at each of its system calls that change
// a file. Each write road runs in a child process that this test traces: at
// the chosen call the child is killed before the call, after it, or after
// a call that wrote only part of what it was given (the short write a kill
// in the middle of a large write leaves). Then a fresh process opens the
// chat as the backend does after a crash, and the file must hold every row
// once, each line whole, the row being written in its old or its new
// version (the new one when the write had returned), no temporary of the
// store's own and no rewrite still pending. Then one more row is appended, which must not
// meet a broken line either.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <iterator>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace vc = quorv_ai_agent_vyn::common;
namespace ctl = quorv_ai_agent_vyn::control;

#if defined(__x86_64__)

// --- The tracer ------------------------------------------------------------------------------

enum class Cut {
    Before,  ///< killed on entering the call: it never ran
    After,   ///< killed once the call returned
    Short,   ///< the call given part of its bytes, then killed on its return
};

const char* name_of(Cut cut)
{
    return cut == Cut::Before ? "before" : cut == Cut::After ? "after" : "short";
}

/// Whether descriptor `fd` of thread `tid` names a file (not a pipe, a
/// socket or a terminal).
bool names_a_file(pid_t tid, long fd)
{
    struct stat st {};
    const std::string link = "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd);
    return ::stat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/// Whether the call thread `tid` stopped at changes a file, and so is a
/// place to kill.
bool changes_a_file(pid_t tid, const user_regs_struct& r)
{
    const auto fd = static_cast<long>(r.rdi);
    switch (r.orig_rax) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
        // Not the test's own output, nor a write into a pipe: the
        // undefined-behaviour checks of the sanitizer build test whether
        // memory is readable by writing it into one.
        return fd > 2 && names_a_file(tid, fd);
    case SYS_ftruncate:
    case SYS_truncate:
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_unlink:
    case SYS_unlinkat:
    case SYS_copy_file_range:
    case SYS_sendfile:
    case SYS_fallocate:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_link:
    case SYS_linkat:
        return true;
    case SYS_open:
        return (r.rsi & (O_CREAT | O_TRUNC)) != 0;
    case SYS_openat:
        return (r.rdx & (O_CREAT | O_TRUNC)) != 0;
    default:
        return false;
    }
}

/// Gives the call at its entry `fraction` of the bytes it was asked to
/// write; false for a call that writes no bytes or too few to split.
bool shorten(pid_t pid, user_regs_struct& r, double fraction)
{
    auto part = [fraction](unsigned long long n) {
        return std::max<unsigned long long>(1, static_cast<unsigned long long>(static_cast<double>(n) * fraction));
    };
    switch (r.orig_rax) {
    case SYS_write:
    case SYS_pwrite64:
        if (r.rdx < 2)
            return false;
        r.rdx = part(r.rdx) < r.rdx ? part(r.rdx) : r.rdx - 1;
        break;
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2: {
        // The first buffer alone, and only part of it.
        errno = 0;
        const long len = ::ptrace(PTRACE_PEEKDATA, pid, r.rsi + sizeof(void*), nullptr);
        if (errno != 0 || len < 2)
            return false;
        const auto cut =
            static_cast<long>(std::min<unsigned long long>(part(len), static_cast<unsigned long long>(len - 1)));
        if (::ptrace(PTRACE_POKEDATA, pid, r.rsi + sizeof(void*), cut) != 0)
            return false;
        r.rdx = 1;
        break;
    }
    case SYS_copy_file_range:
        if (r.r8 < 2)
            return false;
        r.r8 = std::min<unsigned long long>(part(r.r8), r.r8 - 1);
        break;
    case SYS_sendfile:
        if (r.r10 < 2)
            return false;
        r.r10 = std::min<unsigned long long>(part(r.r10), r.r10 - 1);
        break;
    default:
        return false;
    }
    return ::ptrace(PTRACE_SETREGS, pid, nullptr, &r) == 0;
}

struct Traced {
    bool returned = false;  ///< the write returned: what it wrote is acknowledged
    int changes = 0;        ///< calls that change a file, up to the kill
    bool cut_made = false;  ///< the kill came where it was asked
};

/// The calls changes_a_file() may pick: the only ones the child stops at.
constexpr long WATCHED[] = {SYS_write,     SYS_pwrite64,  SYS_writev,    SYS_pwritev,        SYS_pwritev2,
                            SYS_ftruncate, SYS_truncate,  SYS_rename,    SYS_renameat,       SYS_renameat2,
                            SYS_unlink,    SYS_unlinkat,  SYS_sendfile,  SYS_copy_file_range, SYS_fallocate,
                            SYS_fsync,     SYS_fdatasync, SYS_link,      SYS_linkat,         SYS_open,
                            SYS_openat};

/// In the child: every watched call stops it for the tracer, and no other
/// does, so a write road costs a handful of stops instead of one per call.
void stop_at_watched_calls()
{
    std::vector<sock_filter> f{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
                               BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
                               BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                               BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    const auto n = static_cast<unsigned char>(std::size(WATCHED));
    for (unsigned char i = 0; i < n; ++i)
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(WATCHED[i]),
                             static_cast<unsigned char>(n - i), 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
    sock_fprog prog{.len = static_cast<unsigned short>(f.size()), .filter = f.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        ::_exit(4);
}

/// Runs `op` in a child process and, with `at`, kills it at the at-th call
/// that changes a file, on whichever of its threads, as `cut` says. Every
/// thread the child starts is traced as well: the filter is theirs too, and
/// a watched call on a thread with no tracer is refused (ENOSYS) instead of
/// stopping. Bounded: the child is killed after 100,000 stops whatever it
/// does.
Traced run_traced(const std::function<void()>& op, std::optional<int> at, Cut cut, double fraction)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
        stop_at_watched_calls();
        try {
            op();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the write failed: %s\n", e.what());
            ::_exit(3);
        }
        ::_exit(0);
    }
    Traced out;
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             PTRACE_O_TRACESECCOMP | PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE);
    ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    pid_t cut_thread = 0;  // the thread whose chosen call is let run to its return
    for (int stops = 0; stops < 100000; ++stops) {
        // The child's threads are this process's only tracees.
        const pid_t tid = ::waitpid(-1, &status, __WALL);
        if (tid < 0)
            break;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (tid != pid)
                continue;  // one of its threads ended
            out.returned = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            return out;
        }
        if (!WIFSTOPPED(status))
            continue;
        long resume = PTRACE_CONT;
        int deliver = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
            user_regs_struct regs{};
            ::ptrace(PTRACE_GETREGS, tid, nullptr, &regs);
            const bool change = changes_a_file(tid, regs);
            // While the chosen call runs to its return, another thread's
            // change waits: the kill comes before it.
            if (change && cut_thread != 0)
                continue;
            if (change && at && ++out.changes == *at) {
                if (cut == Cut::Before) {
                    out.cut_made = true;
                    break;
                }
                // A call with no bytes to split has no short point: its
                // plain kill after it is the other point's.
                if (cut == Cut::Short && !shorten(tid, regs, fraction))
                    break;
                out.cut_made = true;
                cut_thread = tid;
                resume = PTRACE_SYSCALL;  // to the call's return, and the kill there
            }
        } else if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            if (tid == cut_thread)
                break;  // the chosen call returned
        } else if (WSTOPSIG(status) != SIGSTOP && WSTOPSIG(status) != SIGTRAP) {
            deliver = WSTOPSIG(status);
        }
        ::ptrace(static_cast<__ptrace_request>(resume), tid, nullptr,
                 reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
    ::kill(pid, SIGKILL);
    // Its threads are reaped first: the child's own end is reported last.
    for (pid_t reaped = 0; reaped != pid;) {
        reaped = ::waitpid(-1, &status, __WALL);
        if (reaped < 0)
            break;
    }
    return out;
}

/// Runs `op` in a plain child process; true when it returned.
bool run_child(const std::function<void()>& op)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        try {
            op();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the child failed: %s\n", e.what());
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// --- The chat ----------------------------------------------------------------------------------

/// The key a row is stored under: its run for a bubble row, else its id.
std::string key_of(const bj::object& row)
{
    if (row.contains("run_id") && row.at("kind") == "bubble")
        return "run " + std::string(row.at("run_id").as_string());
    return "row " + std::string(row.at("id").as_string());
}

/// What tells two versions of a row apart: its "v", else its answer's length
/// and whether it is done.
std::string version_of(const bj::object& row)
{
    if (const auto* v = row.if_contains("v"))
        return vc::dumps(*v);
    const auto& b = row.at("bubble").as_object();
    const bool done = b.contains("isDone") && b.at("isDone").as_bool();
    return std::to_string(b.at("content").as_string().size()) + (done ? " done" : "");
}

ctl::Row user(std::string_view id, std::size_t size, int v, int seq)
{
    return {{"id", id}, {"kind", "user"}, {"v", v}, {"seq", seq}, {"ts", "2026-12-31T00:00:00Z"},
            {"text", std::string(size, static_cast<char>('a' + v % 20))}};
}

ctl::Row run_row(std::string_view run, std::size_t size, bool done, int seq)
{
    return {{"id", "b-" + std::string(run)}, {"kind", "bubble"}, {"run_id", run}, {"seq", seq},
            {"ts", "2026-12-31T00:00:01Z"},
            {"bubble", bj::object{{"content", std::string(size, 'r')}, {"isDone", done}}}};
}

std::string read_whole(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st {};
    std::string bytes;
    if (::fstat(fd, &st) == 0)
        bytes = vc::pread_some(fd, 0, static_cast<std::size_t>(st.st_size), path);
    ::close(fd);
    return bytes;
}

struct Line {
    std::string text;
    bool terminated = false;
};

std::vector<Line> lines_of(const std::string& bytes)
{
    std::vector<Line> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t nl = bytes.find('\n', at);
        if (nl == std::string::npos) {
            out.push_back({bytes.substr(at), false});
            break;
        }
        out.push_back({bytes.substr(at, nl - at), true});
        at = nl + 1;
    }
    return out;
}

/// One write road: the chat it starts from and the write it makes, with the
/// row it changes and that row's version before and after.
/// How a road writes the chat, seen from outside when it is left whole.
enum class Way {
    Append,   ///< the same file, longer, and no rewrite note
    InPlace,  ///< the same file, rewritten through its note
    Copy,     ///< a new file renamed over the chat
};

struct Road {
    const char* name;
    std::function<std::vector<ctl::Row>(std::mt19937&)> chat;
    std::function<void(const ctl::MetaStorePtr&)> write;
    std::string key;
    std::string old_version;  ///< "" for a row the write adds
    std::string new_version;
    Way way;
};

std::size_t big(std::mt19937& rng)
{
    return 50'000 + rng() % 450'000;
}

class ChatStoreCrashIntegration : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        ws_ = tmp_.path() / "ws";
        file_ = ws_ / ".plimo/meta/chats/t1.jsonl";
        store_ = std::make_shared<ctl::LocalMetaStore>(ws_);
    }

    /// The road named by the test's parameter, with this round's sizes.
    Road road(std::mt19937& rng)
    {
        const std::string name = GetParam();
        const std::size_t a = big(rng), b = big(rng), c = big(rng), d = big(rng);
        // Rows on both sides of the changed one, so that every road copies
        // or keeps something: a user row, a run's row with room to grow in,
        // another user row, and the last row.
        auto chat = [=](bool last_is_run) {
            return [=](std::mt19937&) {
                std::vector<ctl::Row> rows{user("h", a, 1, 1), run_row("rm", b, false, 2), user("m", c, 1, 3)};
                rows.push_back(last_is_run ? run_row("rz", d, false, 90) : user("z", d, 1, 4));
                return rows;
            };
        };
        const auto big_max = std::int64_t{1} << 40;
        if (name == "Append")
            return {"append", chat(false),
                    [=](const ctl::MetaStorePtr& s) { ctl::append_transcript_item(user("new", a, 2, 5), "t1", s); },
                    "row new", "", "2", Way::Append};
        if (name == "LastRowGrows")
            return {"the last row grows", chat(false),
                    [=](const ctl::MetaStorePtr& s) {
                        (void)ctl::update_transcript_item_in_tail(user("z", d + 30'000, 2, 4), big_max, "t1", s);
                    },
                    "row z", "1", "2", Way::InPlace};
        if (name == "LastRowShrinks")
            return {"the last row shrinks", chat(false),
                    [=](const ctl::MetaStorePtr& s) {
                        (void)ctl::update_transcript_item_in_tail(user("z", d / 2, 2, 4), big_max, "t1", s);
                    },
                    "row z", "1", "2", Way::InPlace};
        if (name == "MiddleRowFits")
            return {"a middle row that fits its line", chat(false),
                    [=](const ctl::MetaStorePtr& s) {
                        (void)ctl::update_transcript_item_in_tail(user("m", c / 2, 2, 3), big_max, "t1", s);
                    },
                    "row m", "1", "2", Way::InPlace};
        if (name == "MiddleRowGrows")
            return {"a middle row that outgrows its line", chat(false),
                    [=](const ctl::MetaStorePtr& s) {
                        (void)ctl::update_transcript_item_in_tail(user("m", c + 20'000, 2, 3), big_max, "t1", s);
                    },
                    "row m", "1", "2", Way::Copy};
        if (name == "RunRowInItsRoom")
            return {"a streamed run's row grown into its room", chat(false),
                    [=](const ctl::MetaStorePtr& s) {
                        (void)ctl::upsert_transcript_item_in_tail(run_row("rm", b + 1'000, false, 2), big_max, "t1", s);
                    },
                    "run rm", std::to_string(b), std::to_string(b + 1'000), Way::InPlace};
        if (name == "RunEnd")
            return {"the run's end", chat(false),
                    [=](const ctl::MetaStorePtr& s) {
                        (void)ctl::upsert_transcript_item_in_tail(run_row("rm", b + 1'000, true, 2), big_max, "t1", s);
                    },
                    "run rm", std::to_string(b), std::to_string(b + 1'000) + " done", Way::Copy};
        if (name == "ResyncSplice")
            return {"an import spliced over the last rows", chat(true),
                    [=](const ctl::MetaStorePtr& s) {
                        const ctl::Rows incoming{ctl::make_row(user("imp", a, 2, 50))};
                        (void)ctl::resync_transcript_in_tail(incoming, big_max, "t1", s);
                    },
                    "row imp", "", "2", Way::InPlace};
        ADD_FAILURE() << "no road " << name;
        return {};
    }

    /// Writes the chat as the store would have left it: each row on its
    /// line, the run in the middle with as many spaces after it as it has
    /// bytes (the room the store leaves a growing run).
    void lay(const std::vector<ctl::Row>& rows)
    {
        std::string bytes;
        for (const auto& row : rows) {
            std::string line = ctl::serialise_row(row);
            if (key_of(row) == "run rm")
                line.insert(line.size() - 1, std::string(line.size(), ' '));
            bytes += line;
        }
        fs::remove_all(ws_);
        fs::create_directories(file_.parent_path());
        vc::atomic_write(file_, bytes, {.durability = vc::Durability::Unsynced});
    }

    /// The chat after the kill: returns the versions of its rows; reports
    /// every line that does not parse, every key twice and every store
    /// file left behind. A torn last line is allowed where `torn_allowed`.
    std::map<std::string, std::string> check(const std::string& where, bool torn_allowed)
    {
        std::map<std::string, std::string> versions;
        const std::vector<Line> lines = lines_of(read_whole(file_));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string text = vc::strip(lines[i].text);
            if (i + 1 == lines.size() && !lines[i].terminated && torn_allowed) {
                bool parses = true;
                try {
                    (void)vc::loads(text);
                } catch (const std::exception&) {
                    parses = false;
                }
                if (!parses)
                    continue;  // the torn row of an append that never returned
            }
            bj::object row;
            try {
                row = vc::loads(text).as_object();
            } catch (const std::exception& e) {
                ADD_FAILURE() << where << ": line " << i + 1 << " of " << lines.size() << " (" << lines[i].text.size()
                              << " bytes) does not parse: " << e.what();
                continue;
            }
            const std::string key = key_of(row);
            EXPECT_FALSE(versions.contains(key)) << where << ": " << key << " twice";
            versions[key] = version_of(row);
        }
        for (const auto& e : fs::directory_iterator(file_.parent_path())) {
            const std::string name = e.path().filename().native();
            EXPECT_FALSE(name.ends_with(".tmp")) << where << ": " << name << " left";
            // The rewrite's note stays beside the chat, marked done (or
            // still empty: created by a rewrite killed before its first byte).
            if (const std::string note = read_whole(e.path()); name.ends_with(".rewrite") && !note.empty())
                EXPECT_NE(note.find(" done "), std::string::npos) << where << ": " << name << " pending";
        }
        return versions;
    }

    static ino_t inode_of(const fs::path& path)
    {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    fs::path rewrite_note() const { return file_.parent_path() / ("." + file_.filename().native() + ".rewrite"); }

    process_test::TempDir tmp_;
    fs::path ws_;
    fs::path file_;
    ctl::MetaStorePtr store_;
};

TEST_P(ChatStoreCrashIntegration, KilledAtEachCallTheChatComesBackWhole)
{
    std::mt19937 rng(20261231 + std::hash<std::string>{}(GetParam()));
    constexpr int ROUNDS = 50;
    int points = 0;
    for (int round = 0; round < ROUNDS && !HasFailure(); ++round) {
        const Road r = road(rng);
        const std::vector<ctl::Row> chat = r.chat(rng);
        // The write left whole: how many calls it makes from this chat, and
        // that it takes its road (for this round's sizes too).
        lay(chat);
        const ino_t inode = inode_of(file_);
        const Traced whole = run_traced([&] { r.write(store_); }, 1 << 30, Cut::After, 0);
        ASSERT_TRUE(whole.returned) << r.name;
        ASSERT_EQ(check(std::string(r.name) + " unharmed", false)[r.key], r.new_version);
        ASSERT_EQ(inode_of(file_) != inode, r.way == Way::Copy) << r.name << ": the chat renamed over";
        ASSERT_EQ(fs::exists(rewrite_note()), r.way == Way::InPlace) << r.name << ": a rewrite's note";
        const int calls = whole.changes;
        ASSERT_GT(calls, 0);
        for (int at = 1; at <= calls && !HasFailure(); ++at) {
            for (Cut cut : {Cut::Before, Cut::After, Cut::Short}) {
                // Killed before a call leaves what killed after the one
                // before left: only the first call's is a point of its own.
                if (cut == Cut::Before && at > 1)
                    continue;
                const std::string where = std::string(r.name) + ", round " + std::to_string(round) + ", call " +
                                          std::to_string(at) + " of " + std::to_string(calls) + ", killed " +
                                          name_of(cut);
                lay(chat);
                const double fraction = 0.05 + static_cast<double>(rng() % 90) / 100.0;
                const Traced t = run_traced([&] { r.write(store_); }, at, cut, fraction);
                if (!t.cut_made)
                    continue;
                ++points;
                // The next start opens the chat: the history's first look
                // at it asks whether its last row is torn.
                ASSERT_TRUE(run_child([&] { (void)ctl::transcript_tail_torn("t1", store_); })) << where;
                std::map<std::string, std::string> now = check(where, true);
                for (const auto& row : chat) {
                    const std::string key = key_of(row);
                    EXPECT_TRUE(now.contains(key)) << where << ": " << key << " lost";
                }
                const std::string got = now.contains(r.key) ? now[r.key] : "";
                if (t.returned)
                    EXPECT_EQ(got, r.new_version) << where << ": the acknowledged write is lost";
                else
                    EXPECT_TRUE(got == r.old_version || got == r.new_version)
                        << where << ": " << r.key << " is \"" << got << "\", neither old nor new";
                // Writing on after the crash meets no broken line either.
                ASSERT_TRUE(run_child([&] { ctl::append_transcript_item(user("after", 100, 3, 99), "t1", store_); }))
                    << where;
                now = check(where + ", then one more row", false);
                EXPECT_EQ(now["row after"], "3") << where;
            }
        }
    }
    std::printf("%s: %d kill points\n", GetParam(), points);
}

// A note left by a killed rewrite describes the file as it was then. When
// another writer has changed the file since (here one that had brought the
// chat back already, appending a row after cutting the torn copy), the note
// no longer matches, and the next opener leaves the file as it is instead
// of cutting what was added.
TEST(ChatStoreCrashIntegrationNote, AStaleNoteNeverCutsWhatAnotherWriterAdded)
{
    process_test::TempDir tmp;
    const fs::path ws = tmp.path() / "ws";
    const fs::path file = ws / ".plimo/meta/chats/t1.jsonl";
    auto store = std::make_shared<ctl::LocalMetaStore>(ws);
    fs::create_directories(file.parent_path());
    vc::atomic_write(file, ctl::serialise_row(user("m", 200'000, 1, 1)) + ctl::serialise_row(user("z", 100, 1, 2)));
    // Killed in the middle of appending the copy of the shorter "m".
    auto shorter = [&] {
        (void)ctl::update_transcript_item_in_tail(user("m", 100'000, 2, 1), std::int64_t{1} << 40, "t1", store);
    };
    const Traced t = run_traced(shorter, 3, Cut::Short, 0.5);
    ASSERT_TRUE(t.cut_made);
    ASSERT_FALSE(t.returned);
    store->append_row("meta/chats/t1.jsonl", ctl::serialise_row(user("added", 100, 1, 3)));
    ASSERT_TRUE(run_child([&] { (void)ctl::transcript_tail_torn("t1", store); }));
    std::vector<std::string> keys;
    for (const Line& line : lines_of(read_whole(file)))
        keys.push_back(key_of(vc::loads(line.text).as_object()));
    EXPECT_EQ(keys, (std::vector<std::string>{"row m", "row z", "row added"}));
}

// The append of a row after a crash cuts only a torn last row: a whole one
// without its break, invalid UTF-8 and all, keeps its line (the rule of the
// torn-row test, which would not send that chat to its repair either).
TEST(ChatStoreCrashIntegrationNote, AnAppendCutsOnlyATornLastRow)
{
    process_test::TempDir tmp;
    auto store = std::make_shared<ctl::LocalMetaStore>(tmp.path() / "ws");
    const fs::path file = tmp.path() / "ws/.plimo/meta/chats/t1.jsonl";
    const struct {
        std::string before, after;
    } cases[] = {
        {"{\"a\": 1}\n{\"torn", "{\"a\": 1}\n{}\n"},
        {"{\"torn", "{}\n"},
        {"{\"a\": 1}\n{\"b\": 2}", "{\"a\": 1}\n{\"b\": 2}\n{}\n"},
        {"{\"t\": \"\xff\"}", "{\"t\": \"\xff\"}\n{}\n"},
        {"{\"a\": 1}\n  ", "{\"a\": 1}\n  \n{}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        fs::create_directories(file.parent_path());
        vc::atomic_write(file, c.before, {.durability = vc::Durability::Unsynced});
        store->append_row("meta/chats/t1.jsonl", "{}\n");
        EXPECT_EQ(read_whole(file), c.after);
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, ChatStoreCrashIntegration,
                         ::testing::Values("Append", "LastRowGrows", "LastRowShrinks", "MiddleRowFits",
                                           "MiddleRowGrows", "RunRowInItsRoom", "RunEnd", "ResyncSplice"),
                         [](const auto& info) { return std::string(info.param); });

#endif

} // namespace
