#include "quorv_ai_agent_vyn/mcp_os/server/os_catalog.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/os_catalog_detail.hpp"

namespace quorv_ai_agent_vyn::mcp_os {
namespace {

namespace json = boost::json;

constexpr std::string_view PROTOCOL_VERSION = "2025-03-26";
constexpr std::string_view SERVER_VERSION = "0.1.2";

struct Catalog {
    json::array os;
    json::array browser;
    json::array ui;
};

const Catalog& catalog()
{
    static const Catalog lists = [] {
        json::value data = common::loads(os_catalog_detail::catalog_json_text());
        json::object& root = data.as_object();
        return Catalog{std::move(root.at("os").as_array()), std::move(root.at("browser").as_array()),
                       std::move(root.at("ui").as_array())};
    }();
    return lists;
}

// The descriptor's name, or "" when it has none that is text.
std::string_view name_of(const json::value& descriptor)
{
    const json::object* obj = descriptor.if_object();
    if (obj == nullptr)
        return {};
    const json::value* name = obj->if_contains("name");
    if (name == nullptr || !name->is_string())
        return {};
    return name->get_string();
}

// Calls `fn(name, descriptor)` for every descriptor with a name, walking the
// lists in the order given, so a later list's entry replaces an earlier one.
template <typename Fn>
void for_each_named(const json::array& os, const json::array& browser, const json::array& ui, Fn&& fn)
{
    for (const json::array* list : {&os, &browser, &ui}) {
        for (const json::value& descriptor : *list) {
            const std::string_view name = name_of(descriptor);
            if (!name.empty())
                fn(name, descriptor.as_object());
        }
    }
}

json::object router_initialize_result(std::string_view server_name)
{
    return json::object{
        {"protocolVersion", PROTOCOL_VERSION},
        {"capabilities", json::object{{"tools", json::object{{"listChanged", false}}}}},
        {"serverInfo", json::object{{"name", server_name}, {"version", SERVER_VERSION}}},
    };
}

} // namespace

namespace os_catalog_detail {

json::object schemas_by_name(const json::array& os, const json::array& browser, const json::array& ui)
{
    json::object out;
    for_each_named(os, browser, ui, [&](std::string_view name, const json::object& descriptor) {
        const json::value* schema = descriptor.if_contains("inputSchema");
        if (schema != nullptr && schema->is_object())
            out.insert_or_assign(name, *schema);
    });
    return out;
}

json::object meta_by_name(const json::array& os, const json::array& browser, const json::array& ui)
{
    json::object out;
    for_each_named(os, browser, ui, [&](std::string_view name, const json::object& descriptor) {
        const json::value* description = descriptor.if_contains("description");
        const json::value* annotations = descriptor.if_contains("annotations");
        json::object meta;
        meta["description"] =
            description != nullptr && description->is_string() ? description->get_string() : json::string();
        meta["annotations"] =
            annotations != nullptr && annotations->is_object() ? annotations->get_object() : json::object();
        out.insert_or_assign(name, std::move(meta));
    });
    return out;
}

} // namespace os_catalog_detail

const json::array& os_tools()
{
    return catalog().os;
}

const json::array& browser_tools()
{
    return catalog().browser;
}

const json::array& ui_tools()
{
    return catalog().ui;
}

json::object tool_schemas_by_name()
{
    return os_catalog_detail::schemas_by_name(os_tools(), browser_tools(), ui_tools());
}

json::object tool_meta_by_name()
{
    return os_catalog_detail::meta_by_name(os_tools(), browser_tools(), ui_tools());
}

json::object initialize_os_result()
{
    return router_initialize_result("vyn-mcp-router-os");
}

json::object initialize_browser_result()
{
    return router_initialize_result("vyn-mcp-router-browser");
}

json::object initialize_ui_result()
{
    return router_initialize_result("vyn-mcp-router-ui");
}

} // namespace quorv_ai_agent_vyn::mcp_os
