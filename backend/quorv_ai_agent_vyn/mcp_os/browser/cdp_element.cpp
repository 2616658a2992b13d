// The element operations of a page: the agent's reads (count, accessibility
// snapshot, HTML), its actions (click, fill) with their wait for an element
// that can take them, its scripts, the screenshot, and the history steps and
// the reload.
#include "quorv_ai_agent_vyn/mcp_os/browser/cdp_page.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <utility>

#include <boost/json/serialize.hpp>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::mcp_os::cdp {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// A JS value's text inside a script: JSON is a JS literal.
std::string element_js_literal(std::string_view text) { return json::serialize(json::value(json::string(text))); }

// The message of a thrown value: an Error's description without its stack
// lines, a thrown primitive's value, else the browser's summary.
std::string script_exception_message(const json::object& details)
{
    // The fields are tried from the most telling to the least: description, plain value,
    // unserializable value, and last the summary in details, so the result is the first one that
    // says something.
    if (const json::object* exception = common::member_object(details, "exception")) {
        if (std::string description = common::member_string(*exception, "description"); !description.empty()) {
            // Cut at the first stack frame and not at the first line break, so a message of
            // several lines stays whole: "Error: a\nb\n    at f" gives "Error: a\nb".
            const std::size_t stack = description.find("\n    at ");
            return stack == std::string::npos ? description : description.substr(0, stack);
        }
        // A thrown string comes back bare, without quotes; another kind of value is written as
        // JSON.
        if (const json::value* value = exception->if_contains("value"))
            return value->is_string() ? std::string(value->get_string()) : json::serialize(*value);
        // Values such as NaN or Infinity have no JSON form, so the protocol sends them as text in
        // a field of their own.
        if (std::string u = common::member_string(*exception, "unserializableValue"); !u.empty())
            return u;
    }
    std::string text = common::member_string(details, "text");
    return text.empty() ? "script failed" : text;
}

// The browser's own message without the method name the client puts first.
[[noreturn]] void rethrow_script_failure(const CdpError& error, std::string_view method)
{
    // Turns a protocol failure into a ScriptError, the type that actionable catches to check
    // again. "Runtime.evaluate: No context" becomes "No context"; a message without the prefix is
    // kept as it is.
    std::string text = error.what();
    const std::string prefix = std::string(method) + ": ";
    if (text.starts_with(prefix))
        text.erase(0, prefix.size());
    throw ScriptError(text);
}

// Written with JSON's escapes, so that a name holding quotes or line breaks
// stays on its line.
std::string ax_quoted(std::string_view text) { return json::serialize(json::value(json::string(text))); }

// The protocol wraps a node's role, name and value in an object whose "value" member holds the
// content. A missing wrapper, a missing value and null all give an empty text, so callers test
// only for empty; a number such as 5 gives "5".
std::string ax_text(const json::object& node, std::string_view key)
{
    const json::object* holder = common::member_object(node, key);
    if (!holder)
        return {};
    const json::value* value = holder->if_contains("value");
    if (!value)
        return {};
    if (value->is_string())
        return std::string(value->get_string());
    if (value->is_null())
        return {};
    return json::serialize(*value);
}

// The states shown in brackets, in a fixed order.
std::string ax_states(const json::object& node, std::string_view role)
{
    const json::value* properties = node.if_contains("properties");
    if (!properties || !properties->is_array())
        return {};
    // Collected first and printed afterwards, because the browser's order of properties must not
    // decide the order in the output.
    std::vector<std::pair<std::string, std::string>> found;
    for (const json::value& p : properties->get_array()) {
        const json::object* property = p.if_object();
        if (!property)
            continue;
        const json::object* value = common::member_object(*property, "value");
        if (!value || !value->if_contains("value"))
            continue;
        const json::value& v = value->at("value");
        std::string shown;
        // Booleans and strings are brought to one text form, so that a state sent as true and one
        // sent as "true" pass the same comparison below.
        if (v.is_bool())
            shown = v.get_bool() ? "true" : "false";
        else if (v.is_string())
            shown = std::string(v.get_string());
        else if (v.is_number())
            shown = json::serialize(v);
        found.emplace_back(common::member_string(*property, "name"), std::move(shown));
    }
    std::string out;
    // The first item opens the bracket and later ones add a comma, giving for example " [checked,
    // disabled]". An empty result therefore means that no state was shown, and the closing bracket
    // is added only when it is not empty.
    auto add = [&](std::string item) {
        out += out.empty() ? " [" : ", ";
        out += item;
    };
    // The order of this list is the order in the output, whatever order the node's properties
    // have.
    static constexpr std::string_view flags[] = {"checked", "pressed", "selected", "expanded", "disabled", "required"};
    for (std::string_view flag : flags) {
        for (const auto& [name, value] : found) {
            if (name != flag)
                continue;
            // A flag that is false is left out, except expanded: a collapsed menu shows
            // "expanded=false", which tells the reader that there is something to open.
            if (value == "true")
                add(std::string(flag));
            else if (value == "mixed")
                add(std::string(flag) + "=mixed");
            else if (flag == "expanded" && value == "false")
                add("expanded=false");
        }
    }
    // Only headings show their level, as in " [level=2]"; a level on another role is dropped.
    for (const auto& [name, value] : found)
        if (name == "level" && role == "heading")
            add("level=" + value);
    if (!out.empty())
        out += "]";
    return out;
}

// Holds plain pointers into the array given to render_ax_tree, so it must not outlive that array,
// and the array must not change while it is in use.
struct AxIndex {
    std::unordered_map<std::string, const json::object*> by_id;
};

// An id that is not a string is written as JSON. ax_render_from converts childIds in the same way,
// and the two must stay alike or the children would not be found.
std::string ax_id(const json::object& node)
{
    const json::value* id = node.if_contains("nodeId");
    if (!id)
        return {};
    return id->is_string() ? std::string(id->get_string()) : json::serialize(*id);
}

// True for a node that gets no line of its own: its children then take its depth and the name of
// its nearest shown ancestor, as if they hung directly there.
bool ax_passes_children_up(const json::object& node, const std::string& role, const std::string& name)
{
    // Tested before the role, so the flag hides a node of whatever role. render_ax_tree relies on
    // this to hide the document's own line.
    if (const json::value* ignored = node.if_contains("ignored"); ignored && ignored->is_bool() && ignored->get_bool())
        return true;
    if (role == "InlineTextBox" || role == "LineBreak" || role == "LabelText")
        return true;
    // These roles are only structure while they have no name. A generic node named "Toolbar" still
    // gets its line.
    return name.empty() && (role == "generic" || role == "none" || role == "presentation" || role == "paragraph"
                            || role == "Section" || role == "div" || role.empty());
}

// Depth-first with an explicit stack: a tree nested thousands deep must not
// exhaust the thread's stack.
void ax_render_from(const AxIndex& index, const json::object& start, std::string& out)
{
    // One node still to be written, with its indent level and the text last shown above it, which
    // is compared with text nodes to drop repeats.
    struct Item {
        const json::object* node;
        int depth;
        std::string parent_name;
    };
    std::vector<Item> stack{{&start, 0, {}}};
    while (!stack.empty()) {
        Item item = std::move(stack.back());
        stack.pop_back();
        // Refers to the JSON node itself and not to the stack entry, so it stays valid while
        // children are pushed below.
        const json::object& node = *item.node;
        const std::string role = ax_text(node, "role");
        const std::string name = ax_text(node, "name");
        int child_depth = item.depth;
        std::string child_parent = item.parent_name;
        if (role == "StaticText") {
            // A link named "Home" that holds the text "Home" gives only the link's line. Text of
            // white space alone is dropped as well.
            const std::string text = common::strip(name);
            if (!text.empty() && text != item.parent_name) {
                out.append(static_cast<std::size_t>(item.depth) * 2, ' ');
                out += "- text: " + ax_quoted(text) + "\n";
            }
            continue; // its InlineTextBox children repeat it
        }
        if (role == "ListMarker")
            continue; // the bullet or number the list draws
        // A shown node gives a line such as - heading "Intro" [level=2], or - textbox "Name": Ann
        // when it also has a value. Two spaces of indent stand for each level.
        if (!ax_passes_children_up(node, role, name)) {
            out.append(static_cast<std::size_t>(item.depth) * 2, ' ');
            out += "- " + role;
            if (!name.empty())
                out += " " + ax_quoted(name);
            out += ax_states(node, role);
            const std::string value = ax_text(node, "value");
            if (!value.empty())
                out += ": " + value;
            out += "\n";
            // Only a node that wrote a line moves its children one level in; hidden wrappers leave
            // no gap in the indent.
            child_depth = item.depth + 1;
            // A text that repeats the node's name or value says nothing new.
            child_parent = value.empty() ? name : value;
        }
        const json::value* children = node.if_contains("childIds");
        if (!children || !children->is_array())
            continue;
        const json::array& ids = children->get_array();
        // Pushed from last to first, because the stack returns the latest entry first: for
        // children 2 and 3, 3 goes in before 2, so 2 and its whole subtree are written before 3.
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
            const std::string id = it->is_string() ? std::string(it->get_string()) : json::serialize(*it);
            // A child id with no node in the array is skipped, and the rest of the tree is still
            // written.
            if (auto found = index.by_id.find(id); found != index.by_id.end())
                stack.push_back({found->second, child_depth, child_parent});
        }
    }
}

// Gives 0 for a node without a DOM node behind it. render_ax_tree uses 0 for "no element asked
// for", so 0 must never be matched as a real id.
std::int64_t ax_backend_id(const json::object& node)
{
    const json::value* id = node.if_contains("backendDOMNodeId");
    return id && id->is_int64() ? id->get_int64() : 0;
}

// Checks whether the first element of `sel` can take the action, scrolling
// it into view; {x, y} of its centre, {wait: why not yet}, or {error: why
// never}.
constexpr const char* ACTIONABLE_JS = R"JS((async (sel, mode) => {
  let el;
  try { el = document.querySelector(sel); } catch (e) { return {error: String(e && e.message || e)}; }
  if (!el) return {wait: 'element not found'};
  if (mode === 'fill') {
    const tag = el.tagName;
    if (!(tag === 'INPUT' || tag === 'TEXTAREA' || el.isContentEditable))
      return {error: 'Element is not an <input>, <textarea> or [contenteditable] element'};
    const fixed = ['checkbox', 'radio', 'file', 'submit', 'button', 'reset', 'image', 'range', 'color'];
    if (tag === 'INPUT' && fixed.includes(el.type))
      return {error: 'Input of type "' + el.type + '" cannot be filled'};
  }
  if (!el.isConnected) return {wait: 'element is not attached'};
  const shown = () => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  if (!shown()) return {wait: 'element is not visible'};
  el.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});
  const frame = () => new Promise(r => { requestAnimationFrame(() => r()); setTimeout(r, 100); });
  await frame();
  const a = el.getBoundingClientRect();
  await frame();
  const b = el.getBoundingClientRect();
  if (a.x !== b.x || a.y !== b.y || a.width !== b.width || a.height !== b.height)
    return {wait: 'element is not stable'};
  if (el.disabled || el.closest('fieldset:disabled') || el.getAttribute('aria-disabled') === 'true')
    return {wait: 'element is not enabled'};
  if (mode === 'fill' && (el.readOnly || el.getAttribute('aria-readonly') === 'true'))
    return {wait: 'element is not editable'};
  const x = b.left + b.width / 2, y = b.top + b.height / 2;
  let hit = document.elementFromPoint(x, y);
  while (hit && hit.shadowRoot && hit !== el) {
    const inner = hit.shadowRoot.elementFromPoint(x, y);
    if (!inner || inner === hit) break;
    hit = inner;
  }
  if (!hit || !(hit === el || el.contains(hit)))
    return {wait: 'element does not receive pointer events at its centre'};
  // A link that downloads rather than navigates: the browser tells of the
  // download a few milliseconds after the click, with no navigation first.
  const link = el.closest('a[href], area[href]');
  const downloads = !!link && (link.hasAttribute('download') || /^blob:/i.test(link.href));
  return {x, y, downloads};
}))JS";

// Selects what the element holds, so that the insertion replaces it; sets an
// empty value itself (an empty insertion changes nothing) and the value of
// the input types that take no typing. True when the value is set already.
constexpr const char* FILL_PREPARE_JS = R"JS((sel, text) => {
  const el = document.querySelector(sel);
  el.focus();
  const direct = ['date', 'time', 'datetime-local', 'month', 'week'];
  if (text === '' || (el.tagName === 'INPUT' && direct.includes(el.type))) {
    if (el.isContentEditable) el.textContent = text; else el.value = text;
    el.dispatchEvent(new Event('input', {bubbles: true, composed: true}));
    el.dispatchEvent(new Event('change', {bubbles: true}));
    return true;
  }
  if (el.isContentEditable) {
    const range = document.createRange();
    range.selectNodeContents(el);
    const selection = getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  } else {
    el.select();
  }
  return false;
})JS";

// Sent after typed text, since inserting text brings input events while browsers normally hold the
// change event back until the field loses focus. An element removed meanwhile is passed over.
constexpr const char* FILL_CHANGE_JS =
    R"JS((sel) => { const el = document.querySelector(sel); if (el) el.dispatchEvent(new Event('change', {bubbles: true})); })JS";

} // namespace

// Decides from the text alone whether evaluate calls the script or evaluates it as an expression.
// "() => 1" and "function f() {}" are functions; "document.title" is not, nor is "(function()
// {})()", where a "(" and no arrow follows the first group.
bool is_function_text(std::string_view js)
{
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!js.empty() && space(js.front()))
        js.remove_prefix(1);
    // Matches a whole word only: "function(" passes, while "functionName()" does not, because an
    // identifier character follows.
    auto word = [&](std::string_view w) {
        return js.starts_with(w) && (js.size() == w.size() || !(std::isalnum(static_cast<unsigned char>(js[w.size()])) || js[w.size()] == '_' || js[w.size()] == '$'));
    };
    if (word("async")) {
        js.remove_prefix(5);
        while (!js.empty() && space(js.front()))
            js.remove_prefix(1);
    }
    if (word("function"))
        return true;
    // An arrow: "(...) =>" with balanced parentheses, or "name =>".
    std::size_t i = 0;
    // In "(a = f(1)) => a" the depth goes 1, 2, 1, 0, so the loop stops at the outer parenthesis,
    // at index 9. The step past it leaves i at 10, and after the space the arrow is found.
    if (!js.empty() && js.front() == '(') {
        int depth = 0;
        for (; i < js.size(); ++i) {
            if (js[i] == '(')
                ++depth;
            else if (js[i] == ')' && --depth == 0)
                break;
        }
        // The parentheses never closed, so there is no parameter list.
        if (i == js.size())
            return false;
        ++i;
    } else {
        // For "x => x + 1" this stops at index 1, after the name. Text that starts with no
        // identifier character, such as "[1, 2]" or an empty script, is no arrow.
        while (i < js.size() && (std::isalnum(static_cast<unsigned char>(js[i])) || js[i] == '_' || js[i] == '$'))
            ++i;
        if (i == 0)
            return false;
    }
    while (i < js.size() && space(js[i]))
        ++i;
    return js.substr(i).starts_with("=>");
}

// Renders the subtree of the element with the given backend id, or the whole document for id 0. An
// id that no node carries gives an empty text and not the whole document, so a caller never takes
// the page for the element.
std::string render_ax_tree(const json::array& nodes, std::int64_t backend_node_id)
{
    // The index is filled completely before rendering starts, so the nodes may stand in the array
    // in whatever order.
    AxIndex index;
    index.by_id.reserve(nodes.size());
    const json::object* start = nullptr;
    const json::object* root = nullptr;
    for (const json::value& v : nodes) {
        const json::object* node = v.if_object();
        if (!node)
            continue;
        index.by_id.emplace(ax_id(*node), node);
        // The root is the first node that names no parent.
        if (!root && !node->if_contains("parentId"))
            root = node;
        // Without the test for 0, a call for the whole document would start at the first node that
        // has no backend id, since ax_backend_id gives 0 for those too.
        if (!start && backend_node_id != 0 && ax_backend_id(*node) == backend_node_id)
            start = node;
    }
    std::string out;
    if (start) {
        ax_render_from(index, *start, out);
    } else if (root && backend_node_id == 0) {
        // The nodes are const, so the flag is set on a copy of the root. Its children are still
        // found through the index, and start at depth 0 because the root passes them up.
        json::object bare = *root;
        bare["ignored"] = true; // the document line itself is not shown
        ax_render_from(index, bare, out);
    }
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Evaluates an expression and returns the protocol's description of its result, not the bare
// value. With by_value the content is under "value"; without it, an object comes back as a handle
// under "objectId". A promise is awaited first, so async scripts give their final value.
asio::awaitable<json::object> Page::run_script(std::string expression, bool by_value)
{
    json::value reply;
    try {
        reply = co_await send("Runtime.evaluate", {{"expression", expression},
                                                   {"returnByValue", by_value},
                                                   {"awaitPromise", true},
                                                   {"userGesture", true}});
    } catch (const ScriptError&) {
        // Passed on unchanged; the other protocol errors go through rethrow_script_failure, so
        // callers see one type for a script that could not run.
        throw;
    } catch (const CdpError& error) {
        rethrow_script_failure(error, "Runtime.evaluate");
    }
    json::object* answer = reply.if_object();
    if (!answer)
        throw ScriptError("Runtime.evaluate: no result");
    // A script that throws still gets a successful reply, with the error in this member. It is
    // checked before the result, which can describe the thrown value and would pass for the
    // script's answer.
    if (const json::object* details = common::member_object(*answer, "exceptionDetails"))
        throw ScriptError(script_exception_message(*details));
    json::object* result = answer->if_contains("result") ? answer->at("result").if_object() : nullptr;
    if (!result)
        throw ScriptError("Runtime.evaluate: no result");
    co_return std::move(*result);
}

asio::awaitable<std::int64_t> Page::count(std::string selector)
{
    // The selector goes in as a quoted literal, so quotes inside it, as in a[rel="next"], do not
    // end the JS string. An invalid selector makes the script throw and ends in a ScriptError, not
    // in a count of 0.
    json::object result = co_await run_script("document.querySelectorAll(" + element_js_literal(selector) + ").length", true);
    const json::value* value = result.if_contains("value");
    co_return value && value->is_int64() ? value->get_int64() : 0;
}

asio::awaitable<std::string> Page::aria_snapshot(std::string selector)
{
    // The whole document: its tree from the root, three round trips fewer.
    if (selector == "html") {
        json::value whole = co_await send("Accessibility.getFullAXTree");
        const json::object* reply = whole.if_object();
        const json::value* nodes = reply ? reply->if_contains("nodes") : nullptr;
        co_return nodes && nodes->is_array() ? render_ax_tree(nodes->get_array(), 0) : std::string();
    }
    // Asked for as a handle and not by value, because the next command needs an object id. When
    // nothing matches, the script gives null, which has no object id, and the snapshot is empty.
    json::object element = co_await run_script("document.querySelector(" + element_js_literal(selector) + ")", false);
    const std::string object_id = common::member_string(element, "objectId");
    if (object_id.empty())
        co_return std::string();
    // Leads from the script's handle to the backend node id, the only key it shares with the
    // accessibility tree. The handle is released straight after; a failure there is ignored, as
    // the description is already held.
    json::value described = co_await send("DOM.describeNode", {{"objectId", object_id}});
    (void)co_await common::caught([](std::shared_ptr<Page> page, std::string id) -> asio::awaitable<void> {
        (void)co_await page->send("Runtime.releaseObject", {{"objectId", id}});
    }(shared_from_this(), object_id));
    std::int64_t backend = 0;
    if (const json::object* reply = described.if_object())
        if (const json::object* node = common::member_object(*reply, "node"))
            if (const json::value* id = node->if_contains("backendNodeId"); id && id->is_int64())
                backend = id->get_int64();
    json::value tree = co_await send("Accessibility.getFullAXTree");
    const json::object* reply = tree.if_object();
    const json::value* nodes = reply ? reply->if_contains("nodes") : nullptr;
    // The test for 0 matters here: render_ax_tree would take 0 as the whole document and return
    // far more than the element asked for.
    if (!nodes || !nodes->is_array() || backend == 0)
        co_return std::string();
    co_return render_ax_tree(nodes->get_array(), backend);
}

asio::awaitable<std::string> Page::content()
{
    // Gives the document as it stands now, with the changes made by scripts. outerHTML leaves out
    // the doctype, so it is serialized apart and put in front; a document without one gives only
    // its root element.
    json::object result = co_await run_script(
        "(() => { const d = document.doctype;"
        " const head = d ? new XMLSerializer().serializeToString(d) : '';"
        " const root = document.documentElement;"
        " return head + (root ? root.outerHTML : ''); })()",
        true);
    const json::value* value = result.if_contains("value");
    co_return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// Repeats ACTIONABLE_JS until the element can take the action, and returns the point to use. A
// reason that waiting cannot change ends at once in a ScriptError; running out of time ends in a
// CdpError that names the last reason for waiting.
asio::awaitable<Page::Target> Page::actionable(std::string selector, ActionKind kind,
                                                            std::chrono::steady_clock::duration timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The script text is already in parentheses, so adding the arguments calls it: (...)("#go",
    // 'click').
    const std::string check = std::string(ACTIONABLE_JS) + "(" + element_js_literal(selector) + ", "
                              + (kind == ActionKind::Fill ? "'fill'" : "'click'") + ")";
    // Stands in the timeout message if no pass brings a reason of its own, as when the page never
    // answers.
    std::string waiting = "element not found";
    // Each pass is bounded by what is left of the limit, a page that never
    // answers included.
    for (int pass = 0;; ++pass) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            break;
        std::optional<json::object> answer;
        // answer is passed by reference and filled inside the coroutine. It lives in this frame,
        // which waits for that coroutine, and it is made anew on each pass, so an old answer is
        // never read.
        auto failure = co_await common::caught([](std::shared_ptr<Page> page, std::string script,
                                                  std::optional<json::object>& out, std::chrono::steady_clock::duration limit) -> asio::awaitable<void> {
            out = co_await common::with_timeout(page->run_script(script, true), limit, "actionability");
        }(shared_from_this(), check, answer, left));
        if (failure) {
            try {
                // Rethrown to sort the failure by type: the time limit leaves the loop for the
                // common message below, a failed script on an open page is tried again, and other
                // errors go to the caller.
                std::rethrow_exception(failure);
            } catch (const common::TimeoutError&) {
                break;
            } catch (const ScriptError&) {
                // A document being replaced loses its context; check again.
                if (closed_)
                    throw;
            }
        } else if (const json::object* value = answer->contains("value") ? answer->at("value").if_object() : nullptr) {
            // Thrown outside the try block above, so the handler that retries ScriptErrors does
            // not catch it: an invalid selector or a checkbox to be filled fails without using up
            // the time limit.
            if (std::string error = common::member_string(*value, "error"); !error.empty())
                throw ScriptError(error);
            if (const json::value* x = value->if_contains("x")) {
                const json::value* y = value->if_contains("y");
                const json::value* downloads = value->if_contains("downloads");
                // The coordinates may arrive as whole numbers or fractions, 120 or 120.5, so both
                // are converted to double.
                if (x->is_number() && y && y->is_number())
                    co_return Target{x->to_number<double>(), y->to_number<double>(),
                                     downloads && downloads->is_bool() && downloads->get_bool()};
            }
            waiting = common::member_string(*value, "wait");
        }
        // The second pass follows the first without a pause, which suits an element that was just
        // about ready. Later passes are 100 ms apart, or less when less time is left.
        if (pass > 0) {
            const auto rest = deadline - std::chrono::steady_clock::now();
            co_await common::sleep_for(std::min<std::chrono::steady_clock::duration>(rest, std::chrono::milliseconds(100)));
        }
    }
    // Reads, for example, "Timeout 5000ms exceeded waiting for #go: element is not visible".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    throw CdpError("Timeout " + std::to_string(ms) + "ms exceeded waiting for " + selector + ": " + waiting);
}

asio::awaitable<bool> Page::click(std::string selector, std::chrono::steady_clock::duration timeout)
{
    // The point holds only while the layout stays as it was checked, so the mouse events follow
    // directly. The download flag is also read before the click, because afterwards the link may
    // be gone with its document.
    const auto [x, y, downloads] = co_await actionable(selector, ActionKind::Click, timeout);
    (void)co_await send("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
    // The browser makes the click event itself from a press and a release at the same point, so
    // both must be sent, in this order.
    for (const char* type : {"mousePressed", "mouseReleased"})
        (void)co_await send("Input.dispatchMouseEvent",
                            {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}});
    co_return downloads;
}

asio::awaitable<void> Page::fill(std::string selector, std::string text, std::chrono::steady_clock::duration timeout)
{
    (void)co_await actionable(selector, ActionKind::Fill, timeout);
    // Leaves the element focused with its content selected, which is what Input.insertText acts
    // on: it names no element and types into the focused one. If the element vanished after the
    // check, this script throws.
    json::object prepared = co_await run_script(std::string("(") + FILL_PREPARE_JS + ")(" + element_js_literal(selector) + ", "
                                                    + element_js_literal(text) + ")",
                                                true);
    // True means that the script has set the value and sent both events itself; going on would
    // insert the text and send the change event a second time.
    const json::value* done = prepared.if_contains("value");
    if (done && done->is_bool() && done->get_bool())
        co_return;
    (void)co_await send("Input.insertText", {{"text", text}});
    (void)co_await run_script(std::string("(") + FILL_CHANGE_JS + ")(" + element_js_literal(selector) + ")", true);
}

// Runs a script the caller wrote, either a function or an expression. Evaluating "() => 1" as an
// expression would give back the function itself, so a function's text is called instead, without
// arguments.
asio::awaitable<ScriptValue> Page::evaluate(std::string js)
{
    json::object result;
    if (is_function_text(js)) {
        // Runtime.callFunctionOn needs an object to tell it where to run. The handle of globalThis
        // serves for that and becomes the function's this.
        json::object global = co_await run_script("globalThis", false);
        const std::string object_id = common::member_string(global, "objectId");
        json::value reply;
        try {
            reply = co_await send("Runtime.callFunctionOn", {{"functionDeclaration", js},
                                                             {"objectId", object_id},
                                                             {"returnByValue", true},
                                                             {"awaitPromise", true},
                                                             {"userGesture", true}});
        } catch (const CdpError& error) {
            rethrow_script_failure(error, "Runtime.callFunctionOn");
        }
        json::object* answer = reply.if_object();
        if (!answer)
            throw ScriptError("Runtime.callFunctionOn: no result");
        if (const json::object* details = common::member_object(*answer, "exceptionDetails"))
            throw ScriptError(script_exception_message(*details));
        if (json::object* r = answer->if_contains("result") ? answer->at("result").if_object() : nullptr)
            result = std::move(*r);
    } else {
        result = co_await run_script(js, true);
    }
    ScriptValue out;
    // The three forms are told apart by which member is there: NaN comes only as unserializable
    // text, null has a value member holding JSON null, and undefined has just its type. So null
    // keeps the default kind and is not mixed up with undefined.
    if (std::string u = common::member_string(result, "unserializableValue"); !u.empty()) {
        out.kind = ScriptValue::Kind::Unserializable;
        out.unserializable = std::move(u);
    } else if (json::value* value = result.if_contains("value")) {
        out.value = std::move(*value);
    } else if (common::member_string(result, "type") == "undefined") {
        out.kind = ScriptValue::Kind::Undefined;
    }
    co_return out;
}

asio::awaitable<std::string> Page::screenshot(bool jpeg)
{
    json::value reply = co_await send("Page.captureScreenshot", {{"format", jpeg ? "jpeg" : "png"}});
    const json::object* answer = reply.if_object();
    const std::string data = answer ? common::member_string(*answer, "data") : std::string();
    // An empty image is reported as an error, so callers always get decoded image bytes or an
    // exception, never an empty string from a missing reply.
    if (data.empty())
        throw CdpError("Page.captureScreenshot: no image");
    co_return common::base64_decode(data);
}

// Moves by delta entries and waits for the document there. With no entry in that direction it
// returns normally and the page stays put, so a normal return does not prove that the page moved.
asio::awaitable<void> Page::history_step(int delta, std::chrono::steady_clock::duration timeout)
{
    json::value history = co_await send("Page.getNavigationHistory");
    const json::object* h = history.if_object();
    if (!h || !h->contains("currentIndex") || !h->contains("entries") || !h->at("entries").is_array())
        co_return;
    const std::int64_t index = h->at("currentIndex").to_number<std::int64_t>() + delta;
    const json::array& entries = h->at("entries").get_array();
    // At index 0 a step back gives -1, and at index 2 of 3 entries a step forward gives 3; both
    // stop here.
    if (index < 0 || index >= static_cast<std::int64_t>(entries.size()))
        co_return; // no entry there
    const json::object* entry = entries[static_cast<std::size_t>(index)].if_object();
    if (!entry || !entry->contains("id"))
        co_return;
    const std::string target = common::member_string(*entry, "url");
    // Taken before the command goes out, since the events of the new load can arrive before its
    // reply and would then be counted as old.
    const std::string before = loader_id_;
    const std::size_t loads_before = loads_;
    (void)co_await send("Page.navigateToHistoryEntry", {{"entryId", entry->at("id")}});
    auto self = shared_from_this();
    // A document from the back-forward cache, or an entry of the same
    // document, brings no new load: its address and a parsed document are
    // enough then.
    auto wait = [](std::shared_ptr<Page> page, std::string before_loader, std::size_t loads_seen,
                   std::string address) -> asio::awaitable<void> {
        // Polls every 50 ms instead of waiting on changed_, because the second test depends on a
        // script's answer and not only on page events.
        for (;;) {
            if (page->closed_)
                throw CdpError("page closed");
            // A full load needs a new loader, that loader's DOMContentLoaded, and a load counted
            // since the step began, so the old document cannot satisfy it.
            if (page->loader_id_ != before_loader && page->loaded(page->loader_id_) && page->loads_ > loads_seen)
                co_return;
            if (page->url_ == address) {
                auto state = co_await common::caught([](std::shared_ptr<Page> p) -> asio::awaitable<void> {
                    json::object r = co_await p->run_script("document.readyState", true);
                    const json::value* v = r.if_contains("value");
                    // Thrown only for the surrounding caught, which turns it into "not yet". A
                    // script that fails because its document is being replaced counts the same
                    // way.
                    if (!v || !v->is_string() || v->get_string() == "loading")
                        throw CdpError("loading");
                }(page));
                if (!state)
                    co_return;
            }
            co_await common::sleep_for(std::chrono::milliseconds(50));
        }
    };
    // The time limit covers only this wait; the label tells which of the two directions ran out of
    // time.
    co_await common::with_timeout(wait(self, before, loads_before, target), timeout,
                                  delta < 0 ? "go back" : "go forward");
}

asio::awaitable<void> Page::go_back(std::chrono::steady_clock::duration timeout) { return history_step(-1, timeout); }

asio::awaitable<void> Page::go_forward(std::chrono::steady_clock::duration timeout) { return history_step(1, timeout); }

asio::awaitable<void> Page::reload(std::chrono::steady_clock::duration timeout)
{
    // Both marks are read before the command, so a load that finishes before the reply still
    // counts as new.
    const std::size_t loads_before = loads_;
    const std::string before = loader_id_;
    (void)co_await send("Page.reload");
    auto self = shared_from_this();
    auto wait = [](std::shared_ptr<Page> page, std::string before_loader, std::size_t seen) -> asio::awaitable<void> {
        // The address stays the same on a reload, so only a new loader whose document has loaded
        // ends the wait. changed_ is set for other events too, hence the full test after each
        // wake-up; a page that closes ends the wait at once with an error.
        while (!(page->loader_id_ != before_loader && page->loads_ > seen && page->loaded(page->loader_id_))) {
            if (page->closed_)
                throw CdpError("page closed");
            co_await page->changed_.wait();
        }
    };
    co_await common::with_timeout(wait(self, before, loads_before), timeout, "reload");
}

} // namespace quorv_ai_agent_vyn::mcp_os::cdp
