// Test-only: what the terminal manager's tests share: a bounded wait, a
// recorder of change notifications, the ring of a session, and a fixture
// with a manager of its own whose shells read no login file of the user.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session.hpp"

namespace pty_test {

namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

template <class Pred>
inline bool eventually(Pred pred, std::chrono::milliseconds limit = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// What the change callback heard.
class Recorder {
public:
    struct Note {
        std::string id;
        std::string reason;
        std::string workspace_id;
        std::string data;
    };

    vm::OnChangeFn callback()
    {
        return [this](const std::string& id, const std::string& reason, std::optional<std::string_view> data,
                      const std::string& workspace_id) {
            std::lock_guard guard(mutex_);
            notes_.push_back({id, reason, workspace_id, data ? std::string(*data) : std::string()});
        };
    }
    // The reasons for `id` in order, "output" left out.
    std::vector<std::string> reasons(const std::string& id) const
    {
        std::lock_guard guard(mutex_);
        std::vector<std::string> out;
        for (const auto& n : notes_)
            if (n.id == id && n.reason != "output")
                out.push_back(n.reason);
        return out;
    }
    std::vector<Note> notes(const std::string& id, const std::string& reason) const
    {
        std::lock_guard guard(mutex_);
        std::vector<Note> out;
        for (const auto& n : notes_)
            if (n.id == id && n.reason == reason)
                out.push_back(n);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Note> notes_;
};

inline std::string ring_of(const vm::PtySessionPtr& s)
{
    std::lock_guard guard(s->lock_);
    return s->ring_.contents();
}

inline bool ring_has(const vm::PtySessionPtr& s, const std::string& needle, std::chrono::milliseconds limit = 10s)
{
    return eventually([&] { return ring_of(s).find(needle) != std::string::npos; }, limit);
}

class PtySessionIntegration : public testing::Test {
protected:
    PtySessionIntegration() { fs::create_directories(home()); }

    fs::path home() const { return tmp_.path() / "home"; }
    const fs::path& dir() const { return tmp_.path(); }

    // A shell environment that reads no login file of the user running the
    // tests.
    std::map<std::string, std::string> env() const
    {
        return {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", home().string()}, {"LANG", "C.UTF-8"}};
    }

    vm::StartOptions options(std::string command = {}) const
    {
        return {.command = std::move(command), .cwd = dir().string(), .env = env()};
    }

    // Starts a session and returns it; fails the test on a refusal.
    vm::PtySessionPtr start(const vm::StartOptions& o)
    {
        const json::object r = manager_->start(o);
        EXPECT_TRUE(r.at("ok").as_bool()) << json::serialize(r);
        if (!r.at("ok").as_bool())
            return nullptr;
        return manager_->get(r.at("session_id").as_string());
    }

    vm::PtySessionPtr start(std::string command = {}) { return start(options(std::move(command))); }

    process_test::TempDir tmp_;
    Recorder recorder_;
    std::unique_ptr<vm::PtySessionManager> manager_ = [this] {
        auto m = std::make_unique<vm::PtySessionManager>();
        m->set_on_change(recorder_.callback());
        return m;
    }();
};

} // namespace pty_test
