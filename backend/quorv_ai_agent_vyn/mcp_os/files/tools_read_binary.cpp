// The Read tool's second road: documents, images and other binary content.
#include "quorv_ai_agent_vyn/mcp_os/files/tools_read.hpp"

#include <variant>

#include "quorv_ai_agent_vyn/common/text/encodings.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/binary_detect.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/docx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/notebook/ipynb_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tool_args.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/pdf_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/tools_read_detail.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_extract.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;

namespace read_detail {

// Returns `data` itself when it is valid UTF-8, otherwise a view into `storage`, so the caller
// must keep both alive and unchanged for as long as it uses the result. A decoding failure gives
// nullopt, with the reason written to `fault` when that pointer is not null.
std::optional<std::string_view> decode_strict(std::string_view data, std::string_view encoding, std::string& storage,
                                              std::string* fault)
{
    // Only the comparison below uses this normalized copy: " UTF-8 " becomes "utf_8" and takes the
    // branch that copies nothing. The decoder further down gets the caller's own spelling. An
    // empty encoding counts as UTF-8.
    std::string name = common::lower(common::strip_view(encoding));
    for (char& c : name)
        if (c == '-' || c == ' ')
            c = '_';
    if (name.empty() || name == "utf_8" || name == "utf8" || name == "u8" || name == "utf") {
        if (common::is_valid_utf8(data))
            return data;
        if (fault != nullptr)
            *fault = utf8_decode_fault(data);
        return std::nullopt;
    }
    // Another encoding on the list: decoded strictly into UTF-8; a name not
    // on the list fails the call.
    try {
        // The decoded text has to live in the caller's string, because the returned view would
        // dangle if it pointed at a local.
        storage = common::decode_text(data, encoding);
        return storage;
    } catch (const common::CodecError& e) {
        // Just a CodecError becomes nullopt; anything else the decoder throws passes through to
        // the caller.
        if (fault != nullptr)
            *fault = e.what();
        return std::nullopt;
    }
}

} // namespace read_detail

namespace {

// Added after the cut and not counted in the cap, so a cut body is 13 characters longer than
// DOC_READ_MAX_CHARS.
constexpr std::string_view TRUNCATION_MARKER = "\n\u2026[truncated]";
// What a single notebook cell's answer holds besides its source: the
// header's notes and the cell's own line.
constexpr std::int64_t NOTEBOOK_CELL_ROOM = 200;
constexpr std::string_view BINARY_MESSAGE = "Binary file: body not returned as text. Use a dedicated tool if needed.";

struct Capped {
    std::string body;
    bool truncated = false;
};

// Lengths are counted in code points, not bytes, so a body of multi-byte characters may hold far
// more bytes than the cap's number. A body of exactly the cap's length is left uncut.
Capped cap_chars(std::string body)
{
    if (common::cp_len(body) <= static_cast<std::size_t>(DOC_READ_MAX_CHARS))
        return {std::move(body), false};
    // cp_prefix_bytes turns the character count into a byte count, so the cut falls between
    // characters and the result stays valid UTF-8. A plain resize to the cap could split a
    // multi-byte character.
    body.resize(common::cp_prefix_bytes(body, static_cast<std::size_t>(DOC_READ_MAX_CHARS)));
    body += TRUNCATION_MARKER;
    return {std::move(body), true};
}

// "[note; note]\nbody", with the character cap applied to the body and its
// note appended (CapBody::Yes), then the `trailing` notes.
enum class CapBody { No, Yes };

// Notes {"a", "b"} with trailing {"c"} and an uncut body x give "[a; b; c]\nx". The header itself
// is not counted in the cap. Callers that have already fitted their body and written their own cut
// note pass CapBody::No.
json::object header_result(std::vector<std::string> notes, std::string body, std::vector<std::string> trailing = {},
                           CapBody cap = CapBody::Yes)
{
    Capped capped = cap == CapBody::Yes ? cap_chars(std::move(body)) : Capped{std::move(body), false};
    if (capped.truncated)
        notes.push_back("truncated at " + std::to_string(DOC_READ_MAX_CHARS) + " chars");
    // Added after the cap's note, so remarks on the content come last in the header.
    notes.insert(notes.end(), trailing.begin(), trailing.end());
    std::string text = "[";
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (i > 0)
            text += "; ";
        text += notes[i];
    }
    text += "]\n";
    text += capped.body;
    return tool_result(text);
}

// Puts `prefix` in front of the text of the result's first block.
json::object prefixed(json::object result, std::string_view prefix)
{
    // Relies on the shape of a text result: a `content` array whose first block has a string
    // `text`. The other members are returned unchanged, so an error result stays an error with the
    // prefix in front.
    json::string& text = result["content"].as_array().at(0).as_object()["text"].as_string();
    std::string joined(prefix);
    joined += text;
    text = joined;
    return result;
}

// 3 and 3 give "3", 3 and 5 give "3-5". The notes paste this after pages=, so it must stay in a
// form that parse_pdf_page_range accepts.
std::string page_span(std::int64_t first, std::int64_t last)
{
    return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

// Holds the pages' text to the character cap at a page boundary, so that the
// next window starts at the first page not returned: the pages that fit
// whole stay, or a first page too long alone stays cut. Answers the note
// that says so, none when everything fits. `asked_last` is the window's
// last page; `entered` the characters of the first page passed over.
std::optional<std::string> cap_pdf_pages(const DocSeam& seam, std::vector<PdfPageText>& pages, std::string& content,
                                         std::int64_t asked_last, std::size_t entered)
{
    const auto cap = static_cast<std::size_t>(DOC_READ_MAX_CHARS);
    if (pages.empty() || common::cp_len(content) <= cap)
        return std::nullopt;
    // Each page's share of the text, its joiner to the one before included.
    std::size_t whole = 0;
    // The sum assumes that the formatter joins pages with two characters. If it does otherwise,
    // the loop that drops pages further down corrects the result.
    std::size_t used = 0;
    for (; whole < pages.size(); ++whole) {
        const std::size_t share = common::cp_len(seam.format_pdf_pages({pages[whole]})) + (whole > 0 ? 2 : 0);
        if (used + share > cap)
            break;
        used += share;
    }
    std::string note;
    const std::string limit = std::to_string(DOC_READ_MAX_CHARS);
    std::int64_t last_returned = 0;
    std::string rest; // where the rest of a cut page is read from
    // Not even the first page fits. It is cut rather than dropped, since an answer without any
    // page would leave the caller no way forward.
    if (whole == 0) {
        pages.resize(1);
        const std::string whole_page = seam.format_pdf_pages(pages);
        content = cap_chars(whole_page).body;
        // The cut page counts as returned, so the pages= hint starts at the one after it, and the
        // cut page's own remainder gets a separate hint through `rest`.
        last_returned = pages.front().page;
        note = "page " + std::to_string(last_returned) + " cut at " + limit + " chars";
        // The page's characters kept: the cap less the page's line and
        // whatever else the formatter puts around its text.
        const std::size_t around = common::cp_len(whole_page) - common::cp_len(common::rstrip_view(pages.front().text));
        // With a cap of 1000 and 20 characters around the text, 980 are kept and the hint says
        // char_offset=980. The call that follows it has entered=980, so its own hint says 1960.
        // Adding `entered` keeps the offsets counted from the start of the page instead of the
        // start of the remainder.
        const std::size_t kept = cap > around ? cap - around : 0;
        rest = "; the rest of page " + std::to_string(last_returned) + ": pages=" + std::to_string(last_returned) +
               " char_offset=" + std::to_string(entered + kept);
    } else {
        // Pages are dropped whole and the text is formatted again from those left, so no page ends
        // in the middle and the next window can start at a page number.
        pages.resize(whole);
        content = seam.format_pdf_pages(pages);
        // Stops at one page, so at least one is always returned and pages.back() below stays
        // valid.
        while (common::cp_len(content) > cap && pages.size() > 1) { // a formatter that joins its pages otherwise
            pages.pop_back();
            content = seam.format_pdf_pages(pages);
        }
        last_returned = pages.back().page;
        note = "returned " + page_span(pages.front().page, last_returned) + "; truncated at " + limit + " chars";
    }
    // If pages 1-10 were asked for and 1-4 fit, the hint is pages=5-10. There is no hint when the
    // last page asked for was returned.
    if (last_returned < asked_last)
        note += " \u2014 pass pages=" + page_span(last_returned + 1, asked_last) + " for more";
    return note + rest;
}

// Arguments are checked before the text is extracted, then the pages go through three steps: the
// first one is shortened by char_offset, the list is formatted, and cap_pdf_pages trims it. The
// header notes are written last, because they describe the pages that are left after trimming.
json::object read_pdf(std::string_view data, const json::object& args, const std::string& rel,
                      const std::string& pages_arg, bool as_images)
{
    if (const auto* line = args.if_contains("line"); line != nullptr && !line->is_null())
        return tool_result("line/context_lines apply to text files only; use pages for PDF", true);
    const auto seam = doc_seam();
    if (as_images) {
        // The image road hands `pages_arg` over unparsed and returns from this block in every
        // case, so the range checks and char_offset below apply to text reading alone.
        VisionOutcome built = seam->build_pdf_as_images_result(rel, data, pages_arg);
        if (auto* vision = std::get_if<VisionToolResult>(&built))
            return call_tool_result_from_vision(*vision);
        if (auto* map = std::get_if<json::object>(&built)) {
            const auto* ok = map->if_contains("ok");
            // Counts as a success only when `ok` is present, a boolean and true; a map without it
            // is reported as an error.
            return json_tool_result(*map, !(ok != nullptr && ok->is_bool() && ok->get_bool()));
        }
        // Reached when the outcome holds neither a vision result nor a map, so the caller still
        // gets a well-formed error.
        json::object fallback;
        fallback["ok"] = false;
        fallback["error"] = "render failed";
        return json_tool_result(fallback, true);
    }
    try {
        const std::int64_t page_count = seam->pdf_page_count(data);
        std::int64_t first = 1;
        std::int64_t last = PDF_DEFAULT_PAGES;
        if (!pages_arg.empty()) {
            // An unreadable range is refused here instead of falling back to the default pages,
            // which would answer with pages nobody asked for.
            const auto range = parse_pdf_page_range(pages_arg);
            if (!range)
                return tool_result("Invalid pages=" + common::py_repr(pages_arg) +
                                       "; use \"1-5\", \"3\", or \"10-20\"",
                                   true);
            first = range->first_page;
            last = range->last_page;
        }
        // An open-ended range has a marker instead of a last page. It must be replaced before the
        // width check below, which would otherwise take the marker for a page number. The
        // replacement gives exactly the largest width allowed.
        if (last == PDF_OPEN_ENDED_LAST_PAGE)
            last = first + PDF_MAX_PAGES_PER_READ - 1;
        // Both ends count, so 1-5 is five pages.
        if (last - first + 1 > PDF_MAX_PAGES_PER_READ)
            return tool_result("Page range exceeds maximum of " + std::to_string(PDF_MAX_PAGES_PER_READ) +
                                   " pages per request. Use a smaller pages range.",
                               true);
        std::vector<PdfPageText> pages = seam->extract_pdf_pages_text(data, first, last);
        // A page too long for one answer is read on from the character its
        // note names.
        std::size_t entered = 0;
        std::string entered_note;
        if (const json::value* given_offset = given(args, "char_offset")) {
            const std::int64_t value = common::py_int(*given_offset);
            if (value < 0)
                return tool_result("char_offset must be 0 or more", true);
            // An offset of 0 means the page from its start and adds no note. When no page was
            // extracted there is nothing to enter, so the offset is ignored.
            if (value > 0 && !pages.empty()) {
                std::string& text = pages.front().text;
                const std::size_t length = common::cp_len(text);
                // An offset equal to the length is refused too: on a page of 100 characters, 99
                // still returns the last one and 100 has nothing left.
                if (static_cast<std::size_t>(value) >= length)
                    return tool_result("(char_offset " + std::to_string(value) + " past the end of page " +
                                           std::to_string(pages.front().page) + ": it has " + std::to_string(length) +
                                           " chars)",
                                       true);
                entered = static_cast<std::size_t>(value);
                // Shortened in place, so the formatting and the cap below see the remainder alone.
                // The offset applies to the window's first page; later pages keep their full text.
                text.erase(0, common::cp_prefix_bytes(text, entered));
                entered_note = "page " + std::to_string(pages.front().page) + " from char " + std::to_string(entered) +
                               " of " + std::to_string(length);
            }
        }
        // Must come after the char_offset cut, or the passed-over characters would be printed and
        // counted against the cap.
        std::string content = seam->format_pdf_pages(pages);
        std::vector<std::string> notes{"PDF text extract (" + rel + ")"};
        if (!entered_note.empty())
            notes.push_back(entered_note);
        // The last page asked for is held to the document's real length: the default window of 10
        // on a 7-page file gives 7, so the hint never names pages that do not exist. A cut takes
        // precedence over the two notes below, since its text already says what was returned.
        if (std::optional<std::string> cut =
                cap_pdf_pages(*seam, pages, content, std::min(last, page_count), entered)) {
            notes.push_back(std::to_string(page_count) + " pages total; " + *cut);
        } else if (pages_arg.empty() && page_count > PDF_DEFAULT_PAGES) {
            notes.push_back("first " + std::to_string(PDF_DEFAULT_PAGES) + " of " + std::to_string(page_count) +
                            " pages; pass pages= for more");
        } else if (!pages.empty() && page_count > pages.back().page) {
            // A window that ends before the document does: pages=1-5 of 12 gives "12 pages total;
            // returned 1-5".
            notes.push_back(std::to_string(page_count) + " pages total; returned " +
                            std::to_string(pages.front().page) + "-" + std::to_string(pages.back().page));
        }
        bool any_text = false;
        for (const auto& page : pages)
            any_text = any_text || !common::strip_view(page.text).empty();
        std::vector<std::string> trailing;
        if (!any_text)
            trailing.push_back("no extractable text layer (scanned PDF?)");
        // cap_pdf_pages has already held the text to the cap. A cut page carries the truncation
        // marker beyond it, so capping again would cut the marker and add a second note.
        return header_result(std::move(notes), std::move(content), std::move(trailing), CapBody::No);
    } catch (const PDFExtractError& e) {
        return tool_result(e.what(), true);
    }
}

// There are three ways to read a notebook: mode=raw gives its JSON as numbered lines, `cell` gives
// one cell that char_offset can enter, and neither gives the slim extract of the whole. Raw mode
// is decided first and ignores `cell`.
json::object read_notebook(std::string_view data, const json::object& args, const std::string& rel,
                           const std::string& pages_arg, const std::string& mode)
{
    if (!pages_arg.empty())
        return tool_result("pages is only for PDF; use mode=raw for full notebook JSON", true);
    if (mode == "raw") {
        // Declared in this scope because `text` may point into it until read_text_body has built
        // its answer.
        std::string storage;
        const std::string encoding = common::member_text(args, "encoding");
        std::string fault;
        const std::optional<std::string_view> text = read_detail::decode_strict(data, encoding, storage, &fault);
        if (!text) // the text names UTF-8 whatever encoding was asked for
            return tool_result("Invalid UTF-8 notebook: " + fault, true);
        // Held to the documents' cap: a notebook's outputs can make its JSON
        // far longer than any answer.
        return prefixed(read_text_body(*text, args, static_cast<std::size_t>(DOC_READ_MAX_CHARS)),
                        "[ipynb raw JSON (" + rel + ")]\n");
    }
    IpynbLimits limits;
    if (const json::value* cell = given(args, "cell")) {
        // One cell gets nearly the whole cap for its source. The 200 characters held back leave
        // room for the lines around it, so that cap_chars in header_result does not cut source
        // that no char_offset hint would point to.
        limits.cell = common::py_int(*cell);
        if (const json::value* offset = given(args, "char_offset"))
            limits.char_offset = common::py_int(*offset);
        if (limits.char_offset < 0)
            return tool_result("char_offset must be 0 or more", true);
        // One cell's source fills the answer, its header lines aside.
        limits.max_source_chars = DOC_READ_MAX_CHARS - NOTEBOOK_CELL_ROOM;
    } else if (given(args, "char_offset") != nullptr) {
        // Without a cell there is no single text for the offset to count in, so it is refused
        // rather than ignored.
        return tool_result("char_offset on a notebook goes with cell (the cell it enters), or with mode=raw and offset",
                           true);
    }
    try {
        IpynbSlim slim = doc_seam()->extract_ipynb_slim(data, limits);
        std::vector<std::string> notes{"ipynb slim (" + rel + ")"};
        notes.insert(notes.end(), slim.notes.begin(), slim.notes.end());
        return header_result(std::move(notes), std::move(slim.text));
    } catch (const IpynbExtractError& e) {
        return tool_result(e.what(), true);
    }
}

// The vision reader is asked first. Its images are returned as they are and its failures as
// errors; in the remaining cases the answer describes the file by path, size and type without its
// content.
json::object read_other(std::string_view data, const std::string& rel, const std::string& pages_arg, DocKind kind)
{
    VisionOutcome vision = doc_seam()->vision_read_result(rel, data, pages_arg, false);
    if (auto* result = std::get_if<VisionToolResult>(&vision))
        return call_tool_result_from_vision(*result);
    if (auto* map = std::get_if<json::object>(&vision)) {
        const auto* ok = map->if_contains("ok");
        // A map whose `ok` is true is not returned itself: control falls through to the
        // description below.
        if (!(ok != nullptr && ok->is_bool() && ok->get_bool()))
            return json_tool_result(*map, true);
    }
    json::object payload;
    payload["path"] = rel;
    payload["binary"] = true;
    payload["byte_size"] = static_cast<std::int64_t>(data.size());
    payload["mime"] = guess_mime(rel, kind);
    payload["message"] = BINARY_MESSAGE;
    return json_tool_result(payload);
}

// The first of `names` given in `args` (tool_args.hpp's given); none when
// none is.
const char* given_argument(const json::object& args, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (given(args, name) != nullptr)
            return name;
    return nullptr;
}

std::string sheet_label(const XlsxSheetExtent& e)
{
    return std::to_string(e.number) + " " + common::py_repr(e.name);
}

// The chart test comes first because a chart has no row counts to report. Where the total is not
// known, the count is given as a lower bound and the columns are left out.
std::string extent_text(const XlsxSheetExtent& e)
{
    if (e.chart)
        return "chart";
    if (!e.total_known)
        return "at least " + std::to_string(e.total_rows) + " rows";
    return std::to_string(e.total_rows) + " rows \u00d7 " + std::to_string(e.total_cols) + " cols";
}

// "1-3, 5": the numbers, ascending, as spans.
std::string number_spans(const std::vector<std::int64_t>& numbers)
{
    // Each round extends j while the next number is exactly one higher, then prints i to j as one
    // span. For {1, 2, 3, 5} the first round stops at index 2 and gives "1-3", the second gives
    // "5". Unsorted input would just yield more and shorter spans.
    std::string out;
    for (std::size_t i = 0; i < numbers.size();) {
        std::size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1)
            ++j;
        out += (out.empty() ? "" : ", ") + page_span(numbers[i], numbers[j]);
        i = j + 1;
    }
    return out;
}

// A workbook's sheets held to the character cap at sheet and row
// boundaries: the sheets that fit whole stay; the first that does not keeps
// the rows that fit, with its size line; a first row too long alone is cut,
// `entered` characters into it. Answers the notes on what was left out and
// where it is read from; `sheets` keeps what is shown.
struct SheetsFit {
    std::string body;
    std::vector<std::string> notes;
    bool cut = false; ///< something read was left out
};

// Works in two stages: whole sheets are counted against the cap, then the first one that does not
// fit is reduced to its leading rows. Sheets after that one are dropped even if they are small
// enough, so the answer keeps the workbook's order without gaps.
SheetsFit fit_sheets(const DocSeam& seam, std::vector<XlsxSheet>& sheets, std::size_t entered)
{
    const auto cap = static_cast<std::size_t>(DOC_READ_MAX_CHARS);
    const std::string limit = std::to_string(DOC_READ_MAX_CHARS);
    SheetsFit fit;
    std::size_t used = 0;
    std::size_t kept = 0;
    for (; kept < sheets.size(); ++kept) {
        const std::string block = seam.format_xlsx_sheets_text({sheets[kept]});
        // The two extra characters stand for the joiner between sheets, which formatting a single
        // sheet does not show.
        const std::size_t share = common::cp_len(block) + (kept > 0 ? 2 : 0);
        if (used + share > cap)
            break;
        used += share;
    }
    if (kept < sheets.size()) {
        fit.cut = true;
        XlsxSheet& sheet = sheets[kept];
        const std::string name = sheet.name.value_or("");
        const std::size_t room = cap - used - (kept > 0 ? 2 : 0);
        const auto fits = [&](const XlsxSheet& s) { return common::cp_len(seam.format_xlsx_sheets_text({s})) <= room; };
        // The most rows that fit, found by halving: the formatter is the
        // table's, so each try formats the candidate.
        XlsxSheet trial = sheet;
        // Set before measuring, so that whatever the formatter prints for a cut sheet is already
        // part of the measured length.
        trial.truncated = true;
        std::size_t lo = 0;
        std::size_t hi = sheet.rows.size();
        while (lo < hi) {
            // Rounded up so that the search ends: with lo=0 and hi=1 it tries 1, whereas rounding
            // down would try 0 and set lo to 0 again without end. As mid is at least 1, hi = mid -
            // 1 cannot wrap below zero.
            const std::size_t mid = (lo + hi + 1) / 2;
            trial.rows.assign(sheet.rows.begin(), sheet.rows.begin() + static_cast<std::ptrdiff_t>(mid));
            trial.shown_rows = static_cast<std::int64_t>(mid);
            if (fits(trial))
                lo = mid;
            else
                hi = mid - 1;
        }
        const std::string quoted = common::py_repr(name);
        if (lo > 0) {
            // Rebuilt because the last candidate tried may have been one that did not fit.
            trial.rows.assign(sheet.rows.begin(), sheet.rows.begin() + static_cast<std::ptrdiff_t>(lo));
            trial.shown_rows = static_cast<std::int64_t>(lo);
            sheet = std::move(trial);
            ++kept;
            // With first_row=1 and 40 rows shown, next is 41: the note says the cut is after row
            // 40 and gives offset=41.
            const std::int64_t next = sheet.first_row + sheet.shown_rows;
            fit.notes.push_back("sheet " + quoted + " cut after row " + std::to_string(next - 1) + " at " + limit +
                                " chars \u2014 pass sheet=" + quoted + " offset=" + std::to_string(next) + " for more");
        } else if (kept == 0 && !sheet.rows.empty()) {
            // One row longer than the answer: its cells joined, cut.
            std::string joined;
            for (std::size_t c = 0; c < sheet.rows.front().size(); ++c)
                joined += (c > 0 ? "\t" : "") + sheet.rows.front()[c];
            // Formatting the row with one empty cell measures what the formatter adds around the
            // text; what is left of the room goes to the row's own characters.
            trial.rows = {{std::string{}}};
            trial.shown_rows = 1;
            const std::size_t frame = common::cp_len(seam.format_xlsx_sheets_text({trial}));
            const std::size_t keep = room > frame ? room - frame : 0;
            // The whole row becomes a single cell of tab-joined text, cut between characters.
            // read_xlsx joins cells the same way when it enters a row, and the two must stay alike
            // or the char_offset named in the note would land elsewhere.
            trial.rows = {{joined.substr(0, common::cp_prefix_bytes(joined, keep))}};
            sheet = std::move(trial);
            ++kept;
            fit.notes.push_back("row " + std::to_string(sheet.first_row) + " of sheet " + quoted + " cut at " + limit +
                                " chars \u2014 pass sheet=" + quoted + " offset=" + std::to_string(sheet.first_row + 1) +
                                " for more; its rest: sheet=" + quoted + " offset=" + std::to_string(sheet.first_row) +
                                " char_offset=" + std::to_string(entered + keep));
        }
        // A sheet of which no row fits after others is dropped here without a note of its own.
        // read_xlsx then finds its number missing and lists it as not shown.
        sheets.resize(kept);
    }
    fit.body = seam.format_xlsx_sheets_text(sheets);
    return fit;
}

// An empty `sheet` means all sheets, and several rules depend on that: char_offset needs a named
// sheet, and the upper limit on rows differs. The window is settled before the workbook is
// extracted, then fit_sheets holds the result to the cap.
json::object read_xlsx(std::string_view data, const json::object& args, const std::string& rel,
                       const std::string& pages_arg)
{
    if (!pages_arg.empty())
        return tool_result("pages is only for PDF; XLSX returns sheet grids", true);
    if (given(args, "line") != nullptr)
        return tool_result("line does not apply to XLSX: pass sheet= (a name or number) with offset/limit (rows)", true);
    XlsxLimits limits;
    limits.sheet = common::member_text(args, "sheet", {.blank = common::Blank::strip});
    const json::value* offset_arg = given(args, "offset");
    const json::value* limit_arg = given(args, "limit");
    std::int64_t entered = 0;
    if (const json::value* char_offset = given(args, "char_offset"))
        entered = common::py_int(*char_offset);
    if (limits.sheet.empty() && given(args, "char_offset") != nullptr)
        return tool_result("char_offset enters a row of one sheet: pass sheet= and offset= too", true);
    if (offset_arg != nullptr) {
        const std::int64_t offset = common::py_int(*offset_arg);
        if (offset < 0)
            return tool_result("offset counts a sheet's rows from 1", true);
        // Rows count from 1; an offset of 0 is accepted and read as 1.
        limits.first_row = std::max<std::int64_t>(1, offset);
    }
    // A row window applies to every sheet shown; one sheet may be read in
    // longer windows than all of them at once.
    if (limit_arg != nullptr)
        limits.max_rows = std::clamp<std::int64_t>(common::py_int(*limit_arg), 1,
                                                   limits.sheet.empty() ? XLSX_MAX_ROWS : DEFAULT_READ_LINES);
    if (entered < 0)
        return tool_result("char_offset must be 0 or more", true);
    try {
        const auto seam = doc_seam();
        XlsxSheets book = seam->extract_xlsx_sheets(data, limits);
        std::vector<std::string> notes{"XLSX extract (" + rel + ")", "use XlsxSetCells to edit (.xlsx only)"};
        notes.insert(notes.end(), book.notes.begin(), book.notes.end());
        if (!limits.sheet.empty() && book.sheets.size() == 1) {
            XlsxSheet& sheet = book.sheets.front();
            // The comparison uses at least 1, so an empty sheet read from row 1 is shown as empty,
            // while offset=2 on it is past the end. Without a known total the count is a lower
            // bound and cannot prove that the offset is too far.
            if (sheet.total_known && limits.first_row > std::max<std::int64_t>(sheet.total_rows, 1))
                return tool_result("(offset " + std::to_string(limits.first_row) + " past end; sheet " +
                                       common::py_repr(sheet.name.value_or("")) + " has " +
                                       std::to_string(sheet.total_rows) + " rows)",
                                   true);
            if (entered > 0) {
                // Entered part of the way into the window's first row.
                if (sheet.rows.empty())
                    return tool_result("char_offset " + std::to_string(entered) + " past the end of row " +
                                           std::to_string(sheet.first_row),
                                       true);
                std::string joined;
                for (std::size_t c = 0; c < sheet.rows.front().size(); ++c)
                    joined += (c > 0 ? "\t" : "") + sheet.rows.front()[c];
                const std::size_t length = common::cp_len(joined);
                if (static_cast<std::size_t>(entered) >= length)
                    return tool_result("(char_offset " + std::to_string(entered) + " past the end of row " +
                                           std::to_string(sheet.first_row) + ": it has " + std::to_string(length) +
                                           " chars)",
                                       true);
                // The remainder of this row replaces the whole window, so the rows after it are
                // left out even when `limit` asked for more; the note therefore names the offset
                // of the next row. Setting `truncated` also makes the sheet list below appear.
                sheet.rows = {{joined.substr(common::cp_prefix_bytes(joined, static_cast<std::size_t>(entered)))}};
                sheet.shown_rows = 1;
                sheet.truncated = true;
                notes.push_back("row " + std::to_string(sheet.first_row) + " from char " + std::to_string(entered) +
                                " of " + std::to_string(length) + " \u2014 pass offset=" +
                                std::to_string(sheet.first_row + 1) + " for the rows after it");
            }
        }
        // `entered` goes along so that, if the remainder is cut again, the next char_offset still
        // counts from the start of the row: entered at 500 with 900 more kept gives 1400.
        SheetsFit fit = fit_sheets(*seam, book.sheets, static_cast<std::size_t>(entered));
        notes.insert(notes.end(), fit.notes.begin(), fit.notes.end());
        // Every sheet named with its size whenever the answer does not hold
        // them all whole, and the road to the rest.
        bool partial = fit.cut || book.sheets.size() < book.extents.size();
        for (const XlsxSheet& sheet : book.sheets)
            partial = partial || sheet.truncated;
        if (partial && !book.extents.empty()) {
            std::vector<std::int64_t> shown;
            // Taken after fit_sheets has trimmed the list, so sheets dropped for length count as
            // not shown, just like those the extraction left out.
            for (const XlsxSheet& sheet : book.sheets)
                shown.push_back(sheet.number);
            std::vector<std::int64_t> unshown;
            std::string list = std::to_string(book.extents.size()) + (book.extents.size() == 1 ? " sheet: " : " sheets: ");
            for (std::size_t i = 0; i < book.extents.size(); ++i) {
                const XlsxSheetExtent& e = book.extents[i];
                list += (i > 0 ? ", " : "") + sheet_label(e) + " (" + extent_text(e) + ")";
                if (std::find(shown.begin(), shown.end(), e.number) == shown.end())
                    unshown.push_back(e.number);
            }
            if (!unshown.empty())
                list += "; not shown: " + number_spans(unshown);
            list += " \u2014 pass sheet= (a name or number) with offset/limit (rows) to read any of them";
            notes.push_back(std::move(list));
        }
        // context_lines changes nothing here and gets a note, whereas `line` is refused above
        // because it names a position the caller expects to see.
        if (const char* name = given_argument(args, {"context_lines"}))
            notes.push_back(std::string(name) + " does not apply to XLSX");
        return header_result(std::move(notes), std::move(fit.body));
    } catch (const XlsxExtractError& e) {
        return tool_result(e.what(), true);
    }
}

} // namespace

// Settles the display path, the kind and the shared arguments, then hands over to one reader per
// kind. Extraction errors of the document formats come back as error results, while other
// exceptions, such as those from a malformed number, leave the function.
json::object read_binary_file(const std::optional<std::filesystem::path>& path, std::string_view data,
                              const json::object& args, std::optional<std::string> rel_arg)
{
    std::string rel;
    if (rel_arg)
        rel = std::move(*rel_arg);
    else if (path)
        rel = path->lexically_relative(workspace_root()).generic_string();
    // Decided from both the display path and the content, so `rel` has to be settled first. With
    // neither a path nor a `rel` it is empty.
    const DocKind kind = detect_doc_kind(rel, data);
    // A mode or pages value given as a number reads as its digits.
    const std::string pages_arg = common::member_text(args, "pages", {.blank = common::Blank::strip});
    // Lowercased, so RAW and raw are the same. Of the readers below, the notebook's alone receives
    // it.
    const std::string mode = common::lower(common::member_text(args, "mode", {.blank = common::Blank::strip}));
    const bool as_images = common::member_flag(args, "as_images");
    if (as_images && kind != DocKind::Pdf)
        return tool_result("as_images applies to PDF files only", true);

    const auto seam = doc_seam();
    switch (kind) {
    case DocKind::Pdf: return read_pdf(data, args, rel, pages_arg, as_images);
    case DocKind::Docx:
        if (!pages_arg.empty())
            return tool_result("pages is only for PDF; use offset/limit on DOCX text extract", true);
        try {
            // The document becomes Markdown text first and then goes through the same window as a
            // text file, so offset, limit and line count lines of that Markdown, not paragraphs or
            // pages of the document.
            DocxMarkdown docx = seam->extract_docx_markdown(data);
            std::string head = "[DOCX text extract (" + rel + "); use DocxReplaceText to edit";
            if (!docx.not_shown.empty())
                head += "; not shown: " + docx.not_shown;
            head += "]\n";
            // The header is put in front after the window has been cut, so its length is not taken
            // from the cap and it carries no line number.
            return prefixed(read_text_body(docx.markdown, args, static_cast<std::size_t>(DOC_READ_MAX_CHARS)), head);
        } catch (const DocxExtractError& e) {
            return tool_result(e.what(), true);
        }
    case DocKind::Xlsx: return read_xlsx(data, args, rel, pages_arg);
    case DocKind::Pptx:
        if (!pages_arg.empty())
            return tool_result("pages is only for PDF; PPTX returns slide text", true);
        try {
            // Read with default limits and no window arguments; a long presentation is cut by the
            // character cap in header_result.
            PptxSlides slides = seam->extract_pptx_slides(data, PptxLimits{});
            std::string body = seam->format_pptx_slides_text(slides.slides);
            std::vector<std::string> notes{"PPTX extract (" + rel + ")", "use PptxEdit to mutate"};
            notes.insert(notes.end(), slides.notes.begin(), slides.notes.end());
            return header_result(std::move(notes), std::move(body));
        } catch (const PptxExtractError& e) {
            return tool_result(e.what(), true);
        }
    case DocKind::Ipynb: return read_notebook(data, args, rel, pages_arg, mode);
    case DocKind::Binary: break;
    }
    // Reached for DocKind::Binary, the one case that leaves the switch without returning.
    return read_other(data, rel, pages_arg, kind);
}

} // namespace quorv_ai_agent_vyn::mcp_os
