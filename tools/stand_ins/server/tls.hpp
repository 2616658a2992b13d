// Throwaway TLS material for the stand-ins, made by the openssl program.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "stand_ins/server/server.hpp"

namespace plimo::stand_ins {

class CertificateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Writes a self-signed certificate for "localhost" and 127.0.0.1 (valid for
/// two days) and its key into `dir` as cert.pem and key.pem. The certificate
/// is its own authority, so a client trusts it by taking cert.pem as its CA
/// file. Blocking; throws CertificateError when openssl fails.
TlsFiles make_throwaway_certificate(const std::filesystem::path& dir);

} // namespace plimo::stand_ins
