#include "quorv_ai_agent_vyn/tunnel/client.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/net/cookie_jar.hpp"
#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"

namespace {

namespace tunnel = quorv_ai_agent_vyn::tunnel;
namespace vc = quorv_ai_agent_vyn::common;
namespace fs = std::filesystem;

TEST(TunnelStateFiles, PathsLieDirectlyInTheRegistryDirectory)
{
    EXPECT_EQ(tunnel::registered_tasks_path("/s/plimo"), "/s/plimo/tunnel-tasks.json");
    EXPECT_EQ(tunnel::affinity_cookie_path("/s/plimo"), "/s/plimo/router-affinity.json");
    EXPECT_EQ(tunnel::AFFINITY_COOKIE_NAME, "vyn-mcp-router-affinity");
}

struct TunnelFiles : ::testing::Test {
    fs::path dir;

    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "plimo-tunnel-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        ::setenv("PLIMO_PERSIST_TUNNEL_TASKS", " YES ", 1);
    }
    void TearDown() override
    {
        ::unsetenv("PLIMO_PERSIST_TUNNEL_TASKS");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    static void write(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::string affinity_in(const vc::CookieJar& jar)
    {
        std::string found;
        for (const auto& c : jar.all())
            if (c.name == tunnel::AFFINITY_COOKIE_NAME)
                found += c.domain + "=" + c.value + ";";
        return found;
    }
};

TEST_F(TunnelFiles, FlagIsTrimmedAndLowerCased)
{
    struct Case {
        const char* value;
        bool on;
    };
    for (auto c : {Case{"1", true}, Case{"true", true}, Case{" On ", true}, Case{"YES", true}, Case{"", false},
                   Case{"0", false}, Case{"2", false}, Case{"y", false}, Case{"enabled", false}}) {
        ::setenv("PLIMO_PERSIST_TUNNEL_TASKS", c.value, 1);
        EXPECT_EQ(tunnel::persist_enabled(), c.on) << c.value;
    }
    ::unsetenv("PLIMO_PERSIST_TUNNEL_TASKS");
    EXPECT_FALSE(tunnel::persist_enabled());
}

TEST_F(TunnelFiles, TaskListRoundTripSkipsDraftsBlanksAndUnsafeIds)
{
    write(tunnel::registered_tasks_path(dir),
          R"({"task_ids": ["b", " a ", "draft:1", "", null, "b", "../etc", 0, false]})");
    vc::testing::LogCapture logs;
    auto ids = tunnel::load_registered_tasks(dir);
    EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
    EXPECT_NE(logs.text().find("restored 3 registered task id(s) from disk"), std::string::npos) << logs.text();

    tunnel::save_registered_tasks(dir, {"c", "a", "b"});
    EXPECT_EQ(read(tunnel::registered_tasks_path(dir)), "{\n  \"task_ids\": [\n    \"a\",\n    \"b\",\n    \"c\"\n  ]\n}");
    struct stat st {};
    ASSERT_EQ(::stat(tunnel::registered_tasks_path(dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tunnel::load_registered_tasks(dir), (std::set<std::string>{"a", "b", "c"}));
}

TEST_F(TunnelFiles, TaskListShapesAndFailures)
{
    vc::testing::LogCapture logs;
    EXPECT_TRUE(tunnel::load_registered_tasks(dir).empty()); // no file: silent
    EXPECT_EQ(logs.text(), "");
    write(tunnel::registered_tasks_path(dir), R"(["a"])");
    EXPECT_TRUE(tunnel::load_registered_tasks(dir).empty());
    EXPECT_NE(logs.text().find("restored 0 registered task id(s)"), std::string::npos);
    write(tunnel::registered_tasks_path(dir), "{not json");
    EXPECT_TRUE(tunnel::load_registered_tasks(dir).empty());
    EXPECT_NE(logs.text().find("registered tasks load failed: "), std::string::npos);

    // The state directory cannot be made (a file stands in its place).
    write(dir / "blocked", "");
    tunnel::save_registered_tasks(dir / "blocked" / "state", {"a"});
    EXPECT_NE(logs.text().find("registered tasks save failed: "), std::string::npos) << logs.text();

    ::setenv("PLIMO_PERSIST_TUNNEL_TASKS", "0", 1);
    write(tunnel::registered_tasks_path(dir), R"({"task_ids": ["a"]})");
    EXPECT_TRUE(tunnel::load_registered_tasks(dir).empty());
    tunnel::save_registered_tasks(dir, {"z"});
    EXPECT_EQ(read(tunnel::registered_tasks_path(dir)), R"({"task_ids": ["a"]})");
}

TEST_F(TunnelFiles, AffinityCookieIsRestoredOnlyForTheSameHostAndPort)
{
    vc::CookieJar saving;
    saving.set(std::string(tunnel::AFFINITY_COOKIE_NAME), "pod-a", "10.0.0.1");
    saving.set("session", "s1", "10.0.0.1");
    tunnel::save_affinity_cookies(saving, "https://10.0.0.1:8443", dir);
    const std::string text = read(tunnel::affinity_cookie_path(dir));
    vc::JsonFile parsed = vc::read_json_file(tunnel::affinity_cookie_path(dir));
    ASSERT_EQ(parsed.status, vc::JsonFile::Status::Ok);
    const auto& doc = parsed.value.as_object();
    EXPECT_EQ(doc.at("host"), "10.0.0.1");
    EXPECT_EQ(doc.at("port"), 8443);
    EXPECT_EQ(vc::dumps(doc.at("cookies")), R"({"vyn-mcp-router-affinity": "pod-a"})"); // never the whole jar
    EXPECT_EQ(text, vc::dumps_document(parsed.value));
    struct stat st {};
    ASSERT_EQ(::stat(tunnel::affinity_cookie_path(dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    struct Case {
        const char* router;
        bool restored;
    };
    for (auto c : {Case{"https://10.0.0.1:8443", true}, Case{"https://10.0.0.1", true},
                   Case{"https://10.0.0.2:8443", false}, Case{"https://10.0.0.1:9443", false}}) {
        vc::CookieJar jar;
        tunnel::load_affinity_cookies(jar, c.router, dir);
        EXPECT_EQ(affinity_in(jar), c.restored ? "10.0.0.1=pod-a;" : "") << c.router;
    }
}

TEST_F(TunnelFiles, AffinityFileShapes)
{
    const auto path = tunnel::affinity_cookie_path(dir);
    struct Case {
        const char* file;
        const char* jar_after; // the jar started with an affinity cookie "old" for 127.0.0.1
        bool warns;
    };
    const Case cases[] = {
        {R"({"host": "127.0.0.1", "port": null, "cookies": {"vyn-mcp-router-affinity": " new "}})",
         "127.0.0.1=new;", false},
        {R"({"host": "127.0.0.1", "cookies": {}})", "", false},           // empty: removes, restores none
        {R"({"host": "127.0.0.1", "cookies": ["x"]})", "127.0.0.1=old;", false}, // not an object: untouched
        {R"({"host": "127.0.0.1", "cookies": {"vyn-mcp-router-affinity": "  "}})", "", false},
        // Only the affinity cookie is ever restored.
        {R"({"host": "127.0.0.1", "cookies": {"session": "evil"}})", "", false},
        {R"(["not", "an", "object"])", "127.0.0.1=old;", true},
        {"{broken", "127.0.0.1=old;", true},
    };
    for (const auto& c : cases) {
        write(path, c.file);
        vc::CookieJar jar;
        jar.set(std::string(tunnel::AFFINITY_COOKIE_NAME), "old", "127.0.0.1");
        vc::testing::LogCapture logs;
        tunnel::load_affinity_cookies(jar, "http://127.0.0.1:7000", dir);
        EXPECT_EQ(affinity_in(jar), c.jar_after) << c.file;
        EXPECT_EQ(jar.get("session"), std::nullopt) << c.file;
        EXPECT_EQ(logs.text().find("affinity cookie load failed: ") != std::string::npos, c.warns) << c.file;
    }
}

TEST_F(TunnelFiles, FlagOffReadsAndWritesNothingButClearStillDeletes)
{
    const auto path = tunnel::affinity_cookie_path(dir);
    write(path, R"({"host": "127.0.0.1", "cookies": {"vyn-mcp-router-affinity": "a"}})");
    ::unsetenv("PLIMO_PERSIST_TUNNEL_TASKS");
    vc::CookieJar jar;
    tunnel::load_affinity_cookies(jar, "http://127.0.0.1", dir);
    EXPECT_EQ(jar.size(), 0u);
    jar.set(std::string(tunnel::AFFINITY_COOKIE_NAME), "b", "127.0.0.1");
    tunnel::save_affinity_cookies(jar, "http://127.0.0.1", dir);
    EXPECT_NE(read(path).find("\"a\""), std::string::npos);

    vc::testing::LogCapture logs;
    tunnel::clear_affinity_cookies(jar, "http://127.0.0.1", dir);
    EXPECT_EQ(jar.size(), 0u);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_NE(logs.text().find("cleared router affinity cookie for http://127.0.0.1"), std::string::npos);
}

TEST_F(TunnelFiles, SaveWithoutAValueKeepsTheFileAndAFailedSaveLeavesNoTemporary)
{
    const auto path = tunnel::affinity_cookie_path(dir);
    write(path, "kept");
    vc::CookieJar jar;
    tunnel::save_affinity_cookies(jar, "http://127.0.0.1", dir);
    jar.set(std::string(tunnel::AFFINITY_COOKIE_NAME), "", "127.0.0.1");
    tunnel::save_affinity_cookies(jar, "http://127.0.0.1", dir);
    EXPECT_EQ(read(path), "kept");

    jar.set(std::string(tunnel::AFFINITY_COOKIE_NAME), "v", "127.0.0.1");
    write(dir / "blocked", "");
    vc::testing::LogCapture logs;
    tunnel::save_affinity_cookies(jar, "http://127.0.0.1", dir / "blocked" / "state");
    EXPECT_NE(logs.text().find("affinity cookie save failed: "), std::string::npos);
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".affinity.")) << entry.path();
}

} // namespace
