// Hostile field values for every command the dispatcher knows: each command
// is answered (or left unanswered) and the dispatcher never throws. Run under
// AddressSanitizer and UndefinedBehaviorSanitizer as well.
#include "quorv_ai_agent_vyn/web/ui/ui_commands.hpp"

#include <cstdint>
#include <limits>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/web/testing/ui_command_fixture.hpp"

namespace {

using namespace ui_command_test;

// Every field any command reads.
const char* const FIELDS[] = {
    "text",       "attachments", "task_id",       "msg_id",       "id",          "item_id",   "model_id",
    "mode",       "request_id",  "ok",            "error",        "result",      "decision",  "permission_request_id",
    "scope",      "tool_call_id", "abandon_task_id", "path",      "host",        "user",      "port",
    "remote_path", "workspace_id", "collapsed",   "workspaces",   "run_id",      "block_index",
};

// Kept by hand beside the dispatcher's branches: a new command is tried with hostile fields once
// its type is added here. No type with the "terminal_" or "browser_" prefix is listed, so those
// two hand-offs are not reached from this table.
const char* const TYPES[] = {
    "hello",         "send",           "cancel",           "dequeue",          "clear_queue",
    "set_model",     "set_mode",       "execute_plan",     "client_action_result", "resolve_client_permission",
    "resolve_permission", "reset_context", "new_chat",     "abandon_chat",     "switch_chat",
    "delete_chat",   "list_chats",     "list_workspaces",  "workspace_add",    "workspace_add_ssh",
    "ssh_listdir",   "ssh_master_status", "ssh_config_aliases", "ssh_config_info", "workspace_focus",
    "workspace_disable", "workspace_set_collapsed", "workspace_sync", "open_subagent_view",
    "close_subagent_view", "load_older", "get_thinking", "get_tool_full",
};

// The test puts one of these values into all the fields at once, so a text field meets arrays and
// numbers, and an integer field meets text, a fraction and both ends of the 64-bit range.
std::vector<json::value> hostile_values()
{
    // The string with a NUL is built with its length, 3, because the plain literal would end after
    // "a". The "-oProxyCommand" value would leave a file named "pwned" in the working directory if
    // ssh took it as an option and ran it, which the last check of the test looks for.
    return {
        json::array(),
        json::array{json::array{json::object{{"a", nullptr}}}, 1.5, "x"},
        json::object{{"type", "send"}, {"text", json::array{}}},
        1e308,
        -1,
        json::value(std::uint64_t(18446744073709551615ULL)),
        std::numeric_limits<std::int64_t>::min(),
        json::string("a\0b", 3),
        json::string("\xed\xa0\x80"),  // a lone surrogate, as JSON text carries it
        json::string(200'000, 'x'),
        "../nowhere",
        "-oProxyCommand=touch pwned",
        true,
    };
}

using UiCommandBadInput = UiCommandTest;

TEST_F(UiCommandBadInput, EveryCommandWithHostileFieldsIsAnsweredWithoutThrowing)
{
    // An empty path names the working directory: keep it a scratch one.
    const fs::path before = fs::current_path();
    fs::create_directories(tmp.path() / "cwd");
    fs::current_path(tmp.path() / "cwd");
    // Puts the process-wide working directory back when the test body ends, even by an exception,
    // so later tests in this binary don't run inside the scratch directory.
    struct RestoreCwd {
        fs::path dir;
        ~RestoreCwd() { fs::current_path(dir); }
    } restore{before};

    auto [client, inbox] = tab();
    const auto values = hostile_values();
    for (const char* type : TYPES) {
        for (const json::value& value : values) {
            json::object command{{"type", type}};
            // "type" is not in FIELDS, so the loop never overwrites the command's own type.
            for (const char* field : FIELDS) command[field] = value;
            std::optional<json::object> with_tab;
            std::optional<json::object> without_tab;
            EXPECT_NO_THROW(with_tab = dispatch(command, client)) << type << " " << value;
            // The same command without a client takes the null-client paths: an empty viewing id,
            // an empty client id, and a `hello` that sends the terminal list alone.
            EXPECT_NO_THROW(without_tab = dispatch(command)) << type << " " << value;
            // Only a send has a result for the endpoint.
            EXPECT_EQ(with_tab.has_value(), std::string_view(type) == "send") << type;
            // A send has a record even when the hub refuses it or throws, since its failure path
            // returns one too.
            EXPECT_EQ(without_tab.has_value(), std::string_view(type) == "send") << type;
        }
    }
    for (const auto& answer : answers()) EXPECT_TRUE(answer.at("type").is_string()) << answer;
    EXPECT_FALSE(fs::exists(tmp.path() / "cwd/pwned"));
}

} // namespace
