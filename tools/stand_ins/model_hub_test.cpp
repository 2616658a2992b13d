#include "stand_ins/model_hub.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "stand_ins/stand_ins.hpp"
#include "stand_ins/testing/stand_in_test_support.hpp"

namespace si = plimo::stand_ins;
namespace json = boost::json;
namespace fs = std::filesystem;
using stand_in_test::curl;
using stand_in_test::post_json;

namespace {

struct HubFolder {
    fs::path dir;
    HubFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "plimo-hub-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        fs::create_directories(dir / "sub");
        std::ofstream(dir / "model.bin", std::ios::binary) << std::string(600000, 'm');
        std::ofstream(dir / "sub" / "tokens.txt") << "a 0\n";
    }
    ~HubFolder()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

TEST(ModelHubIntegration, ServesTheFolderWithLengthsPacedPiecesAndScriptedAnswers)
{
    HubFolder folder;
    si::StandIns stand_ins(si::StandInsOptions{.hub = {.dir = folder.dir, .piece_bytes = 100000}});
    stand_ins.start();
    const std::string base = stand_ins.hub_url();
    ASSERT_TRUE(base.starts_with("http://127.0.0.1:"));

    auto model = curl({"-i", base + "/model.bin"});
    EXPECT_EQ(model.status, 200);
    EXPECT_NE(model.body.find("Content-Length: 600000\r\n"), std::string::npos);
    EXPECT_EQ(model.body.find("chunked"), std::string::npos);
    EXPECT_NE(model.body.find(std::string(600000, 'm')), std::string::npos);
    EXPECT_NE(curl({base + "/sub/tokens.txt"}).body.find("a 0\n"), std::string::npos);
    for (const char* missing : {"/nothing", "/sub", "/../etc/passwd", "/sub/%2e%2e/model.bin"})
        EXPECT_EQ(curl({"--path-as-is", base + missing}).status, 404) << missing;

    // Paced: still whole.
    stand_ins.set_hub_pacing(4096, std::chrono::milliseconds(1));
    EXPECT_NE(curl({base + "/sub/tokens.txt"}).body.find("a 0\n"), std::string::npos);

    auto scripted = post_json(base + "/_stand_in/answers",
                              json::object{{"service", "hub"}, {"path", "/model.bin"}, {"status", 404}, {"body", "x"}});
    ASSERT_EQ(scripted.status, 200) << scripted.body;
    EXPECT_EQ(curl({base + "/model.bin"}).status, 404);
    EXPECT_EQ(curl({base + "/model.bin"}).status, 200);
    EXPECT_EQ(stand_ins.requests(si::Service::Hub).size(), 9u);
}

} // namespace
