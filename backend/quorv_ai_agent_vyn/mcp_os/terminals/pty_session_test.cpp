/*
 * Checks terminal sessions at two levels: pure helpers (escape stripping, ids, exit markers,
 * workspace paths, the output ring) by table, then real bash shells on real pseudo-terminals. The
 * shell tests start sessions through a manager, type into them and wait, because output and exits
 * arrive from reader threads. Ring text shows what the shell printed, and the recorder's notes
 * show which changes were announced and in what order. Session fields are mostly read under the
 * session's own lock. Typed commands usually print a computed value, so the terminal's echo of the
 * command cannot pass for its result.
 */
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session_test_support.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

using namespace pty_test;

// Joined to the test strings at run time: inside one literal such as "\x1bc" the c would be read
// as a further hex digit of the escape.
constexpr char ESC = '\x1b';

// Takes the session's lock because the end is marked from another thread. True means the end is
// marked, not that the "exited" note has been recorded yet; tests that need the note wait for it
// separately.
bool ended(const vm::PtySessionPtr& s)
{
    std::lock_guard guard(s->lock_);
    return !s->running;
}

// Copies the status out under the lock. A shell ended by a signal has the negated signal number,
// such as -9. An unset status is unequal to any number, so comparing with a plain int also proves
// that one was set.
std::optional<int> exit_code(const vm::PtySessionPtr& s)
{
    std::lock_guard guard(s->lock_);
    return s->exit_code;
}

// An empty string counts as blank too, since the search then finds nothing.
bool blank(const std::string& text)
{
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Reads in binary so that bytes compare exactly. A file that cannot be opened gives an empty
// string, which suits /proc entries that may vanish between being listed and being read.
std::string read_all(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- Pure parts ------------------------------------------------------------------

TEST(PtyStripAnsi, RemovesTheFourKindsOfSequence)
{
    // The rows also fix what must stay: ESC followed by (B, =, 7 or c, a lone ESC at the end, and
    // a sequence cut off before its final byte, such as ESC [12; with nothing after it. In ESC ESC
    // [0m only the second ESC starts a sequence, so the first remains. A BEL or CR LF outside a
    // sequence is ordinary text, and multi-byte characters beside a sequence come through whole.
    const std::string e(1, ESC);
    struct Case {
        std::string in, out;
    } cases[] = {
        {e + "[31mred" + e + "[0m", "red"},
        {e + "[?2004h", ""},
        {e + "[ q", ""},
        {e + "]0;title\x07rest", "rest"},
        {e + "]8;;x" + e + "\\link" + e + "]8;;" + e + "\\", "link"},
        {e + "]0;title", "0;title"}, // no terminator: only ESC ] goes
        {e + "M," + e + "\\", ","},
        {e + "(B" + e + "=" + e + "7" + e + "c", e + "(B" + e + "=" + e + "7" + e + "c"},
        {"end" + e, "end" + e},
        {e + "[12;", e + "[12;"},
        {e + e + "[0m", e},
        {"a\r\nb\x07", "a\r\nb\x07"},
        {"\xc3\xa9" + e + "[1m\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"},
    };
    // The input is serialized as JSON for the failure message, so its control bytes are printed
    // escaped instead of acting on the reader's terminal.
    for (const auto& c : cases)
        EXPECT_EQ(vm::strip_ansi(c.in), c.out) << json::serialize(json::value(c.in));
}

TEST(PtyIds, SessionIdsTokensAndDefaultTitles)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = vm::new_session_id();
        ASSERT_EQ(id.size(), 10u);
        EXPECT_EQ(id.substr(0, 2), "t_");
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << id;
        seen.insert(id);
        const std::string token = vm::new_exit_token();
        ASSERT_EQ(token.size(), 12u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    }
    // Eight hex digits give about 4.3 billion ids, so one repeat in 100 draws is roughly a one in
    // a million event. The loose bound still catches a generator that is constant or has a tiny
    // range.
    EXPECT_GT(seen.size(), 95u);
    // The title takes the first four digits after the "t_" prefix.
    EXPECT_EQ(vm::default_title("t_3f9a0c1e"), "Terminal 3f9a");
}

TEST(PtyExitMarker, WrapsOnOneLineAndTypesOneLineEnd)
{
    // The typed line holds a literal %s and only printf's output has the status in its place. An
    // echo of the command therefore never looks like a finished marker.
    const std::string tail = "__%s__\\n' \"$?\"";
    // Trailing blanks and line ends go before the "; printf" is joined on, while leading blanks
    // stay, as the second check shows.
    EXPECT_EQ(vm::with_exit_marker("make test  ", "0123456789ab"),
              "make test; printf '\\n__VYN_EXIT_0123456789ab" + tail);
    EXPECT_EQ(vm::with_exit_marker("  ls\n", "0123456789ab"), "  ls; printf '\\n__VYN_EXIT_0123456789ab" + tail);

    // An empty command types nothing at all, whereas a blank one is typed with a line end but no
    // marker. A text that already ends in a carriage return gets no second line end. The three
    // surrogate bytes become a single question mark, and the valid two-byte character after them
    // is kept.
    const std::optional<std::string> token = "0123456789ab";
    struct Case {
        std::string command;
        std::optional<std::string> token;
        std::optional<std::string> typed;
    } cases[] = {
        {"", std::nullopt, std::nullopt},
        {"   ", std::nullopt, "   \n"},
        {"make test\n", token, vm::with_exit_marker("make test", *token) + "\n"},
        {"make test", token, vm::with_exit_marker("make test", *token) + "\n"},
        {"x\r", std::nullopt, "x\r"},
        // A lone surrogate from JSON text has no UTF-8 form.
        {"echo \xed\xa0\x80 \xc3\xa9", std::nullopt, "echo ? \xc3\xa9\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vm::start_command_text(c.command, c.token), c.typed) << c.command;
}

TEST(PtyWorkspace, ResolveWorkspaceIdPrefersTheGivenIdThenTheRegistry)
{
    // Counts registry calls, which shows below that a given id is used without asking the
    // registry.
    int lookups = 0;
    const vm::WorkspaceLookup registry = [&](const std::string& path) -> std::string {
        ++lookups;
        if (path == "/w/root")
            return "w_root";
        if (path == "/broken")
            throw std::runtime_error("registry unreadable");
        return "";
    };
    // The given id is trimmed before use. A blank id, further down, counts as none and falls
    // through to the registry.
    EXPECT_EQ(vm::resolve_workspace_id("  w1  ", "/w/root", registry), "w1");
    EXPECT_EQ(lookups, 0);
    EXPECT_EQ(vm::resolve_workspace_id("", "/w/root", registry), "w_root");
    // The registry knows /w/root but not the directory below it, so the empty result shows that
    // parent directories are not tried.
    EXPECT_EQ(vm::resolve_workspace_id(" ", "/w/root/below", registry), "");
    EXPECT_EQ(vm::resolve_workspace_id("", "/elsewhere", registry), "");
    // A registry that throws, like one that is not set, leads to an empty id and not to a failed
    // call.
    EXPECT_EQ(vm::resolve_workspace_id("", "/broken", registry), "");
    EXPECT_EQ(vm::resolve_workspace_id("", "/w/root", {}), "");
}

TEST(PtyWorkspace, CwdInRootComparesResolvedComponents)
{
    process_test::TempDir tmp;
    const fs::path t = tmp.path();
    fs::create_directories(t / "a/b/c");
    fs::create_directories(t / "a/bc");
    fs::create_directories(t / "other");
    fs::create_directory_symlink(t / "a/b/c", t / "other/link");
    // Two rows tell path comparison from text comparison. As text, a/bc starts with a/b, yet it is
    // a sibling. Folding other/link/../.. as text gives the temporary directory itself, outside a;
    // following the link gives a/b/c, then a/b, then a, which is inside.
    struct Case {
        fs::path cwd, root;
        bool inside;
    } cases[] = {
        {t / "a/b", t / "a/b", true},
        {t / "a/b/c", t / "a/b", true},
        {t / "a/b/c", t / "a/b/", true},
        {t / "a/bc", t / "a/b", false},
        {t / "a", t / "a/b", false},
        {t / "other/link", t / "a/b", true},      // a link that points into the root
        {t / "other/link/../..", t / "a", true},  // ".." after a link steps up from its target
        {t / "a/b/missing/x", t / "a/b", true},   // resolved as far as it exists
        {t / "other", t / "a/b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vm::cwd_in_root(c.cwd.string(), c.root.string()), c.inside) << c.cwd << " in " << c.root;
    const fs::path here = fs::current_path();
    // An empty working directory stands for the current directory of this process.
    EXPECT_TRUE(vm::cwd_in_root("", here.string()));
    // The explicit length keeps the NUL inside the string; built from the literal alone it would
    // end after "a". Such a path is answered with false and does not throw.
    EXPECT_FALSE(vm::cwd_in_root(std::string("a\0b", 3), here.string()));
}

TEST(PtyRing, KeepsExactlyTheNewestBytes)
{
    vm::OutputRing ring;
    std::string all;
    // A fixed seed makes the chunk sizes the same on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        // Chunks are 1 to 4096 bytes long, so their ends fall at irregular places in the ring.
        std::string chunk(rng() % 4096 + 1, static_cast<char>('a' + i % 26));
        // Fill letters repeat after 26 chunks. Stamping the chunk number on the first byte makes a
        // shifted or misordered chunk show up in the comparison.
        chunk[0] = static_cast<char>(i);
        ring.append(chunk);
        all += chunk;
        // The min keeps the start at 0 while less than the limit has been written, so the ring
        // must then hold everything; after that it must hold exactly the tail.
        ASSERT_EQ(ring.contents(), all.substr(all.size() - std::min(all.size(), vm::RING_MAX_BYTES)));
    }
    // One append larger than the whole ring: the first 10 bytes are dropped along with whatever
    // was stored before.
    const std::string huge(vm::RING_MAX_BYTES + 10, 'z');
    ring.append(huge);
    EXPECT_EQ(ring.contents(), huge.substr(10));
}

// --- Real shells on real pseudo-terminals ------------------------------------------

TEST_F(PtySessionIntegration, LimitOfEightHoldsUnderConcurrentStarts)
{
    // Seven running sessions leave one free slot, for which the two threads below compete.
    std::vector<vm::PtySessionPtr> sessions;
    for (int i = 0; i < 7; ++i)
        sessions.push_back(start());
    std::atomic<int> ok{0};
    // Each thread writes only its own element, and the elements are read after the joins, so no
    // lock is needed.
    std::vector<std::string> errors(2);
    std::vector<std::thread> racers;
    for (int i = 0; i < 2; ++i)
        racers.emplace_back([&, i] {
            json::object r = manager_->start(options());
            if (r.at("ok").as_bool())
                ++ok;
            else
                errors[i] = std::string(r.at("error").as_string());
        });
    for (auto& t : racers)
        t.join();
    EXPECT_EQ(ok.load(), 1);
    // The winner leaves its string empty, so the joined text equals the message only if exactly
    // one start was refused.
    EXPECT_EQ(errors[0] + errors[1], "terminal session limit reached (8)");
    const json::object ninth = manager_->start(options());
    EXPECT_EQ(json::serialize(ninth), R"j({"ok":false,"error":"terminal session limit reached (8)"})j");
    EXPECT_EQ(manager_->list_sessions().size(), 8u);
    // Dismissing a session gives its slot back at once: the next start must succeed without any
    // waiting.
    manager_->dismiss(sessions[0]->session_id);
    EXPECT_TRUE(manager_->start(options()).at("ok").as_bool());
}

TEST_F(PtySessionIntegration, StartOptionsReachTheShell)
{
    // The environment file of a directory whose path holds a blank and a
    // quote, and one whose env.sh is a directory.
    const fs::path quoted = dir() / "my dir's";
    fs::create_directories(quoted / ".plimo");
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before a shell can read it.
    std::ofstream(quoted / ".plimo/env.sh") << "export FOO=from_env_sh\n";
    const fs::path plain = dir() / "plain";
    // Here env.sh is itself a directory. The shell must still start, with FOO left unset.
    fs::create_directories(plain / ".plimo/env.sh");
    const std::string here = fs::current_path().string();
    auto with_term = [&](std::string term) {
        auto e = env();
        e["TERM"] = std::move(term);
        return e;
    };
    // Holds the size and title the reply must report, next to the text the shell itself must
    // print.
    struct Case {
        vm::StartOptions options;
        int cols, rows;
        std::string title; // empty: the default title
        std::string needle;
    };
    const std::string show = "echo \"T=[$TERM] F=[$FOO] D=[$PWD]\"; stty size";
    // A size of 0 selects the default of 120 by 32, while other values are clamped to 20..500
    // columns and 5..200 rows. So -3 columns become 20 and not 120. An empty TERM is replaced by
    // xterm-256color and a given one is kept. Since stty size prints rows first, the default reads
    // "32 120". A working directory that is missing, or is a file, is replaced by this process's
    // own.
    std::vector<Case> cases = {
        {{.title = " build ", .command = show, .cols = 0, .rows = 0, .cwd = dir().string(), .env = env()},
         120, 32, "build", "T=[xterm-256color] F=[] D=[" + dir().string() + "]\r\n32 120"},
        {{.command = show, .cols = 10, .rows = 1, .cwd = quoted.string(), .env = with_term("")},
         20, 5, "", "T=[xterm-256color] F=[from_env_sh] D=[" + quoted.string() + "]\r\n5 20"},
        {{.command = show, .cols = 1000, .rows = 999, .cwd = plain.string(), .env = with_term("vt100")},
         500, 200, "", "T=[vt100] F=[] D=[" + plain.string() + "]\r\n200 500"},
        {{.command = show, .cols = -3, .rows = 0, .cwd = (dir() / "missing").string(), .env = env()},
         20, 32, "", "D=[" + here + "]\r\n32 20"},
        {{.command = show, .cwd = (quoted / ".plimo/env.sh").string(), .env = env()}, 120, 32, "", "D=[" + here + "]"},
    };
    std::vector<vm::PtySessionPtr> sessions;
    // Starts all the shells first and looks at their output in a second pass, so they come up side
    // by side.
    for (const auto& c : cases) {
        const json::object r = manager_->start(c.options);
        ASSERT_TRUE(r.at("ok").as_bool()) << json::serialize(r);
        std::vector<std::string> keys;
        for (const auto& kv : r)
            keys.emplace_back(kv.key());
        // Compared as a sequence, so the order of the keys in the reply is fixed as well as their
        // names.
        EXPECT_EQ(keys, (std::vector<std::string>{"ok", "session_id", "pid", "cols", "rows", "title", "running"}));
        EXPECT_EQ(r.at("cols").as_int64(), c.cols);
        EXPECT_EQ(r.at("rows").as_int64(), c.rows);
        const std::string id(r.at("session_id").as_string());
        EXPECT_EQ(r.at("title").as_string(), c.title.empty() ? vm::default_title(id) : c.title);
        sessions.push_back(manager_->get(id));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(ring_has(sessions[i], cases[i].needle)) << cases[i].needle << "\n" << ring_of(sessions[i]);
        std::lock_guard guard(sessions[i]->lock_);
        EXPECT_TRUE(sessions[i]->ring_.size() > 0);
    }
    EXPECT_EQ(sessions[3]->cwd, here); // a missing directory: this process's
}

TEST_F(PtySessionIntegration, StartCommandIsTypedWrappedOnce)
{
    const vm::PtySessionPtr none = start("");
    const vm::PtySessionPtr blanks = start("   ");
    const vm::PtySessionPtr failing = start("false\n");
    // The blanks and the "echo " prefix aside, the x's alone already reach the write limit, so the
    // command cannot fit.
    const vm::PtySessionPtr too_long = start("echo " + std::string(vm::WRITE_MAX_BYTES, 'x'));
    // With no command, or a blank one, there is no status to wait for, so neither a token nor a
    // wait is set up.
    for (const auto& s : {none, blanks}) {
        std::lock_guard guard(s->lock_);
        EXPECT_FALSE(s->exit_token.has_value());
        EXPECT_FALSE(s->exit_waiting);
    }
    std::string token;
    {
        std::lock_guard guard(failing->lock_);
        ASSERT_TRUE(failing->exit_token.has_value());
        EXPECT_TRUE(failing->exit_waiting);
        // Copied out so that the lock is released before the ring is searched for it.
        token = *failing->exit_token;
    }
    // The status after the command, and in the echo "%s" in its place.
    EXPECT_TRUE(ring_has(failing, "__VYN_EXIT_" + token + "__1__")) << ring_of(failing);
    EXPECT_NE(ring_of(failing).find("__VYN_EXIT_" + token + "__%s__"), std::string::npos);
    // The echo of this line shows the expression $((6*7)). The text P=42 can only come from the
    // shell having run it.
    ASSERT_EQ(manager_->write_text(failing->session_id, "echo P=$((6*7))", true).at("ok").as_bool(), true);
    ASSERT_TRUE(ring_has(failing, "P=42"));

    // Too long once wrapped: never typed; the session runs and keeps its token.
    std::this_thread::sleep_for(200ms); // the command thread has long written by now
    ASSERT_TRUE(manager_->write_text(too_long->session_id, "echo P=$((6*7))", true).at("ok").as_bool());
    ASSERT_TRUE(ring_has(too_long, "P=42"));
    // Checked only after P=42 has arrived: anything typed earlier would have been echoed into the
    // ring before it.
    EXPECT_EQ(ring_of(too_long).find("xxxxxxxx"), std::string::npos);
    {
        std::lock_guard guard(too_long->lock_);
        EXPECT_TRUE(too_long->running);
        EXPECT_TRUE(too_long->exit_token.has_value());
        EXPECT_TRUE(too_long->exit_waiting);
    }
    ASSERT_TRUE(manager_->write_text(blanks->session_id, "echo P=$((6*7))", true).at("ok").as_bool());
    EXPECT_TRUE(ring_has(blanks, "P=42"));
}

TEST_F(PtySessionIntegration, BashMissingFromPathIsRefusedAndNotListed)
{
    auto o = options();
    // Replaces the whole environment, so PATH names just a directory that does not exist and no
    // bash can be found through it.
    o.env = std::map<std::string, std::string>{{"PATH", (dir() / "nothing").string()}, {"HOME", home().string()}};
    const json::object r = manager_->start(o);
    EXPECT_FALSE(r.at("ok").as_bool());
    // Searching backwards from position 0 is a test for a prefix. The system's reason after it is
    // left open.
    EXPECT_EQ(std::string(r.at("error").as_string()).rfind("failed to spawn shell: ", 0), 0u) << json::serialize(r);
    EXPECT_TRUE(manager_->list_sessions().empty());
}

TEST_F(PtySessionIntegration, RingKeepsTheLastBytesAndCountsEveryRead)
{
    // Turns 300000 zero bytes into printable letters, enough to overflow the ring, then ends the
    // shell so that the output is finite.
    const vm::PtySessionPtr s = start("head -c 300000 /dev/zero | tr '\\0' 'a'; exit");
    ASSERT_TRUE(eventually([&] { return ended(s); }, 20s));
    std::string all;
    // Relies on the reader having announced all its output before the end is marked; otherwise the
    // joined notes could lack the last bytes.
    const auto outputs = recorder_.notes(s->session_id, "output");
    for (const auto& n : outputs)
        all += n.data;
    // The prompt and the echoed command come on top of the 300000 letters, hence strictly more.
    ASSERT_GT(all.size(), 300000u);
    std::lock_guard guard(s->lock_);
    EXPECT_EQ(s->ring_.size(), vm::RING_MAX_BYTES);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both large strings.
    EXPECT_TRUE(s->ring_.contents() == all.substr(all.size() - vm::RING_MAX_BYTES));
    // The sequence number goes up by one for each read, and each read gives one "output" note.
    EXPECT_EQ(s->seq, outputs.size());
}

TEST_F(PtySessionIntegration, ExitStatusIsTheShellsOwn)
{
    // `exit 3` fifty times, eight at a time.
    int threes = 0;
    // Batches of eight fill the session limit exactly. Six batches make 48 shells, and the inner
    // condition stops the seventh after the two that remain.
    for (int batch = 0; batch < 7; ++batch) {
        std::vector<vm::PtySessionPtr> sessions;
        for (int i = 0; i < 8 && batch * 8 + i < 50; ++i)
            sessions.push_back(start("exit 3"));
        for (const auto& s : sessions) {
            EXPECT_TRUE(eventually([&] { return ended(s); }));
            threes += exit_code(s) == 3;
            // The exit is marked under the session's lock and announced
            // after it, so the note can trail the mark. The reader starts
            // before the session is announced, so a shell that exits at once
            // may be reported "exited" before "created": each comes once.
            EXPECT_TRUE(eventually([&] { return recorder_.notes(s->session_id, "exited").size() == 1; }));
            std::vector<std::string> reasons = recorder_.reasons(s->session_id);
            std::sort(reasons.begin(), reasons.end());
            EXPECT_EQ(reasons, (std::vector<std::string>{"created", "exited"}));
            // Frees the slot; without it the next batch would run into the session limit.
            manager_->dismiss(s->session_id);
        }
    }
    EXPECT_EQ(threes, 50);

    // An interactive bash ignores SIGTERM; a shell that runs the kill
    // non-interactively in its place dies of it.
    const vm::PtySessionPtr termed = start("exec bash -c 'kill -15 $$'");
    // The shell ends while a background job still holds the terminal.
    const vm::PtySessionPtr left = start("sleep 100 & echo \"BG=$!=\"; exit");
    ASSERT_TRUE(eventually([&] { return ended(termed) && ended(left); }));
    // Death by signal 15 is reported as -15, and a normal end as the shell's own status.
    EXPECT_EQ(exit_code(termed), -15);
    EXPECT_EQ(exit_code(left), 0);
    std::smatch m;
    // Kept in a named string because the match object refers into it. The echoed command contains
    // BG=$!= without digits, so the pattern matches only the printed process id, and the closing =
    // ensures that the whole number has arrived.
    const std::string ring = ring_of(left);
    ASSERT_TRUE(std::regex_search(ring, m, std::regex("BG=(\\d+)=")));
    ::kill(std::stoi(m[1]), SIGKILL);
}

TEST_F(PtySessionIntegration, KillRacingTheEndMarksOnceAndKeepsMinusNine)
{
    std::vector<vm::PtySessionPtr> sessions;
    for (int i = 0; i < 8; ++i)
        sessions.push_back(start());
    // A sequence number above 0 means the shell has printed something, so it is up before the race
    // begins.
    for (const auto& s : sessions)
        ASSERT_TRUE(eventually([&] { std::lock_guard g(s->lock_); return s->seq > 0; }));
    // Half are killed while they run: their readers see the end at once and
    // race the kill's own mark. The other half also type "exit" at the same
    // moment, so the shell may end on its own first.
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        // Copied for the threads, which capture it by value: they can outlive this turn of the
        // loop.
        const auto s = sessions[i];
        if (i % 2 == 1)
            threads.emplace_back([&, s] { manager_->write_text(s->session_id, "exit", true); });
        threads.emplace_back([&, s] { manager_->kill(s->session_id, false); });
    }
    for (auto& t : threads)
        t.join();
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const auto& s = sessions[i];
        ASSERT_TRUE(eventually([&] { return ended(s); }));
        ASSERT_TRUE(eventually([&] {
            return !recorder_.notes(s->session_id, "exited").empty() && !recorder_.notes(s->session_id, "killed").empty();
        }));
        std::this_thread::sleep_for(50ms); // a second mark by the reader would come now
        EXPECT_EQ(recorder_.notes(s->session_id, "exited").size(), 1u);
        EXPECT_EQ(recorder_.notes(s->session_id, "killed").size(), 1u);
        // Even sessions get only the kill, so both the status and the order of notes are certain:
        // the end is announced before the kill. For odd ones the shell may have finished its own
        // exit first, which leaves 0.
        if (i % 2 == 0) {
            EXPECT_EQ(exit_code(s), -9);
            EXPECT_EQ(recorder_.reasons(s->session_id), (std::vector<std::string>{"created", "exited", "killed"}));
        } else {
            EXPECT_TRUE(exit_code(s) == -9 || exit_code(s) == 0) << exit_code(s).value_or(99);
        }
    }
    // Killing without dismissal keeps the ended sessions in the list.
    EXPECT_EQ(manager_->list_sessions().size(), 8u);
}

TEST_F(PtySessionIntegration, CallbacksThatFailOrCallBackChangeNoResult)
{
    std::atomic<int> calls{0};
    // Installed before the start, so that the session's first announcement already goes through
    // it. Each call goes back into the manager and then throws, and every result below must still
    // be the usual one.
    manager_->set_on_change([&](const std::string& id, const std::string&, std::optional<std::string_view>,
                                const std::string&) {
        ++calls;
        (void)manager_->get(id);      // takes the manager's lock
        (void)manager_->list_sessions(); // and every session's
        throw std::runtime_error("callback failed");
    });
    const vm::PtySessionPtr s = start("echo OUT=$((1+1))");
    ASSERT_TRUE(s);
    EXPECT_TRUE(ring_has(s, "OUT=2"));
    EXPECT_TRUE(manager_->write_text(s->session_id, "true", true).at("ok").as_bool());
    EXPECT_EQ(json::serialize(manager_->kill(s->session_id, false)),
              R"({"ok":true,"session_id":")" + s->session_id + R"(","dismissed":false})");
    EXPECT_EQ(exit_code(s), -9);
    EXPECT_EQ(json::serialize(manager_->dismiss(s->session_id)),
              R"({"ok":true,"session_id":")" + s->session_id + R"(","dismissed":true})");
    // At least five announcements are due: creation, one or more for output, the exit, the kill
    // and the dismissal.
    EXPECT_GT(calls.load(), 4);
}

TEST_F(PtySessionIntegration, ShellOwnsItsTerminal)
{
    const vm::PtySessionPtr s = start("echo \"TTY=[$(tty)]\"");
    int pid = 0;
    {
        std::lock_guard guard(s->lock_);
        pid = s->pid.value();
    }
    // Descriptor 0 of the shell is a link to its terminal device, which gives a name to hold
    // against what tty prints inside the shell.
    const std::string device = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0").string();
    EXPECT_EQ(device.rfind("/dev/pts/", 0), 0u) << device;
    EXPECT_TRUE(ring_has(s, "TTY=[" + device + "]")) << ring_of(s);

    // ^C reaches the foreground job.
    ASSERT_TRUE(manager_->write_text(s->session_id, "sleep 100", true).at("ok").as_bool());
    // Waits until sleep really runs as a child of the shell. A ^C sent earlier could reach the
    // shell before the job exists, and the job would then run its full time.
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            // A process can end between the listing and this look at it, so the result may be
            // empty. The comm file ends its name with a line feed, hence the "sleep\n".
            auto st = process_test::proc_stat(std::stoi(name));
            if (st && st->ppid == pid && read_all(e.path() / "comm") == "sleep\n")
                return true;
        }
        return false;
    }));
    // Sent as a raw byte; the terminal turns it into an interrupt for the foreground job.
    ASSERT_TRUE(manager_->write_bytes(s->session_id, "\x03").at("ok").as_bool());
    ASSERT_TRUE(manager_->write_text(s->session_id, "echo AFTER=$((2+3))", true).at("ok").as_bool());
    // The sleep would last 100 seconds, so an answer within 20 shows that it was interrupted.
    EXPECT_TRUE(ring_has(s, "AFTER=5", 20s)) << ring_of(s);

    // Job control.
    ASSERT_TRUE(manager_->write_text(s->session_id, "sleep 50 &", true).at("ok").as_bool());
    ASSERT_TRUE(manager_->write_text(s->session_id, "jobs; echo JOBS=$((3+4))", true).at("ok").as_bool());
    ASSERT_TRUE(ring_has(s, "JOBS=7"));
    const std::string ring = ring_of(s);
    EXPECT_NE(ring.find("Running"), std::string::npos) << ring;
    // Bash prints this warning when it has no controlling terminal.
    EXPECT_EQ(ring.find("no job control"), std::string::npos) << ring;
}

TEST_F(PtySessionIntegration, ListingAdoptionAndInputEdgeCases)
{
    const fs::path root = dir() / "root";
    const fs::path outside = dir() / "outside";
    fs::create_directories(root / "sub");
    fs::create_directories(outside);
    const fs::path sink_file = dir() / "typed.bin";
    auto at = [&](const fs::path& cwd, std::string wid, std::string command = {}) {
        auto o = options(std::move(command));
        o.cwd = cwd.string();
        o.workspace_id = std::move(wid);
        return start(o);
    };
    // Two sessions start without a workspace, one below root and one outside it. The listings
    // further down give them owners in turn, so those checks depend on their order.
    const auto s1 = at(root / "sub", "");
    const auto s2 = at(outside, "w2");
    const auto s3 = at(outside, "");
    // Everything typed into s4 lands in a file byte for byte.
    const auto s4 = at(root, "w1", "stty raw -echo; exec cat > " + sink_file.string());
    ASSERT_TRUE(s1 && s2 && s3 && s4);
    // Shortens each entry to id@workspace, so one comparison covers which sessions are listed,
    // their order and their owner.
    auto ids = [](const json::array& list) {
        std::vector<std::string> out;
        for (const auto& d : list)
            out.push_back(std::string(d.at("session_id").as_string()) + "@"
                          + std::string(d.at("workspace_id").as_string()));
        return out;
    };
    using V = std::vector<std::string>;
    const std::string i1 = s1->session_id, i2 = s2->session_id, i3 = s3->session_id, i4 = s4->session_id;

    EXPECT_EQ(manager_->get("  " + i1 + "\t"), s1);
    EXPECT_EQ(manager_->get(""), nullptr);
    EXPECT_EQ(ids(manager_->list_sessions()), (V{i1 + "@", i2 + "@w2", i3 + "@", i4 + "@w1"}));
    EXPECT_EQ(ids(manager_->list_sessions("", root.string())), (V{i1 + "@", i2 + "@w2", i3 + "@", i4 + "@w1"}));
    EXPECT_EQ(ids(manager_->list_sessions(" w1 ")), (V{i4 + "@w1"})); // no root: nothing adopted
    // Listing with both an id and a root does more than filter: it gives the id to sessions that
    // have none and whose directory lies in the root. The session in root/sub becomes w1's here,
    // while the one outside stays free.
    EXPECT_EQ(ids(manager_->list_sessions("w1", root.string())), (V{i1 + "@w1", i4 + "@w1"}));
    EXPECT_EQ(ids(manager_->list_sessions("w3", dir().string())), (V{i3 + "@w3"})); // s1 is w1's for good
    EXPECT_EQ(ids(manager_->list_sessions()), (V{i1 + "@w1", i2 + "@w2", i3 + "@w3", i4 + "@w1"}));
    const json::object d = manager_->list_sessions("w2").at(0).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : d)
        keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (V{"session_id", "title", "running", "seq", "pid", "exit_code", "cols", "rows",
                       "workspace_id", "cwd"}));
    EXPECT_EQ(d.at("exit_code"), nullptr);
    EXPECT_EQ(d.at("cwd").as_string(), outside.string());

    // The redirection creates the file after stty has run, so its existence shows that the
    // terminal is already raw. Input sent sooner could be echoed, translated or read by the shell
    // itself.
    ASSERT_TRUE(eventually([&] { return fs::exists(sink_file); }));
    std::this_thread::sleep_for(100ms); // cat is reading once its file exists
    // Gives "-" when there is neither a token nor a wait, so one comparison checks that both were
    // cleared.
    auto armed = [&] {
        std::lock_guard guard(s4->lock_);
        return s4->exit_token.value_or("-") + (s4->exit_waiting ? "+" : "");
    };
    std::string expected;
    struct Step {
        std::string text;
        bool submit, wait_exit;
        std::string error; // empty: accepted
        std::string typed;  // what reaches the shell; "WRAP" for the marker
    };
    const std::string full(vm::WRITE_MAX_BYTES, 'a');
    // The steps share one session and run in order, each acting on the wait state left by the one
    // before. A submit adds a line end unless the text already has one. Asking for the exit status
    // submits the line even without the submit flag, as "ls" shows, but a blank text is typed just
    // as it stands. Exactly 16384 bytes are accepted and one more is refused.
    const Step steps[] = {
        {full, false, false, "", full},
        {full + "a", false, false, "input exceeds 16384 bytes", ""},
        {"abc", true, false, "", "abc\n"},
        {"x\r", true, false, "", "x\r"},
        {"make test", true, true, "", "WRAP"},
        {"", true, false, "", "\n"},            // cancels the wait armed above
        {"ls", false, true, "", "WRAP"},
        {"  ", false, true, "", "  "},           // blank: no marker, cancels
    };
    for (const auto& step : steps) {
        const json::object r = manager_->write_text(i4, step.text, step.submit, step.wait_exit);
        // A refused step adds nothing to the expected bytes, so a partial write would break the
        // comparison of the whole file at the end.
        if (!step.error.empty()) {
            EXPECT_EQ(r.at("error").as_string(), step.error);
            continue;
        }
        ASSERT_TRUE(r.at("ok").as_bool()) << json::serialize(r);
        if (step.typed == "WRAP") {
            std::string token;
            {
                // Read after the write, because the token belonging to this command is set by that
                // call.
                std::lock_guard guard(s4->lock_);
                ASSERT_TRUE(s4->exit_waiting);
                token = *s4->exit_token;
            }
            expected += vm::with_exit_marker(step.text, token) + "\n";
        } else {
            if (blank(step.text)) {
                EXPECT_EQ(armed(), "-");
            }
            expected += step.typed;
        }
    }
    EXPECT_EQ(manager_->write_text("t_nosuch", "x", true, true).at("error").as_string(), "unknown session_id: t_nosuch");
    EXPECT_EQ(json::serialize(manager_->write_b64(i4, "")), R"({"ok":true})");
    EXPECT_EQ(manager_->write_b64(i4, "YQ").at("error").as_string(), "invalid data_b64: Incorrect padding");
    // The limit for encoded input applies to the decoded bytes and is higher than the one for
    // text: 65536 is accepted further down, 65537 is not.
    EXPECT_EQ(manager_->write_b64(i4, quorv_ai_agent_vyn::common::base64_encode(std::string(65537, 'b')))
                  .at("error")
                  .as_string(),
              "input exceeds 65536 bytes");
    // Blanks and the "!" are skipped when decoding, which leaves aGk= and so the two bytes "hi".
    EXPECT_TRUE(manager_->write_b64(i4, " a G!k= ").at("ok").as_bool());
    expected += "hi";
    EXPECT_TRUE(manager_->write_b64(i4, quorv_ai_agent_vyn::common::base64_encode(std::string(65536, 'c')))
                    .at("ok")
                    .as_bool());
    expected += std::string(65536, 'c');
    // The writes return before cat has copied everything to the file, so the size is awaited first
    // and the content compared after.
    EXPECT_TRUE(eventually([&] { return fs::file_size(sink_file) >= expected.size(); }));
    EXPECT_TRUE(read_all(sink_file) == expected) << read_all(sink_file).size() << " vs " << expected.size();

    // The session is killed but stays listed, so later writes are answered with "not running" and
    // not with "unknown".
    manager_->kill(i2, false);
    EXPECT_EQ(manager_->write_text(i2, "x").at("error").as_string(), "session is not running");
    EXPECT_EQ(manager_->write_b64(i2, "eA==").at("error").as_string(), "session is not running");
}

TEST_F(PtySessionIntegration, KillEndsTheShellAndItsJobsWithNoZombieLeft)
{
    process_test::become_subreaper(); // orphaned jobs come to this process
    auto o = options("sleep 1000 & echo \"BG=$!=\"");
    o.workspace_id = "w_k";
    const vm::PtySessionPtr s = start(o);
    int job = 0;
    ASSERT_TRUE(eventually([&] {
        const std::string ring = ring_of(s);
        std::smatch m;
        if (!std::regex_search(ring, m, std::regex("BG=(\\d+)=")))
            return false;
        job = std::stoi(m[1]);
        return true;
    }));
    const int shell = s->pid.value();
    // Without a second argument the kill also dismisses the session. The pointer held here still
    // gives access to its final state.
    EXPECT_EQ(json::serialize(manager_->kill(s->session_id)),
              R"({"ok":true,"session_id":")" + s->session_id + R"(","dismissed":true})");
    EXPECT_EQ(manager_->get(s->session_id), nullptr);
    EXPECT_EQ(exit_code(s), -9);
    const auto dismissed = recorder_.notes(s->session_id, "dismissed");
    ASSERT_EQ(dismissed.size(), 1u);
    EXPECT_EQ(dismissed[0].workspace_id, "w_k");
    // A kill that dismisses makes no separate "exited" announcement, unlike one that keeps the
    // session.
    EXPECT_EQ(recorder_.notes(s->session_id, "exited").size(), 0u);
    // The job was orphaned to this process, which reaps it; the shell is
    // reaped by the manager.
    EXPECT_EQ(process_test::reap_orphan(job), -SIGKILL);
    // A zombie still has an entry under /proc, so two missing entries mean that both processes
    // were reaped as well as ended.
    EXPECT_TRUE(eventually([&] { return !process_test::proc_stat(shell) && !process_test::proc_stat(job); }));
}

TEST_F(PtySessionIntegration, KillWithoutDismissalAndDismissOfAnUnknownId)
{
    auto o = options();
    o.workspace_id = "w9";
    const vm::PtySessionPtr s = start(o);
    EXPECT_EQ(manager_->kill(s->session_id, false).at("dismissed"), false);
    EXPECT_EQ(recorder_.reasons(s->session_id), (std::vector<std::string>{"created", "exited", "killed"}));
    EXPECT_EQ(recorder_.notes(s->session_id, "killed").at(0).workspace_id, "w9");
    const json::array listed = manager_->list_sessions();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].at("running"), false);
    EXPECT_EQ(listed[0].at("exit_code"), -9);
    // An ended session: no signal, its code stays, only "killed".
    manager_->kill(s->session_id, false);
    EXPECT_EQ(recorder_.reasons(s->session_id),
              (std::vector<std::string>{"created", "exited", "killed", "killed"}));
    EXPECT_EQ(exit_code(s), -9);

    // Dismissing an unknown id succeeds and is still announced, with an empty workspace. Killing
    // one is refused and announces nothing, so "dismissed" stays the only note for this id.
    EXPECT_EQ(json::serialize(manager_->dismiss("t_gone")), R"({"ok":true,"session_id":"t_gone","dismissed":true})");
    ASSERT_EQ(recorder_.notes("t_gone", "dismissed").size(), 1u);
    EXPECT_EQ(recorder_.notes("t_gone", "dismissed")[0].workspace_id, "");
    EXPECT_EQ(json::serialize(manager_->kill("t_gone")), R"({"ok":false,"error":"unknown session_id: t_gone"})");
    EXPECT_EQ(recorder_.reasons("t_gone"), std::vector<std::string>{"dismissed"});
}

TEST(PtySessionCollectionIntegration, EndedSessionsGoAfterAnHourRunningOnesNever)
{
    process_test::TempDir tmp;
    // The manager's time comes from here, so an hour passes by assignment. It is atomic because
    // the manager may read it from its own threads.
    std::atomic<double> clock{1000.0};
    Recorder recorder;
    // Declared after the clock, so it is destroyed first: the lambda refers to the clock for as
    // long as the manager lives.
    vm::PtySessionManager manager([&] { return clock.load(); });
    manager.set_on_change(recorder.callback());
    const std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"HOME", tmp.path().string()}};
    const json::object ended_r =
        manager.start({.command = "exit 0", .cwd = tmp.path().string(), .env = env, .workspace_id = "w_gc"});
    const json::object running_r = manager.start({.cwd = tmp.path().string(), .env = env});
    const auto gone = manager.get(ended_r.at("session_id").as_string());
    const auto idle = manager.get(running_r.at("session_id").as_string());
    ASSERT_TRUE(eventually([&] { return ended(gone); }));
    {
        std::lock_guard guard(gone->lock_);
        EXPECT_EQ(gone->last_activity, 1000.0);
    }
    // One second short of the hour keeps the ended session; at exactly 3600 seconds it goes.
    clock = 1000.0 + 3599;
    manager.gc_exited();
    EXPECT_EQ(manager.list_sessions().size(), 2u);
    clock = 1000.0 + 3600;
    manager.gc_exited();
    ASSERT_EQ(manager.list_sessions().size(), 1u);
    EXPECT_EQ(recorder.notes(gone->session_id, "dismissed").at(0).workspace_id, "w_gc");
    // However long it has been idle, a session whose shell still runs is kept.
    clock = 1e9;
    manager.gc_exited();
    EXPECT_EQ(manager.get(idle->session_id), idle);
}

// Reads the name of each thread of this process. The names end in a line feed, so callers compare
// prefixes.
std::vector<std::string> thread_names()
{
    std::vector<std::string> names;
    for (const auto& t : fs::directory_iterator("/proc/self/task"))
        names.push_back(read_all(t.path() / "comm"));
    return names;
}

TEST_F(PtySessionIntegration, ShutdownEndsEveryShellAndTheCollector)
{
    std::vector<int> pids;
    std::vector<vm::PtySessionPtr> sessions;
    for (int i = 0; i < 3; ++i) {
        sessions.push_back(start("echo UP=$((5*5))"));
        pids.push_back(sessions.back()->pid.value());
    }
    for (const auto& s : sessions)
        ASSERT_TRUE(ring_has(s, "UP=25"));
    auto has_thread = [](const std::string& prefix) {
        for (const auto& n : thread_names())
            if (n.rfind(prefix, 0) == 0)
                return true;
        return false;
    };
    EXPECT_TRUE(has_thread("vyn-pty-gc"));
    // Linux keeps at most 15 characters of a thread name. The prefix takes 8, which leaves room
    // for the first 7 of the session id.
    EXPECT_TRUE(has_thread("vyn-pty-" + sessions[0]->session_id.substr(0, 7)));
    manager_->shutdown();
    EXPECT_TRUE(manager_->list_sessions().empty());
    // Drops the test's own references, so that none of them keeps a session alive during the wait.
    sessions.clear();
    // The prefix also covers the collector's thread, so this waits for readers and collector
    // alike, and for the shells to be reaped.
    EXPECT_TRUE(eventually([&] {
        return !has_thread("vyn-pty-") && std::none_of(pids.begin(), pids.end(), [](int p) {
            return process_test::proc_stat(p).has_value();
        });
    }));
}

TEST_F(PtySessionIntegration, ConcurrentKillsWritesOutputAndListingsStayConsistent)
{
    std::atomic<bool> stop{false};
    std::atomic<int> operations{0};
    // The id can be out of date by the time it is used, since other threads kill and dismiss
    // meanwhile. That is wanted: calls on vanished sessions belong to the mix. Each thread passes
    // its own generator, because one generator must not be shared without a lock.
    auto random_id = [&](std::mt19937& rng) -> std::string {
        const json::array list = manager_->list_sessions();
        if (list.empty())
            return "t_none";
        return std::string(list[rng() % list.size()].at("session_id").as_string());
    };
    // Takes up all eight slots with shells that print a lot, so output is flowing while the
    // threads begin.
    for (int i = 0; i < 8; ++i)
        start("yes output | head -n 20000");
    std::vector<std::thread> threads;
    threads.emplace_back([&] { // kills and restarts
        std::mt19937 rng(1);
        while (!stop) {
            manager_->kill(random_id(rng), rng() % 2 == 0);
            manager_->dismiss(random_id(rng));
            const json::object r = manager_->start(options("yes again | head -n 5000"));
            // A start may fail here for one reason only, that the slots are taken.
            if (!r.at("ok").as_bool()) {
                EXPECT_EQ(r.at("error").as_string(), "terminal session limit reached (8)");
            }
            ++operations;
            std::this_thread::sleep_for(20ms);
        }
    });
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] { // writes
            std::mt19937 rng(10 + w);
            while (!stop) {
                const std::string id = random_id(rng);
                // The replies are ignored because the session may have ended between the listing
                // and the write.
                manager_->write_text(id, "echo hi", true, rng() % 2 == 0);
                manager_->write_b64(id, "ZWNobyBoaQo=");
                ++operations;
            }
        });
    threads.emplace_back([&] { // lists and reads
        std::mt19937 rng(3);
        while (!stop) {
            // Passing both an id and a root makes this listing adopt sessions, so it also changes
            // them while other threads write and kill.
            const json::array list = manager_->list_sessions("w", dir().string());
            EXPECT_LE(list.size(), vm::MAX_SESSIONS);
            if (auto s = manager_->get(random_id(rng))) {
                std::lock_guard guard(s->lock_);
                EXPECT_LE(s->ring_.size(), vm::RING_MAX_BYTES);
                // The end of a session and its status are set under one lock, so a reader holding
                // it never sees a stopped session without a status.
                EXPECT_TRUE(s->running || s->exit_code.has_value());
            }
            ++operations;
        }
    });
    std::this_thread::sleep_for(3s);
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_GT(operations.load(), 20);
    manager_->shutdown();
    EXPECT_TRUE(manager_->list_sessions().empty());
}

TEST_F(PtySessionIntegration, ReusedDescriptorNumberIsNeverWritten)
{
    std::vector<fs::path> files;
    for (int round = 0; round < 5; ++round) {
        const vm::PtySessionPtr s = start();
        ASSERT_TRUE(eventually([&] { std::lock_guard g(s->lock_); return s->seq > 0; }));
        int number = -1;
        {
            std::lock_guard guard(s->lock_);
            // Noted before the kill, while the descriptor is certainly open.
            number = s->master_fd_;
        }
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            while (!stop)
                manager_->write_text(s->session_id, "echo x", true);
        });
        // Even rounds also dismiss the session and odd ones keep it, so the writer meets both an
        // unknown id and an ended session.
        manager_->kill(s->session_id, round % 2 == 0);
        // Once the reader closed the terminal, take its number for a file.
        const std::string link = "/proc/self/fd/" + std::to_string(number);
        // The link either disappears, which reads as an empty path, or names another file. Both
        // mean that the terminal's descriptor has been closed.
        ASSERT_TRUE(eventually([&] {
            std::error_code ec;
            return fs::read_symlink(link, ec).string() != "/dev/ptmx";
        }));
        std::vector<int> held;
        // The system hands out the lowest free number, so opening files one after another soon
        // reaches the terminal's old one, and the loop stops there.
        for (int i = 0; i < 64; ++i) {
            const fs::path f = dir() / ("f" + std::to_string(round) + "_" + std::to_string(i));
            const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            held.push_back(fd);
            files.push_back(f);
            if (fd == number)
                break;
        }
        // The writer keeps running while a file holds the old number. A write through a stale
        // descriptor would put its text into that file, and the size check at the end would find
        // it.
        std::this_thread::sleep_for(50ms);
        stop = true;
        writer.join();
        EXPECT_EQ(manager_->write_text(s->session_id, "x").at("ok"), false);
        for (int fd : held)
            ::close(fd);
    }
    for (const auto& f : files)
        EXPECT_EQ(fs::file_size(f), 0u) << f;
}

// Lists the open descriptors in numeric order, so equal sets give equal strings. The one opened to
// read the directory is included in both of the snapshots compared.
std::string descriptor_list()
{
    std::set<int> fds;
    for (const auto& e : fs::directory_iterator("/proc/self/fd"))
        fds.insert(std::stoi(e.path().filename().string()));
    std::string out;
    for (int fd : fds)
        out += std::to_string(fd) + " ";
    return out;
}

TEST_F(PtySessionIntegration, LoweredDescriptorLimitRefusesAndFreesTheSlot)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const std::string before = descriptor_list();
    // Made before the limit is lowered: nothing but the start itself may
    // need a descriptor (a sanitizer's memory checks open pipes too).
    const vm::StartOptions o = options();
    // A start and a refused start at the normal limit first. UBSan's dynamic
    // type check probes memory through a pipe the first time it meets a type,
    // and reports any virtual call as an invalid object when no descriptor is
    // left; it remembers what it has checked, so these spare the starts under
    // the lowered limit.
    const json::object warm = manager_->start(o);
    ASSERT_TRUE(warm.at("ok").as_bool()) << json::serialize(warm);
    manager_->kill(warm.at("session_id").as_string());
    vm::StartOptions no_bash = o;
    no_bash.env = std::map<std::string, std::string>{{"PATH", (dir() / "nothing").string()}, {"HOME", home().string()}};
    ASSERT_FALSE(manager_->start(no_bash).at("ok").as_bool());
    // The reader closes its descriptor a little after the kill returns, so the count is awaited,
    // not checked once.
    ASSERT_TRUE(eventually([&] { return descriptor_list() == before; })) << before << " / " << descriptor_list();
    int refused = 0;
    for (int spare = 0; spare <= 6; ++spare) {
        // Fill the gaps below the highest open descriptor, so that exactly
        // `spare` descriptors can be opened under the lowered limit.
        int highest = 0;
        for (const auto& e : fs::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(e.path().filename().string()));
        std::vector<int> fillers;
        int next = 0;
        // Opens until a number above the highest is handed out, which shows that the gaps are
        // filled. That last descriptor is closed again, so next is the first free number.
        for (;;) {
            next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (next > highest || next < 0)
                break;
            fillers.push_back(next);
        }
        ::close(next);
        rlimit lowered = saved;
        // The soft limit is one more than the highest number allowed. With next at 10 and spare at
        // 2 it becomes 12, so just 10 and 11 can be opened. The hard limit stays as it was, which
        // lets the old value be restored.
        lowered.rlim_cur = static_cast<rlim_t>(next + spare);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const json::object r = manager_->start(o);
        // Restored before the reply is looked at, since the checks and the clean-up may need
        // descriptors themselves.
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        for (int fd : fillers)
            ::close(fd);
        if (r.at("ok").as_bool()) {
            manager_->kill(r.at("session_id").as_string());
        } else {
            ++refused;
            EXPECT_EQ(std::string(r.at("error").as_string()).rfind("failed to spawn shell: ", 0), 0u)
                << json::serialize(r);
        }
        // Holds for both outcomes: a refused start leaves no entry behind, and a successful one
        // was just killed and dismissed.
        EXPECT_TRUE(manager_->list_sessions().empty());
        EXPECT_TRUE(eventually([&] { return descriptor_list() == before; }))
            << spare << ": " << before << " / " << descriptor_list();
    }
    // Makes sure that the limit really stopped some starts; if all had succeeded, the refusal path
    // would have gone unchecked.
    EXPECT_GE(refused, 3);
    EXPECT_TRUE(start());
}

TEST_F(PtySessionIntegration, BadInputIsAnsweredNeverThrown)
{
    manager_->set_on_change([](const std::string&, const std::string&, std::optional<std::string_view>,
                               const std::string&) { throw std::logic_error("always"); });
    const vm::PtySessionPtr s = start();
    ASSERT_TRUE(s);
    // A very long id, one with a NUL inside (hence the explicit length of 5) and an empty one. The
    // error repeats the id in full, NUL included.
    for (const std::string& id : {std::string(10240, 'a'), std::string("t_\0ab", 5), std::string()}) {
        EXPECT_EQ(manager_->get(id), nullptr);
        EXPECT_EQ(manager_->write_bytes(id, "x").at("error").as_string(), "unknown session_id: " + id);
        EXPECT_EQ(manager_->kill(id).at("error").as_string(), "unknown session_id: " + id);
        EXPECT_EQ(manager_->dismiss(id).at("dismissed"), true);
    }
    EXPECT_EQ(manager_->write_b64(s->session_id, "Y\xc3\xa9Q==").at("error").as_string(),
              "invalid data_b64: string argument should contain only ASCII characters");
    // An id made of blanks counts as none, so everything is listed. With a real id and an unusable
    // root nothing is adopted, and the session, which has no workspace, is not listed.
    EXPECT_EQ(manager_->list_sessions(std::string(1000, ' '), std::string("a\0b", 3)).size(), 1u);
    EXPECT_EQ(manager_->list_sessions("w", std::string("a\0b", 3)).size(), 0u);
    EXPECT_TRUE(manager_->kill(s->session_id).at("ok").as_bool());
}

TEST(PtySessionManager, OneManagerPerProcess)
{
    // Both threads may make the first call at the same moment, so this also covers creation under
    // a race; each writes its own element.
    vm::PtySessionManager* seen[2] = {};
    std::thread a([&] { seen[0] = &vm::get_pty_manager(); });
    std::thread b([&] { seen[1] = &vm::get_pty_manager(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], &vm::get_pty_manager());
}

} // namespace
