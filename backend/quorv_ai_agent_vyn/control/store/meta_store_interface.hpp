// The meta store's interface, the active store and where an operation
// finds its store (MetaRoot). What a store is and promises: meta_store.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorv_ai_agent_vyn/control/store/meta_store_values.hpp"

namespace quorv_ai_agent_vyn::control {

/// whose files can be large override them.
class MetaStore {
public:
    virtual ~MetaStore() = default;

    /// Names the meta root: equal for every store over the same root, so it
    /// keys file locks and caches.
    [[nodiscard]] virtual std::string id() const = 0;

    /// The meta root on the local disk; nullopt for stores that have none.
    [[nodiscard]] virtual std::optional<std::filesystem::path> root_path() const;

    /// True when `rel` names an existing regular file (links followed).
    [[nodiscard]] virtual bool exists(std::string_view rel) = 0;

    /// The whole file. Missing: not-found.
    [[nodiscard]] virtual std::string read_bytes(std::string_view rel) = 0;

    /// Replace: a reader sees the old or the new content, never a mix; a
    /// failed replace leaves the old content. Append: adds `data` at the end,
    /// creating the file. Both create missing parent directories, and a file
    /// they create is readable and writable by its owner only.
    virtual void write_bytes(std::string_view rel, std::string_view data,
                             WriteMode mode = WriteMode::Replace) = 0;

    /// The stat pair, or nullopt when nothing is there or it cannot be
    /// examined.
    [[nodiscard]] virtual std::optional<StatPair> stat(std::string_view rel) = 0;

    /// The first `max_bytes` bytes (the whole file when shorter). Missing or
    /// not a regular file: not-found.
    [[nodiscard]] virtual std::string read_head(std::string_view rel, std::int64_t max_bytes) = 0;

    /// The last `max_bytes` bytes (the whole file when shorter); 0 gives
    /// nothing. Missing or not a regular file: not-found.
    [[nodiscard]] virtual std::string read_tail(std::string_view rel, std::int64_t max_bytes) = 0;

    /// The stat pair of a regular file (links to one followed); nullopt when
    /// there is none or it cannot be examined: exists() and then stat().
    [[nodiscard]] virtual std::optional<StatPair> stat_file(std::string_view rel);

    /// A regular file's stat pair and its last `max_bytes` bytes, as
    /// stat_file() and then read_tail() give them, the tail cut where the
    /// stat says the file ends (bytes appended after the stat are not in
    /// it; a file that shrank since gives fewer); nullopt where stat_file()
    /// gives nullopt. The read's failures pass on.
    [[nodiscard]] virtual std::optional<std::pair<StatPair, std::string>> stat_and_tail(std::string_view rel,
                                                                                       std::int64_t max_bytes);

    /// A regular file's stat pair and, when the stat says it holds at most
    /// `max_bytes` bytes, its whole content (nullopt for a longer file), as
    /// stat_file() and then read_bytes() give them; nullopt where
    /// stat_file() gives nullopt. Default: those calls, the read's failures
    /// passed on.
    [[nodiscard]] virtual std::optional<std::pair<StatPair, std::optional<std::string>>> stat_and_small_file(
        std::string_view rel, std::int64_t max_bytes);

    /// Bytes [start_byte, end_byte), cut at the end of the file; empty when
    /// end_byte <= start_byte or the start lies at or past the end.
    /// Default: slices read_bytes.
    [[nodiscard]] virtual std::string read_range(std::string_view rel, std::int64_t start_byte,
                                                 std::int64_t end_byte);

    /// Replaces bytes [start_byte, end_byte) of an existing file with
    /// `replacement`, as one whole-file replacement with the guarantees of
    /// write_bytes Replace. The caller keeps the file from changing meanwhile
    /// (the chat store holds the file's lock). A range outside the file
    /// throws std::out_of_range and changes nothing. Default: read_bytes,
    /// splice, write_bytes.
    virtual void replace_range(std::string_view rel, std::int64_t start_byte, std::int64_t end_byte,
                               std::string_view replacement);

    /// replace_range of the bytes `expected` holds at `start_byte`, done only
    /// while the file is `expected_size` bytes long and holds `expected`
    /// there: a writer that kept a row's place splices its new line without
    /// reading the file first. Returns the file's new size, or nullopt, with
    /// nothing changed, when the file is missing or differs. A `replacement`
    /// equal to `expected` only checks: nothing is written, not even the
    /// file's time. Default: reads the whole file, compares, then
    /// replace_range.
    [[nodiscard]] virtual std::optional<std::int64_t> replace_range_if(std::string_view rel,
                                                                       std::int64_t start_byte,
                                                                       std::string_view expected,
                                                                       std::int64_t expected_size,
                                                                       std::string_view replacement);

    /// Appends `line` at the end of the file, creating it, and first starts
    /// a line of its own when the file's last byte is not "\n" (a killed
    /// writer's torn row must not swallow it). Default: read_tail of one
    /// byte, then write_bytes Append.
    virtual void append_line(std::string_view rel, std::string_view line);

    /// Makes `writes` in their order, each as append_line, write_bytes
    /// Replace or replace_range_if would, and stops at the first that throws
    /// or finds its file changed: whatever stops the group between two
    /// writes, a kill included, leaves the first ones made and none of the
    /// rest. Default: the calls one after another.
    virtual MetaGroupOutcome write_group(const std::vector<MetaWrite>& writes);

    /// The heads of many files keyed by the paths as given (a repeated path
    /// gives one entry). Default: read_head per path, leaving out a path
    /// whose read fails with a not-found or other I/O error; other failures
    /// end the call.
    [[nodiscard]] virtual std::map<std::string, std::string> read_head_many(
        const std::vector<std::string>& rels, std::int64_t max_bytes = HEAD_MANY_DEFAULT_BYTES);

    /// The lines of [start_byte, end_byte). Default: splits read_bytes at
    /// "\n", "\r\n" and a lone "\r" (each counted as one byte in the
    /// offsets) and yields empty lines too; the stores skip blank lines.
    [[nodiscard]] virtual std::unique_ptr<MetaLineReader> iter_lines(std::string_view rel,
                                                                     IterLinesOptions opts = {});

    /// Names of the entries directly under the directory `rel`, sorted by
    /// code point; empty when it is not a directory.
    [[nodiscard]] virtual std::vector<std::string> listdir(std::string_view rel) = 0;

    /// Name → stat pair for the entries under `rel`; empty for a missing
    /// directory. Default: stat of each listdir name (at `rel` without its
    /// trailing "/" + "/" + name), leaving out those that give nullopt.
    [[nodiscard]] virtual std::map<std::string, StatPair> list_stat(std::string_view rel);

    /// list_stat of `rel`, and with it the heads of some of the files it
    /// lists: those that `want` asks for and the store could read in the
    /// same call, as the listing saw them. A file left out of `heads` is
    /// read by the caller as usual. Default: list_stat alone; a store whose
    /// every call is a round trip reads both at once.
    [[nodiscard]] virtual ListingWithHeads list_stat_with_heads(std::string_view rel, const HeadsWanted& want);

    /// Removes one file; a missing file is no error.
    virtual void remove(std::string_view rel) = 0;
};

using MetaStorePtr = std::shared_ptr<MetaStore>;

/// The store of the active chat binding (chat_store.hpp, ActiveChat), or
/// null; the setters replace the binding whole with only its store changed.
/// Safe from any thread; the last writer wins. Defined with the binding.
[[nodiscard]] MetaStorePtr get_active_meta_store();
void set_active_meta_store(MetaStorePtr store);
void reset_active_meta_store();

/// Where an operation finds its meta store: nothing, a workspace root, or a
/// store.
using MetaRoot = std::variant<std::monostate, std::filesystem::path, MetaStorePtr>;

/// Nothing gives null; a store is returned as it is; a path gives a new
/// LocalMetaStore on it (which creates its ".plimo").
[[nodiscard]] MetaStorePtr resolve_store(const MetaRoot& root);

} // namespace quorv_ai_agent_vyn::control
