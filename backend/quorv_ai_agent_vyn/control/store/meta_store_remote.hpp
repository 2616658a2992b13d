// The meta store on an SSH host, and the read scope that lets a thread's
// reads be answered from what reads learned a moment ago.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorv_ai_agent_vyn/control/store/meta_store_interface.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

namespace quorv_ai_agent_vyn::control {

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
    // The frame of a group's read at the head of its answer `rest`, learned
    // (and given to `read_out`) when whole and taken off `rest`; false when
    // torn. `read_count` is the write count taken before the command.
    bool learn_group_read(const std::string& read_full, std::uint64_t read_count, const std::string& read_mark,
                          std::string_view& rest, std::optional<std::optional<std::string>>* read_out);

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

} // namespace quorv_ai_agent_vyn::control
