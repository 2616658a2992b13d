// The values and errors a caller of a meta store hands it or gets back:
// the key and write errors, a file's stat pair, lines, heads, grouped
// writes. The stores themselves: meta_store.hpp.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorv_ai_agent_vyn::control {

/// A key refused before any I/O: "path outside meta root: <key as given>",
/// or "meta path must not hold NUL bytes or line breaks: <key quoted>".
class MetaPathError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// A write the storage refused with its own words (the SSH host's error
/// text): "append <remote path>: <text>".
class MetaWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// True for the not-found error of the stores: common::FileError with ENOENT.
[[nodiscard]] bool is_meta_not_found(const std::exception& e) noexcept;

/// A file's change signature: modification time in nanoseconds since the
/// epoch (at the store's resolution) and size in bytes. A change of either
/// means the file changed.
struct StatPair {
    std::int64_t mtime_ns = 0;
    std::int64_t size = 0;
    friend bool operator==(const StatPair&, const StatPair&) = default;
};

enum class WriteMode { Replace, Append };

/// One line of iter_lines: its bytes without "\n" and the "\r" before it,
/// the file offset of its first byte and the offset where the next line
/// begins (see each store for the line that ends a bounded window).
struct MetaLine {
    std::int64_t start = 0;
    std::string bytes;
    std::int64_t end = 0;
};

/// A lazy line sequence: nothing is read before the first next(); errors (a
/// missing file above all) surface from next(). It reads through the store
/// that made it, which must outlive it. Abandoning it releases whatever it
/// holds.
class MetaLineReader {
public:
    virtual ~MetaLineReader() = default;
    /// Fills `out` with the next line and returns true, or returns false at
    /// the end.
    virtual bool next(MetaLine& out) = 0;
};

struct IterLinesOptions {
    std::int64_t start_byte = 0;
    /// Exclusive end of the window; unset: to the end of the file.
    std::optional<std::int64_t> end_byte;
};

/// Name prefix of the local store's temporary files: ".plimo-meta." + 8
/// random characters + ".tmp", beside the file being replaced.
inline constexpr std::string_view META_TEMP_PREFIX = ".plimo-meta.";

/// Bytes per round trip of RemoteMetaStore::iter_lines.
inline constexpr std::int64_t REMOTE_LINE_CHUNK = 4194304;

/// Which heads list_stat_with_heads reads beside its listing: regular,
/// non-empty files whose name ends with `suffix`, does not begin with
/// `skip_prefix` (when not empty), ends with none of `skip_suffixes`, holds
/// none of `skip_infixes` and is none of `skip_names`; each at most
/// `max_bytes` bytes.
struct HeadsWanted {
    std::string suffix;
    std::string skip_prefix;
    std::vector<std::string> skip_names;
    std::int64_t max_bytes = 0;
    std::vector<std::string> skip_suffixes = {};
    std::vector<std::string> skip_infixes = {};
};

struct ListingWithHeads {
    std::map<std::string, StatPair> stats;
    std::map<std::string, std::string> heads; ///< file name to its head
};

/// Default head size of read_head_many.
inline constexpr std::int64_t HEAD_MANY_DEFAULT_BYTES = 262144;

/// One write of an ordered group (MetaStore::write_group), made as the call
/// of its kind would make it (Remove: MetaStore::remove).
struct MetaWrite {
    enum class Kind { AppendLine, Replace, ReplaceRangeIf, Remove };
    Kind kind = Kind::Replace;
    std::string rel;
    /// The line appended, the new content, or the range's replacement
    /// (nothing for a removal).
    std::string data;
    /// ReplaceRangeIf only: the bytes `expected` at `start_byte` of a file
    /// of `expected_size` bytes.
    std::int64_t start_byte = 0;
    std::string expected;
    std::int64_t expected_size = 0;
    /// AppendLine only: when not empty, the line goes in only while the
    /// file's last `absent_window` bytes do not hold these bytes; when they
    /// do (or the store cannot tell), the group stops at this write with no
    /// error, as a range check that found its file changed does.
    std::string absent_bytes;
    std::int64_t absent_window = 0;
};

/// How far an ordered group got: the writes before `done` are made, the one
/// at `done` (when there is one) threw `error` or, without an error, found
/// its file other than expected, and none after it was tried. An error that
/// leaves unknown how far the group got (the transport's) counts from 0.
struct MetaGroupOutcome {
    std::size_t done = 0;
    std::exception_ptr error;
};

/// The interface. The non-pure members carry default algorithms built on the
/// pure ones; they read whole files and suit small files only, so stores

} // namespace quorv_ai_agent_vyn::control
