// The Grep and Glob engines: argument reading, `rg` output read as it
// arrives into small per-mode results, path order, paging and the answer
// texts.
#include "quorv_ai_agent_vyn/mcp_os/search/rg_engine.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_map>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/search/rg_engine_detail.hpp"

namespace quorv_ai_agent_vyn::mcp_os {
namespace {

namespace fs = std::filesystem;
using rg_detail::integer_value;
using rg_detail::resolved;

// No path or printed line comes near this (lines are cut at MAX_COLUMNS);
// output that does is not rg's and is refused rather than buffered.
constexpr std::size_t MAX_RECORD_BYTES = 1 << 20;
// Offsets beyond this page past every possible result anyway; the bound
// keeps start + limit + 1 from overflowing.
constexpr std::int64_t MAX_OFFSET = std::int64_t{1} << 62;

enum class RecordKind { Path, Match, Context, Separator, Count };

/// One unit of `rg` output: a listed path ("path\0"), a printed line
/// ("path\0N:text\n" for a match, "path\0N-text\n" for context), the
/// "--" between context groups or a file's count ("path\0N\n", the count in
/// `number`). Views into the reader's buffer.
struct RgRecord {
    RecordKind kind;
    std::string_view path;
    std::string_view number;
    std::string_view text;
};

enum class OutputShape { Paths, Lines, Counts };

/// Splits `rg --null` output into records as it arrives. The path is read
/// up to its NUL, so neither a ":" in the matched text nor a line break in
/// a file name moves it; the text runs to the line feed and keeps every
/// other character (a CR before the line feed ends the line with it).
class RgRecordReader {
public:
    template <typename OnRecord>
    RgRecordReader(OutputShape shape, OnRecord on_record) : shape_(shape), on_record_(std::move(on_record))
    {
    }

    void feed(std::string_view chunk)
    {
        buffer_.append(chunk);
        std::size_t pos = 0;
        while (pos < buffer_.size()) {
            const std::size_t used = shape_ == OutputShape::Paths  ? read_path(pos)
                                     : shape_ == OutputShape::Lines ? read_line(pos)
                                                                    : read_count(pos);
            if (used == 0)
                break;
            pos += used;
        }
        buffer_.erase(0, pos);
        if (buffer_.size() > MAX_RECORD_BYTES)
            throw RipgrepEngineError("rg output holds a line longer than " +
                                     std::to_string(MAX_RECORD_BYTES) + " bytes");
    }

private:
    std::string_view view() const { return buffer_; }

    std::size_t read_path(std::size_t pos)
    {
        const std::size_t nul = view().find('\0', pos);
        if (nul == std::string_view::npos)
            return 0;
        on_record_(RgRecord{RecordKind::Path, view().substr(pos, nul - pos), {}, {}});
        return nul + 1 - pos;
    }

    // A line at `pos` of a path, a NUL and the rest: the path, the rest (a
    // trailing "\r" cut) and the bytes the line takes; nullopt while the
    // line is not whole.
    struct PathLine {
        std::string_view path;
        std::string_view rest;
        std::size_t used;
    };
    std::optional<PathLine> path_line(std::size_t pos) const
    {
        const std::size_t nul = view().find('\0', pos);
        if (nul == std::string_view::npos)
            return std::nullopt;
        const std::size_t nl = view().find('\n', nul + 1);
        if (nl == std::string_view::npos)
            return std::nullopt;
        std::string_view rest = view().substr(nul + 1, nl - nul - 1);
        if (rest.ends_with('\r'))
            rest.remove_suffix(1);
        return PathLine{.path = view().substr(pos, nul - pos), .rest = rest, .used = nl + 1 - pos};
    }

    std::size_t read_count(std::size_t pos)
    {
        const std::optional<PathLine> line = path_line(pos);
        if (!line)
            return 0;
        const std::string_view digits = line->rest;
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos)
            on_record_(RgRecord{RecordKind::Count, line->path, digits, {}});
        return line->used;
    }

    std::size_t read_line(std::size_t pos)
    {
        // Every path rg prints here is absolute; a line that starts
        // otherwise is a group separator (or a notice, which is dropped).
        if (buffer_[pos] != '/') {
            const std::size_t nl = view().find('\n', pos);
            if (nl == std::string_view::npos)
                return 0;
            if (view().substr(pos, nl - pos) == "--")
                on_record_(RgRecord{RecordKind::Separator, {}, {}, {}});
            return nl + 1 - pos;
        }
        const std::optional<PathLine> line = path_line(pos);
        if (!line)
            return 0;
        const std::string_view rest = line->rest;
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
            ++digits;
        if (digits > 0 && digits < rest.size() && (rest[digits] == ':' || rest[digits] == '-')) {
            on_record_(RgRecord{rest[digits] == ':' ? RecordKind::Match : RecordKind::Context, line->path,
                                rest.substr(0, digits), rest.substr(digits + 1)});
        }
        return line->used;
    }

    OutputShape shape_;
    std::function<void(const RgRecord&)> on_record_;
    std::string buffer_;
};

/// Starts one query. It runs in the searched directory, so that a glob
/// holding "/" is read relative to it (as on SSH workspaces); a missing root
/// finds nothing.
RgRun start_query(const std::vector<std::string>& argv, const SearchTarget& target)
{
    RgRunOptions options;
    std::error_code ec;
    if (!target.paths.empty() && fs::is_directory(target.paths.front(), ec))
        options.cwd = target.paths.front();
    return start_rg(argv, options);
}

/// Reads a started query to its end, handing each record of its output to
/// `on_record`.
template <typename OnRecord>
void read_rg(RgRun run, OutputShape shape, OnRecord on_record)
{
    RgRecordReader reader(shape, std::move(on_record));
    stream_rg(std::move(run), [&reader](std::string_view chunk) { reader.feed(chunk); });
}

/// The text a caller sees for a path rg printed.
std::string display_path(std::string_view raw, const std::string& ws_root)
{
    return common::decode_utf8_replace(normalize_output_path(raw, ws_root));
}

/// display_path in place, sparing a copy per path for long listings.
void to_display_path(std::string& path, const std::string& ws_root)
{
    std::string_view root = ws_root;
    while (!root.empty() && root.back() == '/')
        root.remove_suffix(1);
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/' &&
        root.find('\\') == std::string_view::npos && path.back() != '\n') {
        path.erase(0, root.size() + 1);
    } else {
        path = normalize_output_path(path, ws_root);
    }
    if (!common::is_valid_utf8(path))
        path = common::decode_utf8_replace(path);
}

/// Inside a version-control store. A user glob that names one overrides
/// the excludes for rg (its later globs win), so results are checked too.
bool in_vcs_dir(std::string_view path)
{
    std::size_t start = 0;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         start = slash + 1, slash = path.find('/', start)) {
        const std::string_view dir = path.substr(start, slash - start);
        for (const std::string_view vcs : {".git", ".svn", ".hg", ".bzr", ".jj", ".sl"}) {
            if (dir == vcs)
                return true;
        }
    }
    return false;
}

/// File lists leave out the whole control directory.
bool hidden_from_files(std::string_view path)
{
    return path.empty() || path.starts_with(".plimo/") || in_vcs_dir(path);
}

/// Count and content results keep the control directory's meta subtree.
bool hidden_from_lines(std::string_view path)
{
    return path.empty() || (path.starts_with(".plimo/") && !path.starts_with(".plimo/meta/")) ||
           in_vcs_dir(path);
}

/// Whether a record belongs to the target (a file root admits its own path).
bool admitted(const SearchTarget& target, std::string_view raw_path)
{
    return !target.only_path || raw_path == *target.only_path;
}

std::int64_t offset_of(const boost::json::object& args)
{
    const std::int64_t offset = common::member_flag(args, "offset") ? integer_value(args.at("offset")) : 0;
    return std::clamp<std::int64_t>(offset, 0, MAX_OFFSET);
}

std::string output_mode(const boost::json::object& args)
{
    const std::string mode =
        common::lower(common::strip(common::member_text(args, "output_mode", {.fallback = DEFAULT_OUTPUT_MODE})));
    if (mode == "files_with_matches" || mode == "content" || mode == "count")
        return mode;
    throw common::PyValueError("unsupported output_mode: " + common::py_repr(mode));
}

std::int64_t head_limit(const boost::json::object& args)
{
    std::int64_t n = DEFAULT_GREP_HEAD_LIMIT;
    if (common::member_flag(args, "head_limit"))
        n = integer_value(args.at("head_limit"));
    else if (common::member_flag(args, "max_matches"))
        n = integer_value(args.at("max_matches"));
    return std::clamp<std::int64_t>(n, 1, MAX_GREP_MATCHES);
}

std::int64_t glob_limit(const boost::json::object& args)
{
    const std::int64_t n =
        common::member_flag(args, "head_limit") ? integer_value(args.at("head_limit")) : DEFAULT_GLOB_HEAD_LIMIT;
    return std::clamp<std::int64_t>(n, 1, MAX_GLOB_RESULTS);
}

std::string join_lines(const std::vector<std::string>& lines)
{
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += lines[i];
    }
    return out;
}

std::string truncation_line(std::int64_t limit)
{
    return "\n\u2026 truncated at " + std::to_string(limit);
}

/// How many of a listing's paths in path order a page starting at `offset`
/// of `limit` paths is cut from: its own and those before it.
std::int64_t page_reach(std::int64_t offset, std::int64_t limit)
{
    // Both are bounded by their readers (offset_of, head_limit, glob_limit),
    // so the sum cannot overflow.
    return std::clamp<std::int64_t>(offset, 0, MAX_OFFSET) + std::max<std::int64_t>(limit, 0);
}

/// The listed paths of one query, normalised: all of them, the first
/// `ordered` in path order and the rest after them in no order. A page needs
/// only its own paths and those before it ordered, and a listing of a large
/// tree holds far more paths than a page (100,000 against 100 or 250).
std::vector<std::string> listed_paths(RgRun run, const SearchTarget& target, const std::string& ws_root,
                                      std::int64_t ordered)
{
    std::vector<std::string> files;
    read_rg(std::move(run), OutputShape::Paths, [&](const RgRecord& r) {
        if (admitted(target, r.path))
            files.emplace_back(r.path);
    });
    for (auto& path : files)
        to_display_path(path, ws_root);
    std::erase_if(files, [](const std::string& path) { return hidden_from_files(path); });
    if (ordered < static_cast<std::int64_t>(files.size()))
        std::partial_sort(files.begin(), files.begin() + ordered, files.end());
    else
        std::sort(files.begin(), files.end());
    return files;
}

/// "path:N" rows in path order from per-file counts under rg's paths;
/// paths that display alike are summed.
std::vector<std::string> count_rows_of(std::vector<std::pair<std::string, std::int64_t>> counts,
                                       const std::string& ws_root)
{
    for (auto& entry : counts)
        to_display_path(entry.first, ws_root);
    std::erase_if(counts, [](const auto& entry) { return hidden_from_lines(entry.first); });
    std::sort(counts.begin(), counts.end());
    std::vector<std::string> rows;
    rows.reserve(counts.size());
    for (std::size_t i = 0; i < counts.size();) {
        std::int64_t n = 0;
        std::size_t j = i;
        for (; j < counts.size() && counts[j].first == counts[i].first; ++j)
            n += counts[j].second;
        rows.push_back(counts[i].first + ":" + std::to_string(n));
        i = j;
    }
    return rows;
}

/// Matching lines per file as rg counts them (`rg_count_args`): one record
/// per file.
std::vector<std::string> count_rows(RgRun run, const SearchTarget& target, const std::string& ws_root)
{
    std::vector<std::pair<std::string, std::int64_t>> counts;
    read_rg(std::move(run), OutputShape::Counts, [&](const RgRecord& r) {
        if (r.kind != RecordKind::Count || !admitted(target, r.path))
            return;
        std::int64_t n = 0;
        const std::from_chars_result parsed =
            std::from_chars(r.number.data(), r.number.data() + r.number.size(), n);
        if (parsed.ec == std::errc::result_out_of_range)
            n = std::numeric_limits<std::int64_t>::max();
        if (n > 0)
            counts.emplace_back(std::string(r.path), n);
    });
    return count_rows_of(std::move(counts), ws_root);
}

/// Matching lines per file counted from the printed lines as they arrive
/// (multiline patterns: each line a match spans counts).
std::vector<std::string> count_printed_rows(RgRun run, const SearchTarget& target, const std::string& ws_root)
{
    std::unordered_map<std::string, std::int64_t> by_raw_path;
    std::string last_path;
    std::int64_t* last_count = nullptr;
    read_rg(std::move(run), OutputShape::Lines, [&](const RgRecord& r) {
        if (r.kind != RecordKind::Match)
            return;
        if (last_count == nullptr || r.path != last_path) {
            if (!admitted(target, r.path))
                return;
            last_path.assign(r.path);
            last_count = &by_raw_path[last_path];
        }
        ++*last_count;
    });
    return count_rows_of({by_raw_path.begin(), by_raw_path.end()}, ws_root);
}

/// The printed lines of the files that can reach the page, kept in path
/// order while rg's parallel walk reports files in any order. A file whose
/// predecessors already hold `need` matches can never be reached by the
/// scan, so it is dropped; what is kept stays near `need` matches with their
/// context lines.
class ContentCollector {
public:
    struct Line {
        RecordKind kind;
        std::string number;
        std::string text;
    };
    struct File {
        std::vector<Line> lines;
        std::int64_t matches = 0;
    };

    ContentCollector(const SearchTarget& target, std::string ws_root, std::int64_t need)
        : target_(target), ws_root_(std::move(ws_root)), need_(need)
    {
    }

    void add(const RgRecord& r)
    {
        if (r.kind == RecordKind::Separator) {
            if (current_ != nullptr)
                current_->lines.push_back(Line{RecordKind::Separator, {}, {}});
            return;
        }
        if (!current_raw_ || r.path != *current_raw_)
            start_file(r.path);
        if (current_ == nullptr || current_->matches >= need_)
            return;
        current_->lines.push_back(Line{r.kind, std::string(r.number), std::string(r.text)});
        if (r.kind == RecordKind::Match) {
            ++current_->matches;
            ++total_;
            drop_unreachable();
        }
    }

    [[nodiscard]] const std::map<std::string, File>& files() const { return files_; }

private:
    void start_file(std::string_view raw)
    {
        current_raw_ = std::string(raw);
        current_ = nullptr;
        if (!admitted(target_, raw))
            return;
        std::string shown = display_path(raw, ws_root_);
        if (hidden_from_lines(shown))
            return;
        current_ = &files_[std::move(shown)];
    }

    void drop_unreachable()
    {
        while (files_.size() > 1) {
            auto last = std::prev(files_.end());
            if (total_ - last->second.matches < need_)
                return;
            total_ -= last->second.matches;
            if (current_ == &last->second)
                current_ = nullptr;
            files_.erase(last);
        }
    }

    const SearchTarget& target_;
    std::string ws_root_;
    std::int64_t need_;
    std::map<std::string, File> files_;
    std::int64_t total_ = 0;
    std::optional<std::string> current_raw_;
    File* current_ = nullptr;
};

struct ContentPage {
    std::vector<std::string> lines;
    bool truncated = false;
};

/// Skips `start` match lines, keeps `limit` with their context (context
/// before a match only when the match is kept) and stops at the first line
/// after the page. Every file starts a new context group.
ContentPage scan_content(const std::map<std::string, ContentCollector::File>& files, std::int64_t start,
                         std::int64_t limit)
{
    ContentPage page;
    std::vector<std::string> pending_context;
    std::int64_t match_count = 0;
    std::int64_t skipped = 0;
    bool after_match = false;
    for (const auto& [path, file] : files) {
        pending_context.clear();
        after_match = false;
        for (const auto& line : file.lines) {
            if (line.kind == RecordKind::Separator) {
                pending_context.clear();
                after_match = false;
                continue;
            }
            if (match_count >= limit && (line.kind == RecordKind::Context || skipped >= start)) {
                page.truncated = true;
                return page;
            }
            const char sep = line.kind == RecordKind::Match ? ':' : '-';
            std::string shown =
                path + sep + line.number + sep + common::decode_utf8_replace(line.text);
            if (line.kind == RecordKind::Match) {
                if (skipped < start) {
                    ++skipped;
                    pending_context.clear();
                    after_match = false;
                    continue;
                }
                for (auto& context : pending_context)
                    page.lines.push_back(std::move(context));
                pending_context.clear();
                page.lines.push_back(std::move(shown));
                ++match_count;
                after_match = true;
            } else if (after_match) {
                page.lines.push_back(std::move(shown));
            } else {
                pending_context.push_back(std::move(shown));
            }
        }
    }
    return page;
}

/// The target of a Glob listing: `root` below, or a file root's directory
/// one level deep with the result narrowed to the file.
SearchTarget glob_target(const fs::path& root, std::vector<std::string> globs)
{
    std::error_code ec;
    if (fs::is_regular_file(root, ec)) {
        const fs::path file = resolved(root);
        return SearchTarget{.paths = {file.parent_path().string()},
                            .globs = std::move(globs),
                            .max_depth = 1,
                            .only_path = file.string()};
    }
    return SearchTarget{.paths = {resolved(root).string()}, .globs = std::move(globs)};
}

} // namespace

std::pair<std::vector<std::string>, bool> slice_with_offset(const std::vector<std::string>& items,
                                                            std::int64_t limit, std::int64_t offset)
{
    const auto size = static_cast<std::int64_t>(items.size());
    const std::int64_t start = std::clamp<std::int64_t>(offset, 0, size);
    const std::int64_t stop = std::clamp<std::int64_t>(limit, 0, size - start) + start;
    std::vector<std::string> page(items.begin() + start, items.begin() + stop);
    const bool more = offset < size && limit < size - std::max<std::int64_t>(offset, 0);
    return {std::move(page), more};
}

std::string rel_path(const fs::path& path, const fs::path& ws_root)
{
    const fs::path p = resolved(path);
    const fs::path root = resolved(ws_root);
    auto [root_end, p_end] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    if (root_end != root.end())
        return p.generic_string();
    if (p_end == p.end())
        return ".";
    fs::path rel;
    for (auto it = p_end; it != p.end(); ++it)
        rel /= *it;
    return rel.generic_string();
}

std::string no_matches_message(const fs::path& root, const fs::path& ws_root)
{
    return "(no matches) [searched: " + rel_path(root, ws_root) +
           ", workspace_root: " + resolved(ws_root).generic_string() + "]";
}

GrepSearch::GrepSearch(const boost::json::object& args, const fs::path& root, const fs::path& ws_root,
                       SearchThreads threads)
    : root_(root), ws_root_(ws_root)
{
    const std::string pattern = common::member_text(args, "pattern", {.blank = common::Blank::strip});
    if (pattern.empty())
        throw common::PyValueError("pattern is required");
    const std::string mode = output_mode(args);
    limit_ = head_limit(args);
    offset_ = offset_of(args);
    const bool case_insensitive = common::member_flag(args, "case_insensitive") || common::member_flag(args, "i");
    const bool multiline = common::member_flag(args, "multiline");
    const std::string search_pattern =
        pattern_with_flags(pattern, case_insensitive ? CaseInsensitive::Yes : CaseInsensitive::No,
                           multiline ? Multiline::Yes : Multiline::No);
    const auto [before, after] = parse_context_args(args);
    target_ = search_paths_and_globs(root, args.if_contains("glob"));
    for (const auto& warning : wide_pattern_warnings(pattern, mode))
        warnings_ += warning + "\n";
    if (mode == "files_with_matches") {
        reading_ = Reading::Paths;
        argv_ = rg_files_with_matches_args(search_pattern, target_);
    } else if (mode == "count" && multiline) {
        reading_ = Reading::PrintedCounts;
        argv_ = rg_search_lines_args(search_pattern, target_, LinesQuery{.multiline = true});
    } else if (mode == "count") {
        reading_ = Reading::Counts;
        argv_ = rg_count_args(search_pattern, target_);
    } else {
        reading_ = Reading::Content;
        argv_ = rg_search_lines_args(search_pattern, target_,
                                     LinesQuery{.before_context = before,
                                                .after_context = after,
                                                .multiline = multiline,
                                                .max_count = offset_ + limit_ + 1});
    }
    // After the query's leading mode flag, which never takes a value.
    if (threads == SearchThreads::One && !argv_.empty())
        argv_.insert(argv_.begin() + 1, {"--threads", "1"});
}

RgRun GrepSearch::start() const
{
    return start_query(argv_, target_);
}

std::string GrepSearch::answer(RgRun run) const
{
    const std::string ws = ws_root_.string();
    switch (reading_) {
    case Reading::Paths: {
        const auto files = listed_paths(std::move(run), target_, ws, page_reach(offset_, limit_));
        const auto [page, more] = slice_with_offset(files, limit_, offset_);
        if (page.empty())
            return warnings_ + no_matches_message(root_, ws_root_);
        return warnings_ + join_lines(page) + (more ? truncation_line(limit_) : "");
    }
    case Reading::Counts:
    case Reading::PrintedCounts: {
        const auto rows = reading_ == Reading::Counts ? count_rows(std::move(run), target_, ws)
                                                      : count_printed_rows(std::move(run), target_, ws);
        if (rows.empty())
            return warnings_ + no_matches_message(root_, ws_root_);
        const auto [page, more] = slice_with_offset(rows, limit_, offset_);
        return warnings_ + join_lines(page) + (more ? truncation_line(limit_) : "");
    }
    case Reading::Content: break;
    }
    ContentCollector collector(target_, ws, offset_ + limit_ + 1);
    read_rg(std::move(run), OutputShape::Lines, [&collector](const RgRecord& r) { collector.add(r); });
    const ContentPage page = scan_content(collector.files(), offset_, limit_);
    if (page.lines.empty())
        return warnings_ + no_matches_message(root_, ws_root_);
    return warnings_ + join_lines(page.lines) + (page.truncated ? truncation_line(limit_) + " matches" : "");
}

std::string rg_grep(const boost::json::object& args, const fs::path& root, const fs::path& ws_root,
                    SearchThreads threads)
{
    const GrepSearch search(args, root, ws_root, threads);
    return search.answer(search.start());
}

std::string rg_grep(const boost::json::object& args, const fs::path& root, const fs::path& ws_root)
{
    return rg_grep(args, root, ws_root, SearchThreads::Auto);
}

std::string rg_glob(const boost::json::object& args, const fs::path& root, const fs::path& ws_root)
{
    const std::string pattern =
        common::strip(common::member_text(args, "pattern", {.fallback = common::member_text(args, "glob")}));
    if (pattern.empty())
        throw common::PyValueError("pattern is required");
    const std::int64_t limit = glob_limit(args);
    const std::int64_t start = offset_of(args);
    std::vector<std::string> globs(EXCLUDE_GLOBS.begin(), EXCLUDE_GLOBS.end());
    globs.push_back(normalize_glob_pattern(pattern));
    const SearchTarget target = glob_target(root, std::move(globs));
    const auto files = listed_paths(start_query(rg_glob_files_args(target), target), target, ws_root.string(),
                                    page_reach(start, limit));
    const auto [page, more] = slice_with_offset(files, limit, start);
    if (page.empty())
        return "(no matches)";
    return join_lines(page) + (more ? truncation_line(limit) : "");
}

} // namespace quorv_ai_agent_vyn::mcp_os
