// The overlay: every repository below the workspace read in parallel,
// merged into one map of file statuses and one of folder statuses, and kept
// a few seconds in one process-wide slot.
#include "quorv_ai_agent_vyn/web/git/git_status.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace quorv_ai_agent_vyn::web::git_status {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

struct CacheSlot {
    std::string key;
    common::Clock::MonotonicTime at{};
    std::shared_ptr<const json::object> payload;
};

std::mutex cache_mutex;
CacheSlot cache_slot; // guarded by cache_mutex

json::object overlay(bool git_available, json::array roots, json::object files, json::object dirs, bool truncated)
{
    const auto count = static_cast<std::int64_t>(roots.size());
    return json::object{
        {"ok", true},
        {"git_available", git_available},
        {"roots", std::move(roots)},
        {"files", std::move(files)},
        {"dirs", std::move(dirs)},
        {"truncated", truncated},
        {"roots_count", count},
    };
}

// Runs status_one for every root on at most `workers` threads of this call's
// own; a root whose task fails or that lies outside `ws` gives nothing.
std::vector<PlacedRoot> read_roots(const fs::path& ws, const std::vector<fs::path>& roots, std::int64_t workers)
{
    std::vector<std::optional<PlacedRoot>> slots(roots.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= roots.size())
                return;
            try {
                slots[i] = status_one(ws, roots[i]);
            } catch (const std::exception&) {
                // That repository is left out; the others still count.
            }
        }
    };
    const std::size_t threads
        = std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(workers, 1)),
                                                          roots.size()));
    {
        // Joined when the block ends, also when starting a thread fails
        // (the started ones finish the work first).
        std::vector<std::jthread> pool;
        pool.reserve(threads);
        for (std::size_t t = 0; t < threads; ++t)
            pool.emplace_back(work);
    }
    std::vector<PlacedRoot> out;
    for (std::optional<PlacedRoot>& slot : slots) {
        if (slot)
            out.push_back(std::move(*slot));
    }
    return out;
}

std::string_view key_of(const json::value& v)
{
    return v.is_string() ? std::string_view(v.get_string()) : std::string_view();
}

void prefer_into(json::object& map, std::string_view path, std::string_view status)
{
    json::value* prev = map.if_contains(path);
    if (prev == nullptr) {
        map.emplace(path, json::string(status));
        return;
    }
    const std::string_view chosen = prefer_status(key_of(*prev), status);
    if (chosen != key_of(*prev))
        *prev = json::string(chosen);
}

json::object build_overlay(const fs::path& ws, std::int64_t max_roots)
{
    const Discovery found = discover_git_roots(ws, {.max_depth = limits().max_discover_depth, .max_roots = max_roots});
    std::vector<PlacedRoot> results;
    if (!found.roots.empty())
        results = read_roots(ws, found.roots, limits().status_workers);
    for (PlacedRoot& r : results)
        r.rel_root = common::decode_utf8_replace(r.rel_root);
    // By path as text, the workspace's own repository counting as ".".
    auto shown = [](const PlacedRoot& r) -> std::string_view {
        return r.rel_root.empty() ? std::string_view(".") : std::string_view(r.rel_root);
    };
    std::stable_sort(results.begin(), results.end(),
                     [&](const PlacedRoot& a, const PlacedRoot& b) { return shown(a) < shown(b); });

    json::array roots;
    json::object files;
    // Folders that may get a status, in the order first met.
    std::vector<std::string> dirty;
    std::unordered_set<std::string> dirty_seen;
    auto add_dirty = [&](std::string d) {
        if (dirty_seen.insert(d).second)
            dirty.push_back(std::move(d));
    };
    for (const PlacedRoot& r : results) {
        roots.push_back(json::object{{"path", shown(r)}, {"branch", r.status.branch.value_or("")}});
        if (!r.rel_root.empty())
            add_dirty(r.rel_root);
        for (const auto& [path, status] : r.status.files) {
            std::string full = r.rel_root.empty() ? std::string(path) : r.rel_root + "/" + std::string(path);
            std::replace(full.begin(), full.end(), '\\', '/');
            std::size_t lead = 0;
            while (full.compare(lead, 2, "./") == 0)
                lead += 2;
            full.erase(0, lead);
            prefer_into(files, full, key_of(status));
            for (std::string& d : dir_prefixes(full))
                add_dirty(std::move(d));
        }
    }

    // The strongest status at or below every folder, gathered in one pass
    // over the files: each file counts for itself (a nested repository's
    // root is also reported as a path) and for each folder above it, in the
    // files' order, so ties go to the later file.
    std::unordered_map<std::string, std::string_view> strongest;
    strongest.reserve(files.size() * 2);
    auto fold = [&](std::string at, std::string_view status) {
        auto [it, fresh] = strongest.try_emplace(std::move(at), status);
        if (!fresh)
            it->second = prefer_status(it->second, status);
    };
    for (const auto& [path, status] : files) {
        const std::string_view key = key_of(status);
        fold(std::string(path), key);
        for (std::string& d : dir_prefixes(path))
            fold(std::move(d), key);
    }
    json::object dirs;
    for (const std::string& d : dirty) {
        if (d == ".")
            continue;
        const auto it = strongest.find(d);
        if (it != strongest.end())
            dirs.emplace(d, json::string(it->second));
    }
    return overlay(true, std::move(roots), std::move(files), std::move(dirs), found.truncated);
}

} // namespace

json::object collect_git_overlay(OverlayOptions options)
{
    const common::Clock& clock = options.clock != nullptr ? *options.clock : common::system_clock();
    const fs::path ws = mcp_os::workspace_root();
    const std::string key = ws.string(); // already resolved
    const common::Clock::MonotonicTime now = clock.monotonic_now();
    const auto ttl = std::chrono::duration<double>(limits().cache_ttl_s);
    if (!options.force) {
        std::shared_ptr<const json::object> cached;
        {
            const std::lock_guard lock(cache_mutex);
            if (cache_slot.payload && cache_slot.key == key && now - cache_slot.at < ttl)
                cached = cache_slot.payload;
        }
        if (cached)
            return *cached;
    }
    auto payload = std::make_shared<const json::object>(
        git_available() ? build_overlay(ws, options.max_roots) : overlay(false, {}, {}, {}, false));
    CacheSlot replaced; // the old overlay is freed outside the lock
    {
        const std::lock_guard lock(cache_mutex);
        replaced = std::exchange(cache_slot, CacheSlot{key, now, payload});
    }
    return *payload;
}

void clear_git_cache()
{
    CacheSlot replaced;
    const std::lock_guard lock(cache_mutex);
    replaced = std::exchange(cache_slot, CacheSlot{});
}

} // namespace quorv_ai_agent_vyn::web::git_status
