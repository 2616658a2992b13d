// Path sandbox: the non-strict resolution and the checks against the root and
// its control directory. The binding half of the module is in
// sandbox_binding.cpp.
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "quorv_ai_agent_vyn/common/system/dir_walk.hpp"
#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one lookup; a chain longer than this
// is treated as a loop, which is also how a real loop ends.
constexpr int MAX_LINKS = 40;

thread_local std::uint64_t lookups = 0;

std::string norm_rel(std::string_view rel)
{
    std::string r(rel);
    for (char& c : r) {
        if (c == '\\')
            c = '/';
    }
    r = common::strip(r);
    std::size_t skip = 0;
    while (r.compare(skip, 2, "./") == 0)
        skip += 2;
    return r.substr(skip);
}

bool starts_with_dir(std::string_view text, std::string_view dir)
{
    return text == dir || (text.size() > dir.size() && text.starts_with(dir) && text[dir.size()] == '/');
}

int counted_lstat(const std::string& path, struct stat& st)
{
    ++lookups;
    return ::lstat(path.c_str(), &st);
}

int counted_stat(const std::string& path, struct stat& st)
{
    ++lookups;
    return ::stat(path.c_str(), &st);
}

std::string read_link(const std::string& path)
{
    std::string target(256, '\0');
    // Bounded: a link target is at most PATH_MAX long on Linux.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0)
            throw fs::filesystem_error("readlink", path, std::error_code(errno, std::generic_category()));
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 4);
    }
    throw fs::filesystem_error("readlink", path, std::make_error_code(std::errc::filename_too_long));
}

// Pushes the components of `text` so that the first one is popped first.
void push_components(std::vector<std::string>& pending, std::string_view text)
{
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t slash = text.rfind('/', end - 1);
        const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        if (end > begin)
            pending.emplace_back(text.substr(begin, end - begin));
        if (slash == std::string_view::npos)
            break;
        end = slash;
    }
}

// The resolution proper, on an absolute path; the result never ends in "/"
// unless it is the root.
std::string resolve_absolute(const std::string& absolute)
{
    std::vector<std::string> pending;
    push_components(pending, absolute);

    std::string current;           // resolved prefix, "" for "/"
    std::vector<std::size_t> ends; // end offset of each component of `current`
    // Depth of the first component that could not be looked up (0: none).
    // Nothing below it exists, so it needs no lookups until ".." climbs above.
    std::size_t missing_depth = 0;
    int links = 0;

    while (!pending.empty()) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            if (!ends.empty()) {
                ends.pop_back();
                current.resize(ends.empty() ? 0 : ends.back());
                if (missing_depth > ends.size())
                    missing_depth = 0;
            }
            continue;
        }
        const std::size_t parent_size = current.size();
        current += '/';
        current += name;
        ends.push_back(current.size());
        if (missing_depth != 0)
            continue;

        struct stat st{};
        if (counted_lstat(current, st) != 0) {
            // Missing, not a directory, not searchable: kept as written.
            missing_depth = ends.size();
            continue;
        }
        if (!S_ISLNK(st.st_mode))
            continue;
        if (++links > MAX_LINKS)
            throw fs::filesystem_error("resolve", absolute,
                                       std::make_error_code(std::errc::too_many_symbolic_link_levels));
        const std::string target = read_link(current);
        ends.pop_back();
        current.resize(parent_size);
        if (!target.empty() && target.front() == '/') {
            current.clear();
            ends.clear();
        }
        push_components(pending, target);
    }
    return current.empty() ? std::string("/") : current;
}

bool inside_root(const std::string& resolved, const std::string& root)
{
    return root == "/" || starts_with_dir(resolved, root);
}

// The resolved path relative to the root, "." for the root itself.
std::string relative_form(const std::string& resolved, const std::string& root)
{
    if (resolved == root)
        return ".";
    return resolved.substr(root == "/" ? 1 : root.size() + 1);
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where `rel` (a resolved relative form) lies with respect to the control
// directory, by name or by identity: a first component that is the control
// directory under another name (a case-folding file system, a bind mount, a
// ".plimo" that is itself a link) counts as the control directory, and a
// second one that is its "meta" entry as meta.
struct ControlPlace {
    bool control = false;
    bool meta = false;
};

ControlPlace control_place(const std::string& root, std::string_view rel)
{
    if (is_control_rel(rel))
        return {.control = true, .meta = is_meta_rel(rel)};
    if (rel == ".")
        return {};
    const std::size_t slash = rel.find('/');
    const std::string_view first = rel.substr(0, slash);
    const std::string base = root == "/" ? std::string() : root;

    struct stat entry{};
    if (counted_lstat(base + "/" + std::string(first), entry) != 0 || !S_ISDIR(entry.st_mode))
        return {};
    struct stat control{};
    if (counted_stat(base + "/" + std::string(DATA_DIR_NAME), control) != 0 || !same_file(entry, control))
        return {};

    ControlPlace place{.control = true};
    if (slash == std::string_view::npos)
        return place;
    const std::string_view rest = rel.substr(slash + 1);
    const std::string_view second = rest.substr(0, rest.find('/'));
    struct stat second_entry{};
    struct stat meta{};
    const std::string control_path = base + "/" + std::string(DATA_DIR_NAME);
    place.meta = counted_lstat(control_path + "/" + std::string(second), second_entry) == 0 &&
                 counted_stat(control_path + "/meta", meta) == 0 && same_file(second_entry, meta);
    return place;
}

} // namespace

bool is_control_rel(std::string_view rel)
{
    return starts_with_dir(norm_rel(rel), DATA_DIR_NAME);
}

bool is_meta_rel(std::string_view rel)
{
    return starts_with_dir(norm_rel(rel), std::string(DATA_DIR_NAME) + "/meta");
}

fs::path resolve_nonstrict(const fs::path& p)
{
    const std::string& text = p.native();
    if (text.find('\0') != std::string::npos)
        throw std::invalid_argument("resolve " + text.substr(0, text.find('\0')) + ": embedded null byte");
    if (!text.empty() && text.front() == '/')
        return resolve_absolute(text);
    return resolve_absolute(fs::current_path().native() + "/" + text);
}

std::uint64_t sandbox_lookup_count() noexcept
{
    return lookups;
}

namespace {

// Refuses `resolved` (what `path` names) when it lies outside the root or
// in the control directory; returns it otherwise.
std::string checked_place(const std::string& root, std::string resolved, std::string_view path, MetaRead meta)
{
    if (!inside_root(resolved, root))
        throw PathSandboxError("path outside workspace: " + std::string(path));
    const std::string rel = relative_form(resolved, root);
    const ControlPlace place = control_place(root, rel);
    if (place.control && !(meta == MetaRead::Allow && place.meta))
        throw PathSandboxError("protected path: " + rel);
    return resolved;
}

// The check of resolve_workspace_path against a root read once; returns the
// resolved path.
std::string checked_path(const std::string& root, std::string_view path, MetaRead meta)
{
    const std::string raw = common::strip(path);
    if (raw.empty())
        throw PathSandboxError("empty path");
    const fs::path joined = raw.front() == '/' ? fs::path(raw) : fs::path(root + "/" + raw);
    return checked_place(root, resolve_nonstrict(joined).native(), path, meta);
}

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_at(int dir, const char* name)
{
    struct stat st {};
    if (::fstatat(dir, name, &st, 0) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

Identity identity_of(int fd, const std::string& path)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw common::FileError(errno, "stat", path);
    return {st.st_dev, st.st_ino};
}

common::UniqueFd open_or_throw(int dir, const std::string& rel, int flags, mode_t mode, const std::string& path)
{
    common::UniqueFd fd = common::open_beneath(dir, rel, flags, mode);
    if (!fd)
        throw common::FileError(errno, "open", path);
    return fd;
}

} // namespace

fs::path resolve_workspace_path(std::string_view path, MetaRead meta)
{
    return checked_path(workspace_root().native(), path, meta);
}

common::UniqueFd open_workspace_path(std::string_view path, int flags, mode_t mode, MetaRead meta)
{
    const std::string root = workspace_root().native();
    const std::string resolved = checked_path(root, path, meta);
    const std::string rel = relative_form(resolved, root);
    common::UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd)
        throw common::FileError(errno, "open", root);
    if (rel == ".")
        return open_or_throw(root_fd.get(), ".", flags, mode, resolved);

    // The control directory is known by identity on what was opened, so a
    // directory renamed or linked into its place after the check is refused.
    const std::size_t slash = rel.find('/');
    const std::string first = rel.substr(0, slash);
    const std::string rest = slash == std::string::npos ? std::string() : rel.substr(slash + 1);
    const std::optional<Identity> control = identity_at(root_fd.get(), std::string(DATA_DIR_NAME).c_str());
    const auto refuse = [&] { return PathSandboxError("protected path: " + rel); };
    if (rest.empty()) {
        common::UniqueFd fd = open_or_throw(root_fd.get(), first, flags, mode, resolved);
        if (control && identity_of(fd.get(), resolved) == *control)
            throw refuse();
        return fd;
    }
    common::UniqueFd top = open_or_throw(root_fd.get(), first, O_PATH | O_DIRECTORY, 0, resolved);
    if (!control || identity_of(top.get(), resolved) != *control)
        return open_or_throw(top.get(), rest, flags, mode, resolved);

    // Inside the control directory only its "meta" subtree, and only when asked.
    if (meta != MetaRead::Allow)
        throw refuse();
    const std::optional<Identity> meta_dir = identity_at(top.get(), "meta");
    const std::size_t slash2 = rest.find('/');
    const std::string second = rest.substr(0, slash2);
    const std::string below = slash2 == std::string::npos ? std::string() : rest.substr(slash2 + 1);
    if (below.empty()) {
        common::UniqueFd fd = open_or_throw(top.get(), second, flags, mode, resolved);
        if (!meta_dir || identity_of(fd.get(), resolved) != *meta_dir)
            throw refuse();
        return fd;
    }
    common::UniqueFd mid = open_or_throw(top.get(), second, O_PATH | O_DIRECTORY, 0, resolved);
    if (!meta_dir || identity_of(mid.get(), resolved) != *meta_dir)
        throw refuse();
    return open_or_throw(mid.get(), below, flags, mode, resolved);
}

common::UniqueFd open_workspace_dir(std::string_view path, CreateDirs create, MetaRead meta)
{
    const std::string root = workspace_root().native();
    const std::string resolved = checked_path(root, path, meta);
    // The resolved form holds no link, so the deepest existing ancestor is
    // the first one lstat finds.
    std::vector<std::string> missing;
    std::string existing = resolved;
    if (create == CreateDirs::Yes) {
        struct stat st {};
        while (existing != root && counted_lstat(existing, st) != 0 && errno == ENOENT) {
            const std::size_t slash = existing.rfind('/');
            missing.push_back(existing.substr(slash + 1));
            existing = slash == 0 ? std::string("/") : existing.substr(0, slash);
        }
    }
    common::UniqueFd dir = open_workspace_path(existing, O_PATH | O_DIRECTORY, 0, meta);
    std::string made = existing;
    while (!missing.empty()) {
        const std::string name = std::move(missing.back());
        missing.pop_back();
        made += (made == "/" ? "" : "/") + name;
        if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
            throw common::FileError(errno, "mkdir", made);
        common::UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            throw common::FileError(errno, "open", made);
        dir = std::move(next);
    }
    return dir;
}

fs::path resolve_workspace_entry(std::string_view path, MetaRead meta)
{
    const std::string root = workspace_root().native();
    const std::string raw = common::strip(path);
    const std::size_t slash = raw.rfind('/');
    const std::string last = slash == std::string::npos ? raw : raw.substr(slash + 1);
    if (raw.empty() || last.empty() || last == "." || last == ".." || raw.find('\0') != std::string::npos)
        return checked_path(root, path, meta);
    const std::string dir_text = slash == std::string::npos ? root : slash == 0 ? std::string("/") : raw.substr(0, slash);
    const fs::path dir_joined = dir_text.front() == '/' ? fs::path(dir_text) : fs::path(root + "/" + dir_text);
    const std::string dir = resolve_nonstrict(dir_joined).native();
    const std::string entry = (dir == "/" ? std::string() : dir) + "/" + last;
    struct stat st {};
    if (counted_lstat(entry, st) != 0 || !S_ISLNK(st.st_mode))
        return checked_path(root, path, meta);
    return checked_place(root, entry, path, meta);
}

void force_open_walk_for_test(bool walk) noexcept
{
    common::force_component_walk_for_test(walk);
}

bool is_meta_protected(std::string_view path)
{
    std::string root;
    std::string rel;
    try {
        root = workspace_root().native();
        const std::string raw = common::strip(path);
        const fs::path joined = raw.empty()         ? fs::path(root)
                                : raw.front() == '/' ? fs::path(raw)
                                                     : fs::path(root + "/" + raw);
        const std::string resolved = resolve_nonstrict(joined).native();
        if (!inside_root(resolved, root))
            return false;
        rel = relative_form(resolved, root);
    } catch (const std::invalid_argument&) {
        return false;
    }
    return control_place(root, rel).control;
}

} // namespace quorv_ai_agent_vyn::mcp_os
