/*
 * Runs the openssl program to write a short-lived self-signed certificate and its key, and turns
 * the failures it checks for into a CertificateError.
 */
#include "stand_ins/server/tls.hpp"

#include <chrono>

#include "quorv_ai_agent_vyn/common/system/process.hpp"

namespace plimo::stand_ins {

namespace common = quorv_ai_agent_vyn::common;

TlsFiles make_throwaway_certificate(const std::filesystem::path& dir)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // A folder that already exists leaves ec clear, so repeated calls can use the same one.
    if (ec) throw CertificateError("create " + dir.string() + ": " + ec.message());
    TlsFiles files{.certificate = dir / "cert.pem", .private_key = dir / "key.pem"};
    common::SpawnOptions spawn{.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
                                        "-days", "2", "-subj", "/CN=localhost", "-addext",
                                        "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                                        files.private_key.string(), "-out", files.certificate.string()}};
    common::RunResult result;
    try {
        // Waits at most 60000 ms, one minute; a std::exception from run is rethrown below as
        // CertificateError.
        result = common::run(spawn, {.timeout = std::chrono::milliseconds(60000)});
    } catch (const std::exception& e) {
        throw CertificateError(std::string("run openssl req: ") + e.what());
    }
    // A timeout is a failure whatever the exit code says, since the files may then be incomplete.
    if (result.returncode != 0 || result.timed_out)
        throw CertificateError("openssl req for " + files.certificate.string() + ": exit " +
                               std::to_string(result.returncode) + ": " + result.err);
    return files;
}

} // namespace plimo::stand_ins
