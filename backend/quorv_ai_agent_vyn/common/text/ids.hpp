// Random ids, digests and base64: the identifiers and encodings that many
// modules share.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::common {

/// A random version 4 UUID in its 36-character lower-case text form.
std::string uuid4();

/// `n` random characters drawn from `alphabet` (uniformly, from the kernel's
/// random source).
std::string random_chars(std::size_t n, std::string_view alphabet);

/// Lower-case hexadecimal SHA-256 digest of `data`.
std::string sha256_hex(std::string_view data);

/// Standard base64 (alphabet A-Z a-z 0-9 + /) with "=" padding, on one line.
std::string base64_encode(std::string_view data);

/// The length of the base64 text of `n` bytes.
[[nodiscard]] std::size_t base64_encoded_size(std::size_t n) noexcept;

/// The base64 text of `first` followed by `second`, written to `out`, which
/// has room for base64_encoded_size(first.size() + second.size()) bytes. For
/// data kept in two pieces (a ring buffer), without joining them first.
void base64_encode_to(std::string_view first, std::string_view second, char* out);

class Base64Error : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// What `base64_decode` accepts besides the alphabet.
enum class Base64Rules {
    /// Padding optional, white space ignored; any other character is an
    /// error.
    Lenient,
    /// The terminal input contract for base64 from the agent and the UI:
    /// other ASCII characters are skipped, the data must form complete groups
    /// with valid padding, and decoding stops at the padding that completes a
    /// group; text holding non-ASCII characters is an error. The messages are
    /// the ones callers show ("Incorrect padding", ...).
    SkipForeign,
};

/// Decodes standard base64. Throws Base64Error on what `rules` refuses.
std::string base64_decode(std::string_view text, Base64Rules rules = Base64Rules::Lenient);

/// Raised when an id that is about to become a file name or URL path segment
/// is not safe for that use.
class UnsafeIdError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// Ids that become file names or URL path segments (task, run, workspace ids)
/// pass this check first: 1 to 200 characters from [A-Za-z0-9._:-], not "."
/// or "..". Throws UnsafeIdError naming `what` and the id otherwise.
void check_safe_id(std::string_view id, std::string_view what);
[[nodiscard]] bool is_safe_id(std::string_view id) noexcept;

} // namespace quorv_ai_agent_vyn::common
