// The byte store of one workspace's meta tree: the files under the
// workspace's ".plimo" directory (the meta root), on this machine or on an
// SSH host.
//
// Every key handed to a store is a path relative to the meta root with "/"
// separators. A key that leaves the root once joined and normalized (and the
// root itself), or one that holds a NUL byte or a line break, is refused with
// MetaPathError before anything touches a disk or a host.
//
// Not-found is one error kind on every store: common::FileError whose code is
// ENOENT (is_meta_not_found tells it). When a read turns an I/O failure into
// not-found, the failure rides along as a nested exception
// (std::rethrow_if_nested reaches it).
//
// Stores block on I/O; callers run them on worker threads. A store object may
// be called from several threads at once; one MetaLineReader is used by one
// thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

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

/// The meta tree on the local disk. Takes no locks and holds nothing between
/// calls (a line reader holds its file open until it ends or is dropped).
class LocalMetaStore : public MetaStore {
public:
    /// `root` made absolute with links resolved; the meta root is that path
    /// when its last segment is ".plimo", else that path joined with
    /// ".plimo", and is created with its parents. Writes refuse (ENOENT)
    /// once the folder above the meta root is gone, rather than making it
    /// again. Throws common::FileError.
    explicit LocalMetaStore(const std::filesystem::path& root);

    [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }

    /// The resolved file path of `rel` (links followed); throws
    /// MetaPathError unless it lies strictly under the root.
    [[nodiscard]] std::filesystem::path map(std::string_view rel) const;

    /// "local:" + the meta root.
    [[nodiscard]] std::string id() const override;
    [[nodiscard]] std::optional<std::filesystem::path> root_path() const override;

    bool exists(std::string_view rel) override;
    /// Errors of the file system unchanged (common::FileError).
    std::string read_bytes(std::string_view rel) override;
    /// Replace: temporary file ".plimo-meta.<random>.tmp" (mode 0600) beside
    /// the target, fsynced, renamed over it. Append: one write, no fsync; a
    /// created file gets mode 0600. Throws common::FileError.
    void write_bytes(std::string_view rel, std::string_view data,
                     WriteMode mode = WriteMode::Replace) override;
    /// Links followed; a directory answers too.
    std::optional<StatPair> stat(std::string_view rel) override;
    std::string read_head(std::string_view rel, std::int64_t max_bytes) override;
    std::string read_tail(std::string_view rel, std::int64_t max_bytes) override;
    /// One seek and one bounded read. A missing file is not-found.
    std::string read_range(std::string_view rel, std::int64_t start_byte, std::int64_t end_byte) override;
    /// read_range into `out`, whose memory is reused: a caller that reads a
    /// large range again and again keeps one buffer instead of paying the
    /// page faults of a fresh one each time. Sized once from the file's size.
    void read_range_into(std::string_view rel, std::int64_t start_byte, std::int64_t end_byte, std::string& out);
    /// Builds the new file beside the old one through common::atomic_write_with:
    /// the unchanged bytes are copied inside the kernel, only `replacement`
    /// passes through memory; then fsync, rename and a directory fsync, as
    /// write_bytes Replace. The file keeps its permission bits.
    void replace_range(std::string_view rel, std::int64_t start_byte, std::int64_t end_byte,
                       std::string_view replacement) override;
    /// Rewrites one line of an existing file in place, without copying the
    /// file, for a caller that holds the file's lock. The line's bytes are
    /// [start, end) (its line break after `end` stays); `text` is the new
    /// line without a break. A kill at any moment leaves a complete copy of
    /// the old or the new line readable, and every other line as it was:
    ///  - the last line of the file: the new line is appended after a blank
    ///    gap that keeps it clear of the old line's place, copied over that
    ///    place, and the file is cut after it;
    ///  - a line others follow: a copy of the new line is appended, the new
    ///    line padded with spaces overwrites the old one, and the file is
    ///    cut back to its size; false (nothing written) when `text` is
    ///    longer than the old line.
    /// Readers that meet the moment between see the line twice (or a broken
    /// line where the old one was) and keep the complete copy. A range
    /// outside the file throws std::out_of_range.
    /// Each rewrite leaves a note beside the file while it runs
    /// (rewrite_intent), so that the next opener after a kill finishes it
    /// or undoes it (recover_after_crash) rather than leaving the moment
    /// between for good.
    bool rewrite_line(std::string_view rel, std::int64_t start, std::int64_t end, std::string_view text);
    /// rewrite_line on a file the caller has resolved with map() and holds
    /// open for reading and writing as `fd` (`path` names it in errors):
    /// the name is not resolved or opened again.
    static bool rewrite_line_open(int fd, const std::filesystem::path& path, std::int64_t start, std::int64_t end,
                                  std::string_view text);
    /// Streams one physical line at a time. Blank lines (empty or only
    /// "\r") are skipped. A line that ends in "\n" ends where the next one
    /// begins; the line that uses up an end_byte window ends just past its
    /// produced bytes (no terminator counted). A missing file is not-found
    /// at the first next().
    std::unique_ptr<MetaLineReader> iter_lines(std::string_view rel, IterLinesOptions opts = {}) override;
    std::vector<std::string> listdir(std::string_view rel) override;
    /// Regular files only (links to them followed); one directory scan.
    std::map<std::string, StatPair> list_stat(std::string_view rel) override;
    /// A directory is refused with common::FileError.
    void remove(std::string_view rel) override;
    /// append_line for a file of JSON rows that the store itself writes (a
    /// transcript, a run's blobs): a last line that has no break and does
    /// not parse, the torn row of a write that failed part way, is cut off
    /// first, so that it never ends up between two rows. One open, one
    /// write. Throws common::FileError.
    void append_row(std::string_view rel, std::string_view line);
    /// Finishes or undoes a line rewrite of `rel` that a killed process cut
    /// short. A torn last row stays: it tells the history that the chat
    /// needs its repair, and the next append cuts it off. For a caller that
    /// holds the file's lock, before this process writes the file. Throws
    /// common::FileError.
    void recover_after_crash(std::string_view rel);

private:
    std::filesystem::path root_;
};

/// How long RemoteMetaStore serves what a read learned of a file (its
/// existence, its stat, its whole content when small) without asking the
/// host again.
inline constexpr std::chrono::milliseconds REMOTE_READ_FRESH{2000};
/// The largest file whose whole content RemoteMetaStore keeps, and the most
/// it keeps in all.
inline constexpr std::size_t REMOTE_READ_KEEP_FILE = 1048576;
inline constexpr std::size_t REMOTE_READ_KEEP_TOTAL = 16777216;

/// While one lives on a thread, a store may answer that thread's reads from
/// what its reads learned a moment ago (RemoteMetaStore: REMOTE_READ_FRESH)
/// instead of asking the host again. Opened by reads that paint, whose
/// picture may be that old; never by a writer, whose reads always ask.
class MetaReadScope {
public:
    MetaReadScope() noexcept { ++depth(); }
    ~MetaReadScope() { --depth(); }
    MetaReadScope(const MetaReadScope&) = delete;
    MetaReadScope& operator=(const MetaReadScope&) = delete;
    [[nodiscard]] static bool active() noexcept { return depth() > 0; }

private:
    static int& depth() noexcept
    {
        thread_local int open = 0;
        return open;
    }
};

/// The meta tree of a workspace on an SSH host, through the host's master
/// connection: one remote command per operation, a write included. No remote
/// state; the connection is shared and never closed here.
///
/// Reads keep what they learned of a file for REMOTE_READ_FRESH, and a
/// thread inside a MetaReadScope is answered from it, so that the run of
/// reads one paint makes of a file (exists, stat, its tail, its head) costs
/// one round trip: a listing teaches the stats of the files it lists and
/// the whole content of those its heads hold whole, a read of a small file
/// whole teaches its content. Every write of a path through this store
/// forgets what was known of it, before and after the write, and a read
/// that overlapped a write of its path teaches nothing. Reads outside a
/// scope always ask the host.
///
/// With the master down every operation throws mcp_os::SshNotConnectedError
/// itself before anything changes on the host. Other transport failures
/// (time-outs, ssh that cannot start): exists and stat answer false and
/// nullopt, read_head, read_tail, read_range and iter_lines throw not-found
/// with the failure nested, remove ignores them, read_head_many falls back
/// on one read per path, and the rest pass them on.
class RemoteMetaStore final : public MetaStore {
public:
    /// The root is `remote_root` normalized (".plimo" when empty) with
    /// ".plimo" joined on unless it already ends in it. Does no I/O.
    RemoteMetaStore(mcp_os::SshConnection conn, std::string_view remote_root);

    [[nodiscard]] const std::string& root() const noexcept { return root_; }
    /// The remote path of `rel`; MetaPathError when it does not lie strictly
    /// under the root (decided on the text: links on the host are not
    /// followed).
    [[nodiscard]] std::string map(std::string_view rel) const;

    /// "ssh:" user "@" host ":" port ":" root.
    [[nodiscard]] std::string id() const override;

    /// False when missing and on transport failures other than a master
    /// that is down.
    bool exists(std::string_view rel) override;
    /// A missing file is common::FileError with ENOENT; other failures are
    /// mcp_os::SshError.
    std::string read_bytes(std::string_view rel) override;
    /// One command: creates the parent directory, then appends through
    /// "cat >>" (a new file gets mode 0600) or writes a temporary file beside
    /// the target, checks that all of `data` arrived and moves it over the
    /// target, so the file is never seen half written.
    /// Writes of one path through one store are serialised. A command the
    /// host refuses throws MetaWriteError with the host's words.
    void write_bytes(std::string_view rel, std::string_view data,
                     WriteMode mode = WriteMode::Replace) override;
    std::optional<StatPair> stat(std::string_view rel) override;
    std::string read_head(std::string_view rel, std::int64_t max_bytes) override;
    std::string read_tail(std::string_view rel, std::int64_t max_bytes) override;
    /// One command: the host tests the file and prints its stat.
    std::optional<StatPair> stat_file(std::string_view rel) override;
    /// One command: the host tests the file, prints its stat and then its
    /// tail, cut where the stat says the file ends (bytes appended since
    /// are not in it), so the tail lies at the offsets the stat gives.
    std::optional<std::pair<StatPair, std::string>> stat_and_tail(std::string_view rel,
                                                                  std::int64_t max_bytes) override;
    /// One command: the host tests the file, prints its stat and, when it
    /// is small enough, the file, so that a paint of a small file costs one
    /// round trip; both are learned as a whole read teaches them. Content
    /// that does not match the stat's size (the file changed between them)
    /// is left out and nothing is learned.
    std::optional<std::pair<StatPair, std::optional<std::string>>> stat_and_small_file(
        std::string_view rel, std::int64_t max_bytes) override;
    /// Cut out on the host ("tail -c +N | head -c M"); an empty range runs
    /// nothing. A missing file reads as empty.
    std::string read_range(std::string_view rel, std::int64_t start_byte, std::int64_t end_byte) override;
    /// One command for all paths; a path the host cannot read maps to "".
    /// When the batch fails for another reason than a master that is down,
    /// falls back on one read_head per path.
    std::map<std::string, std::string> read_head_many(const std::vector<std::string>& rels,
                                                      std::int64_t max_bytes = HEAD_MANY_DEFAULT_BYTES) override;
    /// Streams REMOTE_LINE_CHUNK bytes per round trip through read_range;
    /// blank lines are skipped. Every line ends one byte past its text (its
    /// "\n"), the last line of the file or of the window where its bytes
    /// end. A missing file yields nothing.
    std::unique_ptr<MetaLineReader> iter_lines(std::string_view rel, IterLinesOptions opts = {}) override;
    /// Spliced on the host in one command: the bytes before and after the
    /// range are copied there into a temporary file beside the target, with
    /// `replacement` (the only bytes sent) between them, and the temporary
    /// takes the target's mode and is moved over it. A missing file is
    /// not-found; a range outside the file throws std::out_of_range; neither
    /// changes anything. Serialised with the other writes of the path.
    void replace_range(std::string_view rel, std::int64_t start_byte, std::int64_t end_byte,
                       std::string_view replacement) override;
    /// One command: the host compares the file's size and the POSIX
    /// checksum (`cksum`) of the range with the expected bytes' before it
    /// splices as replace_range does; only the replacement is sent.
    std::optional<std::int64_t> replace_range_if(std::string_view rel, std::int64_t start_byte,
                                                 std::string_view expected, std::int64_t expected_size,
                                                 std::string_view replacement) override;
    /// One command: the host adds the line break the file's end lacks.
    void append_line(std::string_view rel, std::string_view line) override;
    /// One command for the whole group: the bytes of every write go to a
    /// temporary beside the first write's file, and only once they have all
    /// arrived does the host make the writes, in order, each with its own
    /// checks and the same atomic move as its single call; it stops at the
    /// first that fails. Serialised with the other writes of each path.
    MetaGroupOutcome write_group(const std::vector<MetaWrite>& writes) override;
    /// write_group with a read first: in the same command, under the same
    /// host lock and before any of the writes, the file `read_rel` is read
    /// whole and learned as read_bytes learns it (a missing file as
    /// missing), so a read of it inside a MetaReadScope right after needs
    /// no command of its own. A file there that cannot be read stops the
    /// command before its writes (done 0, the read's error).
    /// `read_out`, when given, gets the bytes read (nullopt inside: nothing
    /// there) once the command's answer holds them whole.
    MetaGroupOutcome write_group_after_read(const std::vector<MetaWrite>& writes, std::string_view read_rel,
                                            std::optional<std::optional<std::string>>* read_out = nullptr);
    std::vector<std::string> listdir(std::string_view rel) override;
    /// Regular files (links to them followed), hidden ones included, in one
    /// command.
    std::map<std::string, StatPair> list_stat(std::string_view rel) override;
    /// The listing and the wanted heads in one command: the host picks the
    /// files from what it lists. Heads the reply cannot frame exactly are
    /// left out (the caller reads them as usual).
    ListingWithHeads list_stat_with_heads(std::string_view rel, const HeadsWanted& want) override;
    /// Every failure but a master that is down is ignored.
    void remove(std::string_view rel) override;

    /// One command that reads what a start is about to read one by one:
    /// for each path whether it is there, its stat and, up to `max_bytes`,
    /// its bytes, learned as stat_and_small_file and a read of a missing
    /// file teach them, so that reads inside a MetaReadScope in the next
    /// REMOTE_READ_FRESH are answered without a command. Changes nothing on
    /// the host and answers nothing itself; a reply it cannot frame, and
    /// every failure but a master that is down, teach the rest nothing.
    void prefetch(const std::vector<std::string>& rels, std::int64_t max_bytes);

    /// True when the last write or chat listing (list_stat_with_heads)
    /// found the workspace folder (the folder above the meta root) gone on
    /// the host; the next one that finds it again clears it.
    [[nodiscard]] bool root_missing() const noexcept { return root_gone_.load(); }
    /// Looks for the workspace folder on the host (one command) and sets
    /// the mark by what it finds; true when it is gone. Transport failures
    /// pass to the caller and leave the mark as it was.
    bool recheck_root();
    /// How long what reads learned is served (REMOTE_READ_FRESH unless set;
    /// zero: every read asks the host).
    void set_read_fresh(std::chrono::milliseconds fresh);

private:
    // What reads learned of one remote path, and since when.
    struct Known {
        std::chrono::steady_clock::time_point at;
        std::optional<bool> regular;        // exists()
        bool stat_known = false;
        std::optional<StatPair> stat;       // with stat_known: nullopt is missing
        std::optional<std::string> content; // the whole file
        bool absent = false;                // neither a file nor a link there
    };
    // Forgets the path for the life of a write (construct it once the write
    // holds its path lock).
    class WriteMark;

    // The knowledge of `full` while it is fresh.
    std::optional<Known> known(const std::string& full);
    // The write count of `full`, taken before a read's remote command; odd
    // while a write of it runs.
    std::uint64_t write_count(const std::string& full);
    // Adds to what is known of `full` unless a write of it began since
    // `count` was taken.
    void learn(const std::string& full, std::uint64_t count, const std::function<void(Known&)>& add);
    // What a listing of the directory `full` said of its regular files, and
    // the heads it read whole; `counts` taken before its command.
    void learn_listing(const std::string& full, const std::map<std::string, std::uint64_t>& counts,
                       const std::map<std::string, StatPair>& stats, const std::map<std::string, std::string>& heads);
    std::map<std::string, std::uint64_t> write_counts_below(const std::string& full);

    // The lock that serialises the writes of one remote path.
    std::shared_ptr<std::mutex> path_lock(const std::string& full);
    // Runs a write's commands under the host's write lock (see the source);
    // a workspace folder gone on the host is common::FileError ENOENT, a
    // lock not taken in time MetaWriteError.
    mcp_os::RemoteResult run_write(std::string_view command, std::string input);
    // write_group, with the whole read of `read_full` (a mapped path) first
    // when it is not empty.
    MetaGroupOutcome run_group(const std::vector<MetaWrite>& writes, const std::string& read_full,
                               std::optional<std::optional<std::string>>* read_out);

    mcp_os::SshConnection conn_;
    std::string root_;
    std::atomic<bool> root_gone_{false};
    std::mutex locks_mutex_;
    std::map<std::string, std::shared_ptr<std::mutex>> path_locks_;
    std::mutex known_mutex_;
    std::map<std::string, Known> known_;
    std::size_t known_bytes_ = 0;
    // Grows by one entry per distinct path written, as path_locks_ does.
    std::map<std::string, std::uint64_t> write_counts_;
    std::chrono::milliseconds fresh_ = REMOTE_READ_FRESH;
};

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
