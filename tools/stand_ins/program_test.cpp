#include "stand_ins/tls.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "stand_ins/testing/stand_in_test_support.hpp"

namespace si = plimo::stand_ins;
using stand_in_test::curl;
using stand_in_test::StandInProgram;

namespace {

TEST(ProgramIntegration, PrintsBothAddressesAndStopsCleanlyOnSigterm)
{
    StandInProgram program({"--keepalive-ms", "500"});
    EXPECT_TRUE(program.router().starts_with("http://127.0.0.1:"));
    EXPECT_TRUE(program.identity().starts_with("http://127.0.0.1:"));
    EXPECT_TRUE(program.identity().ends_with("/realms/plimo"));
    EXPECT_EQ(curl({program.router() + "/health"}).status, 200);
    program.process().kill_group(SIGTERM);
    auto code = program.process().wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
}

// With a throwaway certificate: trusted through the printed CA file, refused
// without it.
TEST(ProgramIntegration, TlsWithAThrowawayCertificate)
{
    StandInProgram program({"--tls"});
    const std::string ca = program.value("ca");
    ASSERT_TRUE(std::filesystem::exists(ca));
    ASSERT_TRUE(program.router().starts_with("https://127.0.0.1:"));
    EXPECT_EQ(curl({"--cacert", ca, program.router() + "/health"}).status, 200);
    EXPECT_EQ(curl({"--cacert", ca, program.identity() + "/.well-known/openid-configuration"}).status, 200);
    // The name the certificate carries is checked too.
    std::string by_name = "https://localhost:" + program.router().substr(program.router().rfind(':') + 1);
    EXPECT_EQ(curl({"--cacert", ca, by_name + "/health"}).status, 200);
    EXPECT_EQ(curl({program.router() + "/health"}).exit_code, 60); // curl: peer certificate not trusted
    program.process().kill_group(SIGTERM);
    ASSERT_TRUE(program.process().wait_for(std::chrono::seconds(10)));
    EXPECT_FALSE(std::filesystem::exists(ca));
}

TEST(CertificateIntegration, ThrowawayCertificateIsWrittenAsPemFiles)
{
    auto dir = std::filesystem::temp_directory_path() / ("plimo-cert-test-" + std::to_string(::getpid()));
    si::TlsFiles files = si::make_throwaway_certificate(dir);
    EXPECT_GT(std::filesystem::file_size(files.certificate), 0u);
    EXPECT_GT(std::filesystem::file_size(files.private_key), 0u);
    std::filesystem::remove_all(dir);
}

} // namespace
