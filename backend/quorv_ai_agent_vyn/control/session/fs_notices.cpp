// The workspace file watch: changed paths, from the watch of the root, from
// the file API and from the agent's tools, leave as one "fs_changed" notice
// per FS_CHANGED_MS.

#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace fs = std::filesystem;
namespace json = boost::json;
using chat_controller_detail::log;

namespace {

constexpr std::string_view IGNORED_SUFFIXES[] = {".pyc", ".pyo", ".swp", ".swo", ".tmp"};

bool is_ignored_dir_name(std::string_view name)
{
    return std::find(std::begin(FS_WATCH_IGNORE_DIRS), std::end(FS_WATCH_IGNORE_DIRS), name) !=
           std::end(FS_WATCH_IGNORE_DIRS);
}

// `path` relative to `root` as the watch reports it ("." for the root
// itself); a path elsewhere is handed back whole.
std::string_view relative_to(std::string_view path, std::string_view root)
{
    if (path == root)
        return ".";
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/')
        return path.substr(root.size() + 1);
    return path;
}

// The part of `resolved` below `root`, or nullopt when it lies elsewhere.
std::optional<fs::path> below(const fs::path& resolved, const fs::path& root)
{
    auto r = resolved.begin();
    for (auto it = root.begin(); it != root.end(); ++it, ++r) {
        if (r == resolved.end() || *r != *it)
            return std::nullopt;
    }
    fs::path rest;
    for (; r != resolved.end(); ++r)
        rest /= *r;
    return rest.empty() ? fs::path(".") : rest;
}

} // namespace

bool ChatController::fs_watcher_filter(int change, std::string_view path)
{
    if (change < CHANGE_ADDED || change > CHANGE_DELETED)
        return false;
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string_view rest = text;
    for (;;) {
        const std::size_t slash = rest.find('/');
        if (is_ignored_dir_name(rest.substr(0, slash)))
            return false;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    for (std::string_view suffix : IGNORED_SUFFIXES) {
        if (std::string_view(text).ends_with(suffix))
            return false;
    }
    const std::size_t last = text.rfind('/');
    const std::string_view name = last == std::string::npos ? std::string_view(text) : std::string_view(text).substr(last + 1);
    return name.find('~') == std::string_view::npos;
}

void ChatController::notify_fs_changed(std::string_view path)
{
    schedule_fs_changed(path);
}

void ChatController::schedule_fs_changed(std::string_view path)
{
    if (!path.empty())
        fs_changed_paths_.emplace(path);
    if (common::is_running(fs_changed_task_))
        return;
    fs_changed_task_ = start_task(flush_fs_changed(), "fs_changed");
}

boost::asio::awaitable<void> ChatController::flush_fs_changed()
{
    // Paths that arrive while a notice is being emitted go out in the next
    // round of this same task, without waiting for a further change.
    do {
        try {
            co_await clock_.sleep_for(chat_controller_detail::seconds(FS_CHANGED_MS));
            json::array paths;
            for (const std::string& p : fs_changed_paths_)
                paths.emplace_back(p);
            fs_changed_paths_.clear();
            json::object msg;
            msg["type"] = "fs_changed";
            msg["path"] = paths.empty() ? json::value("") : paths.back();
            msg["paths"] = std::move(paths);
            co_await emit(msg);
        } catch (const std::exception& e) {
            if (common::is_cancellation(e))
                throw;
            log().debug("fs_changed emit failed: {}", e.what());
        }
    } while (!fs_changed_paths_.empty());
}

void ChatController::start_fs_watcher()
{
    if (common::is_running(fs_watcher_task_) || !root_)
        return;
    fs_watcher_task_ = start_task(fs_watcher_loop(), "fs watcher");
}

void ChatController::stop_fs_watcher()
{
    if (common::is_running(fs_watcher_task_))
        fs_watcher_task_->cancel();
    fs_watcher_task_.reset();
}

boost::asio::awaitable<void> ChatController::fs_watcher_loop()
{
    if (!root_)
        co_return;
    const fs::path root = *root_;
    std::error_code ec;
    if (!fs::is_directory(root, ec))
        co_return;

    // The filter sees the path relative to the root, so that the folders
    // the workspace itself lies in never count.
    FileWatchOptions options;
    options.filter = [root_text = root.string()](int kind, std::string_view path) {
        return fs_watcher_filter(kind, relative_to(path, root_text));
    };
    options.skip_dir = is_ignored_dir_name;
    options.debounce = FS_WATCH_DEBOUNCE;
    options.step = FS_WATCH_STEP;
    options.clock = &clock_;
    std::unique_ptr<FileWatch> watch;
    try {
        watch = std::make_unique<FileWatch>(executor_, std::move(options));
    } catch (const FileWatchUnavailable& e) {
        log().warn("file watch unavailable for {}: {}", root.string(), e.what());
        co_return;
    }

    // The root's own entries, then one recursive watch per top-level
    // folder whose name is not ignored; a listing error ends the list.
    auto set_up = [&watch, &root] {
        watch->add(root, Recursive::No);
        std::error_code list_ec;
        fs::directory_iterator it(root, list_ec);
        for (; !list_ec && it != fs::directory_iterator(); it.increment(list_ec)) {
            std::error_code type_ec;
            const bool is_dir = it->is_directory(type_ec);  // a link to a folder counts
            if (type_ec)
                break;
            if (is_dir && !is_ignored_dir_name(it->path().filename().string()))
                watch->add(it->path(), Recursive::Yes);
        }
    };
    co_await common::run_on_pool(pool_, std::move(set_up));

    for (;;) {
        std::optional<ChangeBatch> batch = co_await watch->next_batch();
        if (!batch)
            break;
        try {
            consume(*batch, root);
        } catch (const std::exception& e) {
            log().debug("fs watcher stopped: {}", e.what());
            break;
        }
    }
}

void ChatController::consume(const ChangeBatch& changes, const fs::path& root)
{
    for (const FileChange& change : changes) {
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(change.path, ec);
        if (ec)
            continue;
        const std::optional<fs::path> rel = below(resolved, root);
        if (!rel)
            continue;
        std::string text = rel->generic_string();
        std::replace(text.begin(), text.end(), '\\', '/');
        if (!common::is_valid_utf8(text))
            text = common::decode_utf8_replace(text);
        if (!text.empty())
            schedule_fs_changed(text);
    }
}

} // namespace quorv_ai_agent_vyn::control
