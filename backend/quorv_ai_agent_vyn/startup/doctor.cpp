#include "quorv_ai_agent_vyn/startup/doctor.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/paths/defaults.hpp"
#include "quorv_ai_agent_vyn/mcp_os/search/rg_engine.hpp"
#include "quorv_ai_agent_vyn/paths/paths.hpp"
#include "quorv_ai_agent_vyn/startup/sidecar_guard.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace quorv_ai_agent_vyn {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr double AFFINITY_OLD_HOURS = 168.0;

bool is_file(const fs::path& p)
{
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

/// Text as the report shows a member's value.
std::string value_text(const json::value& v)
{
    if (const auto* s = v.if_string()) {
        return std::string(*s);
    }
    if (v.is_int64()) {
        return std::to_string(v.get_int64());
    }
    if (v.is_uint64()) {
        return std::to_string(v.get_uint64());
    }
    if (v.is_double()) {
        return common::py_float_repr(v.get_double());
    }
    if (v.is_bool()) {
        return v.get_bool() ? "True" : "False";
    }
    return common::dumps(v);
}

/// A member that is missing or falsy counts as absent ("?").
std::optional<std::string> member_text(const json::object& obj, std::string_view key)
{
    const auto* v = obj.if_contains(key);
    if (v == nullptr || !common::py_truthy(*v)) {
        return std::nullopt;
    }
    return value_text(*v);
}

class Doctor {
public:
    DoctorReport run()
    {
        check_runtime_env();
        check_affinity();
        check_registered_tasks();
        check_instance_lock();
        check_legacy_registry();
        check_ripgrep();
        return std::move(report_);
    }

private:
    void note(std::string text) { report_.notes.push_back(std::move(text)); }
    void issue(std::string text) { report_.issues.push_back(std::move(text)); }

    /// The file's JSON object; an empty object (with an issue) when it cannot
    /// be read or parsed or is no object, and silently when it vanished.
    json::object json_file(const fs::path& path)
    {
        const std::string name = path.filename().string();
        common::JsonFile file = common::read_json_file(path);
        switch (file.status) {
        case common::JsonFile::Status::Missing:
            return {};
        case common::JsonFile::Status::Corrupt:
            issue(name + ": unreadable/invalid JSON (" + file.error + ")");
            return {};
        case common::JsonFile::Status::Ok:
            break;
        }
        if (auto* obj = file.value.if_object()) {
            return std::move(*obj);
        }
        issue(name + ": expected a JSON object");
        return {};
    }

    void check_runtime_env()
    {
        const fs::path state = paths::state_dir();
        if (std::string v = control::getenv_pref({"PLIMO_DATA_DIR", "VYN_DATA_DIR"}); !v.empty()) {
            note("state dir override: " + v);
        } else {
            note("state dir: " + state.string());
        }
        std::error_code ec;
        if (!fs::is_directory(state, ec)) {
            issue("state dir does not exist yet: " + state.string() + " (expected after first run)");
        }
        note(std::string("packaged: ") + (paths::is_packaged() ? "True" : "False"));
    }

    void check_affinity()
    {
        const std::string file(tunnel::AFFINITY_COOKIE_FILE);
        const fs::path path = tunnel::affinity_cookie_path(control::registry_dir());
        if (!is_file(path)) {
            note(file + ": absent (ok \u2014 reconnect starts without a sticky cookie)");
            return;
        }
        const json::object doc = json_file(path);
        const auto* cookies_value = doc.if_contains("cookies");
        const json::object* cookies = cookies_value ? cookies_value->if_object() : nullptr;
        if (cookies == nullptr || cookies->empty()) {
            issue(file + ": no affinity cookies recorded \u2014 stale; remove the file");
            return;
        }
        std::optional<std::string> host = member_text(doc, "host");
        if (host) {
            *host = common::strip(*host);
            if (host->empty()) {
                host.reset();
            }
        }
        const std::optional<std::string> port = member_text(doc, "port");
        const std::optional<std::string> saved_at = member_text(doc, "saved_at");
        std::string names = "[";
        for (const auto& member : *cookies) {
            if (names.size() > 1) {
                names += ", ";
            }
            names += common::py_repr(member.key());
        }
        names += "]";
        note("affinity: host=" + host.value_or("?") + " port=" + port.value_or("?") +
             " saved_at=" + saved_at.value_or("?") + " cookies=" + names);
        if (!saved_at) {
            return;
        }
        common::ParsedTime when;
        try {
            when = common::fromisoformat(*saved_at);
        } catch (const common::IsoTimeError&) {
            issue(file + ": saved_at is not ISO time (" + common::py_repr(*saved_at) + ")");
            return;
        }
        const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now());
        const double hours =
            std::chrono::duration<double>(now - when.utc).count() / 3600.0;
        if (hours > AFFINITY_OLD_HOURS) {
            // printf's %.0f: nearest whole number, ties to even.
            char days[64];
            std::snprintf(days, sizeof days, "%.0f", hours / 24.0);
            note(std::string("affinity: ") + days +
                 " days old \u2014 usually harmless, router can re-stick it");
        }
    }

    void check_registered_tasks()
    {
        const fs::path path = tunnel::registered_tasks_path(control::registry_dir());
        if (!is_file(path)) {
            return;
        }
        const json::object doc = json_file(path);
        const auto* ids = doc.if_contains("task_ids");
        if (ids != nullptr && ids->is_array()) {
            note("registered tasks on disk: " + std::to_string(ids->get_array().size()));
        } else {
            issue(std::string(tunnel::REGISTERED_TASKS_FILE) + ": expected task_ids list");
        }
    }

    void check_instance_lock()
    {
        const fs::path path = paths::state_dir() / "plimo.lock";
        if (!is_file(path)) {
            note("plimo.lock: absent (no other client instance running)");
            return;
        }
        const json::object doc = json_file(path);
        const auto* pid_value = doc.if_contains("pid");
        const std::int64_t pid =
            pid_value == nullptr || !common::py_truthy(*pid_value) ? 0 : common::py_int(*pid_value);
        const std::string owner =
            pid != 0 ? "owner pid=" + std::to_string(pid) : std::string("owner pid=? (empty)");
        if (pid != 0 && !sidecar_guard::pid_alive(pid)) {
            issue("plimo.lock: stale \u2014 " + owner + " is dead; remove " + path.string() +
                  " before starting the client");
            return;
        }
        note("plimo.lock: " + owner + " is alive (single-instance lock held)");
    }

    void check_legacy_registry()
    {
        const fs::path path = control::registry_path();
        if (is_file(path)) {
            note(path.filename().string() +
                 ": legacy on-disk registry present \u2014 workspaces are now stored in the browser "
                 "UI (localStorage) and this file is removed on the next server start");
        } else {
            note("workspaces: stored in the browser UI (localStorage) and server memory \u2014 not "
                 "visible to a standalone doctor");
        }
    }

    void check_ripgrep()
    {
        try {
            mcp_os::verify_ripgrep_engine();
            note("ripgrep engine: ok");
        } catch (const std::exception& e) {
            issue(std::string("ripgrep engine: ") + e.what() + " \u2014 Grep/Glob will not work");
        }
    }

    DoctorReport report_;
};

} // namespace

DoctorReport collect_doctor_report()
{
    return Doctor{}.run();
}

void print_doctor_report(const DoctorReport& report, std::ostream& out)
{
    out << "vyn doctor \u2014 client " << VERSION << "\n";
    out << std::string(56, '=') << "\n";
    for (const std::string& n : report.notes) {
        out << "  [ok] " << n << "\n";
    }
    out << std::string(56, '-') << "\n";
    if (report.issues.empty()) {
        out << "  No problems found.\n";
    }
    for (const std::string& i : report.issues) {
        out << "  [ERR] " << i << "\n";
    }
}

int run_doctor()
{
    const DoctorReport report = collect_doctor_report();
    print_doctor_report(report, std::cout);
    std::cout.flush();
    return report.issues.empty() ? 0 : 1;
}

} // namespace quorv_ai_agent_vyn
