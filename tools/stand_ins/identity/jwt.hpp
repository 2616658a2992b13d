// Signed JSON web tokens (HS256) as the identity stand-in issues them and the
// router stand-in checks them.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace plimo::stand_ins {

/// Text that is not base64url.
class JwtError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// URL-safe base64 without padding.
std::string base64url_encode(std::string_view bytes);
/// URL-safe base64 with or without padding. Throws JwtError.
std::string base64url_decode(std::string_view text);

/// A compact JWS of `claims` with the header {"alg":"HS256","typ":"JWT"}; both
/// parts are compact ASCII JSON in member order. Thread-safe.
std::string sign_hs256(const boost::json::object& claims, std::string_view secret);

/// The claims of `token` when it has three parts, an HS256 header and a
/// signature made with `secret`; nullopt otherwise. Expiry is the caller's
/// concern. Thread-safe.
std::optional<boost::json::object> verify_hs256(std::string_view token, std::string_view secret);

} // namespace plimo::stand_ins
