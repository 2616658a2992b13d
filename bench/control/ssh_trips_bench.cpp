// An SSH workspace's round trips on the page's road, at a chosen latency
// between the master and the host, against a local workspace of the same
// backend in the same run (the baseline; the goal is 2x local + one RTT):
//   send -> the run's final bubble at the tab, and the first event of the
//   run the tab sees (its thinking, a delta or a bubble), and the send
//   command's answer (posted from a thread of its own, as a page posts it
//   while its event stream goes on);
//   focus -> the workspace's chat list at the tab: the first list (the
//   current chat alone counts), the first whole list and the list built
//   again from the store (on an SSH workspace the host's answer), each timed
//   when it reaches the tab while the command is under way (posted from a
//   thread of its own, as a page does), and the command's answer;
//   a cold chat list: the page's rows sent to a restarted backend and its
//   focus, to the first list of the workspace (one restart per round);
//   the ssh children each operation started (the fixture's client wrappers
//   count every run of ssh and sftp, a command channel's opening among
//   them), and the commands it sent on the host's command channels, from
//   the command until they stop.
// The backend's own application on loopback, signed in at the stand-in
// router with its demo agent, a throwaway sshd as the host and a delaying
// proxy between the master and the sshd (each direction held RTT/2).
//
// Usage: vyn_ssh_trips_bench [rounds (5)] [rtt ms ... (0 20 50 100)]
//   PLIMO_BENCH_VERBOSE=1 prints the ssh calls of each operation's last round,
//   each named by what it does, and their tally (a number above 1: that many
//   characters of each command), and the last send's timeline: when each
//   ssh child of it started and ended (and its exit status) and when each
//   event reached the tab, in one clock from the send; for a focus and a
//   cold focus, a timeline too: each ssh child's start and end and what it
//   does, and when each of the tab's events came. Each timeline also shows
//   every command sent on a command channel, with its start and end and
//   what it does.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote_detail.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"
#include "quorv_ai_agent_vyn/web/testing/ui_client.hpp"

#include "delay_proxy.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace web = quorv_ai_agent_vyn::web;
namespace control = quorv_ai_agent_vyn::control;
namespace mcp = quorv_ai_agent_vyn::mcp_os;
using quorv_ai_agent_vyn::common::testing::SshAlias;
using quorv_ai_agent_vyn::common::testing::SshdFixture;
using web::testing::UiEvent;
using web::testing::UiTab;
using clock_type = std::chrono::steady_clock;

constexpr const char* SLOW_ALIAS = "plimo-slow";
constexpr const char* LOCAL_ID = "local-ws";

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double ms_since(clock_type::time_point t0)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

std::string ws_of(const UiEvent& e)
{
    const auto* w = e.msg.if_contains("workspace_id");
    return w && w->is_string() ? std::string(w->get_string()) : std::string();
}

bool is_done_bubble(const UiEvent& e)
{
    return e.type() == "bubble" && (e.text.find("\"isDone\":true") != std::string::npos ||
                                    e.text.find("\"is_done\":true") != std::string::npos);
}

// Reads events until `pred`, at most `limit`; whether it came.
bool wait_within(UiTab& t, const std::function<bool(const UiEvent&)>& pred,
                 std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto end = clock_type::now() + limit;
    while (clock_type::now() < end) {
        auto e = t.next_event();
        if (!e) return false;
        if (pred(*e)) return true;
    }
    return false;
}

struct Figures {
    std::vector<double> send_ms, first_event_ms, answer_ms, focus_ms, cold_ms, focus_full_ms, cold_full_ms;
    std::vector<double> focus_answer_ms, focus_fresh_ms;
    std::vector<double> send_children, focus_children, cold_children;
    std::vector<double> send_channel, focus_channel, cold_channel;
};

class Bench {
public:
    Bench()
    {
        ::setenv("PLIMO_WORKSPACE_REGISTRY", (sshd_.dir() / "workspaces.json").c_str(), 1);
        ::setenv("PLIMO_IDENTITY_ISSUER", router_.identity().c_str(), 1);
        sshd_.add_alias(SshAlias{.name = SLOW_ALIAS, .port = proxy_.port()});
        router_.control("/identity/timing",
                        json::object{{"interval", 1}, {"expires_in", 600}, {"access_lifetime_s", 3600}});
        router_.control("/identity/user", json::object{{"sub", "u-1"}, {"preferred_username", "ada"}});
        router_.control("/demo", json::object{{"enabled", true}, {"step_ms", 1}});
        if (::getenv("PLIMO_BENCH_VERBOSE") != nullptr) time_send_children();
        fs::create_directories(remote_);
        fs::create_directories(local_);
        std::ofstream(remote_ / "a.txt") << "a\n";
        std::ofstream(local_ / "a.txt") << "a\n";
        if (::getenv("PLIMO_BENCH_VERBOSE") != nullptr) {
            time_children();
            mcp::ssh_detail::record_channel_commands(true);
        }
    }
    ~Bench()
    {
        stop_backend();
        ::unsetenv("PLIMO_WORKSPACE_REGISTRY");
        ::unsetenv("PLIMO_IDENTITY_ISSUER");
    }

    void set_rtt(int ms) { proxy_.set_rtt(std::chrono::milliseconds(ms)); }

    // A backend with a signed-in tab; the first start adds both workspaces,
    // a later one syncs the rows the page kept.
    bool start_backend(bool sync = true)
    {
        stop_backend();
        control::reset_registry();
        server_ = std::make_unique<web::testing::AppServer>(router_.url());
        const mcp::SshConnection conn(mcp::SshHost({.host = SLOW_ALIAS}));
        if (!fs::exists(conn.host_cfg().control_socket()))
            sshd_.open_master(conn.login_command(), conn.host_cfg().control_socket());
        // The transport keeps its answer for a moment: wait until it sees the master.
        for (int i = 0; i < 500 && !conn.is_master_alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        tab_ = std::make_unique<UiTab>(server_->port(), server_->app().launch_token());
        if (tab_->open_session().status != 200) return false;
        tab_->open_stream();
        if (tab_->post("/api/auth/login", "").status != 200) return false;
        bool signed_in = false;
        for (int i = 0; i < 3000 && !signed_in; ++i) {
            const auto status = tab_->get("/api/auth/status").json();
            signed_in = status.contains("authenticated") && status.at("authenticated") == true;
            if (!signed_in) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!signed_in || tab_->open_session().status != 200) return false;
        tab_->open_stream();
        if (!wait_within(*tab_, [](const UiEvent& e) { return e.type() == "auth_ok"; })) return false;
        if (rows_.empty()) {
            const auto answer = tab_->command({{"type", "workspace_add_ssh"},
                                               {"host", SLOW_ALIAS},
                                               {"remote_path", remote_.string()}});
            if (answer.body != R"({"ok":true})") return false;
            const auto listed = control::list_workspaces();
            if (listed.size() != 1) return false;
            ssh_id_ = listed[0].id;
            if (!wait_within(*tab_, [&](const UiEvent& e) {
                    return e.type() == "workspaces" && e.text.find(ssh_id_) != std::string::npos;
                }))
                return false;
            for (auto it = tab_->seen().rbegin(); it != tab_->seen().rend(); ++it)
                if (it->type() == "workspaces" && it->msg.contains("workspaces")) {
                    rows_ = it->msg.at("workspaces").as_array();
                    break;
                }
            rows_.push_back(json::object{{"id", LOCAL_ID}, {"path", local_.string()}, {"enabled", true}});
        }
        sync_children_ = children();
        sync_channel_ = channel_commands();
        sync_at_ = clock_type::now();
        return !sync || sync_rows();
    }

    // The page's rows sent to the backend, as a page does once it is
    // connected again.
    bool sync_rows() { return tab_->command({{"type", "workspace_sync"}, {"workspaces", rows_}}).body == R"({"ok":true})"; }

    void stop_backend()
    {
        tab_.reset();
        if (!server_) return;
        auto hub = server_->hub();
        server_->on_loop([hub]() -> boost::asio::awaitable<void> { co_await hub->reset_for_retry(); });
        server_.reset();
        control::reset_registry();
        // A backend that ends takes its command channels with it.
        mcp::ssh_detail::close_idle_channels();
    }

    // The fixture's client wrappers also note each child's start and end
    // (wall clock in ns) and its exit status, for the send's timeline. The
    // client then runs as the wrapper's child, not in its place. (The focus
    // timelines' wrappers, time_children, go in front of these on PATH.)
    void time_send_children()
    {
        for (const char* program : {"ssh", "sftp"}) {
            const fs::path wrapper = sshd_.dir() / "bin" / program;
            std::ifstream in(wrapper);
            std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const std::size_t at = script.rfind("\nexec ");
            if (at == std::string::npos) continue;
            std::string run = script.substr(at + 6);
            while (!run.empty() && run.back() == '\n') run.pop_back();
            script = script.substr(0, at) + "\ns=$(date +%s%N)\n" + run + "\nrc=$?\nprintf '%s %s %s %s\\n' \"$s\" \"$(date +%s%N)\" \"$rc\" \"$line\" >> '" + timeline_file().string() + "'\nexit $rc\n";
            std::ofstream(wrapper, std::ios::trunc) << script;
        }
    }
    fs::path timeline_file() const { return sshd_.dir() / "client-times.log"; }

    const std::string& ssh_id() const { return ssh_id_; }
    clock_type::time_point sync_at() const { return sync_at_; }
    std::size_t sync_children() const { return sync_children_; }

    // Focus -> that workspace's chat list; ms to the first list (a list of
    // the current chat alone included), ms to the first whole list (not
    // "chats_partial"), ms to the list built again and to the command's
    // answer, and the ssh children (a cold one from the page's rows sent to
    // the restarted backend).
    struct Focused {
        double first_ms = 0, full_ms = 0, fresh_ms = 0, answer_ms = 0, children = 0, channel = 0;
    };
    std::optional<Focused> focus(const std::string& id, bool cold = false)
    {
        const std::size_t before = cold ? sync_children_ : children();
        const std::size_t before_channel = cold ? sync_channel_ : channel_commands();
        tab_->clear_seen();
        auto t0 = clock_type::now();
        last_t0_ = t0;
        Focused f;
        arrivals_.clear();
        // Posted as a page posts it: the stream is read while the command
        // is under way, so each list is timed when it reaches the tab, not
        // when the command answers (a cold focus's list comes unasked).
        if (cold) {
            sync_at_ = clock_type::now();
            t0 = sync_at_;
            last_t0_ = t0;
        }
        std::future<bool> answer = std::async(std::launch::async, [&] {
            if (cold && !sync_rows()) return false;
            const bool ok = tab_->command({{"type", "workspace_focus"}, {"workspace_id", id}}).body == R"({"ok":true})";
            f.answer_ms = ms_since(t0);
            return ok;
        });
        int lists = 0;
        bool whole = false;
        const bool listed = wait_within(*tab_, [&](const UiEvent& e) {
            if (ws_of(e) == id || e.type() == "workspaces") arrivals_.emplace_back(ms_since(t0), std::string(e.type()));
            if (e.type() != "chats" || ws_of(e) != id) return false;
            const double at = ms_since(t0);
            if (++lists == 1) f.first_ms = at;
            if (!whole && !e.msg.contains("chats_partial")) {
                f.full_ms = at;
                whole = true;
            }
            // A warm focus paints what the session knows, then the list
            // built from what the store holds now (on an SSH workspace the
            // host's answer); a cold one has nothing to paint before that.
            if (lists == 2 || (cold && whole)) f.fresh_ms = at;
            return cold ? whole : lists == 2;
        });
        if (!answer.get()) return std::nullopt;
        if (!listed) return std::nullopt;
        f.children = static_cast<double>(settled_children() - before);
        f.channel = static_cast<double>(channel_commands() - before_channel);
        return f;
    }

    // Send -> the run's final bubble; ms, ms to the run's first event, ms
    // to the command's answer, the ssh children and the channel commands
    // until the session is idle and they stop.
    std::optional<std::array<double, 5>> send(const std::string& id, int n)
    {
        const std::size_t before = children();
        const std::size_t before_channel = channel_commands();
        tab_->clear_seen();
        const std::string text = "message " + std::to_string(n);
        const auto t0 = clock_type::now();
        send_t0_ = t0;
        send_wall_ = std::chrono::system_clock::now();
        // Posted as a page posts it: the events are read while the command
        // is under way (its answer comes once the send's own writes are made).
        double answered = -1;
        std::future<bool> answer = std::async(std::launch::async, [&] {
            const auto a = tab_->command_json({{"type", "send"}, {"text", text}, {"msg_id", "m-" + std::to_string(n)}});
            answered = ms_since(t0);
            return a.contains("ok") && a.at("ok") == true;
        });
        double first = -1;
        arrivals_.clear();
        if (!wait_within(*tab_, [&](const UiEvent& e) {
                if (ws_of(e) != id) return false;
                arrivals_.emplace_back(ms_since(t0), std::string(e.type()));
                if (first < 0 && (e.type() == "thinking" || e.type() == "delta" || e.type() == "bubble"))
                    first = ms_since(t0);
                return is_done_bubble(e);
            })) {
            (void)answer.get();
            return std::nullopt;
        }
        const double took = ms_since(t0);
        if (!wait_within(*tab_, [&](const UiEvent& e) {
                return ws_of(e) == id && e.type() == "status" && e.msg.contains("text") && e.msg.at("text") == "idle";
            })) {
            (void)answer.get();
            return std::nullopt;
        }
        if (!answer.get()) return std::nullopt;
        const auto settled = static_cast<double>(settled_children() - before);
        return std::array<double, 5>{took, first, answered, settled,
                                     static_cast<double>(channel_commands() - before_channel)};
    }

    // When each event of the last send reached the tab, up to its final
    // bubble, and each ssh child that ended since the send, in one clock
    // from the send (ms), sorted by start.
    void print_arrivals() const
    {
        std::printf("  events of a send at the tab (ms):");
        for (const auto& [ms, type] : arrivals_) std::printf(" %s %.0f;", type.c_str(), ms);
        std::printf("\n");
        const auto t0 = std::chrono::duration_cast<std::chrono::nanoseconds>(send_wall_.time_since_epoch()).count();
        std::ifstream in(timeline_file());
        std::vector<std::tuple<double, double, int, std::string>> rows;
        for (std::string line; std::getline(in, line);) {
            long long start = 0, end = 0;
            int rc = 0, used = 0;
            if (std::sscanf(line.c_str(), "%lld %lld %d %n", &start, &end, &rc, &used) < 3) continue;
            if (end < t0) continue;
            rows.emplace_back((start - t0) / 1e6, (end - t0) / 1e6, rc, line.substr(static_cast<std::size_t>(used)));
        }
        std::sort(rows.begin(), rows.end());
        std::vector<std::pair<double, std::string>> marks;
        for (const auto& [ms, type] : arrivals_) marks.emplace_back(ms, "tab: " + type);
        for (const auto& [from, to, rc, call] : rows)
            marks.emplace_back(from, "ssh " + std::to_string(static_cast<int>(to)) + " ms, exit " +
                                         std::to_string(rc) + ", " + std::to_string(static_cast<int>(to - from)) +
                                         " ms long: [" + purpose_of(call) + "]");
        for (const auto& [from, to, command] : channel_spans_since(send_t0_))
            marks.emplace_back(from, "channel " + std::to_string(static_cast<int>(to)) + " ms, " +
                                         std::to_string(static_cast<int>(to - from)) + " ms long: [" + command + "]");
        std::stable_sort(marks.begin(), marks.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::printf("  the send's timeline (ms from the send):\n");
        for (const auto& [ms, what] : marks) std::printf("    %7.1f %s\n", ms, what.c_str());
    }

    std::size_t children() const { return sshd_.client_call_count("ssh") + sshd_.client_call_count("sftp"); }
    static std::size_t channel_commands() { return mcp::ssh_detail::channel_commands_sent(); }

    // The children's count once neither it nor the channel commands' has
    // moved for a while (at most 20 s).
    std::size_t settled_children() const
    {
        std::size_t last = children() + channel_commands();
        for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const std::size_t now = children() + channel_commands();
            if (now == last) return children();
            last = now;
        }
        return children();
    }

    // Each call since `from` named by what it does, then the tally.
    void print_calls_since(std::size_t from, const char* what) const
    {
        const auto calls = sshd_.client_calls();
        std::map<std::string, int> tally;
        std::printf("  ssh calls of %s:\n", what);
        for (std::size_t i = from; i < calls.size(); ++i) {
            const std::string purpose = purpose_of(calls[i]);
            ++tally[purpose];
            // The remote command after the transport's own start, and after
            // the host lock's prelude for a write.
            std::size_t at = calls[i].find("(eval ");
            if (const std::size_t body = calls[i].find("}; }; ("); body != std::string::npos) at = body + 7;
            std::printf("    [%s] %s\n", purpose.c_str(),
                        calls[i].substr(at == std::string::npos ? 0 : at, verbose_chars()).c_str());
        }
        std::printf("  %s, %zu children:", what, calls.size() - std::min(from, calls.size()));
        for (const auto& [purpose, count] : tally) std::printf(" %s %d;", purpose.c_str(), count);
        std::printf("\n");
    }

    // What one client call is for, told from its command line.
    static std::string purpose_of(const std::string& call)
    {
        auto has = [&](std::string_view s) { return call.find(s) != std::string::npos; };
        if (call.starts_with("sftp")) return "sftp transfer";
        if (has("-O check")) return "master check";
        if (has("-O exit")) return "master stop";
        if (has("workspace folder missing")) {
            // A write under the host lock.
            if (has("g_sok") || has("g_n=")) return "write group";
            if (has("cksum")) return "conditional splice";
            if (has("tail -c 1")) return "line append";
            if (has("cat >>")) return "append";
            if (has("tail -c +")) return "range splice";
            if (has("mv -f")) return "replace";
            return "locked write";
        }
        if (has("skip=$(cat)")) return "listing with heads";
        if (has("set -- $(cat)")) return "heads of several files";
        if (has("ls -A1")) return "folder listing (the run's tool call)";
        if (has("rm -f")) return "removal";
        if (has("exit 92")) return "workspace folder check";
        if (has("G %s") && has("continue; fi")) return "the start's read of several files";
        if (has("exec cat --")) return "whole read";
        if (has("z=${s%% *}")) return "stat and tail";
        if (has("exit 98") && has("stat")) return "stat of a file";
        if (has("tail -c +") && has("head -c")) return "range read";
        if (has("head -c")) return "head read";
        if (has("tail -c")) return "tail read";
        if (has("--printf") && has("cd ")) return "listing with stats";
        if (has("printf") && has("cd ")) return "listing";
        if (has("stat ")) return "stat";
        if (has("test -") || has("[ -f") || has("[ -e") || has("[ -d")) return "test";
        return "other";
    }

    // Wrappers before the fixture's on PATH that note when each ssh or sftp
    // child starts and ends (wall clock, ns) and its command line, for the
    // verbose timeline. They wait for the child rather than exec it, so a
    // child the backend kills on a time-out leaves its wrapper's end late.
    void time_children()
    {
        const fs::path bin = sshd_.dir() / "timed-bin";
        fs::create_directories(bin);
        for (const std::string program : {"ssh", "sftp"}) {
            std::ofstream(bin / program)
                << "#!/bin/sh\ns=$(date +%s%N)\n\"" << (sshd_.dir() / "bin" / program).string()
                << "\" \"$@\"\nrc=$?\nline=$(printf '%s' \"" << program
                << " $*\" | tr '\\n' ' ')\nprintf '%s %s %s\\n' \"$s\" \"$(date +%s%N)\" \"$line\" >> \""
                << timed_log().string() << "\"\nexit $rc\n";
            fs::permissions(bin / program, fs::perms::owner_all);
        }
        const char* path = ::getenv("PATH");
        ::setenv("PATH", (bin.string() + ":" + (path ? path : "")).c_str(), 1);
    }
    fs::path timed_log() const { return sshd_.dir() / "timed-calls.log"; }

    // The wall clock at a steady instant, to place the wrappers' times.
    static std::int64_t wall_ns_at(clock_type::time_point t)
    {
        const auto wall = std::chrono::system_clock::now().time_since_epoch();
        const auto back = clock_type::now() - t;
        return std::chrono::duration_cast<std::chrono::nanoseconds>(wall - back).count();
    }

    // The children that started after `t0`, each with its start and end
    // (ms from t0) and purpose, in order of start, then the tab's events.
    void print_timeline(clock_type::time_point t0, const char* what) const
    {
        const std::int64_t base = wall_ns_at(t0);
        std::ifstream in(timed_log());
        std::vector<std::tuple<double, double, std::string>> rows;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::int64_t start = 0, end = 0;
            if (!(fields >> start >> end) || start < base) continue;
            std::string rest;
            std::getline(fields, rest);
            rows.emplace_back((start - base) / 1e6, (end - base) / 1e6, purpose_of(rest.substr(rest.empty() ? 0 : 1)));
        }
        for (const auto& [from, to, command] : channel_spans_since(t0))
            rows.emplace_back(from, to, "channel: " + command);
        std::sort(rows.begin(), rows.end());
        std::printf("  timeline of %s (ms from the command):\n", what);
        for (const auto& [start, end, purpose] : rows) std::printf("    %7.1f - %7.1f  %s\n", start, end, purpose.c_str());
        std::printf("    tab:");
        for (const auto& [ms, type] : arrivals_) std::printf(" %s %.1f;", type.c_str(), ms);
        std::printf("\n");
    }
    clock_type::time_point last_t0() const { return last_t0_; }

    // The channel commands sent since `t0` (recorded in the verbose run):
    // start and end (ms from t0) and what each does.
    static std::vector<std::tuple<double, double, std::string>> channel_spans_since(clock_type::time_point t0)
    {
        std::vector<std::tuple<double, double, std::string>> spans;
        for (const auto& span : mcp::ssh_detail::channel_command_spans()) {
            if (span.start < t0) continue;
            const auto ms = [&](clock_type::time_point t) {
                return std::chrono::duration<double, std::milli>(t - t0).count();
            };
            spans.emplace_back(ms(span.start), ms(span.end), purpose_of(span.command));
        }
        return spans;
    }

    static std::size_t verbose_chars()
    {
        const char* v = ::getenv("PLIMO_BENCH_VERBOSE");
        const int n = v ? std::atoi(v) : 0;
        return n > 1 ? static_cast<std::size_t>(n) : 300;
    }

private:
    SshdFixture sshd_; // sets HOME, PATH and the state folder while it lives
    bench_proxy::DelayProxy proxy_{sshd_.port()};
    control::testing::RouterStandIn router_;
    fs::path remote_ = sshd_.dir() / "remote files" / "proj";
    fs::path local_ = sshd_.dir() / "local files" / "proj";
    std::unique_ptr<web::testing::AppServer> server_;
    std::unique_ptr<UiTab> tab_;
    json::array rows_;
    std::vector<std::pair<double, std::string>> arrivals_;
    std::chrono::system_clock::time_point send_wall_;
    std::string ssh_id_;
    clock_type::time_point sync_at_;
    clock_type::time_point last_t0_;
    clock_type::time_point send_t0_;
    std::size_t sync_children_ = 0;
    std::size_t sync_channel_ = 0;
};

void print_row(const char* what, int rtt, double ssh, double local)
{
    const double goal = 2 * local + rtt;
    std::printf("%-28s rtt %3d ms: ssh %8.1f ms  local %7.1f ms  goal %7.1f ms  ssh/goal %.2f\n", what, rtt, ssh,
                local, goal, goal > 0 ? ssh / goal : 0.0);
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<int> rtts;
    for (int i = 2; i < argc; ++i) rtts.push_back(std::max(0, std::atoi(argv[i])));
    if (rtts.empty()) rtts = {0, 20, 50, 100};
    const bool verbose = ::getenv("PLIMO_BENCH_VERBOSE") != nullptr;
    {
        std::ifstream loadavg("/proc/loadavg");
        std::string one, five, fifteen;
        loadavg >> one >> five >> fifteen;
        std::printf("load average %s %s %s\n", one.c_str(), five.c_str(), fifteen.c_str());
    }
    int n = 0;
    try {
        Bench bench;
        if (!bench.start_backend()) {
            std::fprintf(stderr, "the backend did not start signed in with both workspaces\n");
            return 1;
        }
        // One chat in each, made before the measures.
        for (const std::string& id : {bench.ssh_id(), std::string(LOCAL_ID)}) {
            if (!bench.focus(id) || !bench.send(id, ++n)) {
                std::fprintf(stderr, "the first send did not finish\n");
                return 1;
            }
        }
        for (int rtt : rtts) {
            bench.set_rtt(rtt);
            Figures ssh, local;
            for (int r = 0; r < rounds; ++r) {
                const bool last = verbose && r == rounds - 1;
                for (const bool remote : {false, true}) {
                    const std::string id = remote ? bench.ssh_id() : std::string(LOCAL_ID);
                    Figures& f = remote ? ssh : local;
                    const std::size_t at_focus = bench.children();
                    const auto focused = bench.focus(id);
                    if (!focused) {
                        std::fprintf(stderr, "a focus did not list its chats (rtt %d)\n", rtt);
                        return 1;
                    }
                    if (last && remote) {
                        bench.print_calls_since(at_focus, "a focus");
                        bench.print_timeline(bench.last_t0(), "a focus");
                    }
                    f.focus_ms.push_back(focused->first_ms);
                    f.focus_full_ms.push_back(focused->full_ms);
                    f.focus_answer_ms.push_back(focused->answer_ms);
                    f.focus_fresh_ms.push_back(focused->fresh_ms);
                    f.focus_children.push_back(focused->children);
                    f.focus_channel.push_back(focused->channel);
                    const std::size_t at_send = bench.children();
                    const auto sent = bench.send(id, ++n);
                    if (!sent) {
                        std::fprintf(stderr, "a send did not finish (rtt %d)\n", rtt);
                        return 1;
                    }
                    if (last && remote) {
                        bench.print_calls_since(at_send, "a send");
                        bench.print_arrivals();
                    }
                    f.send_ms.push_back((*sent)[0]);
                    f.first_event_ms.push_back((*sent)[1]);
                    f.answer_ms.push_back((*sent)[2]);
                    f.send_children.push_back((*sent)[3]);
                    f.send_channel.push_back((*sent)[4]);
                }
            }
            // Cold: the first focus of each after a restart, as many rounds.
            for (int r = 0; r < rounds; ++r) {
                for (const bool remote : {false, true}) {
                    if (!bench.start_backend(false)) {
                        std::fprintf(stderr, "the backend did not start again\n");
                        return 1;
                    }
                    const std::size_t at_cold = bench.sync_children();
                    const auto cold = bench.focus(remote ? bench.ssh_id() : std::string(LOCAL_ID), true);
                    if (!cold) {
                        std::fprintf(stderr, "a cold focus did not list its chats (rtt %d)\n", rtt);
                        return 1;
                    }
                    if (verbose && remote && r == rounds - 1) {
                        bench.print_calls_since(at_cold, "a cold focus");
                        bench.print_timeline(bench.last_t0(), "a cold focus");
                    }
                    (remote ? ssh : local).cold_ms.push_back(cold->first_ms);
                    (remote ? ssh : local).cold_full_ms.push_back(cold->full_ms);
                    (remote ? ssh : local).cold_children.push_back(cold->children);
                    (remote ? ssh : local).cold_channel.push_back(cold->channel);
                }
            }
            print_row("send -> final bubble", rtt, median(ssh.send_ms), median(local.send_ms));
            print_row("send -> first run event", rtt, median(ssh.first_event_ms), median(local.first_event_ms));
            print_row("send -> its answer", rtt, median(ssh.answer_ms), median(local.answer_ms));
            print_row("focus -> chat list", rtt, median(ssh.focus_ms), median(local.focus_ms));
            print_row("focus -> whole chat list", rtt, median(ssh.focus_full_ms), median(local.focus_full_ms));
            print_row("focus -> list built again", rtt, median(ssh.focus_fresh_ms), median(local.focus_fresh_ms));
            print_row("focus -> its answer", rtt, median(ssh.focus_answer_ms), median(local.focus_answer_ms));
            print_row("cold chat list", rtt, median(ssh.cold_ms), median(local.cold_ms));
            print_row("cold whole chat list", rtt, median(ssh.cold_full_ms), median(local.cold_full_ms));
            std::printf("ssh children at rtt %d: focus %.0f, send %.0f, cold focus %.0f (local: %.0f, %.0f, %.0f)\n",
                        rtt, median(ssh.focus_children), median(ssh.send_children), median(ssh.cold_children),
                        median(local.focus_children), median(local.send_children), median(local.cold_children));
            std::printf("channel commands at rtt %d: focus %.0f, send %.0f, cold focus %.0f\n", rtt,
                        median(ssh.focus_channel), median(ssh.send_channel), median(ssh.cold_channel));
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
