/*
 * Runs the four document editors through one template, edit_document, which settles the path,
 * applies the tool's own argument check, takes the lock for that document and then calls the
 * writer. Each tool supplies only a lambda that fills its writer's parameters, plus the writer's
 * error type. Refusals and exceptions raised while the parameters are built or the writer runs
 * come back as error results.
 */
#include "quorv_ai_agent_vyn/mcp_os/files/tools_doc_edit.hpp"

#include <sys/stat.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;

namespace {

// Keeps "not given" apart from 0: an absent or null member gives no value. Anything else goes
// through py_int, which takes "3" as 3 and 2.9 as 2 and throws on "three"; edit_document turns
// that into an error result.
std::optional<std::int64_t> optional_int_arg(const json::object& args, std::string_view key)
{
    const auto* v = args.if_contains(key);
    if (v == nullptr || v->is_null())
        return std::nullopt;
    return common::py_int(*v);
}

using Check = std::function<std::optional<std::string>(const json::object& args)>;
using Apply = std::function<json::object(const DocSeam& seam, const std::filesystem::path& path,
                                         const json::object& args)>;

// The steps every editing tool shares; `check` runs after the path checks
// and before the writer, `apply` builds the parameters and calls the writer.
template <class WriterError>
json::object edit_document(const json::object& args, std::string_view tool, const Check& check, const Apply& apply)
{
    const std::string path = common::member_text(args, "path");
    // Judged on the path as given, before it is resolved, so a protected path gets this answer
    // whether or not it exists.
    if (is_meta_protected(path))
        return tool_result("protected path: .plimo/meta", true);
    std::filesystem::path resolved;
    try {
        resolved = resolve_workspace_path(path, MetaRead::Refuse);
    } catch (const PathSandboxError& e) {
        return tool_result(e.what(), true);
    }
    struct stat st {};
    // A directory gets the same answer as a missing file. st_mode is read only after stat has
    // succeeded.
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return tool_result("file not found: " + resolved.string(), true);
    // An empty std::function, which is what {} gives, means that the tool has no check of its own.
    if (check) {
        if (auto refusal = check(args))
            return tool_result(*refusal, true);
    }
    const auto seam = doc_seam();
    // Keyed by the resolved path, not the argument, so different spellings that resolve alike
    // share one lock. It is held until the writer has returned, and refused calls never wait for
    // it.
    const FileEditLock edit_lock(resolved.string());
    // Handlers are tried in order, so the writer's own error stands first and its text is passed
    // on unchanged. Other exceptions, including those from reading arguments, get the tool's name
    // in front.
    try {
        return json_tool_result(apply(*seam, resolved, args));
    } catch (const WriterError& e) {
        return tool_result(e.what(), true);
    } catch (const std::exception& e) {
        return tool_result(std::string(tool) + " failed: " + e.what(), true);
    }
}

} // namespace

json::object tool_notebook_edit(json::object& args)
{
    return edit_document<NotebookEditError>(
        args, "NotebookEdit", {}, [](const DocSeam& seam, const std::filesystem::path& path, const json::object& a) {
            NotebookEditParams params;
            params.mode = common::member_text(a, "mode");
            params.cell_index = optional_int_arg(a, "cell_index");
            params.cell_type = common::member_text(a, "cell_type", {.fallback = "code"});
            // Handed over as whatever JSON it is, text or array of lines; when absent it stays
            // null.
            if (const auto* source = a.if_contains("source"))
                params.source = *source;
            params.keep_outputs = common::member_flag(a, "keep_outputs");
            return seam.edit_notebook(path, params);
        });
}

json::object tool_xlsx_set_cells(json::object& args)
{
    return edit_document<XlsxSetError>(
        args, "XlsxSetCells",
        [](const json::object& a) -> std::optional<std::string> {
            // Looks at the type alone: an empty object passes here and is left to the writer. This
            // check must run first, since the writer's lambda reads "cells" with at() and
            // as_object(), which throw on a missing or different value.
            const auto* cells = a.if_contains("cells");
            if (cells == nullptr || !cells->is_object())
                return "cells must be an object of A1 \u2192 value";
            return std::nullopt;
        },
        [](const DocSeam& seam, const std::filesystem::path& path, const json::object& a) {
            XlsxSetCellsParams params;
            params.cells = a.at("cells").as_object();
            params.sheet = common::member_text(a, "sheet");
            params.force = common::member_flag(a, "force");
            return seam.set_xlsx_cells(path, params);
        });
}

json::object tool_docx_replace_text(json::object& args)
{
    return edit_document<DocxReplaceError>(
        args, "DocxReplaceText", {}, [](const DocSeam& seam, const std::filesystem::path& path, const json::object& a) {
            DocxReplaceParams params;
            params.old_string = common::member_text(a, "old_string");
            params.new_string = common::member_text(a, "new_string");
            params.replace_all = common::member_flag(a, "replace_all");
            return seam.replace_docx_text(path, params);
        });
}

json::object tool_pptx_edit(json::object& args)
{
    return edit_document<PptxEditError>(
        args, "PptxEdit", {}, [](const DocSeam& seam, const std::filesystem::path& path, const json::object& a) {
            PptxEditParams params;
            params.mode = common::member_text(a, "mode");
            params.slide = optional_int_arg(a, "slide");
            params.placeholder_idx = optional_int_arg(a, "placeholder_idx");
            params.placeholder_type = common::member_text(a, "placeholder_type", {.blank = common::Blank::strip});
            params.text = common::member_text(a, "text");
            // Bullets that are not an array are dropped without an error, and the writer then sees
            // none.
            if (const auto* bullets = a.if_contains("bullets"); bullets != nullptr && bullets->is_array())
                params.bullets = bullets->as_array();
            params.layout = common::member_text(a, "layout");
            return seam.edit_pptx(path, params);
        });
}

} // namespace quorv_ai_agent_vyn::mcp_os
