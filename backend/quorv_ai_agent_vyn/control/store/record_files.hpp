// Chat store: what the kept records of passes over giant transcripts share
// (the scan records of first paints, the identities records of resyncs):
// little-endian fields, the bounded read of a record file, and the bound on
// how many a folder keeps. Each record's own format is its module's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::control::record_files {

void put_u32(std::string& out, std::uint32_t v);
void put_u64(std::string& out, std::uint64_t v);

/// Reads fields in order; any read past the end fails the whole (`ok`).
struct FieldReader {
    std::string_view bytes;
    std::size_t at = 0;
    bool ok = true;

    std::string_view take(std::size_t n);
    /// A little-endian integer of `width` bytes.
    std::uint64_t u(int width);
    std::int64_t i64() { return static_cast<std::int64_t>(u(8)); }
};

/// The whole file at `path`, or nothing when it is missing, no regular file
/// (links are not followed), larger than `max_bytes`, or unreadable.
std::optional<std::string> read_record_file(const std::filesystem::path& path, std::int64_t max_bytes);

/// The first min(size, `n`) bytes of the file at `path`, on the same terms.
std::optional<std::string> read_record_head(const std::filesystem::path& path, std::size_t n);

/// Removes the least recently written files of `dir` named by `name_digits`
/// lower-case hexadecimal digits and `suffix`, beyond `max` of them; `kept`
/// (the name of the one just written) is never removed.
void trim_record_files(const std::filesystem::path& dir, std::string_view suffix, std::size_t name_digits,
                       std::size_t max, const std::string& kept);

} // namespace quorv_ai_agent_vyn::control::record_files
