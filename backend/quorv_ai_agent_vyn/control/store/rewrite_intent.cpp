/*
 * Guards an in-place line rewrite with a small text record kept beside the file, and repairs the
 * file from that record if the rewrite was cut short. A Note writes the record before the
 * rewrite's first byte, and done() overwrites it with a fixed "done" record; a Note destroyed
 * without done() runs recover() itself. recover() parses the record, compares it with the file's
 * inode, size and bytes, then writes the line again from its copy, cuts the copy off, or leaves
 * the file alone. The fingerprint ties the record to the copy's content. Separately,
 * cut_torn_last_line() drops an unfinished final row.
 */
#include "quorv_ai_agent_vyn/control/store/rewrite_intent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::control::rewrite_intent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MAGIC = "plimo-line-rewrite-1";
constexpr std::size_t PRINT_SAMPLE = 4096;
constexpr std::size_t BACK_BLOCK = 65536;

spdlog::logger& log()
{
    static const std::shared_ptr<spdlog::logger> logger = common::get_logger("quorv_ai_agent_vyn.control.chat_store");
    return *logger;
}

using common::UniqueFd;

/// A note's record: always RECORD_SIZE bytes, padded with spaces, so that
/// each write covers the last one whole.
constexpr std::size_t RECORD_SIZE = 256;

// resize() would cut a longer text without a word, so the fields must fit in 255 bytes. The
// longest record of text_of() does: 27 for the magic and " middle", 100 for five signed numbers,
// 42 for two unsigned ones and 66 for the head make 235.
std::string record(std::string text)
{
    text.resize(RECORD_SIZE - 1, ' ');
    text += '\n';
    return text;
}

std::string text_of(const Intent& i)
{
    std::string out(MAGIC);
    out += i.shape == Shape::Last ? " last" : " middle";
    for (std::int64_t n : {i.start, i.end, i.size, i.copy_at, i.len})
        out += ' ' + std::to_string(n);
    out += ' ' + std::to_string(i.print);
    out += ' ' + std::to_string(i.inode);
    out += ' ';
    constexpr std::string_view HEX = "0123456789abcdef";
    // Two digits a byte, high half first: a head beginning with {" is written 7b22. Hex keeps
    // blanks and line breaks of the head out of the record, where they would split words.
    for (unsigned char c : std::string_view(i.head).substr(0, HEAD_BYTES)) {
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
    out += '.';  // the head may be empty: the word never is
    return record(std::move(out));
}

const std::string& done_record()
{
    static const std::string text = record(std::string(MAGIC) + " done");
    return text;
}

std::optional<Intent> parse(std::string_view text)
{
    // Runs of blanks yield no empty words, so the padding and the final break vanish and a full
    // record gives exactly ten words. A done record gives two and is refused here.
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t next = text.find_first_of(" \n", at);
        const std::size_t stop = next == std::string_view::npos ? text.size() : next;
        if (stop > at)
            words.push_back(text.substr(at, stop - at));
        at = stop + 1;
    }
    if (words.size() != 10 || words[0] != MAGIC || (words[1] != "last" && words[1] != "middle"))
        return std::nullopt;
    Intent i;
    i.shape = words[1] == "last" ? Shape::Last : Shape::Middle;
    std::int64_t* fields[] = {&i.start, &i.end, &i.size, &i.copy_at, &i.len};
    for (std::size_t k = 0; k < 5; ++k) {
        const std::string_view word = words[k + 2];
        const auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), *fields[k]);
        // The whole word must be a number: from_chars alone would accept "12x" as 12.
        if (ec != std::errc() || p != word.data() + word.size() || *fields[k] < 0)
            return std::nullopt;
    }
    for (auto [word, field] : {std::pair{words[7], &i.print}, std::pair{words[8], &i.inode}}) {
        const auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), *field);
        if (ec != std::errc() || p != word.data() + word.size())
            return std::nullopt;
    }
    std::string_view hex = words[9];
    // Two digits for each byte plus the dot make the length odd: "7b22." has 5 characters, an
    // empty head 1, a full one 65.
    if (!hex.ends_with('.') || hex.size() % 2 != 1 || hex.size() > 2 * HEAD_BYTES + 1)
        return std::nullopt;
    hex.remove_suffix(1);
    for (std::size_t k = 0; k < hex.size(); k += 2) {
        unsigned byte = 0;
        const auto [p, ec] = std::from_chars(hex.data() + k, hex.data() + k + 2, byte, 16);
        if (ec != std::errc() || p != hex.data() + k + 2)
            return std::nullopt;
        i.head += static_cast<char>(byte);
    }
    // The shape's own order: the old line within the file, the copy after it.
    if (i.end < i.start || i.size < i.end || i.copy_at < i.size)
        return std::nullopt;
    return i;
}

std::uint64_t mix(std::uint64_t h, std::string_view part) noexcept
{
    for (unsigned char c : part)
        h = (h ^ c) * 1099511628211ULL;
    return h;
}

// Shared by both fingerprint functions. Prints are stored in notes on disk, so another seed,
// sample size or mixing order would make a note left by an earlier process fail to match its copy.
constexpr std::uint64_t PRINT_SEED = 1469598103934665603ULL;

/// fingerprint() of the `len` bytes at `at` of the open file, reading only
/// the bytes it samples.
std::uint64_t fingerprint_at(int fd, std::int64_t at, std::int64_t len, const fs::path& path)
{
    // Must give the same value as fingerprint() of the same bytes. For 10000 bytes it reads 0 to
    // 4095 and 5904 to 9999; a change in the middle that keeps the length goes unseen. Up to 8192
    // bytes everything is hashed.
    const auto n = static_cast<std::size_t>(len);
    if (n <= 2 * PRINT_SAMPLE)
        return fingerprint(common::pread_some(fd, at, n, path));
    const std::string head = common::pread_some(fd, at, PRINT_SAMPLE, path);
    const std::string tail =
        common::pread_some(fd, at + len - static_cast<std::int64_t>(PRINT_SAMPLE), PRINT_SAMPLE, path);
    return mix(mix(PRINT_SEED, head), tail) ^ static_cast<std::uint64_t>(len);
}

void truncate_to(int fd, std::int64_t size, const fs::path& path)
{
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
        throw common::FileError(errno, "truncate", path);
}

void pwrite_all(int fd, std::string_view data, std::int64_t at, const fs::path& path)
{
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes makes no progress and sets no errno, so it is reported as EIO instead
        // of looping for ever.
        if (n <= 0)
            throw common::FileError(n < 0 ? errno : EIO, "write", path);
        data.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
}

} // namespace

fs::path note_path(const fs::path& file)
{
    // In the same folder: "a/chat.jsonl" has its note at "a/.chat.jsonl.rewrite".
    return file.parent_path() / ("." + file.filename().native() + ".rewrite");
}

std::uint64_t fingerprint(std::string_view text) noexcept
{
    // FNV-1a over the head and the tail, the length folded in last.
    const std::uint64_t h =
        text.size() <= 2 * PRINT_SAMPLE
            ? mix(PRINT_SEED, text)
            : mix(mix(PRINT_SEED, text.substr(0, PRINT_SAMPLE)), text.substr(text.size() - PRINT_SAMPLE));
    return h ^ static_cast<std::uint64_t>(text.size());
}

Note::Note(const fs::path& file, const Intent& intent) : file_(file)
{
    const fs::path note = note_path(file);
    // Opened without O_TRUNC: the new record replaces the old one byte for byte, and an existing
    // note is never emptied on the way.
    fd_ = ::open(note.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0)
        throw common::FileError(errno, "create", note);
    try {
        // One short write within one page: a kill leaves the record whole,
        // or the file empty the first time (a rewrite that had not begun).
        pwrite_all(fd_, text_of(intent), 0, note);
    } catch (...) {
        ::close(fd_);
        // The destructor does not run for an object whose constructor threw, so the descriptor is
        // closed by hand.
        throw;
    }
}

Note::~Note()
{
    // done() leaves -1 here, which is what marks a finished rewrite.
    if (fd_ < 0)
        return;
    ::close(fd_);
    // A destructor must not let an exception out, least of all while another one unwinds. The
    // failure is only logged; a note not yet marked done stays for the next recover().
    try {
        (void)recover(file_);
    } catch (const std::exception& e) {
        log().warn("{}: a failed line rewrite could not be finished or undone: {}", file_.string(), e.what());
    }
}

void Note::done()
{
    // Written before `fd_` is given up: if this throws, the descriptor is still set and the
    // destructor goes on to recover().
    pwrite_all(fd_, done_record(), 0, note_path(file_));
    const int fd = std::exchange(fd_, -1);
    ::close(fd);
}

void remove_note(const fs::path& file) noexcept
{
    (void)::unlink(note_path(file).c_str());
}

Outcome recover(const fs::path& file)
{
    const fs::path note = note_path(file);
    std::string text;
    {
        UniqueFd fd(::open(note.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            if (errno == ENOENT)
                return Outcome::None;
            throw common::FileError(errno, "open", note);
        }
        text = common::pread_some(fd.get(), 0, 256, note);
    }
    // An empty note was created but never written, so its rewrite had not touched the file.
    if (text.empty() || text == done_record())
        return Outcome::None;
    auto settle = [&note] {
        UniqueFd fd(::open(note.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd)
            throw common::FileError(errno, "open", note);
        pwrite_all(fd.get(), done_record(), 0, note);
    };
    // Parsed before the file is opened, so that errno below still belongs to open().
    const std::optional<Intent> parsed = parse(text);
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!parsed || !fd) {
        if (!fd && errno != ENOENT)
            throw common::FileError(errno, "open", file);
        settle();
        return Outcome::Settled;
    }
    const Intent& i = *parsed;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw common::FileError(errno, "stat", file);
    const auto size = static_cast<std::int64_t>(st.st_size);
    // With `copy_at` 1000 and `len` 200 the copy fills 1000 to 1199, its break is byte 1200, and a
    // file with the whole copy has 1201 bytes.
    const std::int64_t copy_end = i.copy_at + i.len;  // where the copy's "\n" goes
    // The file the note describes: not replaced since (a whole-file write
    // renames another file over it), and grown only by the rewrite's own
    // bytes: a line break and blanks before the copy, then the copy, whose
    // bytes never lie under the new line's place and so stay as written.
    // Another file is left as it is.
    auto grown_by_the_rewrite = [&] {
        // The growth ended before the copy began, so all bytes past the old size must be breaks or
        // blanks.
        if (size <= i.copy_at) {
            const auto n = static_cast<std::size_t>(std::max<std::int64_t>(0, size - i.size));
            return common::pread_some(fd.get(), i.size, n, file).find_first_not_of(" \n") == std::string::npos;
        }
        // Compares only as much of the head as has arrived: with `copy_at` 1000 and a size of
        // 1010, ten bytes.
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(size - i.copy_at, static_cast<std::int64_t>(i.head.size())));
        return common::pread_some(fd.get(), i.copy_at, n, file) == std::string_view(i.head).substr(0, n);
    };
    const bool same_file =
        static_cast<std::uint64_t>(st.st_ino) == i.inode && (size <= i.size || grown_by_the_rewrite());
    // The size is tested first, so the reads that follow stay within the file. The fingerprint
    // comes last, as the costliest test and the one that proves the content.
    const bool copy_whole = same_file && size == copy_end + 1 &&
                            common::pread_some(fd.get(), copy_end, 1, file) == "\n" &&
                            fingerprint_at(fd.get(), i.copy_at, i.len, file) == i.print;
    // Stands for each case no branch below claims, such as a file longer than the copy's end, a
    // copy of full length with another fingerprint, or a file shorter than before that does not
    // end in the new line.
    Outcome outcome = Outcome::Stale;
    if (copy_whole) {
        // The old line may be half overwritten: it is written again, whole.
        std::string line = common::pread_some(fd.get(), i.copy_at, static_cast<std::size_t>(i.len), file);
        if (i.shape == Shape::Last) {
            // Write first, cut after: until the line is in place the copy is its only whole
            // version. A kill between the two finds the copy whole again next time and repeats the
            // same writes.
            line += '\n';
            pwrite_all(fd.get(), line, i.start, file);
            truncate_to(fd.get(), i.start + i.len + 1, file);
        } else {
            // The blanks fill the old line's length, so its break and the lines after it keep
            // their offsets: an old line of 120 bytes and a new one of 100 take 20 spaces.
            line.append(static_cast<std::size_t>(std::max<std::int64_t>(0, i.end - i.start - i.len)), ' ');
            pwrite_all(fd.get(), line, i.start, file);
            truncate_to(fd.get(), i.size, file);
        }
        outcome = Outcome::Finished;
    } else if (!same_file) {
        outcome = Outcome::Stale;
    } else if (size == i.size) {
        outcome = Outcome::Settled;  // cut back already, or never grown
    } else if (i.shape == Shape::Last && size == i.start + i.len + 1 &&
               common::pread_some(fd.get(), size - 1, 1, file) == "\n" &&
               fingerprint_at(fd.get(), i.start, i.len, file) == i.print) {
        outcome = Outcome::Settled;  // the new line is in its place, the copy cut off
    } else if (size >= i.size && size <= copy_end) {
        // The copy is torn, so no byte of the old line was touched yet.
        truncate_to(fd.get(), i.size, file);
        // With an old size of 1000 and `copy_end` 1200, a file of 1150 bytes goes back to 1000. So
        // does one of exactly 1200, which lacks only the copy's break.
        outcome = Outcome::RolledBack;
    }
    if (outcome == Outcome::Stale)
        log().warn("{}: a line rewrite's note that the file no longer matches (size {}, note {}); left as it is",
                   file.string(), size, common::strip(text));
    else if (outcome != Outcome::Settled)
        log().warn("{}: a line rewrite cut short was {}", file.string(),
                   outcome == Outcome::Finished ? "finished from its copy" : "undone (its copy was torn)");
    // Last, and for stale notes too: an error thrown above leaves the note as it was, so the next
    // call tries again, while a settled stale note does not warn at each opening.
    settle();
    return outcome;
}

bool parses_as_json(std::string_view bytes)
{
    try {
        (void)common::loads(common::decode_utf8_replace(bytes));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::int64_t cut_torn_last_line(int fd, const fs::path& file)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw common::FileError(errno, "stat", file);
    const auto size = static_cast<std::int64_t>(st.st_size);
    // An empty file or one ending in a break has no torn row; testing the size first also keeps
    // `size - 1` from going negative.
    if (size == 0 || common::pread_some(fd, size - 1, 1, file) == "\n")
        return size;
    // The last line's start: after the last break before the end.
    std::int64_t line_start = 0;
    // Searches backwards in blocks, so a long file is not read whole. With 100000 bytes and the
    // last break at 40000, the first block starts at 34464, finds it at 5536 and gives 40001.
    // Without any break the start stays 0 and the whole file is the last line.
    for (std::int64_t hi = size; hi > 0;) {
        const std::int64_t lo = std::max<std::int64_t>(0, hi - static_cast<std::int64_t>(BACK_BLOCK));
        const std::string block = common::pread_some(fd, lo, static_cast<std::size_t>(hi - lo), file);
        if (const std::size_t nl = block.rfind('\n'); nl != std::string::npos) {
            line_start = lo + static_cast<std::int64_t>(nl) + 1;
            break;
        }
        hi = lo;
    }
    const std::string line = common::pread_some(fd, line_start, static_cast<std::size_t>(size - line_start), file);
    // Blank tails are kept as well. The size returned here is that of a file still lacking its
    // final break.
    if (common::strip(line).empty() || parses_as_json(line))
        return size;  // a whole row without its break keeps its line
    truncate_to(fd, line_start, file);
    log().warn("{}: cut off a torn last line of {} bytes (a write that never returned)", file.string(),
               size - line_start);
    return line_start;
}

} // namespace quorv_ai_agent_vyn::control::rewrite_intent
