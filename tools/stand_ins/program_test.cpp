#include "stand_ins/server/tls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "stand_ins/testing/stand_in_test_support.hpp"

namespace si = plimo::stand_ins;
using stand_in_test::curl;
using stand_in_test::StandInProgram;
namespace common = quorv_ai_agent_vyn::common;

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

// --demo plays a run for a message; without a tunnel client it ends failed.
TEST(ProgramIntegration, DemoFlagPlaysRuns)
{
    StandInProgram program({"--demo"});
    const std::string api = program.router() + "/api/v1/chat/tasks";
    auto task = stand_in_test::post_json(
        api, boost::json::object{{"model_id", "m"}, {"workspace_id", "w"}, {"mcp_os_url", ""}});
    ASSERT_EQ(task.status, 200) << task.body;
    const std::string t(task.json().at("task_id").as_string());
    auto sent = stand_in_test::post_json(api + "/" + t + "/messages", boost::json::object{{"text", "hi"},
                                                                                       {"permission_mode", 2},
                                                                                       {"mcp_os_url", ""},
                                                                                       {"model_id", "m"},
                                                                                       {"execute_approved_plan", false}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    auto stream = curl({"-N", api + "/" + t + "/events/stream?after_seq=0"}, 60);
    EXPECT_EQ(stream.exit_code, 0);
    EXPECT_NE(stream.body.find("\"text\":\"failed\""), std::string::npos) << stream.body;
    EXPECT_NE(stream.body.find("\"reason\":\"terminal\""), std::string::npos) << stream.body;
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

// --state-dir: what the program was told is still there after SIGTERM and a
// new start on the same folder, on the same ports while they are free.
TEST(ProgramIntegration, StateDirKeepsTasksAndPortsAcrossARestart)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "plimo-stand-ins-state-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = std::filesystem::path(pattern) / "state";
    std::string router;
    std::string task_id;
    {
        StandInProgram program({"--state-dir", dir.string()});
        router = program.router();
        auto task = stand_in_test::post_json(router + "/api/v1/chat/tasks",
                                             boost::json::object{{"model_id", "m"}, {"workspace_id", "w"}, {"mcp_os_url", ""}});
        ASSERT_EQ(task.status, 200) << task.body;
        task_id = std::string(task.json().at("task_id").as_string());
        program.process().kill_group(SIGTERM);
        auto code = program.process().wait_for(std::chrono::seconds(10));
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0);
    }
    StandInProgram again({"--state-dir", dir.string()});
    EXPECT_EQ(again.router(), router);
    EXPECT_EQ(curl({again.router() + "/api/v1/chat/tasks/" + task_id}).status, 200);
    std::filesystem::remove_all(pattern);
}

// A second program on a folder in use (a second local run while the first
// serves) is refused before it binds or writes anything: the first keeps
// its ports, its saved ports stay its own, and it goes on answering.
TEST(ProgramIntegration, ASecondProgramOnAStateDirInUseIsRefusedAndChangesNothing)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "plimo-stand-ins-state-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = std::filesystem::path(pattern) / "state";
    StandInProgram first({"--state-dir", dir.string()});
    // The first writes its ports once it serves (bounded wait).
    const auto ports = dir / "ports.json";
    for (int i = 0; i < 600 && !std::filesystem::exists(ports); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(ports));
    const auto listing = [&dir] {
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
            if (entry.is_regular_file())
                files.emplace_back(entry.path().string(),
                                   std::string(std::istreambuf_iterator<char>(std::ifstream(entry.path(), std::ios::binary).rdbuf()),
                                               std::istreambuf_iterator<char>()));
        std::sort(files.begin(), files.end());
        return files;
    };
    const auto before = listing();

    const auto second = common::run({.argv = {PLIMO_STAND_INS_PATH, "--demo", "--state-dir", dir.string()},
                                     .in = common::Stdio::Null},
                                    {.timeout = std::chrono::seconds(60)});
    EXPECT_EQ(second.returncode, 3) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "plimo-stand-ins: state folder " + dir.string() +
                              " is in use by another plimo-stand-ins; stop it first (or give another --state-dir)\n");
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(curl({first.router() + "/health"}).status, 200);

    // Once the first has ended the folder is free again.
    first.process().kill_group(SIGTERM);
    ASSERT_TRUE(first.process().wait_for(std::chrono::seconds(10)));
    StandInProgram again({"--state-dir", dir.string()});
    EXPECT_EQ(again.router(), first.router());
    std::filesystem::remove_all(pattern);
}

} // namespace
