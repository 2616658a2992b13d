// The interface's default algorithms, the active store and store resolution.
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace fs = std::filesystem;

namespace meta_detail {

void refuse_unsafe_key(std::string_view rel)
{
    if (rel.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        throw MetaPathError("meta path must not hold NUL bytes or line breaks: " + common::py_repr(rel));
}

void throw_outside_root(std::string_view rel)
{
    throw MetaPathError("path outside meta root: " + std::string(rel));
}

void throw_not_found(std::string_view op, std::string_view rel)
{
    throw common::FileError(ENOENT, op, fs::path(std::string(rel)));
}

void throw_not_found_nested(std::string_view op, std::string_view rel)
{
    std::throw_with_nested(common::FileError(ENOENT, op, fs::path(std::string(rel))));
}

} // namespace meta_detail

namespace {

/// The default line split over bytes already in memory.
class SplitLineReader final : public MetaLineReader {
public:
    SplitLineReader(MetaStore& store, std::string rel, IterLinesOptions opts)
        : store_(store), rel_(std::move(rel)), opts_(opts)
    {
    }

    bool next(MetaLine& out) override
    {
        if (!loaded_)
            load();
        if (at_ >= data_.size())
            return false;
        std::size_t brk = data_.find_first_of("\r\n", at_);
        const bool last = brk == std::string::npos;
        const std::size_t stop = last ? data_.size() : brk;
        out.bytes.assign(data_, at_, stop - at_);
        out.start = pos_;
        const auto length = static_cast<std::int64_t>(out.bytes.size());
        out.end = pos_ + length + (last ? 0 : 1);
        pos_ += length + 1;
        at_ = last ? data_.size()
                   : brk + (data_[brk] == '\r' && brk + 1 < data_.size() && data_[brk + 1] == '\n' ? 2 : 1);
        return true;
    }

private:
    void load()
    {
        loaded_ = true;
        std::string all = store_.read_bytes(rel_);
        const auto size = static_cast<std::int64_t>(all.size());
        const std::int64_t from = std::clamp<std::int64_t>(opts_.start_byte, 0, size);
        std::int64_t count = size - from;
        if (opts_.end_byte)
            count = std::min(count, std::max<std::int64_t>(0, *opts_.end_byte - opts_.start_byte));
        data_ = all.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(count));
        pos_ = opts_.start_byte;
    }

    MetaStore& store_;
    std::string rel_;
    IterLinesOptions opts_;
    bool loaded_ = false;
    std::string data_;
    std::size_t at_ = 0;
    std::int64_t pos_ = 0;
};

} // namespace

bool is_meta_not_found(const std::exception& e) noexcept
{
    const auto* error = dynamic_cast<const common::FileError*>(&e);
    return error != nullptr && error->code().value() == ENOENT;
}

std::optional<fs::path> MetaStore::root_path() const
{
    return std::nullopt;
}

std::string MetaStore::read_range(std::string_view rel, std::int64_t start_byte, std::int64_t end_byte)
{
    std::string all = read_bytes(rel);
    const auto size = static_cast<std::int64_t>(all.size());
    const std::int64_t from = std::clamp<std::int64_t>(start_byte, 0, size);
    const std::int64_t to = std::clamp<std::int64_t>(end_byte, from, size);
    return all.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
}

void MetaStore::replace_range(std::string_view rel, std::int64_t start_byte, std::int64_t end_byte,
                              std::string_view replacement)
{
    std::string all = read_bytes(rel);
    const auto size = static_cast<std::int64_t>(all.size());
    if (start_byte < 0 || end_byte < start_byte || end_byte > size)
        throw std::out_of_range("replace range of " + std::string(rel) + ": [" + std::to_string(start_byte) +
                                ", " + std::to_string(end_byte) + ") outside a file of " + std::to_string(size) +
                                " bytes");
    all.replace(static_cast<std::size_t>(start_byte), static_cast<std::size_t>(end_byte - start_byte), replacement);
    write_bytes(rel, all, WriteMode::Replace);
}

std::optional<std::int64_t> MetaStore::replace_range_if(std::string_view rel, std::int64_t start_byte,
                                                        std::string_view expected, std::int64_t expected_size,
                                                        std::string_view replacement)
{
    std::string all;
    try {
        all = read_bytes(rel);
    } catch (const std::exception& e) {
        if (is_meta_not_found(e))
            return std::nullopt;
        throw;
    }
    const auto size = static_cast<std::int64_t>(all.size());
    if (size != expected_size || start_byte < 0 || start_byte > size ||
        std::string_view(all).substr(static_cast<std::size_t>(start_byte), expected.size()) != expected)
        return std::nullopt;
    if (replacement == expected)
        return size;
    all.replace(static_cast<std::size_t>(start_byte), expected.size(), replacement);
    write_bytes(rel, all, WriteMode::Replace);
    return static_cast<std::int64_t>(all.size());
}

void MetaStore::append_line(std::string_view rel, std::string_view line)
{
    bool needs_break = false;
    try {
        const std::string last = read_tail(rel, 1);
        needs_break = !last.empty() && last.back() != '\n';
    } catch (const std::exception& e) {
        if (!is_meta_not_found(e))
            throw;
    }
    if (needs_break)
        write_bytes(rel, "\n" + std::string(line), WriteMode::Append);
    else
        write_bytes(rel, line, WriteMode::Append);
}

namespace {

// True when the file's last `absent_window` bytes are known not to hold
// `absent_bytes` (a missing file holds nothing); false when they hold them
// or cannot be read.
bool tail_lacks(MetaStore& store, const MetaWrite& w)
{
    std::string tail;
    try {
        tail = store.read_tail(w.rel, std::max<std::int64_t>(0, w.absent_window));
    } catch (const std::exception& e) {
        return is_meta_not_found(e);
    }
    return tail.find(w.absent_bytes) == std::string::npos;
}

} // namespace

MetaGroupOutcome MetaStore::write_group(const std::vector<MetaWrite>& writes)
{
    MetaGroupOutcome outcome;
    for (const MetaWrite& w : writes) {
        try {
            switch (w.kind) {
            case MetaWrite::Kind::AppendLine:
                if (!w.absent_bytes.empty() && !tail_lacks(*this, w))
                    return outcome;
                append_line(w.rel, w.data);
                break;
            case MetaWrite::Kind::Replace:
                write_bytes(w.rel, w.data, WriteMode::Replace);
                break;
            case MetaWrite::Kind::ReplaceRangeIf:
                if (!replace_range_if(w.rel, w.start_byte, w.expected, w.expected_size, w.data))
                    return outcome;
                break;
            case MetaWrite::Kind::Remove:
                remove(w.rel);
                break;
            }
        } catch (...) {
            outcome.error = std::current_exception();
            return outcome;
        }
        ++outcome.done;
    }
    return outcome;
}

std::map<std::string, std::string> MetaStore::read_head_many(const std::vector<std::string>& rels,
                                                             std::int64_t max_bytes)
{
    std::map<std::string, std::string> heads;
    for (const auto& rel : rels) {
        try {
            heads[rel] = read_head(rel, max_bytes);
        } catch (const std::system_error&) {
            // Missing or unreadable: left out, as the chat list expects.
        }
    }
    return heads;
}

std::unique_ptr<MetaLineReader> MetaStore::iter_lines(std::string_view rel, IterLinesOptions opts)
{
    return std::make_unique<SplitLineReader>(*this, std::string(rel), opts);
}

std::optional<StatPair> MetaStore::stat_file(std::string_view rel)
{
    if (!exists(rel))
        return std::nullopt;
    return stat(rel);
}

std::optional<std::pair<StatPair, std::string>> MetaStore::stat_and_tail(std::string_view rel, std::int64_t max_bytes)
{
    std::optional<StatPair> pair = stat_file(rel);
    if (!pair)
        return std::nullopt;
    // Cut where the stat says the file ends: bytes appended since are not
    // read, so the tail lies at the offsets the stat gives.
    const std::int64_t n = std::min(std::max<std::int64_t>(0, max_bytes), std::max<std::int64_t>(0, pair->size));
    return std::make_pair(*pair, n > 0 ? read_range(rel, pair->size - n, pair->size) : std::string());
}

std::optional<std::pair<StatPair, std::optional<std::string>>> MetaStore::stat_and_small_file(std::string_view rel,
                                                                                             std::int64_t max_bytes)
{
    std::optional<StatPair> pair = stat_file(rel);
    if (!pair)
        return std::nullopt;
    std::optional<std::string> content;
    if (pair->size <= max_bytes)
        content = read_bytes(rel);
    return std::make_pair(*pair, std::move(content));
}

std::map<std::string, StatPair> MetaStore::list_stat(std::string_view rel)
{
    std::string_view dir = rel;
    while (!dir.empty() && dir.back() == '/')
        dir.remove_suffix(1);
    std::map<std::string, StatPair> stats;
    for (const auto& name : listdir(rel))
        if (auto pair = stat(std::string(dir) + "/" + name))
            stats[name] = *pair;
    return stats;
}

ListingWithHeads MetaStore::list_stat_with_heads(std::string_view rel, const HeadsWanted& /*want*/)
{
    return {.stats = list_stat(rel), .heads = {}};
}

MetaStorePtr resolve_store(const MetaRoot& root)
{
    if (const auto* store = std::get_if<MetaStorePtr>(&root))
        return *store;
    if (const auto* path = std::get_if<fs::path>(&root))
        return std::make_shared<LocalMetaStore>(*path);
    return nullptr;
}

} // namespace quorv_ai_agent_vyn::control
