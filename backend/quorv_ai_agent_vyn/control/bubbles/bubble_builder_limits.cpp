// Bubble model: the limits that keep tool payloads small (body snapshots,
// slim arguments, slim results) and the macro report preview.
#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace {

/// A line feed and "…[truncated]".
constexpr std::string_view CUT_MARK = "\n\u2026[truncated]";
// Marks a cut inside a one-line value, where CUT_MARK would add a line of its own.
constexpr std::string_view ELLIPSIS = "\u2026";

// Arguments under other keys are dropped. The order here is also the order of the slim object's
// members, whatever the input's order was. The array size must match the list, as a larger size
// would leave empty keys at the end.
constexpr std::array<std::string_view, 23> KEPT_ARG_KEYS = {
    "path",   "command",       "file",       "pattern",    "glob",       "prompt",  "url",   "cwd",
    "query",  "session_id",    "job_id",     "title",      "offset",     "limit",   "line",  "context_lines",
    "old_string", "new_string", "content",   "head_limit", "name",       "macro",   "args",
};

// A detail of up to 220 code points stays whole. A longer one is cut to 217 and gets the ellipsis,
// so 300 become 218.
constexpr std::size_t MACRO_DETAIL_MAX = 220;
constexpr std::size_t MACRO_DETAIL_KEEP = 217;
constexpr std::size_t MACRO_PREVIEW_MAX = 1200;

// Puts line feeds between lines and none at the end. The count may exceed the number of lines, so
// callers can pass a limit without checking it.
std::string join_lines(const std::vector<std::string>& lines, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count && i < lines.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += lines[i];
    }
    return out;
}

bool is_multiline_key(std::string_view key)
{
    for (std::string_view k : MULTILINE_ARG_KEYS)
        if (k == key)
            return true;
    return false;
}

/// An argument value as text: containers as sorted one-line JSON with
/// non-ASCII kept, everything else by common::py_str ("None", "True",
/// digits, the shortest float text, strings as they are).
std::string arg_text(const boost::json::value& v)
{
    if (v.is_object() || v.is_array())
        return common::dumps(v, {.ensure_ascii = false, .sort_keys = true});
    return bubble_detail::py_str(v);
}

// Scalars and texts are not containers, so even an empty string gives false.
bool is_empty_container(const boost::json::value& v)
{
    if (const auto* o = v.if_object())
        return o->empty();
    if (const auto* a = v.if_array())
        return a->empty();
    return false;
}

} // namespace

// Cuts by lines first and by characters second, and sets truncated if either cut took place.
DetailBody limit_detail_body(std::string_view text)
{
    if (text.empty())
        return {};
    const std::vector<std::string> lines = common::splitlines(text);
    DetailBody out;
    // Counts the lines of the whole text, before any cut, so a reader of the snapshot can tell how
    // long the output really was.
    out.total_lines = static_cast<std::int64_t>(lines.size());
    out.body = join_lines(lines, DETAIL_MAX_LINES);
    out.truncated = lines.size() > DETAIL_MAX_LINES;
    // Few but very long lines pass the line limit and are caught here. Length is measured in code
    // points, not bytes.
    if (common::cp_len(out.body) > DETAIL_MAX_CHARS) {
        out.body = common::cp_truncate(out.body, DETAIL_MAX_CHARS);
        out.truncated = true;
    }
    if (out.truncated) {
        // Trailing whitespace goes first, so the mark follows the last visible text directly. The
        // mark comes on top of the limit, so a cut body can be slightly longer than
        // DETAIL_MAX_CHARS.
        out.body = common::rstrip(out.body);
        out.body += CUT_MARK;
    }
    return out;
}

DetailBody limit_detail_body(const boost::json::value& text)
{
    // A JSON string is passed on as a view, without a copy; other kinds are turned into text
    // first.
    if (const auto* s = text.if_string())
        return limit_detail_body(std::string_view(*s));
    return limit_detail_body(bubble_detail::text_or_empty(&text));
}

// Works on a copy and leaves the given result as it is. A null or otherwise falsy result starts
// from an empty object, while a truthy one that is not an object throws, since a body cannot be
// attached to it.
boost::json::object apply_result_body(const boost::json::value& result, const boost::json::value& text)
{
    boost::json::object copy;
    if (const auto* obj = result.if_object())
        copy = *obj;
    else if (common::py_truthy(result))
        throw BubbleValueError("attach tool result body: the result is a " +
                               std::string(boost::json::to_string(result.kind())) + ", not an object");
    const DetailBody snapshot = limit_detail_body(text);
    // An empty text adds nothing, so a body already in the result stays.
    if (!snapshot.body.empty()) {
        // insert_or_assign keeps an existing key where it stands.
        copy.insert_or_assign("body", snapshot.body);
        if (snapshot.truncated) {
            copy.insert_or_assign("bodyTruncated", true);
            copy.insert_or_assign("bodyLines", snapshot.total_lines);
        }
    }
    return copy;
}

std::string slim_multiline_arg(std::string_view text)
{
    // Only one of the two limits does the cutting: text over the character limit is cut by
    // characters, and just the shorter text is checked for its number of lines.
    if (common::cp_len(text) <= MULTILINE_ARG_CHARS) {
        const std::vector<std::string> lines = common::splitlines(text);
        // Within both limits the original text is returned, with its own line endings and any
        // final one; the joined form below has plain line feeds.
        if (lines.size() <= MULTILINE_ARG_LINES)
            return std::string(text);
        std::string out = join_lines(lines, MULTILINE_ARG_LINES);
        out += CUT_MARK;
        return out;
    }
    std::string out = common::rstrip(common::cp_truncate(text, MULTILINE_ARG_CHARS));
    out += CUT_MARK;
    return out;
}

// Picks the kept keys and stores each value as text, so an offset of 5 becomes "5". The answer is
// null both for input that is not an object and when no key is left.
boost::json::value slim_tool_args(const boost::json::value& args)
{
    const auto* obj = args.if_object();
    if (obj == nullptr)
        return nullptr;
    boost::json::object slim;
    for (std::string_view key : KEPT_ARG_KEYS) {
        const auto* v = obj->if_contains(key);
        if (v == nullptr || v->is_null())
            continue;
        // Applies to "args" alone; an empty list under another kept key is stored as the text
        // "[]".
        if (key == "args" && is_empty_container(*v))
            continue;
        std::string text = arg_text(*v);
        if (key == "command") {
            // Commands are the card's headline; they stay whole.
        } else if (is_multiline_key(key)) {
            text = slim_multiline_arg(text);
        } else if (common::cp_len(text) > SINGLE_ARG_CHARS) {
            // The ellipsis is added after the cut, so the stored text is one code point longer
            // than SINGLE_ARG_CHARS.
            text = common::cp_truncate(text, SINGLE_ARG_CHARS);
            text += ELLIPSIS;
        }
        slim.emplace(key, std::move(text));
    }
    if (slim.empty())
        return nullptr;
    return slim;
}

// Reduces a result to preview, error, artifact_id and a limited body; other members are dropped. A
// result that is not an object becomes a plain preview text.
boost::json::value slim_tool_result(const boost::json::value& result)
{
    if (result.is_null())
        return nullptr;
    const auto* obj = result.if_object();
    if (obj == nullptr) {
        std::string text = bubble_detail::py_str(result);
        // A cut text gets an ellipsis here, whereas the preview of an object below is cut without
        // one.
        if (common::cp_len(text) > RESULT_PREVIEW_CHARS) {
            text = common::cp_truncate(text, RESULT_PREVIEW_CHARS);
            text += ELLIPSIS;
        }
        return boost::json::string(std::move(text));
    }
    boost::json::object slim;
    slim.emplace("preview", common::cp_truncate(common::member_text(*obj, "preview"), RESULT_PREVIEW_CHARS));
    // Written even when the result lacks them, then as null, so readers find both keys in each
    // slim object.
    slim.emplace("error", common::member_or_null(*obj, "error"));
    slim.emplace("artifact_id", common::member_or_null(*obj, "artifact_id"));
    // Only a real true counts; a text such as "true" sends the body through the limits below.
    const auto* cut = obj->if_contains("bodyTruncated");
    if (cut != nullptr && cut->is_bool() && cut->get_bool()) {
        // Already a cut snapshot: its line count is that of the whole output,
        // which cutting again would lose.
        slim.emplace("body", common::member_or_null(*obj, "body"));
        slim.emplace("bodyTruncated", true);
        slim.emplace("bodyLines", common::member_or_null(*obj, "bodyLines"));
        return slim;
    }
    // Reached by bodies not yet marked as cut. bodyTruncated and bodyLines are added only when
    // this cut shortens the body, so their absence means it is whole.
    const DetailBody snapshot = limit_detail_body(common::member_or_null(*obj, "body"));
    if (!snapshot.body.empty()) {
        slim.emplace("body", snapshot.body);
        if (snapshot.truncated) {
            slim.emplace("bodyTruncated", true);
            slim.emplace("bodyLines", snapshot.total_lines);
        }
    }
    return slim;
}

// Turns a JSON report into a head line, a node count and one or two lines per node. Text that is
// not such a report comes back trimmed but otherwise unchanged and uncut.
std::string macro_report_preview(const boost::json::value& value)
{
    const std::string trimmed = common::strip(bubble_detail::text_or_empty(&value));
    if (trimmed.empty())
        return {};
    boost::json::value parsed;
    try {
        parsed = common::loads(trimmed);
    } catch (const common::JsonDecodeError&) {
        return trimmed;
    }
    const auto* report = parsed.if_object();
    const auto* nodes = report != nullptr ? report->if_contains("nodes") : nullptr;
    // JSON of another shape, such as a list or an object without a "nodes" array, is shown as the
    // text it came in.
    if (nodes == nullptr || !nodes->is_array())
        return trimmed;
    std::vector<std::string> lines;
    // "ok" is asked first and so wins if both flags are set; with neither, the run counts as
    // skipped.
    lines.emplace_back(common::member_flag(*report, "ok")       ? "ok"
                       : common::member_flag(*report, "failed") ? "failed"
                                                                : "skipped");
    // Counts all entries, including those that are not objects and get no line below.
    lines.push_back("nodes=" + std::to_string(nodes->get_array().size()));
    for (const auto& entry : nodes->get_array()) {
        const auto* node = entry.if_object();
        if (node == nullptr)
            continue;
        std::string status = common::member_text(*node, "status");
        if (status.empty())
            status = common::member_flag(*node, "ok") ? "ok" : "failed";
        // A node with id "n1", tool "read", no status, "ok" true and "ms" 12 gives "n1 read · ok
        // (12ms)". A missing id or tool is written as "None".
        std::string line = bubble_detail::py_str(common::member_or_null(*node, "id")) + ' ' +
                           bubble_detail::py_str(common::member_or_null(*node, "tool")) + " \u00b7 " + status;
        if (const auto* ms = node->if_contains("ms"); ms != nullptr && ms->is_number()) {
            const double v = ms->to_number<double>();
            if (v > 0)
                line += " (" + std::to_string(common::py_int(*ms)) + "ms)";
        } else if (ms != nullptr && ms->is_bool() && ms->get_bool()) {
            // A true counts as the number 1, as it does in Python; false adds nothing, like a
            // zero.
            line += " (1ms)";
        }
        lines.push_back(std::move(line));
        std::string detail;
        // The first key with any text wins, so an error hides the preview. Text of mere spaces
        // also ends the search and then leaves no detail line once stripped.
        for (std::string_view key : {"error", "skip_reason", "result_preview"}) {
            detail = common::member_text(*node, key);
            if (!detail.empty())
                break;
        }
        // Line feeds become spaces so that the detail takes up a single line under its node.
        for (auto& c : detail)
            if (c == '\n')
                c = ' ';
        detail = common::strip(detail);
        if (!detail.empty()) {
            if (common::cp_len(detail) > MACRO_DETAIL_MAX) {
                detail = common::cp_truncate(detail, MACRO_DETAIL_KEEP);
                detail += ELLIPSIS;
            }
            lines.push_back("  " + detail);
        }
    }
    // The whole report is capped at 1200 code points without a mark, so a long one may end in the
    // middle of a line.
    return common::cp_truncate(join_lines(lines, lines.size()), MACRO_PREVIEW_MAX);
}

} // namespace quorv_ai_agent_vyn::control
