/*
 * Checks record layout, level filtering, logger identity and bare mode by sending the process's
 * log stream into a string. Loggers and settings are global and outlive a test, so the fixture
 * installs its own sink and the full configuration before each one.
 */
#include "quorv_ai_agent_vyn/common/system/logging.hpp"

#include <regex>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

namespace vc = quorv_ai_agent_vyn::common;

namespace {

struct LoggingTest : testing::Test {
    std::ostringstream out;

    void SetUp() override
    {
        vc::set_log_sink_for_test(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
        vc::configure_logging();
    }
    void TearDown() override
    {
        // The string stream dies with the fixture, so the shared stream must stop referring to it
        // before then.
        vc::set_log_sink_for_test(std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr));
    }
};

} // namespace

TEST_F(LoggingTest, RecordHasTimeLevelNameAndMessage)
{
    auto log = vc::get_logger("quorv_ai_agent_vyn.control.chat_store");
    log->warn("corrupt meta file {} ({}); using default", "/x/y.json", "bad");
    log->flush();
    // The record layout: time as HH:MM:SS, level name, logger name and
    // message, separated by single spaces.
    std::regex line(R"(^\d\d:\d\d:\d\d WARNING quorv_ai_agent_vyn\.control\.chat_store )"
                    R"(corrupt meta file /x/y\.json \(bad\); using default\n$)");
    EXPECT_TRUE(std::regex_match(out.str(), line)) << out.str();
}

TEST_F(LoggingTest, InfoIsShownDebugIsNotAndQuietLoggersStartAtWarning)
{
    auto mod = vc::get_logger("quorv_ai_agent_vyn.main");
    auto quiet = vc::get_logger("http.client");
    mod->debug("hidden");
    mod->info("shown");
    // http.client is on the quiet list: its info record is dropped although the same level passes
    // for the other logger, and its error still gets through.
    quiet->info("noise");
    quiet->error("boom");
    std::string s = out.str();
    EXPECT_EQ(s.find("hidden"), std::string::npos);
    EXPECT_NE(s.find(" INFO quorv_ai_agent_vyn.main shown"), std::string::npos);
    EXPECT_EQ(s.find("noise"), std::string::npos);
    EXPECT_NE(s.find(" ERROR http.client boom"), std::string::npos);
}

TEST_F(LoggingTest, SameNameGivesSameLogger)
{
    // The pointers are compared, so two equal but separate loggers would not pass.
    EXPECT_EQ(vc::get_logger("a.b").get(), vc::get_logger("a.b").get());
}

TEST_F(LoggingTest, BareModeShowsOnlyWarningsAsPlainTextUntilConfigured)
{
    auto log = vc::get_logger("quorv_ai_agent_vyn.sidecar_guard");
    vc::configure_bare_logging();
    log->info("quiet");
    // A record is formatted when it is logged, so the later switch to the full format leaves this
    // line bare.
    log->error("refusing to start: {}", "why");
    vc::configure_logging();
    log->info("after");
    const std::string s = out.str();
    EXPECT_EQ(s.find("quiet"), std::string::npos);
    // Starting with the message proves two things: the info record before it wrote nothing, and no
    // time, level or name precedes the text.
    EXPECT_TRUE(s.starts_with("refusing to start: why\n")) << s;
    EXPECT_NE(s.find(" INFO quorv_ai_agent_vyn.sidecar_guard after\n"), std::string::npos) << s;
}
