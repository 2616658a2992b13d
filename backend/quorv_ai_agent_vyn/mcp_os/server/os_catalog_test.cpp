#include "quorv_ai_agent_vyn/mcp_os/server/os_catalog.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/host/host_platform.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/json_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/os_catalog_detail.hpp"

namespace {

namespace json = boost::json;
namespace mcp_os = quorv_ai_agent_vyn::mcp_os;
namespace common = quorv_ai_agent_vyn::common;
using Strings = std::vector<std::string>;
using json_test::keys_of;

Strings names_of(const json::array& list)
{
    Strings out;
    for (const auto& d : list)
        out.emplace_back(d.at("name").as_string());
    return out;
}

std::vector<const json::object*> all_descriptors()
{
    std::vector<const json::object*> out;
    for (const json::array* list : {&mcp_os::os_tools(), &mcp_os::browser_tools(), &mcp_os::ui_tools()})
        for (const auto& d : *list)
            out.push_back(&d.as_object());
    return out;
}

TEST(OsCatalog, ListsHoldTheToolsInCatalogOrder)
{
    EXPECT_EQ(names_of(mcp_os::os_tools()),
              (Strings{"Read", "Write", "Edit", "Delete", "NotebookEdit", "XlsxSetCells", "DocxReplaceText",
                       "PptxEdit", "LS", "Grep", "Glob", "WebFetch", "Download", "Bash", "PowerShell", "EnvInfo",
                       "TerminalStart", "TerminalList", "TerminalWrite", "TerminalRead", "TerminalResize",
                       "TerminalKill", "TerminalStatus", "job_status", "job_cancel"}));
    EXPECT_EQ(names_of(mcp_os::browser_tools()),
              (Strings{"browser_navigate", "browser_snapshot", "browser_click", "browser_type", "browser_evaluate",
                       "browser_console", "browser_network", "browser_reload", "browser_screenshot"}));
    EXPECT_EQ(names_of(mcp_os::ui_tools()), (Strings{"ui_state", "ui_call", "ui_eval"}));
    EXPECT_EQ(mcp_os::tool_schemas_by_name().size(), 37U);
    EXPECT_EQ(mcp_os::tool_meta_by_name().size(), 37U);
    // The shell tool the snapshot recommends is one the agent can call.
    EXPECT_TRUE(mcp_os::tool_schemas_by_name().contains(mcp_os::preferred_shell_tool()));
}

TEST(OsCatalog, SerialisedListsGiveTheDataFileBackByteForByte)
{
    // Member order and escapes survive loading: the agent reads exactly the text kept.
    const json::object lists{{"os", mcp_os::os_tools()},
                             {"browser", mcp_os::browser_tools()},
                             {"ui", mcp_os::ui_tools()}};
    EXPECT_EQ(common::dumps(lists, {.ensure_ascii = false, .indent = 2}) + "\n",
              mcp_os::os_catalog_detail::catalog_json_text());
}

TEST(OsCatalog, DescriptorsSchemasAndPropertiesKeepTheirShape)
{
    const std::set<std::string> types{"string", "integer", "number", "boolean", "object", "array"};
    std::set<std::string> names;
    std::set<std::string> untyped;
    for (const json::object* d : all_descriptors()) {
        const std::string name(d->at("name").as_string());
        SCOPED_TRACE(name);
        EXPECT_TRUE(names.insert(name).second) << "repeated name";
        EXPECT_EQ(keys_of(*d), (Strings{"name", "description", "inputSchema", "annotations"}));
        EXPECT_FALSE(d->at("description").as_string().empty());

        const json::object& schema = d->at("inputSchema").as_object();
        const Strings schema_keys = keys_of(schema);
        ASSERT_GE(schema_keys.size(), 2U);
        EXPECT_EQ(schema.at("type"), "object");
        EXPECT_EQ(Strings(schema_keys.begin(), schema_keys.begin() + 2), (Strings{"type", "properties"}));
        const json::object& props = schema.at("properties").as_object();
        if (schema_keys.size() == 3) {
            if (schema_keys[2] == "required") {
                const json::array& required = schema.at("required").as_array();
                EXPECT_FALSE(required.empty()) << "nothing required means no member";
                for (const auto& r : required)
                    EXPECT_TRUE(props.contains(r.as_string())) << r;
            } else {
                EXPECT_EQ(schema_keys[2], "anyOf");
                EXPECT_TRUE(name == "Bash" || name == "PowerShell");
                EXPECT_EQ(schema.at("anyOf"), common::loads(R"([{"required": ["command"]}, {"required": ["commands"]}])"));
            }
        } else {
            EXPECT_EQ(schema_keys.size(), 2U);
        }

        for (const auto& [arg, value] : props) {
            const json::object& prop = value.as_object();
            Strings expected;
            if (prop.contains("type"))
                expected.emplace_back("type");
            else
                untyped.insert(name + "." + std::string(arg));
            if (prop.contains("type") && prop.at("type") == "array") {
                expected.emplace_back("items");
                EXPECT_EQ(prop.at("items"), common::loads(R"({"type": "string"})"));
            }
            if (prop.contains("description")) {
                expected.emplace_back("description");
                EXPECT_FALSE(prop.at("description").as_string().empty());
            }
            EXPECT_EQ(keys_of(prop), expected) << arg;
            if (prop.contains("type"))
                EXPECT_TRUE(types.contains(std::string(prop.at("type").as_string()))) << arg;
        }
    }
    EXPECT_EQ(untyped, (std::set<std::string>{"NotebookEdit.source", "Bash.commands", "PowerShell.commands"}));
}

TEST(OsCatalog, HintsAndRequiredArgumentsFollowTheTable)
{
    // Name → {read-only, required arguments}; "*" marks the one-of rule.
    const std::map<std::string, std::pair<bool, Strings>> table{
        {"Read", {true, {"path"}}},
        {"Write", {false, {"path", "content"}}},
        {"Edit", {false, {"path", "old_string", "new_string"}}},
        {"Delete", {false, {"path"}}},
        {"NotebookEdit", {false, {"path", "mode"}}},
        {"XlsxSetCells", {false, {"path", "cells"}}},
        {"DocxReplaceText", {false, {"path", "old_string", "new_string"}}},
        {"PptxEdit", {false, {"path", "mode"}}},
        {"LS", {true, {"path"}}},
        {"Grep", {true, {"pattern"}}},
        {"Glob", {true, {"pattern"}}},
        {"WebFetch", {true, {"url"}}},
        {"Download", {false, {"url", "path"}}},
        {"Bash", {false, {"*"}}},
        {"PowerShell", {false, {"*"}}},
        {"EnvInfo", {true, {}}},
        {"TerminalStart", {false, {}}},
        {"TerminalList", {true, {}}},
        {"TerminalWrite", {false, {"session_id", "data"}}},
        {"TerminalRead", {true, {"session_id"}}},
        {"TerminalResize", {false, {"session_id", "cols", "rows"}}},
        {"TerminalKill", {false, {"session_id"}}},
        {"TerminalStatus", {true, {"session_id"}}},
        {"job_status", {true, {"job_id"}}},
        {"job_cancel", {false, {"job_id"}}},
        {"browser_navigate", {true, {"url"}}},
        {"browser_snapshot", {true, {}}},
        {"browser_click", {false, {"selector"}}},
        {"browser_type", {false, {"selector", "text"}}},
        {"browser_evaluate", {true, {"js"}}},
        {"browser_console", {true, {}}},
        {"browser_network", {true, {}}},
        {"browser_reload", {false, {}}},
        {"browser_screenshot", {true, {}}},
        {"ui_state", {true, {}}},
        {"ui_call", {false, {"action"}}},
        {"ui_eval", {false, {"js"}}},
    };
    int read_only = 0;
    for (const json::object* d : all_descriptors()) {
        const std::string name(d->at("name").as_string());
        SCOPED_TRACE(name);
        const auto& [ro, required] = table.at(name);
        const json::object& ann = d->at("annotations").as_object();
        const bool open_world = name == "WebFetch" || name == "Download";
        EXPECT_EQ(keys_of(ann), (open_world ? Strings{"readOnlyHint", "openWorldHint"} : Strings{"readOnlyHint"}));
        EXPECT_EQ(ann.at("readOnlyHint"), ro);
        if (open_world)
            EXPECT_EQ(ann.at("openWorldHint"), true);
        read_only += ro ? 1 : 0;

        const json::object& schema = d->at("inputSchema").as_object();
        if (required == Strings{"*"}) {
            EXPECT_TRUE(schema.contains("anyOf"));
            EXPECT_FALSE(schema.contains("required"));
        } else if (required.empty()) {
            EXPECT_FALSE(schema.contains("required"));
        } else {
            Strings got;
            for (const auto& r : schema.at("required").as_array())
                got.emplace_back(r.as_string());
            EXPECT_EQ(got, required);
        }
    }
    EXPECT_EQ(read_only, 17);
}

TEST(OsCatalog, NotableEntries)
{
    const json::object schemas = mcp_os::tool_schemas_by_name();
    EXPECT_EQ(schemas.at("EnvInfo"), common::loads(R"({"type": "object", "properties": {}})"));
    EXPECT_EQ(schemas.at("Bash"), schemas.at("PowerShell"));
    EXPECT_EQ(schemas.at("Read").at("properties").as_object().size(), 12U); // sheet, cell and char_offset reach past the cap
    EXPECT_EQ(schemas.at("Grep").at("properties").as_object().size(), 15U);
    EXPECT_EQ(schemas.at("TerminalStart").at("properties").as_object().size(), 4U);
    EXPECT_EQ(schemas.at("ui_state").at("properties").as_object().size(), 5U);
    EXPECT_EQ(schemas.at("ui_call").at("properties").as_object().size(), 12U);

    // ui_call names its 18 actions twice; both lists must agree word for word.
    const json::object meta = mcp_os::tool_meta_by_name();
    const std::string description(meta.at("ui_call").at("description").as_string());
    const std::string in_property(
        schemas.at("ui_call").at("properties").at("action").at("description").as_string());
    const std::string marker = "Actions: ";
    const auto from = description.find(marker) + marker.size();
    std::string in_description = description.substr(from, description.find('.', from) - from);
    Strings words_d;
    Strings words_p;
    for (std::size_t at = 0; at != std::string::npos;) {
        const auto comma = in_description.find(", ", at);
        words_d.push_back(in_description.substr(at, comma - at));
        at = comma == std::string::npos ? comma : comma + 2;
    }
    for (std::size_t at = 0; at != std::string::npos;) {
        const auto bar = in_property.find('|', at);
        words_p.push_back(in_property.substr(at, bar - at));
        at = bar == std::string::npos ? bar : bar + 1;
    }
    EXPECT_EQ(words_d.size(), 18U);
    EXPECT_EQ(words_d, words_p);

    EXPECT_EQ(meta.at("WebFetch").at("annotations"), common::loads(R"({"readOnlyHint": true, "openWorldHint": true})"));
    EXPECT_EQ(keys_of(meta.at("Read").as_object()), (Strings{"description", "annotations"}));
}

TEST(OsCatalog, ChangingWhatTheLookupsReturnLeavesTheCatalogAlone)
{
    json::object schemas = mcp_os::tool_schemas_by_name();
    schemas.at("EnvInfo").as_object()["properties"].as_object()["x"] = 1;
    json::object meta = mcp_os::tool_meta_by_name();
    meta.at("WebFetch").as_object()["annotations"].as_object()["readOnlyHint"] = false;
    json::object init = mcp_os::initialize_ui_result();
    init["serverInfo"].as_object()["name"] = "changed";

    EXPECT_EQ(mcp_os::tool_schemas_by_name().at("EnvInfo"), common::loads(R"({"type": "object", "properties": {}})"));
    EXPECT_EQ(mcp_os::tool_meta_by_name().at("WebFetch").at("annotations").at("readOnlyHint"), true);
    EXPECT_EQ(mcp_os::initialize_ui_result().at("serverInfo").at("name"), "vyn-mcp-router-ui");
}

TEST(OsCatalog, InitializeResults)
{
    const auto expected = [](const char* server) {
        return common::dumps(common::loads(std::string(R"({"protocolVersion": "2025-03-26", )") +
                                         R"("capabilities": {"tools": {"listChanged": false}}, )" +
                                         R"("serverInfo": {"name": "vyn-mcp-router-)" + server +
                                         R"(", "version": "0.1.2"}})"));
    };
    EXPECT_EQ(common::dumps(mcp_os::initialize_os_result()), expected("os"));
    EXPECT_EQ(common::dumps(mcp_os::initialize_browser_result()), expected("browser"));
    EXPECT_EQ(common::dumps(mcp_os::initialize_ui_result()), expected("ui"));
}

TEST(OsCatalog, LookupsSkipNamelessEntriesAndLetLaterListsWin)
{
    const json::array os = common::loads(R"([
        {"name": "Read", "description": "os read", "inputSchema": {"type": "object"}, "annotations": {"readOnlyHint": true}},
        {"name": "", "description": "nameless", "inputSchema": {"type": "object"}, "annotations": {}},
        {"description": "no name", "inputSchema": {"type": "object"}},
        {"name": "Odd", "inputSchema": "not an object"}
    ])").as_array();
    const json::array browser;
    const json::array ui = common::loads(R"([
        {"name": "Read", "description": "ui read", "inputSchema": {"type": "object", "properties": {}}, "annotations": {"readOnlyHint": false}}
    ])").as_array();

    const json::object schemas = mcp_os::os_catalog_detail::schemas_by_name(os, browser, ui);
    EXPECT_EQ(keys_of(schemas), (Strings{"Read"}));
    EXPECT_EQ(schemas.at("Read"), common::loads(R"({"type": "object", "properties": {}})"));

    const json::object meta = mcp_os::os_catalog_detail::meta_by_name(os, browser, ui);
    EXPECT_EQ(keys_of(meta), (Strings{"Read", "Odd"}));
    EXPECT_EQ(meta.at("Read").at("description"), "ui read");
    EXPECT_EQ(meta.at("Odd"), common::loads(R"({"description": "", "annotations": {}})"));
}

} // namespace
