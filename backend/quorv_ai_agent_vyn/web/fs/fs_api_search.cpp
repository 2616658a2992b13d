// The quick path search behind the composer's "@" suggestions.
#include "quorv_ai_agent_vyn/web/fs/fs_api.hpp"
#include "quorv_ai_agent_vyn/web/fs/fs_api_detail.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/files.hpp"
#include "quorv_ai_agent_vyn/common/process.hpp"
#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/sandbox.hpp"

namespace quorv_ai_agent_vyn::web {

namespace {

namespace json = boost::json;

struct FolderEntry {
    std::string name;
    std::string key; // lower-cased name
    bool dir = false;
    bool link = false;
};

struct Candidate {
    std::int64_t score = 0;
    std::string key; // lower-cased relative path
    std::string name;
    std::string path;
    bool dir = false;
};

// The entries of one folder of the walk, sorted folders first and then by
// lower-cased name (stable). Nothing when the folder cannot be read. An
// entry's kind comes from the folder listing where it can; a link (or an
// entry of unknown kind) is asked about its target, and a refusal there
// fails the search.
std::vector<FolderEntry> folder_entries(int root_fd, const std::string& dir_rel)
{
    std::vector<FolderEntry> out;
    const int err = detail::read_folder(root_fd, dir_rel.empty() ? "." : dir_rel.c_str(), [&](int dir, const dirent& item) {
        FolderEntry e;
        e.name = item.d_name;
        e.dir = item.d_type == DT_DIR;
        e.link = item.d_type == DT_LNK;
        if (item.d_type == DT_LNK || item.d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dir, item.d_name, &st, 0) == 0) {
                e.dir = S_ISDIR(st.st_mode);
            } else if (const int stat_err = errno; stat_err == EACCES || stat_err == EPERM) {
                const std::string shown = dir_rel.empty() ? e.name : dir_rel + "/" + e.name;
                throw FsApiError(FsFailure::Refused, common::FileError(stat_err, "stat", shown).what());
            }
            if (item.d_type == DT_UNKNOWN && ::fstatat(dir, item.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                e.link = S_ISLNK(st.st_mode);
        }
        e.key = common::lower(e.name);
        out.push_back(std::move(e));
    });
    if (err != 0)
        return {}; // a folder that cannot be read is skipped whole
    std::stable_sort(out.begin(), out.end(), [](const FolderEntry& a, const FolderEntry& b) {
        if (a.dir != b.dir)
            return a.dir;
        return a.key < b.key;
    });
    return out;
}

// Whether the walk may enter a linked folder: only one whose target lies
// inside the root and outside the control directory's meta subtree, so the
// suggestions never show names from elsewhere on the machine.
bool link_target_allowed(const std::string& root, const std::string& rel)
{
    try {
        const std::string target = mcp_os::resolve_nonstrict(root + "/" + rel).native();
        if (target == root)
            return true;
        const std::string prefix = root == "/" ? root : root + "/";
        if (!target.starts_with(prefix))
            return false;
        return !is_meta_path(target.substr(prefix.size()));
    } catch (const std::exception&) {
        return false;
    }
}

std::int64_t score_of(const std::string& q, const std::string& name_key, const std::string& rel_key)
{
    if (name_key.starts_with(q))
        return 0;
    if (name_key.find(q) != std::string::npos)
        return 1;
    if (rel_key.starts_with(q))
        return 2;
    return 3;
}

} // namespace

json::object search_paths(std::string_view query, bool show_hidden, std::int64_t limit, std::int64_t max_visit)
{
    std::string q = common::lower(common::strip(query));
    q.erase(0, std::min(q.size(), q.find_first_not_of('@')));
    const std::int64_t lim = std::clamp<std::int64_t>(limit == 0 ? SEARCH_DEFAULT_LIMIT : limit, 1, SEARCH_MAX_LIMIT);
    const std::int64_t budget =
        std::clamp<std::int64_t>(max_visit == 0 ? SEARCH_DEFAULT_VISIT : max_visit, SEARCH_MIN_VISIT, SEARCH_MAX_VISIT);
    const auto cap = static_cast<std::size_t>(3 * lim);
    const std::string root = mcp_os::workspace_root().native();

    std::vector<Candidate> found;
    std::int64_t count = 0;
    common::UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::deque<std::string> queue;
    if (root_fd)
        queue.emplace_back();
    while (!queue.empty() && count < budget && found.size() < cap) {
        const std::string dir_rel = std::move(queue.front());
        queue.pop_front();
        for (FolderEntry& e : folder_entries(root_fd.get(), dir_rel)) {
            if (++count > budget)
                break;
            if (should_hide(e.name, show_hidden))
                continue;
            std::string rel = dir_rel.empty() ? e.name : dir_rel + "/" + e.name;
            if (is_meta_path(rel))
                continue;
            if (e.dir && (!e.link || link_target_allowed(root, rel)))
                queue.push_back(rel);
            std::string rel_key = common::lower(rel);
            std::int64_t score = 0;
            if (!q.empty()) {
                if (rel_key.find(q) == std::string::npos)
                    continue;
                score = score_of(q, e.key, rel_key);
            } else {
                score = static_cast<std::int64_t>(std::count(rel.begin(), rel.end(), '/'));
            }
            found.push_back({score, std::move(rel_key), std::move(e.name), std::move(rel), e.dir});
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        if (a.score != b.score)
            return a.score < b.score;
        return a.key < b.key;
    });
    json::array items;
    const std::size_t n = std::min(found.size(), static_cast<std::size_t>(lim));
    for (std::size_t i = 0; i < n; ++i) {
        Candidate& c = found[i];
        items.push_back(json::object{{"name", c.name},
                                     {"path", c.path},
                                     {"type", c.dir ? "dir" : "file"}});
    }
    return json::object{{"query", std::string(query)}, {"items", std::move(items)}, {"truncated", count >= budget}};
}

} // namespace quorv_ai_agent_vyn::web
