/*
 * Carries one office read or edit across a process boundary and back, with both ends of the
 * exchange side by side so that their JSON shapes can be kept alike. On the backend's end a call
 * packs its arguments into a params object, the worker is run, and the answer is either rebuilt
 * into a result struct or thrown as a typed error. On the worker's end a memory budget is set, the
 * params are parsed, the reader or writer runs, and its result or exception is flattened into
 * strings. The operation's name joins the two ends: it picks the core to run, the error to throw
 * and the wording of a refusal. Nothing is kept here between calls.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/office/office_worker.hpp"

#include <exception>
#include <new>
#include <optional>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/doc_worker.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/docx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_extract.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;

namespace {

// The operations, each named after the error kind its failures carry.
constexpr std::string_view OP_DOCX = "docx";
// These names travel to the worker program as the request's operation, so both programs must agree
// on the spelling; a name that is_office_op does not know is answered there as an unknown
// operation.
constexpr std::string_view OP_XLSX = "xlsx";
constexpr std::string_view OP_PPTX = "pptx";
// From here on the operations edit: their errors carry no reason, and their answers bring a
// package beside the record.
constexpr std::string_view OP_DOCX_REPLACE = "docx_replace";
constexpr std::string_view OP_XLSX_SET = "xlsx_set";
constexpr std::string_view OP_PPTX_EDIT = "pptx_edit";

// What each operation's refusals say first, as its reader or writer words
// a document it cannot open.
std::string_view open_prefix(std::string_view op)
{
    if (op == OP_DOCX || op == OP_DOCX_REPLACE)
        return "Failed to open DOCX: ";
    if (op == OP_XLSX)
        return "Failed to open XLSX: ";
    if (op == OP_XLSX_SET)
        return "Failed to open workbook: ";
    // Serves both PPTX operations, and is also what a name that matched none of the tests above
    // would get.
    return "Failed to open PPTX: ";
}

// The operation's own error type, for a failure of `reason` ("-" for a
// writer) and `message`.
[[noreturn]] void throw_office_error(std::string_view op, const std::string& reason, const std::string& message)
{
    if (op == OP_DOCX)
        throw DocxExtractError(reason, message);
    if (op == OP_XLSX)
        throw XlsxExtractError(reason, message);
    if (op == OP_PPTX)
        throw PptxExtractError(reason, message);
    if (op == OP_DOCX_REPLACE)
        throw DocxReplaceError(message);
    if (op == OP_XLSX_SET)
        throw XlsxSetError(message);
    // Whatever is left becomes a PptxEditError, so a new operation needs its own test above this
    // line. The three writers' errors take the message alone; the reason passed for them is
    // dropped here.
    throw PptxEditError(message);
}

// --- Records as JSON ----------------------------------------------------------------

json::array string_array(const std::vector<std::string>& items)
{
    json::array out;
    out.reserve(items.size());
    for (const auto& item : items)
        out.emplace_back(item);
    return out;
}

// as_array and as_string throw on a value of another kind, so a list of the wrong shape ends in an
// exception and not in a shortened list.
std::vector<std::string> strings_of(const json::value& value)
{
    std::vector<std::string> out;
    for (const json::value& item : value.as_array())
        out.emplace_back(item.as_string());
    return out;
}

// Throws when the key is absent or does not hold a string: a field that the sending end stopped
// writing shows up as an exception, not as an empty text.
std::string text_of(const json::object& o, std::string_view key)
{
    return std::string(o.at(key).as_string());
}

// The keys have to change together with those in docx_from, which looks each of them up with a
// throwing access.
json::object docx_record(const DocxMarkdown& doc)
{
    return {{"markdown", doc.markdown}, {"warnings", doc.warnings}, {"not_shown", doc.not_shown}};
}

DocxMarkdown docx_from(const json::object& o)
{
    // Filled by position, so the order follows the members of DocxMarkdown; three texts in a wrong
    // order would still compile.
    return DocxMarkdown{text_of(o, "markdown"), text_of(o, "warnings"), text_of(o, "not_shown")};
}

// Writes one object a sheet, with its rows as arrays of cell texts. Rows keep their own lengths: a
// sheet of {"a", "b"} and an empty row becomes [["a","b"],[]], and xlsx_from gives back the same
// shape.
json::object xlsx_record(const XlsxSheets& book)
{
    json::array sheets;
    sheets.reserve(book.sheets.size());
    for (const XlsxSheet& sheet : book.sheets) {
        json::array rows;
        rows.reserve(sheet.rows.size());
        for (const auto& row : sheet.rows)
            rows.emplace_back(string_array(row));
        json::object s;
        // A sheet without a name is written as null and not as "", so that xlsx_from can tell it
        // from a sheet whose name is empty.
        s["name"] = sheet.name ? json::value(*sheet.name) : json::value(nullptr);
        // Both values use the default storage, so the move hands the rows over instead of copying
        // a large tree.
        s["rows"] = std::move(rows);
        s["truncated"] = sheet.truncated;
        s["total_rows"] = sheet.total_rows;
        s["total_cols"] = sheet.total_cols;
        s["total_known"] = sheet.total_known;
        s["shown_rows"] = sheet.shown_rows;
        s["shown_cols"] = sheet.shown_cols;
        s["first_row"] = sheet.first_row;
        s["number"] = sheet.number;
        sheets.emplace_back(std::move(s));
    }
    // The extents cross as a list of their own. Nothing here pairs them with the sheets by
    // position, so the two lists may differ in length.
    json::array extents;
    extents.reserve(book.extents.size());
    for (const XlsxSheetExtent& e : book.extents)
        extents.emplace_back(json::object{{"name", e.name},
                                          {"number", e.number},
                                          {"chart", e.chart},
                                          {"total_rows", e.total_rows},
                                          {"total_cols", e.total_cols},
                                          {"total_known", e.total_known}});
    return {{"sheets", std::move(sheets)}, {"notes", string_array(book.notes)}, {"extents", std::move(extents)}};
}

// The inverse of xlsx_record: it must read each key that is written there, and it keeps the order
// of sheets, rows and cells.
XlsxSheets xlsx_from(const json::object& o)
{
    XlsxSheets book;
    for (const json::value& item : o.at("sheets").as_array()) {
        const json::object& s = item.as_object();
        XlsxSheet sheet;
        if (!s.at("name").is_null())
            sheet.name = text_of(s, "name");
        for (const json::value& row : s.at("rows").as_array())
            sheet.rows.push_back(strings_of(row));
        sheet.truncated = s.at("truncated").as_bool();
        // The parser stores a whole number that fits as int64, which is the kind as_int64 asks
        // for; a count sent as a fraction would throw.
        sheet.total_rows = s.at("total_rows").as_int64();
        sheet.total_cols = s.at("total_cols").as_int64();
        sheet.total_known = s.at("total_known").as_bool();
        sheet.shown_rows = s.at("shown_rows").as_int64();
        sheet.shown_cols = s.at("shown_cols").as_int64();
        sheet.first_row = s.at("first_row").as_int64();
        sheet.number = s.at("number").as_int64();
        book.sheets.push_back(std::move(sheet));
    }
    book.notes = strings_of(o.at("notes"));
    for (const json::value& item : o.at("extents").as_array()) {
        const json::object& e = item.as_object();
        // Filled by position again: the order has to be that of XlsxSheetExtent's members, and
        // swapping total_rows with total_cols would go unnoticed by the compiler.
        book.extents.push_back({text_of(e, "name"), e.at("number").as_int64(), e.at("chart").as_bool(),
                                e.at("total_rows").as_int64(), e.at("total_cols").as_int64(),
                                e.at("total_known").as_bool()});
    }
    return book;
}

// A slide's missing index crosses as null, since a number such as 0 could not be told from a real
// index.
json::object pptx_record(const PptxSlides& deck)
{
    json::array slides;
    slides.reserve(deck.slides.size());
    for (const PptxSlide& slide : deck.slides)
        slides.emplace_back(json::object{
            {"index", slide.index ? json::value(*slide.index) : json::value(nullptr)},
            {"text", slide.text},
            {"truncated", slide.truncated},
        });
    return {{"slides", std::move(slides)}, {"notes", string_array(deck.notes)}};
}

// Slides come back in the order of the array. They are not sorted by index, which may be absent.
PptxSlides pptx_from(const json::object& o)
{
    PptxSlides deck;
    for (const json::value& item : o.at("slides").as_array()) {
        const json::object& s = item.as_object();
        PptxSlide slide;
        if (!s.at("index").is_null())
            slide.index = s.at("index").as_int64();
        slide.text = text_of(s, "text");
        slide.truncated = s.at("truncated").as_bool();
        deck.slides.push_back(std::move(slide));
    }
    deck.notes = strings_of(o.at("notes"));
    return deck;
}

// Keeps what is unset apart from what is set: an edit of slide 2 without bullets travels with
// "slide": 2 and "bullets": null, and pptx_params_from leaves the bullets disengaged again.
json::object pptx_params(const PptxEditParams& p)
{
    const auto optional_int = [](const std::optional<std::int64_t>& v) {
        return v ? json::value(*v) : json::value(nullptr);
    };
    return {
        {"mode", p.mode},
        {"slide", optional_int(p.slide)},
        {"placeholder_idx", optional_int(p.placeholder_idx)},
        {"placeholder_type", p.placeholder_type},
        {"text", p.text},
        {"bullets", p.bullets ? json::value(*p.bullets) : json::value(nullptr)},
        {"layout", p.layout},
    };
}

// Runs in the worker within office_worker_answer's try block, so a missing key or a value of the
// wrong kind throws and is reported as an "engine" failure.
PptxEditParams pptx_params_from(const json::object& o)
{
    const auto optional_int = [&o](std::string_view key) -> std::optional<std::int64_t> {
        const json::value& v = o.at(key);
        return v.is_null() ? std::nullopt : std::optional<std::int64_t>(v.as_int64());
    };
    PptxEditParams p;
    p.mode = text_of(o, "mode");
    p.slide = optional_int("slide");
    p.placeholder_idx = optional_int("placeholder_idx");
    p.placeholder_type = text_of(o, "placeholder_type");
    p.text = text_of(o, "text");
    // An empty array is not null, so a request for an empty list of bullets stays different from
    // one that names no bullets.
    if (!o.at("bullets").is_null())
        p.bullets = o.at("bullets").as_array();
    p.layout = text_of(o, "layout");
    return p;
}

// Used at both ends, for the params in the worker and for the record in the backend. Throws when
// the text is not JSON or when its top level is not an object.
json::object parse_object(std::string_view text)
{
    json::parse_options options;
    // Without this option the parser would refuse the whole record over one text with bytes that
    // are not valid UTF-8.
    options.allow_invalid_utf8 = true; // texts cross as the reader made them
    return json::parse(text, {}, options).as_object();
}

// --- The backend's side ---------------------------------------------------------

struct Answered {
    json::object record;
    // answer_op fills this for the edits; the calls that read use the record alone.
    std::string package;
};

// Whether `op` reads (else it edits).
bool is_reader_op(std::string_view op)
{
    return op == OP_DOCX || op == OP_XLSX || op == OP_PPTX;
}

// Runs `op` in the worker and turns every failure into the operation's own
// error: the worker's reported failure with its reason; a worker that gave
// no answer as what happened to it (the reader or writer stopped, and why:
// a signal, a limit, the time-out), never as a verdict on the document it
// did not finish; a worker that cannot start as the document being too
// large to read here, which is why it was asked, with the reason it could
// not help.
Answered ask_worker(std::string_view op, std::string_view data, const json::object& params)
{
    OfficeWorkerAnswer answer = run_office_doc_worker(op, data, json::serialize(params));
    // Tested ahead of the plain stopped case, which would match too and would say that a reader
    // stopped although none had run. A DOCX read then fails with "Failed to open DOCX: too large
    // to read (in the backend; the office worker cannot start: ...)".
    if (answer.stopped && answer.not_started)
        throw_office_error(op, "corrupted",
                           std::string(open_prefix(op)) + std::string(OOXML_TOO_LARGE) +
                               " (in the backend; the office worker cannot start: " + *answer.stopped + ")");
    // Here the worker did start. The same reason goes to throw_office_error for readers and
    // writers, and the writers' errors leave it out.
    if (answer.stopped)
        throw_office_error(op, "corrupted",
                           std::string(open_prefix(op)) + "the office " + (is_reader_op(op) ? "reader" : "writer") +
                               " stopped before it answered (" + *answer.stopped + ")");
    if (answer.failure_kind) {
        // "engine" and "ooxml" are not operation names: they mark errors that belong to no single
        // reader or writer, and they are rebuilt as their own types whatever op was asked for. For
        // the other kinds the error type is chosen by op, not by the kind received.
        if (*answer.failure_kind == "engine")
            throw DocEngineError(answer.failure_message);
        if (*answer.failure_kind == "ooxml")
            throw OoxmlError(answer.failure_message);
        throw_office_error(op, answer.failure_reason, answer.failure_message);
    }
    // The parse is guarded because a record that is not a JSON object is a fault in the exchange;
    // the message says so and does not blame the document.
    try {
        return Answered{parse_object(answer.record), std::move(answer.package)};
    } catch (const std::exception& e) {
        throw_office_error(op, "corrupted",
                           std::string(open_prefix(op)) + "malformed answer of the office worker (" + e.what() + ")");
    }
}

// --- The worker's side ----------------------------------------------------------

OfficeOpAnswer answer_op(std::string_view op, std::string_view data, const json::object& params)
{
    // Runs one core and leaves its record as JSON text; a failure leaves as an exception for
    // office_worker_answer to sort. The params must hold the keys that the matching *_in_worker
    // call writes, since a missing one throws. The DOCX read looks at none.
    OfficeOpAnswer out;
    if (op == OP_DOCX) {
        out.record = json::serialize(docx_record(extract_docx_markdown(data)));
    } else if (op == OP_XLSX) {
        // Filled by position in the order of XlsxLimits, from the backend's values, so the
        // struct's own defaults play no part in the worker.
        const XlsxLimits limits{params.at("max_sheets").as_int64(), params.at("max_rows").as_int64(),
                                params.at("max_cols").as_int64(), text_of(params, "sheet"),
                                params.at("first_row").as_int64()};
        out.record = json::serialize(xlsx_record(extract_xlsx_sheets(data, limits)));
    } else if (op == OP_PPTX) {
        const PptxLimits limits{params.at("max_slides").as_int64(), params.at("max_chars_per_slide").as_int64(),
                                params.at("max_total_chars").as_int64()};
        out.record = json::serialize(pptx_record(extract_pptx_slides(data, limits)));
    } else if (op == OP_DOCX_REPLACE) {
        DocxReplacement done = replace_docx_text_bytes(data, text_of(params, "old"), text_of(params, "new"),
                                                       params.at("all").as_bool());
        out.record = json::serialize(json::object{{"replacements", done.replacements}, {"note", done.note}});
        // The package stays out of the JSON and goes as raw bytes in a member of its own, since a
        // ZIP's bytes are not text.
        out.package = std::move(done.package);
    } else if (op == OP_XLSX_SET) {
        XlsxCellsWrite done = set_xlsx_cells_bytes(data, params.at("cells").as_object(), text_of(params, "sheet"),
                                                   params.at("force").as_bool());
        out.record = json::serialize(json::object{
            {"sheet", done.sheet}, {"applied", done.applied}, {"formula_results_cleared", done.formula_results_cleared}});
        out.package = std::move(done.package);
    } else {
        // This branch takes every name not matched above, so the caller has to ask is_office_op
        // first, as serve_office_worker_request does.
        PptxEdited done = edit_pptx_bytes(data, pptx_params_from(params));
        out.record = json::serialize(done.result);
        out.package = std::move(done.package);
    }
    return out;
}

// Fills out and returns true when the exception is an Error, else returns false with out
// untouched. That lets office_worker_answer chain the calls with || and stop at the first match.
template <class Error>
bool take_error(const std::exception& e, std::string_view kind, OfficeOpAnswer& out)
{
    // The cast also matches a class derived from Error, so between related types the order of the
    // calls decides which kind is reported.
    const auto* error = dynamic_cast<const Error*>(&e);
    if (error == nullptr)
        return false;
    out.failure_kind = kind;
    // Decided at compile time: an error type that has reason() sends it, and one without sends
    // "-".
    if constexpr (requires { error->reason(); })
        out.failure_reason = error->reason();
    else
        out.failure_reason = "-";
    out.failure_message = error->what();
    return true;
}

void refuse_as_too_large(std::string_view op, OfficeOpAnswer& out)
{
    // Starts from a fresh answer, because the check after a successful run comes here with a
    // record and perhaps a package already filled in, and neither may go out with a refusal.
    out = OfficeOpAnswer{};
    out.failure_kind = op;
    out.failure_reason = op == OP_DOCX || op == OP_XLSX || op == OP_PPTX ? "corrupted" : "-";
    // The budget is 640 shifted left by 20 bits, so shifting it back prints "it needs more than
    // 640 MiB in memory".
    out.failure_message = std::string(open_prefix(op)) + std::string(OOXML_TOO_LARGE) + " (it needs more than " +
                          std::to_string(OFFICE_WORKER_XML_BUDGET >> 20) + " MiB in memory)";
}

} // namespace

DocxMarkdown extract_docx_markdown_in_worker(std::string_view data)
{
    return docx_from(ask_worker(OP_DOCX, data, {}).record);
}

XlsxSheets extract_xlsx_sheets_in_worker(std::string_view data, const XlsxLimits& limits)
{
    // The keys are those answer_op looks up for this operation. They are sent even when the caller
    // left the limits at their defaults.
    const json::object params{
        {"max_sheets", limits.max_sheets}, {"max_rows", limits.max_rows}, {"max_cols", limits.max_cols},
        {"sheet", limits.sheet},           {"first_row", limits.first_row}};
    return xlsx_from(ask_worker(OP_XLSX, data, params).record);
}

PptxSlides extract_pptx_slides_in_worker(std::string_view data, const PptxLimits& limits)
{
    const json::object params{{"max_slides", limits.max_slides},
                              {"max_chars_per_slide", limits.max_chars_per_slide},
                              {"max_total_chars", limits.max_total_chars}};
    return pptx_from(ask_worker(OP_PPTX, data, params).record);
}

DocxReplacement replace_docx_text_in_worker(std::string_view data, std::string_view old_string,
                                            std::string_view new_string, bool replace_all)
{
    const json::object params{{"old", old_string}, {"new", new_string}, {"all", replace_all}};
    Answered done = ask_worker(OP_DOCX_REPLACE, data, params);
    // The count and the note come from the record, the package from the bytes beside it.
    return DocxReplacement{std::move(done.package), done.record.at("replacements").as_int64(),
                           text_of(done.record, "note")};
}

XlsxCellsWrite set_xlsx_cells_in_worker(std::string_view data, const json::object& cells, std::string_view sheet,
                                        bool force)
{
    // The cells nest as an object, so their values keep their JSON kinds on the way: 1.5 arrives
    // as a double, 12345678901234 as an int64 and true as a boolean.
    const json::object params{{"cells", cells}, {"sheet", sheet}, {"force", force}};
    Answered done = ask_worker(OP_XLSX_SET, data, params);
    return XlsxCellsWrite{std::move(done.package), text_of(done.record, "sheet"), done.record.at("applied").as_int64(),
                          done.record.at("formula_results_cleared").as_bool()};
}

PptxEdited edit_pptx_in_worker(std::string_view data, const PptxEditParams& params)
{
    Answered done = ask_worker(OP_PPTX_EDIT, data, pptx_params(params));
    // The writer's result is a JSON object already and is handed on whole, so a key added by the
    // writer needs no change here.
    return PptxEdited{std::move(done.package), std::move(done.record)};
}

// Judges by the size each part claims, without building a tree. The comparison is strict and looks
// at one part at a time: with a budget of 100 MiB a part of exactly 50 MiB is still tried here,
// one byte more is not, and two parts of 40 MiB do not add up.
bool xml_part_past_in_process_budget(std::string_view data, std::string_view prefix)
{
    try {
        const OoxmlPackage package(data);
        for (const std::string& name : package.names())
            if (name.starts_with(prefix) && name.ends_with(".xml") &&
                package.claimed_size(name) > in_process_xml_budget(data.size()) / 2)
                return true;
    } catch (const std::exception&) {
    }
    return false;
}

// Has to list the same operations as answer_op: a name missing here is turned away before it gets
// there, and a name listed here alone would run as a PPTX edit.
bool is_office_op(std::string_view op)
{
    return op == OP_DOCX || op == OP_XLSX || op == OP_PPTX || op == OP_DOCX_REPLACE || op == OP_XLSX_SET ||
           op == OP_PPTX_EDIT;
}

OfficeOpAnswer office_worker_answer(std::string_view op, std::string_view data, std::string_view params) noexcept
{
    OfficeOpAnswer out;
    // Stands outside the try block so that the handlers can still ask whether the budget was met
    // after the reader's objects are gone.
    const XmlMemoryBudget budget(OFFICE_WORKER_XML_BUDGET);
    try {
        // Empty params count as an empty object, since the parser does not accept an empty text.
        out = answer_op(op, data, params.empty() ? json::object{} : parse_object(params));
        // A normal return is not enough: if the budget was met without an exception reaching this
        // point, the result cannot be taken as complete and is replaced by the refusal.
        if (budget.exceeded())
            refuse_as_too_large(op, out);
    } catch (const std::bad_alloc&) {
        // This handler has to come before the one for std::exception, from which bad_alloc
        // derives; otherwise running out of memory would be reported as an "engine" failure.
        refuse_as_too_large(op, out);
    } catch (const std::exception& e) {
        // A refusal of the budget is the reader's own error when the parse
        // met it (it names the part); any other failure once the budget was
        // met stems from it.
        if (budget.exceeded() && std::string_view(e.what()).find(OOXML_TOO_LARGE) == std::string_view::npos) {
            refuse_as_too_large(op, out);
            return out;
        }
        // The kind sent is that of the error's type. The calls stop at the first match, and an
        // exception that is none of these types goes on to the "engine" answer below.
        if (take_error<DocxExtractError>(e, OP_DOCX, out) || take_error<XlsxExtractError>(e, OP_XLSX, out) ||
            take_error<PptxExtractError>(e, OP_PPTX, out) || take_error<DocxReplaceError>(e, OP_DOCX_REPLACE, out) ||
            take_error<XlsxSetError>(e, OP_XLSX_SET, out) || take_error<PptxEditError>(e, OP_PPTX_EDIT, out) ||
            take_error<OoxmlError>(e, "ooxml", out))
            return out;
        // Takes errors with no type of their own here, such as a writer's plain runtime error for
        // a value no cell can take. The backend throws them as DocEngineError.
        out.failure_kind = "engine";
        out.failure_reason = "-";
        out.failure_message = e.what();
    } catch (...) {
        // The function is noexcept, so an exception that is not a std::exception would otherwise
        // end the process without an answer.
        out.failure_kind = "engine";
        out.failure_reason = "-";
        out.failure_message = "unknown failure";
    }
    return out;
}

} // namespace quorv_ai_agent_vyn::mcp_os
