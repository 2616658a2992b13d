// The quick path search behind the composer's "@" suggestions.
#include "quorv_ai_agent_vyn/web/fs/fs_api.hpp"
#include "quorv_ai_agent_vyn/web/fs/fs_api_detail.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/system/dir_walk.hpp"
#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace quorv_ai_agent_vyn::web {

namespace {

namespace json = boost::json;

struct FolderEntry {
    std::string name;
    std::string key; // lower-cased name
    bool dir = false;
    bool link = false;
};

// A folder the walk is to read: where it is offered and where it really
// lies. The two differ below a linked folder the walk entered: `rel` goes
// through the link, `at` is the checked target's own path, which holds no
// link, so the folder is opened beneath the root with no link followed.
struct Folder {
    std::string rel;
    std::string at;
};

struct Candidate {
    std::int64_t score = 0;
    std::string key; // lower-cased relative path
    std::string name;
    std::string path;
    bool dir = false;
};

std::string joined(const std::string& dir, const std::string& name)
{
    return dir.empty() ? name : dir + "/" + name;
}

// The entries of one folder of the walk, sorted folders first and then by
// lower-cased name (stable). Nothing when the folder cannot be read, and
// nothing when a link now stands anywhere on its path: a folder swapped
// for a link after its parent was read is skipped, not followed. An entry's
// kind comes from the folder listing where it can; a link (or an entry of
// unknown kind) is asked about its target, and a refusal there fails the
// search.
std::vector<FolderEntry> folder_entries(int root_fd, const Folder& folder)
{
    std::vector<FolderEntry> out;
    const common::UniqueFd dir = common::open_beneath(root_fd, folder.at, O_RDONLY | O_DIRECTORY);
    if (!dir)
        return out;
    common::DirReader reader(dir.get());
    while (const common::DirReader::Entry* item = reader.next()) {
        FolderEntry e;
        e.name = item->name;
        e.dir = item->type == DT_DIR;
        e.link = item->type == DT_LNK;
        if (item->type == DT_LNK || item->type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dir.get(), item->name, &st, 0) == 0) {
                e.dir = S_ISDIR(st.st_mode);
            } else if (const int stat_err = errno; stat_err == EACCES || stat_err == EPERM) {
                const common::FileError refused(stat_err, "stat", joined(folder.rel, e.name));
                throw FsApiError(FsFailure::Refused, refused.what());
            }
            if (item->type == DT_UNKNOWN && ::fstatat(dir.get(), item->name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                e.link = S_ISLNK(st.st_mode);
        }
        e.key = common::lower(e.name);
        out.push_back(std::move(e));
    }
    if (reader.error() != 0)
        return {}; // a folder that cannot be read is skipped whole
    std::stable_sort(out.begin(), out.end(), [](const FolderEntry& a, const FolderEntry& b) {
        if (a.dir != b.dir)
            return a.dir;
        return a.key < b.key;
    });
    return out;
}

// Where the walk may enter the linked folder `name` of the folder that
// really lies at `at`: the link's target as a path from the root, when it
// lies inside the root and outside the control directory's meta subtree,
// so the suggestions never show names from elsewhere on the machine. The
// target is opened later without following links, so a link swapped in
// after this check is not entered either.
std::optional<std::string> link_target(const std::string& root, const std::string& at, const std::string& name)
{
    try {
        const std::string target = mcp_os::resolve_nonstrict(root + "/" + joined(at, name)).native();
        if (target == root)
            return std::string();
        const std::string prefix = root == "/" ? root : root + "/";
        if (!target.starts_with(prefix))
            return std::nullopt;
        std::string rel = target.substr(prefix.size());
        if (is_meta_path(rel))
            return std::nullopt;
        return rel;
    } catch (const std::exception&) {
        return std::nullopt;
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
    std::deque<Folder> queue;
    if (root_fd)
        queue.emplace_back();
    while (!queue.empty() && count < budget && found.size() < cap) {
        const Folder folder = std::move(queue.front());
        queue.pop_front();
        // Below a linked folder an entry's real place is checked too: a link
        // to the control directory does not lead into its meta subtree.
        const bool via_link = folder.at != folder.rel;
        for (FolderEntry& e : folder_entries(root_fd.get(), folder)) {
            if (++count > budget)
                break;
            if (should_hide(e.name, show_hidden))
                continue;
            std::string rel = joined(folder.rel, e.name);
            if (is_meta_path(rel))
                continue;
            std::string at;
            if (via_link) {
                at = joined(folder.at, e.name);
                if (is_meta_path(at))
                    continue;
            }
            if (e.dir && !e.link) {
                queue.push_back({rel, via_link ? std::move(at) : rel});
            } else if (e.dir) {
                if (std::optional<std::string> target = link_target(root, folder.at, e.name))
                    queue.push_back({rel, std::move(*target)});
            }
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
