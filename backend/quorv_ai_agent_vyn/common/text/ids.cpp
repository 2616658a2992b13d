/*
 * Random identifiers, SHA-256 digests in hex, Base64 in both directions and a check on the form of
 * ids. Both random generators draw their bytes from the kernel through fill_random and keep no
 * generator state between calls. The Base64 encoder can join two inputs as if they were one, and
 * the decoder has two rule sets that differ in how they treat foreign characters and missing
 * padding. Failures are reported by exceptions, apart from the plain yes or no of is_safe_id.
 */
#include "quorv_ai_agent_vyn/common/text/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <openssl/evp.h>

namespace quorv_ai_agent_vyn::common {

namespace {

// getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop goes
// on until all `n` bytes are filled. Any other error throws, so a caller never goes on with a
// partly filled buffer.
void fill_random(void* out, std::size_t n)
{
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
}

constexpr char HEX[] = "0123456789abcdef";
constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

std::string uuid4()
{
    std::array<unsigned char, 16> b;
    fill_random(b.data(), b.size());
    // Sets the version and variant bits of a version 4 UUID and leaves the other 122 bits random:
    // a byte 6 of 0xAB becomes 0x4B, and a byte 8 of 0xFF becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout: 32 hex digits and 4
        // hyphens fill the 36 reserved characters.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(HEX[b[i] >> 4]);
        out.push_back(HEX[b[i] & 0x0f]);
    }
    return out;
}

std::string random_chars(std::size_t n, std::string_view alphabet)
{
    // An empty alphabet would divide by zero below, and one above 256 would make `limit` 0, so
    // that each byte is rejected and the loop never ends.
    if (alphabet.empty() || alphabet.size() > 256)
        throw std::invalid_argument("random_chars: alphabet must hold 1 to 256 characters");
    // Rejection sampling keeps the draw uniform for any alphabet size.
    const unsigned limit = 256 - (256 % alphabet.size());
    std::string out;
    out.reserve(n);
    unsigned char buf[64];
    while (out.size() < n) {
        fill_random(buf, sizeof buf);
        for (unsigned char c : buf) {
            // With 62 characters `limit` is 248. Bytes 248 to 255 are dropped, since they would
            // give the first 8 characters five chances in 256 and the rest only four.
            if (c >= limit)
                continue;
            out.push_back(alphabet[c % alphabet.size()]);
            if (out.size() == n)
                break;
        }
    }
    return out;
}

std::string sha256_hex(std::string_view data)
{
    // Sized for the largest digest OpenSSL has; `len` receives the real length, 32 bytes for
    // SHA-256, which gives 64 hex digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("sha256: digest failed");
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 0x0f]);
    }
    return out;
}

std::size_t base64_encoded_size(std::size_t n) noexcept
{
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, and 0 bytes give 0.
    return (n + 2) / 3 * 4;
}

// Writes the Base64 of `first` followed by `second` without joining them in memory. `out` must
// have room for base64_encoded_size of the combined length; no terminating zero is written.
void base64_encode_to(std::string_view first, std::string_view second, char* out)
{
    // `have` is the number of real bytes in the group; the places of the missing ones are written
    // as "=".
    auto group = [&out](unsigned char a, unsigned char b, unsigned char c, std::size_t have) {
        const unsigned v = (unsigned{a} << 16) | (unsigned{b} << 8) | c;
        *out++ = B64[(v >> 18) & 63];
        *out++ = B64[(v >> 12) & 63];
        *out++ = have > 1 ? B64[(v >> 6) & 63] : '=';
        *out++ = have > 2 ? B64[v & 63] : '=';
    };
    auto whole_groups = [&group](std::string_view data) {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data());
        std::size_t i = 0;
        for (; i + 3 <= data.size(); i += 3)
            group(p[i], p[i + 1], p[i + 2], 3);
        return data.substr(i);
    };
    // The group that straddles the two parts is put together by hand.
    unsigned char seam[3] = {0, 0, 0};
    std::size_t have = 0;
    for (char ch : whole_groups(first))
        seam[have++] = static_cast<unsigned char>(ch);
    // Fills the group left open by `first` from the start of `second`: "abcd" and "efg" leave "d",
    // which takes "ef", and "g" remains for the final group.
    while (have > 0 && have < 3 && !second.empty()) {
        seam[have++] = static_cast<unsigned char>(second.front());
        second.remove_prefix(1);
    }
    if (have == 3) {
        group(seam[0], seam[1], seam[2], 3);
        have = 0;
    }
    // If `have` is still above 0 here, `second` ran out while filling the seam, and only the final
    // padded group is left to write.
    if (have == 0) {
        for (char ch : whole_groups(second))
            seam[have++] = static_cast<unsigned char>(ch);
    }
    if (have > 0) {
        // The seam may still hold bytes of an earlier group, and their bits would leak into the
        // last data character.
        for (std::size_t k = have; k < 3; ++k)
            seam[k] = 0;
        group(seam[0], seam[1], seam[2], have);
    }
}

std::string base64_encode(std::string_view data)
{
    std::string out(base64_encoded_size(data.size()), '\0');
    base64_encode_to(data, {}, out.data());
    return out;
}

namespace {

// Decoding that skips characters outside the alphabet (Base64Rules::SkipForeign).
std::string base64_decode_skipping(std::string_view text)
{
    // Checks the whole text first, so a non-ASCII byte is refused even after the padding that ends
    // the data.
    for (char ch : text)
        if (static_cast<unsigned char>(ch) > 0x7f)
            throw Base64Error("string argument should contain only ASCII characters");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned left = 0;
    int quad = 0; // data characters seen in the current group
    int pads = 0;
    for (char ch : text) {
        if (ch == '=') {
            // Padding counts only once a group holds two data characters; the
            // padding that completes a group ends the data.
            if (quad >= 2 && quad + ++pads >= 4)
                return out;
            continue;
        }
        // strchr also finds the terminating zero of B64, so a zero byte has to be ruled out before
        // the search.
        const char* pos = ch == '\0' ? nullptr : std::strchr(B64, ch);
        if (pos == nullptr)
            continue;
        const auto v = static_cast<unsigned>(pos - B64);
        pads = 0;
        // `left` carries the bits not yet written. "TWFu" has the values 19, 22, 5 and 46: 19 << 2
        // | 1 is 77 'M' with 6 left, 6 << 4 | 1 is 97 'a' with 1 left, and 1 << 6 | 46 is 110 'n'.
        switch (quad) {
        case 0:
            left = v;
            quad = 1;
            break;
        case 1:
            out.push_back(static_cast<char>(((left << 2) | (v >> 4)) & 0xff));
            left = v & 0x0f;
            quad = 2;
            break;
        case 2:
            out.push_back(static_cast<char>(((left << 4) | (v >> 2)) & 0xff));
            left = v & 0x03;
            quad = 3;
            break;
        default:
            out.push_back(static_cast<char>(((left << 6) | v) & 0xff));
            quad = 0;
            break;
        }
    }
    // A single character holds only 6 bits, too few for a byte. Whole groups gave 3 bytes each, so
    // the count is rebuilt from the output: "QUJDR" wrote 3 bytes and reports 5.
    if (quad == 1)
        throw Base64Error("Invalid base64-encoded string: number of data characters ("
                          + std::to_string(out.size() / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4");
    if (quad != 0)
        throw Base64Error("Incorrect padding");
    return out;
}

} // namespace

std::string base64_decode(std::string_view text, Base64Rules rules)
{
    if (rules == Base64Rules::SkipForeign)
        return base64_decode_skipping(text);
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned acc = 0;
    int bits = 0;
    int quantum = 0; // characters seen in the current 4-character group
    bool padding = false;
    for (char ch : text) {
        if (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t')
            continue;
        if (ch == '=') {
            padding = true;
            ++quantum;
            continue;
        }
        const char* pos = std::strchr(B64, ch);
        if (ch == '\0' || pos == nullptr)
            throw Base64Error("base64: invalid character");
        if (padding)
            throw Base64Error("base64: data after padding");
        // Old bits may fall off the top of `acc`, as only the lowest `bits` of them are still
        // needed, and that is at most 12.
        acc = (acc << 6) | static_cast<unsigned>(pos - B64);
        bits += 6;
        ++quantum;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    quantum %= 4;
    if (quantum == 1)
        throw Base64Error("base64: truncated input");
    // Padding may be left out altogether but not half given: "QQ" and "QQ==" both decode to "A",
    // while "QQ=" throws.
    if (padding && quantum != 0)
        throw Base64Error("base64: incorrect padding");
    return out;
}

bool is_safe_id(std::string_view id) noexcept
{
    // "." and ".." consist of allowed characters, so the loop below would accept them; they need a
    // test of their own.
    if (id.empty() || id.size() > 200 || id == "." || id == "..")
        return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '.' || c == '_' || c == '-' || c == ':';
        if (!ok)
            return false;
    }
    return true;
}

void check_safe_id(std::string_view id, std::string_view what)
{
    if (!is_safe_id(id)) {
        // At most 80 bytes of the refused id are shown, which keeps the message short however long
        // the input is.
        std::string shown(id.substr(0, 80));
        throw UnsafeIdError("invalid " + std::string(what) + ": '" + shown + "'");
    }
}

} // namespace quorv_ai_agent_vyn::common
