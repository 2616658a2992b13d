/*
 * Changes one cell of a notebook file and stores the whole notebook again. The mode is checked
 * first, then the file is read, decoded and parsed, the edit is made on the tree in memory, and
 * the save comes last, so a refused edit throws before anything is written. The helpers turn a
 * given source into stored lines, validate the cell type, and keep the members that go with a
 * cell's type and the notebook's format version.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/notebook/notebook_edit.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/atomic_fs.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/notebook/ipynb_extract.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace {
namespace notebook_writer {

namespace json = boost::json;

// A value's text form; an integer kept past 64 bits as its digits.
std::string text_form(const json::value& v)
{
    if (const auto digits = common::big_integer_digits(v))
        return std::string(*digits);
    return common::py_str(v);
}

std::string normalised(std::string_view s)
{
    // Lets " Delete" and "Markdown " count as "delete" and "markdown"; text of white space alone
    // becomes empty.
    return common::lower(common::strip_view(s));
}

// The stored lines of a given source: an array item for item; a text that
// ends with a line feed cut after every line boundary, any other text at
// its line feeds only, each line keeping its terminator.
json::array _cell_source_list(const json::value& source)
{
    json::array lines;
    // Items are not split again: an item "b\nc" stays one line, and a number 3 is stored as "3".
    if (const json::array* items = source.if_array()) {
        lines.reserve(items->size());
        for (const json::value& item : *items)
            lines.emplace_back(text_form(item));
        return lines;
    }
    if (source.is_null())
        return lines;
    const std::string text = text_form(source);
    if (text.empty())
        return lines;
    // The final character decides the rule: "a\rb\n" gives "a\r" and "b\n", while "a\rb" stays a
    // single line.
    if (text.back() == '\n') {
        for (std::string& line : common::splitlines(text, common::KeepEnds::Yes))
            lines.emplace_back(line);
        return lines;
    }
    std::size_t start = 0;
    for (std::size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
        lines.emplace_back(std::string_view(text).substr(start, lf + 1 - start));
        start = lf + 1;
    }
    // The remainder is never empty, since a text ending in a line feed has returned above. "x =
    // 1\ny = 2" gives "x = 1\n" and then "y = 2".
    lines.emplace_back(std::string_view(text).substr(start));
    return lines;
}

bool is_code(const json::object& cell)
{
    const json::value* type = cell.if_contains("cell_type");
    return type != nullptr && type->is_string() && type->get_string() == "code";
}

// A code cell loses its outputs and execution count (members that exist
// keep their place); other cells stay as they are.
void _strip_outputs(json::object& cell)
{
    if (!is_code(cell))
        return;
    cell["outputs"] = json::array();
    cell["execution_count"] = nullptr;
}

// An integer member as a number; nullopt when absent or not an integer.
std::optional<std::int64_t> integer_member(const json::object& notebook, std::string_view key)
{
    const json::value* v = notebook.if_contains(key);
    if (v == nullptr)
        return std::nullopt;
    if (v->is_int64())
        return v->get_int64();
    // The parsed tree may hold a number as unsigned; one too large for int64 counts as no integer
    // here.
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->get_uint64());
    return std::nullopt;
}

// From format 4.5 on every cell carries an id (1 to 64 of [A-Za-z0-9_-],
// unique in the notebook); before it, a cell may carry none.
bool cells_have_ids(const json::object& notebook)
{
    const auto major = integer_member(notebook, "nbformat");
    const auto minor = integer_member(notebook, "nbformat_minor");
    // Format 4 without a readable minor counts as older than 4.5 and gets no ids; any major above
    // 4 gets them whatever the minor.
    return major && (*major > 4 || (*major == 4 && minor && *minor >= 5));
}

// Eight hex digits of a random UUID, as the format's own tools make them,
// drawn again while another cell has them.
std::string new_cell_id(const json::array& cells)
{
    // Only string ids of object cells are collected, since nothing else can equal a new one.
    std::set<std::string, std::less<>> taken;
    for (const json::value& cell : cells)
        if (const json::object* c = cell.if_object())
            if (const json::value* id = c->if_contains("id"); id && id->is_string())
                taken.emplace(id->get_string());
    while (true) {
        std::string id = common::uuid4();
        std::erase(id, '-');
        id.resize(8);
        if (!taken.contains(id))
            return id;
    }
}

// `last` is the highest index allowed: n - 1 for delete and replace, n for insert. An empty
// notebook therefore reads "(0..-1)" on delete.
std::string range_message(std::int64_t index, std::int64_t last, bool insert)
{
    return "cell_index " + std::to_string(index) + (insert ? " out of range for insert (0.." : " out of range (0..") +
           std::to_string(last) + ")";
}

// Returns the normalised name, which is what gets stored. White space alone is refused as '',
// while a wholly empty type is handled by the callers and does not reach this check.
std::string checked_type(std::string_view given)
{
    std::string type = normalised(given);
    if (type != "code" && type != "markdown" && type != "raw")
        throw NotebookEditError("cell_type must be code|markdown|raw, got " + common::py_repr(type));
    return type;
}

} // namespace notebook_writer
} // namespace

// Edits made in memory before a throw are simply dropped with the tree, so the checks may stand
// between the changes as long as the save stays last.
boost::json::object edit_notebook(const std::filesystem::path& path, const NotebookEditParams& params)
{
    namespace json = boost::json;
    using namespace notebook_writer;
    const std::string mode = normalised(params.mode);
    if (mode != "replace" && mode != "insert" && mode != "delete")
        throw NotebookEditError("mode must be replace|insert|delete, got " + common::py_repr(mode));

    const std::string data = read_workspace_document(path);
    // Checked before parsing, so bad bytes are reported as a decoding error even where the JSON is
    // broken too.
    if (!common::is_valid_utf8(data))
        throw std::runtime_error(utf8_decode_fault(data));
    json::value root;
    try {
        root = common::loads(data, {.keep_big_integers = true});
    } catch (const common::JsonDecodeError& e) {
        throw NotebookEditError(std::string("Invalid notebook JSON: ") + e.what());
    }
    json::object* notebook = root.if_object();
    if (notebook == nullptr)
        throw NotebookEditError("Notebook root must be an object");
    // The lookup adds a null "cells" member when there is none, and a value that is no array
    // becomes an empty one. Then n is 0, so only an insert can get as far as the save. The
    // reference points into the notebook object: adding members to it further down could move the
    // storage.
    json::value& cells_value = (*notebook)["cells"];
    if (!cells_value.is_array())
        cells_value = json::array();
    json::array& cells = cells_value.get_array();
    const auto n = static_cast<std::int64_t>(cells.size());

    if (mode == "delete") {
        if (!params.cell_index)
            throw NotebookEditError("cell_index required for delete");
        const std::int64_t index = *params.cell_index;
        if (index < 0 || index >= n)
            throw NotebookEditError(range_message(index, n - 1, false));
        cells.erase(cells.begin() + index);
    } else if (mode == "insert") {
        // Without an index a new cell goes first; an index equal to n appends.
        const std::int64_t at = params.cell_index.value_or(0);
        if (at < 0 || at > n)
            throw NotebookEditError(range_message(at, n, true));
        // Follows the range check, so with both a bad index and a bad type the index is reported.
        const std::string type = params.cell_type.empty() ? std::string("code") : checked_type(params.cell_type);
        // Members are stored in the order they are added: type, id if any, metadata, source, then
        // the code members.
        json::object cell;
        cell["cell_type"] = type;
        if (cells_have_ids(*notebook))
            cell["id"] = new_cell_id(cells);
        cell["metadata"] = json::object();
        cell["source"] = _cell_source_list(params.source);
        if (type == "code") {
            cell["outputs"] = json::array();
            cell["execution_count"] = nullptr;
        }
        cells.insert(cells.begin() + at, json::value(std::move(cell)));
    } else {
        if (!params.cell_index)
            throw NotebookEditError("cell_index required for replace");
        const std::int64_t index = *params.cell_index;
        if (index < 0 || index >= n)
            throw NotebookEditError(range_message(index, n - 1, false));
        json::value& slot = cells[static_cast<std::size_t>(index)];
        if (!slot.is_object())
            slot = json::object();
        json::object& cell = slot.get_object();
        // Set before the outputs are handled, because the steps below go by the new type: markdown
        // turned into code gains outputs, and code turned into markdown keeps the ones it had.
        if (!params.cell_type.empty())
            cell["cell_type"] = checked_type(params.cell_type);
        // Null leaves the stored source alone, whereas an empty string replaces it with an empty
        // list.
        if (!params.source.is_null())
            cell["source"] = _cell_source_list(params.source);
        if (!params.keep_outputs) {
            _strip_outputs(cell);
        } else if (is_code(cell)) {
            // Only missing members are added, so existing outputs and an execution count such as 3
            // survive.
            if (!cell.contains("outputs"))
                cell["outputs"] = json::array();
            if (!cell.contains("execution_count"))
                cell["execution_count"] = nullptr;
        }
    }

    const auto cell_count = static_cast<std::int64_t>(cells.size());
    // These options pair with keep_big_integers on the load: without both, long integers would not
    // come back as their digits.
    std::string out = common::dumps(root, {.ensure_ascii = false, .indent = 1, .escape_lone_surrogates = true,
                                           .big_integers = true});
    out += '\n';
    save_workspace_document(path, out);

    json::object result;
    result["ok"] = true;
    result["mode"] = mode;
    result["cell_count"] = cell_count;
    result["keep_outputs"] = params.keep_outputs;
    return result;
}

} // namespace quorv_ai_agent_vyn::mcp_os
