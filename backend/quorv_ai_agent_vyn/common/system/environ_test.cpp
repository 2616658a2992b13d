/*
 * Runs getenv_pref over a table of set, unset and blank values for two names, then checks how the
 * default comes back. Each table case clears both variables before setting its own and again
 * afterwards, so none sees another's values.
 */
#include "quorv_ai_agent_vyn/common/system/environ.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using quorv_ai_agent_vyn::common::getenv_pref;

struct EnvCase {
    const char* name;
    // nullopt leaves the variable unset, while "" sets it to an empty value; the lookup has to
    // pass over both.
    std::optional<std::string> plimo;
    std::optional<std::string> vyn;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name for a failing
// parameter.
void PrintTo(const EnvCase& c, std::ostream* os)
{
    *os << c.name;
}

class GetenvPref : public ::testing::TestWithParam<EnvCase> {
protected:
    void TearDown() override
    {
        ::unsetenv("PLIMO_TEST_SETTING");
        ::unsetenv("VYN_TEST_SETTING");
    }
};

TEST_P(GetenvPref, FirstNonBlankWinsTrimmed)
{
    const EnvCase& c = GetParam();
    ::unsetenv("PLIMO_TEST_SETTING");
    ::unsetenv("VYN_TEST_SETTING");
    if (c.plimo) {
        ::setenv("PLIMO_TEST_SETTING", c.plimo->c_str(), 1);
    }
    if (c.vyn) {
        ::setenv("VYN_TEST_SETTING", c.vyn->c_str(), 1);
    }
    EXPECT_EQ(getenv_pref({"PLIMO_TEST_SETTING", "VYN_TEST_SETTING"}, "dflt"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetenvPref,
    ::testing::Values(
        EnvCase{"neither", std::nullopt, std::nullopt, "dflt"},
        EnvCase{"plimo_first", "a", "b", "a"},
        EnvCase{"plimo_trimmed", " \t/srv/state \n", std::nullopt, "/srv/state"},
        EnvCase{"plimo_blank_falls_to_vyn", "   ", "/a", "/a"},
        EnvCase{"plimo_empty_falls_to_vyn", "", " b ", "b"},
        // Non-ASCII white space (U+3000, U+00A0) counts as blank too.
        EnvCase{"unicode_blank", "\u3000\u00a0", std::nullopt, "dflt"},
        EnvCase{"both_blank", " ", "\t", "dflt"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GetenvPrefDefault, DefaultIsReturnedUnchangedAndEmptyByDefault)
{
    ::unsetenv("PLIMO_TEST_UNSET_X");
    // The spaces stay, because only values from the environment are stripped.
    EXPECT_EQ(getenv_pref({"PLIMO_TEST_UNSET_X"}, "  keep  "), "  keep  ");
    EXPECT_EQ(getenv_pref({"PLIMO_TEST_UNSET_X"}), "");
}

} // namespace
