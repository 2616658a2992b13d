// What the process tests observe about children from /proc, and a scratch
// directory. Test-only.
#pragma once

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace process_test {

struct ProcStat {
    char state = '?';
    int ppid = 0;
    int pgrp = 0;
    int session = 0;
};

// Empty when no process (not even a zombie) has this pid.
inline std::optional<ProcStat> proc_stat(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return std::nullopt;
    // The command name may hold spaces and parentheses; fields resume after
    // the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    ProcStat st;
    rest >> st.state >> st.ppid >> st.pgrp >> st.session;
    return st;
}

// The pid of every process, zombies included.
inline std::vector<int> all_pids()
{
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

// Every process, zombies included, whose process group is `pgid`.
inline std::vector<int> group_members(int pgid)
{
    std::vector<int> found;
    for (int pid : all_pids())
        if (auto st = proc_stat(pid); st && st->pgrp == pgid)
            found.push_back(pid);
    return found;
}

// The command line of `pid` with its arguments joined by spaces; empty when
// there is none (a zombie, a kernel thread, a process gone).
inline std::string command_line(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : text)
        if (c == '\0')
            c = ' ';
    return text;
}

inline std::set<int> open_fds(int pid)
{
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.insert(std::stoi(entry.path().filename().string()));
    return fds;
}

// Orphaned grandchildren are reparented to this process instead of to init,
// so the tests can reap them and need not wait for init to (it may be slow).
inline void become_subreaper()
{
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Reaps `pid`, a grandchild orphaned to this subreaper, waiting a bounded
// time for it to die; its return code, or empty if it never became ours.
inline std::optional<int> reap_orphan(int pid)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
        if (r < 0 && errno != EINTR && !proc_stat(pid))
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// A child that fills stderr before it reads stdin and again after echoing
// it: a parent that writes all input first, or drains one stream before the
// other, blocks forever. Run it with `python3 -c`; its input is
// both_streams_input(); it writes 3 MiB of 'e', stdin back, 3 MiB of 'E'.
inline constexpr const char* BOTH_STREAMS_SCRIPT =
    "import sys\n"
    "sys.stderr.buffer.write(b'e' * (3 << 20)); sys.stderr.flush()\n"
    "data = sys.stdin.buffer.read()\n"
    "sys.stdout.buffer.write(data); sys.stdout.flush()\n"
    "sys.stderr.buffer.write(b'E' * (3 << 20))\n";

// 4 MiB of bytes that are not all alike, so a reordered copy shows.
inline std::string both_streams_input()
{
    std::string input;
    input.reserve(4u << 20);
    for (unsigned i = 0; i < (4u << 20); ++i)
        input.push_back(static_cast<char>((i * 7919u) >> 3));
    return input;
}

inline std::string both_streams_expected_err()
{
    return std::string(3 << 20, 'e') + std::string(3 << 20, 'E');
}

// Splits "123 456\n" into {123, 456}.
inline std::vector<int> parse_pids(const std::string& text)
{
    std::istringstream in(text);
    std::vector<int> pids;
    int pid = 0;
    while (in >> pid)
        pids.push_back(pid);
    return pids;
}

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "plimo-proc-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = std::filesystem::canonical(pattern);
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(const std::string& name, const std::string& text,
                                std::filesystem::perms perms = std::filesystem::perms::owner_read
                                    | std::filesystem::perms::owner_write)
    {
        auto file = path_ / name;
        std::ofstream(file) << text;
        std::filesystem::permissions(file, perms);
        return file;
    }

private:
    std::filesystem::path path_;
};

} // namespace process_test
