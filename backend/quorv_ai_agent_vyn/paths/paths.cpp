#include "quorv_ai_agent_vyn/paths/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/common/system/environ.hpp"

namespace quorv_ai_agent_vyn::paths {
namespace {

namespace fs = std::filesystem;
using common::getenv_pref;

constexpr std::string_view APP_NAME = "plimo";

std::optional<fs::path> usable_home()
{
    const std::string home = home_dir().string();
    if (home.empty() || home == "/") {
        return std::nullopt;
    }
    std::error_code ec;
    if (!fs::exists(home, ec)) {
        return std::nullopt;
    }
    return fs::path(home);
}

fs::path last_resort_dir()
{
    return fs::path("/var/tmp") / (std::string(APP_NAME) + "-" + std::to_string(::getuid()));
}

bool is_dir(const fs::path& p)
{
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool holds_browser_build(const fs::path& dir)
{
    if (!is_dir(dir)) {
        return false;
    }
    for (const std::string_view prefix : {"chromium-", "chromium_headless_shell-"}) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().string().starts_with(prefix)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

fs::path home_dir()
{
    if (const char* home = std::getenv("HOME"); home != nullptr) {
        return home;
    }
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    throw HomeDirError("home directory: no HOME and no account entry");
}

fs::path state_dir()
{
    if (std::string v = getenv_pref({"PLIMO_DATA_DIR", "VYN_DATA_DIR"}); !v.empty()) {
        return v;
    }
    if (std::string xdg = getenv_pref({"XDG_STATE_HOME"}); !xdg.empty()) {
        return fs::path(xdg) / APP_NAME;
    }
    if (auto home = usable_home()) {
        return *home / ".local" / "state" / APP_NAME;
    }
    return last_resort_dir();
}

fs::path cache_dir()
{
    if (std::string v = getenv_pref({"PLIMO_CACHE_DIR", "VYN_CACHE_DIR"}); !v.empty()) {
        return v;
    }
    if (std::string xdg = getenv_pref({"XDG_CACHE_HOME"}); !xdg.empty()) {
        return fs::path(xdg) / APP_NAME;
    }
    if (auto home = usable_home()) {
        return *home / ".cache" / APP_NAME;
    }
    return state_dir() / "cache";
}

void create_private_directories(const fs::path& dir)
{
    if (dir.empty() || is_dir(dir)) {
        return;
    }
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        create_private_directories(parent);
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("create directory", dir,
                                   std::error_code(errno, std::generic_category()));
    }
    if (!is_dir(dir)) {
        throw fs::filesystem_error("create directory", dir,
                                   std::make_error_code(std::errc::not_a_directory));
    }
}

bool tighten_private_directory(const fs::path& dir) noexcept
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool changed = false;
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
        changed = ::fchmod(fd, 0700) == 0;
    }
    ::close(fd);
    return changed;
}

fs::path app_json_path()
{
    return state_dir() / "app.json";
}

void purge_legacy_ui_auth() noexcept
{
    try {
        const fs::path path = app_json_path();
        common::JsonFile file = common::read_json_file(path);
        if (file.status != common::JsonFile::Status::Ok) {
            return;
        }
        boost::json::value& doc = file.value;
        auto* obj = doc.if_object();
        if (obj == nullptr || !obj->contains("ui_auth")) {
            return;
        }
        obj->erase("ui_auth");
        if (obj->empty()) {
            std::error_code ec;
            fs::remove(path, ec);
            return;
        }
        common::atomic_write(path, common::dumps(doc, {.ensure_ascii = false, .indent = 2}));
    } catch (...) {
        // A clean-up that cannot run is simply skipped; start-up goes on.
    }
}

fs::path executable_path()
{
    return fs::canonical("/proc/self/exe");
}

bool is_packaged()
{
    const char* flag = std::getenv("PLIMO_PACKAGED");
    if (flag != nullptr) {
        const std::string v = common::lower(common::strip(flag));
        if (v == "1" || v == "true" || v == "yes") {
            return true;
        }
    }
#ifdef PLIMO_PACKAGED_BUILD
    return true;
#else
    std::error_code ec;
    const fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) {
        return false;
    }
    std::string name = common::lower(exe.filename().string());
    for (auto pos = name.find(".exe"); pos != std::string::npos; pos = name.find(".exe")) {
        name.erase(pos, 4);
    }
    if (name == "vyn" || name == "vyn-backend") {
        return is_dir(exe.parent_path() / "ms-playwright");
    }
    return false;
#endif
}

std::optional<fs::path> bundled_browsers_dir()
{
    std::vector<fs::path> locations;
    std::error_code ec;
    const fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (!ec) {
        locations.push_back(exe.parent_path());
        locations.push_back(exe.parent_path().parent_path());
    }
#ifdef PLIMO_PACKAGE_ROOT
    const fs::path package_root = PLIMO_PACKAGE_ROOT;
#else
    const fs::path package_root = ec ? fs::path() : exe.parent_path();
#endif
    if (!package_root.empty() && package_root.has_relative_path()) {
        locations.push_back(package_root.parent_path() / "builder" / "work" / "browsers-dev");
    }
    for (const fs::path& location : locations) {
        for (const char* name : {"ms-playwright", "browsers"}) {
            if (holds_browser_build(location / name)) {
                return location / name;
            }
        }
    }
    return std::nullopt;
}

fs::path ensure_playwright_browsers_env()
{
    if (const char* raw = std::getenv("PLAYWRIGHT_BROWSERS_PATH"); raw != nullptr) {
        const std::string v = common::strip(raw);
        if (!v.empty() && v != "0") {
            // Permission repair of unpacked builds is a macOS matter only.
            return v;
        }
    }
    if (auto bundled = bundled_browsers_dir()) {
        ::setenv("PLAYWRIGHT_BROWSERS_PATH", bundled->c_str(), 1);
        return *bundled;
    }
    const fs::path target = cache_dir() / "ms-playwright";
    create_private_directories(target);
    ::setenv("PLAYWRIGHT_BROWSERS_PATH", target.c_str(), 1);
    return target;
}

} // namespace quorv_ai_agent_vyn::paths
