/*
 * Turns notebook JSON into a short text view, or into a window on one cell's source. The bytes are
 * parsed into an arena, checked for UTF-8 and for an object at the root, and then shown either as
 * a header with the first cells or, when the limits name a cell, as that cell alone. Lengths,
 * offsets and caps count code points, while strings are cut in bytes, so each cut first converts
 * its count through cp_prefix_bytes. Notes gathered along the way tell the reader what was left
 * out and how to ask for it.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/notebook/ipynb_extract.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/binary_detect.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;

bool is_ipynb_path(std::string_view path)
{
    return path_has_suffix(path, ".ipynb");
}

// Serves for the wording of the error, and returns an empty string when the whole input decodes.
// Overlong forms, encoded surrogates and values past U+10FFFF are refused through the second
// byte's range: F4 90 80 80 fails because 90 exceeds 8F.
std::string utf8_decode_fault(std::string_view bytes)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF; // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;
            if (c == 0xED)
                hi = 0x9F; // no encoded surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            if (c == 0xF4)
                hi = 0x8F;
        }
        const char* reason = nullptr;
        if (len == 0) {
            reason = "invalid start byte";
        } else {
            for (std::size_t k = 1; k < len && reason == nullptr; ++k) {
                if (i + k >= n) {
                    reason = "unexpected end of data";
                    break;
                }
                const unsigned d = b[i + k];
                const bool ok = k == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
                if (!ok)
                    reason = "invalid continuation byte";
            }
        }
        if (reason != nullptr) {
            // The longest text, with a 20-digit position and the continuation reason, takes fewer
            // than 100 characters, so nothing is cut.
            char buf[120];
            std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", c, i, reason);
            return buf;
        }
        // Here len is 2 to 4, since a length of 0 has returned above; the loop therefore moves on
        // with every pass.
        i += len;
    }
    return {};
}

namespace {
namespace ipynb_slim {

// Added after a cut, on top of the cap: a source cut at 4000 characters is followed by this text
// in full.
constexpr std::string_view MARKER = "\n\u2026[truncated]";

// The text form of a value the view shows.
std::string text_form(const json::value& v)
{
    return common::py_str(v);
}

// A cell's source: an array's items joined as they are (each line carries
// its own line feed), none for null or absent, else the value's text form.
std::string _cell_source(const json::object& cell)
{
    const json::value* source = cell.if_contains("source");
    if (source == nullptr || source->is_null())
        return {};
    if (const json::array* lines = source->if_array()) {
        std::string out;
        for (const json::value& line : *lines)
            out += text_form(line);
        return out;
    }
    return text_form(*source);
}

// One cell's source, `limits.char_offset` characters in, cut at the
// source cap with a note that names where its rest begins.
IpynbSlim one_cell(const json::array& cells, std::int64_t index, const IpynbLimits& limits)
{
    // Checks the index before the cell is touched; a refusal carries the reason "range" and the
    // valid count, so the caller can correct the call.
    const auto total = static_cast<std::int64_t>(cells.size());
    if (index < 0 || index >= total)
        throw IpynbExtractError("range", "cell " + std::to_string(index) + " past end (the notebook has " +
                                             std::to_string(total) + " cells, numbered from 0)");
    // Stands in for an item that is no object, which is then shown as a code cell with an empty
    // source. It is static because a reference to it is kept.
    static const json::object empty_cell;
    const json::value& item = cells[static_cast<std::size_t>(index)];
    const json::object& cell = item.is_object() ? item.get_object() : empty_cell;
    const json::value* type = cell.if_contains("cell_type");
    const std::string type_text = type != nullptr && common::py_truthy(*type) ? text_form(*type) : std::string("code");
    std::string source = _cell_source(cell);
    // Taken before the erase below, because the range check, the note and the rest offset all
    // speak of the whole source.
    const std::size_t length = common::cp_len(source);
    const auto from = static_cast<std::size_t>(std::max<std::int64_t>(0, limits.char_offset));
    // Offset 0 is let through even for an empty source, so an empty cell can be shown; an offset
    // equal to the length is refused, as nothing is left there.
    if (from > 0 && from >= length)
        throw IpynbExtractError("range", "char_offset " + std::to_string(from) + " past the end of cell " +
                                             std::to_string(index) + ": its source has " + std::to_string(length) +
                                             " chars");
    source.erase(0, common::cp_prefix_bytes(source, from));
    const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(0, limits.max_source_chars));
    // The subtraction cannot wrap, since from is 0 or less than length. With 10000 characters,
    // offset 4000 and cap 4000, shown is 4000, the note says "source chars 4000-8000 of 10000" and
    // the next offset offered is 8000.
    const std::size_t shown = std::min(cap, length - from);
    source.resize(common::cp_prefix_bytes(source, shown));
    IpynbSlim slim;
    std::string note = "cell " + std::to_string(index) + " of " + std::to_string(total) + ", source chars " +
                       std::to_string(from) + "-" + std::to_string(from + shown) + " of " + std::to_string(length);
    if (from + shown < length)
        note += " \u2014 pass cell=" + std::to_string(index) + " char_offset=" + std::to_string(from + shown) +
                " for the rest";
    slim.notes.push_back(std::move(note));
    slim.notes.emplace_back("use NotebookEdit to mutate cells");
    slim.text = "### cell " + std::to_string(index) + " (" + type_text + ")\n" + source + "\n";
    return slim;
}

} // namespace ipynb_slim
} // namespace

// Checks come in a fixed order: syntax and encoding first, then the root's type, then the cells. A
// "cells" member that is absent or no array counts as no cells instead of an error.
IpynbSlim extract_ipynb_slim(std::string_view data, const IpynbLimits& limits)
{
    // Text that is no UTF-8 is refused as such, whatever its syntax. The
    // reader checks every byte it keeps (non-ASCII stands only inside
    // strings, each sequence decoded) and takes a lone surrogate's
    // three-byte form besides: so text it reads whole is UTF-8 unless it
    // holds such a form (ED A0..BF), found by a scan for ED bytes; only
    // text it refuses needs the full check, which also names the fault.
    const auto encoding_error = [&] {
        // A lambda, so the bytes are scanned for the fault only once a refusal is certain.
        return IpynbExtractError("encoding", "Invalid UTF-8 notebook: " + utf8_decode_fault(data));
    };
    // The notebook's tree is read, looked at and dropped: drawn from one
    // growing arena, it costs no allocation or release per value.
    json::monotonic_resource arena;
    json::value root(&arena); // the same storage, so the parsed value moves in
    try {
        root = common::loads(data, {}, &arena);
    } catch (const common::JsonDecodeError& e) {
        // Encoding wins over syntax: a text with both a stray comma and an FF byte is reported as
        // "encoding", not "corrupted".
        if (!common::is_valid_utf8(data))
            throw encoding_error();
        throw IpynbExtractError("corrupted", std::string("Invalid notebook JSON: ") + e.what());
    }
    for (const char* at = data.data(), *end = data.data() + data.size();;) {
        at = static_cast<const char*>(std::memchr(at, 0xED, static_cast<std::size_t>(end - at)));
        if (at == nullptr)
            break;
        // ED followed by 80..9F is a valid character (U+D000 to U+D7FF) and passes. The length
        // test keeps at[1] within the data.
        if (end - at > 1 && static_cast<unsigned char>(at[1]) >= 0xA0)
            throw encoding_error();
        ++at;
    }
    const json::object* notebook = root.if_object();
    if (notebook == nullptr)
        throw IpynbExtractError("corrupted", "Notebook root must be an object");

    // Static so that the reference bound below stays valid when the notebook has no array of
    // cells.
    static const json::array no_cells;
    const json::value* cells_value = notebook->if_contains("cells");
    const json::array& cells = cells_value != nullptr && cells_value->is_array() ? cells_value->get_array() : no_cells;
    const auto total = static_cast<std::int64_t>(cells.size());
    // Held at 0 from below, so a negative max_cells shows no cells and the loop does not run.
    const std::int64_t shown = std::max<std::int64_t>(0, std::min(total, limits.max_cells));

    IpynbSlim slim;
    // The single-cell view leaves early: it has no header and its own notes, and neither max_cells
    // nor max_total_chars applies to it.
    if (limits.cell)
        return ipynb_slim::one_cell(cells, *limits.cell, limits);
    if (total > limits.max_cells)
        slim.notes.push_back("showing first " + std::to_string(limits.max_cells) + " of " + std::to_string(total) +
                             " cells");
    slim.notes.emplace_back("slim view (sources only; pass mode=raw for full JSON)");
    slim.notes.emplace_back("use NotebookEdit to mutate cells");

    const json::value* nbformat = notebook->if_contains("nbformat");
    const json::value* minor = notebook->if_contains("nbformat_minor");
    // Missing format members still give a line: an empty object reads "nbformat=None.0" and
    // "cells=0". The count is that of the whole notebook, not of the cells shown.
    std::string text = "nbformat=" + (nbformat ? ipynb_slim::text_form(*nbformat) : std::string("None")) + "." +
                       (minor ? ipynb_slim::text_form(*minor) : std::string("0")) + "\ncells=" +
                       std::to_string(total) + "\n";
    // Pays for the cell blocks only, each with its heading, source and source-cut texts. The
    // header, the line feeds around blocks and the marker of a budget cut are not charged.
    std::int64_t budget = limits.max_total_chars;
    std::vector<std::int64_t> cut_cells;
    const auto source_cap = static_cast<std::size_t>(std::max<std::int64_t>(0, limits.max_source_chars));
    static const json::object empty_cell;
    for (std::int64_t i = 0; i < shown; ++i) {
        const json::value& item = cells[static_cast<std::size_t>(i)];
        const json::object& cell = item.is_object() ? item.get_object() : empty_cell;
        const json::value* type = cell.if_contains("cell_type");
        const std::string type_text = type != nullptr && common::py_truthy(*type) ? ipynb_slim::text_form(*type)
                                                                                   : std::string("code");
        std::string source = ipynb_slim::_cell_source(cell);
        bool cut = false;
        // Compared by code points, so a source of exactly source_cap characters stays whole and
        // one more causes a cut.
        if (common::cp_len(source) > source_cap) {
            source.resize(common::cp_prefix_bytes(source, source_cap));
            source += ipynb_slim::MARKER;
            cut = true;
            cut_cells.push_back(i);
        }
        std::string block = "### cell " + std::to_string(i) + " (" + type_text + ")\n" + source;
        if (cut)
            block += "\n[source truncated]";
        // Tested at the next cell, not at the cut itself, so the note appears only if a further
        // cell goes unshown. With a budget of 20 and one long cell there is a marker but no note;
        // a second cell adds the note.
        if (budget <= 0) {
            slim.notes.emplace_back("total text budget exhausted");
            break;
        }
        const auto length = static_cast<std::int64_t>(common::cp_len(block));
        // The budget is positive here, so the cast to an unsigned size keeps its value.
        if (length > budget) {
            block.resize(common::cp_prefix_bytes(block, static_cast<std::size_t>(budget)));
            block += ipynb_slim::MARKER;
            budget = 0;
        } else {
            budget -= length;
        }
        text += '\n';
        text += block;
        text += '\n';
    }
    // Trims the end of the whole text, so only the last cell loses trailing white space. The
    // header opens with visible text, so the result is not empty.
    text.resize(common::rstrip_view(text).size());
    text += '\n';
    slim.text = std::move(text);
    if (!cut_cells.empty()) {
        std::string note = "sources cut at " + std::to_string(source_cap) + " chars in cell";
        note += cut_cells.size() > 1 ? "s " : " ";
        // At most ten cell numbers are listed and the rest counted: twelve cut cells give ten
        // numbers "and 2 more".
        for (std::size_t i = 0; i < cut_cells.size() && i < 10; ++i)
            note += (i > 0 ? ", " : "") + std::to_string(cut_cells[i]);
        if (cut_cells.size() > 10)
            note += " and " + std::to_string(cut_cells.size() - 10) + " more";
        // The offset equals the cap at which the source was cut, and one_cell counts in the same
        // code points, so its window starts at the first character left out here.
        note += " \u2014 pass cell=" + std::to_string(cut_cells.front()) + " char_offset=" +
                std::to_string(source_cap) + " for the rest of one";
        slim.notes.push_back(std::move(note));
    }
    return slim;
}

} // namespace quorv_ai_agent_vyn::mcp_os
