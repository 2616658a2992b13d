/*
 * Builds and checks HS256 tokens, which are a header, claims and signature in base64url joined by
 * dots. Signing serializes the claims compactly and computes the HMAC over the encoded text;
 * verification recomputes it over the text as received, so the JSON is never serialized again for
 * the comparison. Malformed input surfaces as exceptions from the decoders, which verification
 * turns into an empty result.
 */
#include "stand_ins/identity/jwt.hpp"

#include <array>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"

namespace plimo::stand_ins {

namespace common = quorv_ai_agent_vyn::common;

namespace {

std::string compact(const boost::json::value& value)
{
    // No spaces after separators: the signature covers these exact bytes, so a change of spacing
    // changes the token.
    static constexpr common::DumpOptions options{.item_separator = ",", .key_separator = ":"};
    return common::dumps(value, options);
}

std::string hmac_sha256(std::string_view key, std::string_view data)
{
    // Sized for the largest digest OpenSSL supports; n receives the length really written, 32
    // bytes for SHA-256, and the result is cut to it.
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int n = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &n))
        throw std::runtime_error("sign token: HMAC-SHA256 failed");
    return std::string(reinterpret_cast<const char*>(out.data()), n);
}

} // namespace

std::string base64url_encode(std::string_view bytes)
{
    std::string text = common::base64_encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

std::string base64url_decode(std::string_view text)
{
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        } else if (c == '+' || c == '/') {
            // The standard alphabet's own characters are refused, otherwise "+" and "-" would both
            // decode to the same value.
            throw JwtError("decode base64url: '" + std::string(1, c) + "' is not in the alphabet");
        }
    }
    // One character left over carries 6 bits, less than a byte.
    if (standard.size() % 4 == 1) throw JwtError("decode base64url: truncated text of " + std::to_string(text.size()) + " characters");
    while (standard.size() % 4 != 0) standard += '=';
    // The shared decoder's error is rethrown as JwtError, so callers have one type to catch for
    // bad text.
    try {
        return common::base64_decode(standard);
    } catch (const common::Base64Error& e) {
        throw JwtError(std::string("decode base64url: ") + e.what());
    }
}

std::string sign_hs256(const boost::json::object& claims, std::string_view secret)
{
    // Encoded once, on the first call; the language makes this initialization thread-safe.
    static const std::string header = base64url_encode(compact(boost::json::object{{"alg", "HS256"}, {"typ", "JWT"}}));
    std::string signing_input = header + "." + base64url_encode(compact(claims));
    return signing_input + "." + base64url_encode(hmac_sha256(secret, signing_input));
}

std::optional<boost::json::object> verify_hs256(std::string_view token, std::string_view secret)
{
    std::size_t first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    // Exactly two dots are required. For "h.c.s", first is 1 and second is 3, so the signed text
    // is "h.c" and the claims are the one character at index 2.
    std::size_t second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return std::nullopt;
    try {
        boost::json::value header = common::loads(base64url_decode(token.substr(0, first)));
        if (!header.is_object()) return std::nullopt;
        const auto* alg = header.as_object().if_contains("alg");
        if (!alg || !alg->is_string() || alg->as_string() != "HS256") return std::nullopt;
        std::string expected = hmac_sha256(secret, token.substr(0, second));
        std::string given = base64url_decode(token.substr(second + 1));
        // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from
        // both buffers; its running time does not depend on where they differ.
        if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0)
            return std::nullopt;
        // Claims are decoded and parsed after the signature has matched, so unsigned content never
        // gets this far.
        boost::json::value claims = common::loads(base64url_decode(token.substr(first + 1, second - first - 1)));
        if (!claims.is_object()) return std::nullopt;
        return std::move(claims.as_object());
    } catch (const std::exception&) {
        // Bad base64url, bad JSON and a failed HMAC all end here and look to the caller like a
        // wrong signature.
        return std::nullopt;
    }
}

} // namespace plimo::stand_ins
