// Office documents that are too large for the backend's own memory: the
// readers and the writers' in-memory cores run again in the office worker
// (vyn-office-worker, started by doc_worker.hpp's run_office_doc_worker on
// the document worker's protocol), under its limits.
//
// The backend reads and edits a document in its own process under an XML
// budget (XmlMemoryBudget: in_process_xml_budget a call, within the
// process's DOC_MEMORY_BUDGET for all calls and loaded documents at once,
// doc_memory.hpp); a call that meets
// it drops what it made and asks the office worker, which runs the same code
// under the larger OFFICE_WORKER_XML_BUDGET and the address-space limit of
// an office run. A document the worker cannot hold either is refused with the
// reader's or writer's own error saying it is "too large to read". Records
// cross the worker as JSON, one object a record, every field kept; errors
// keep their type and reason.
//
// Threads: any; the *_in_worker calls block (call them on a worker thread).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/docx_mutate.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_package.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_mutate.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_mutate.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

/// XML memory of one office operation in the worker.
inline constexpr std::size_t OFFICE_WORKER_XML_BUDGET = std::size_t{640} << 20;

/// Whether the package in `data` holds an XML part whose name starts with
/// `prefix` and whose text alone claims half its in-process budget
/// (in_process_xml_budget of the package's size): a tree
/// made of it would not fit, and trying first would only cost the time of
/// the attempt.
/// False for bytes that do not open (the reader itself says why).
[[nodiscard]] bool xml_part_past_in_process_budget(std::string_view data, std::string_view prefix);

/// Runs `local` under the in-process XML budget of a document of `size`
/// bytes (in_process_xml_budget, and what the process's document memory
/// has left beside the calls in flight), unless `too_large` says at once
/// that it cannot fit. When the budget is met, whatever `local` made or threw is dropped
/// and `remote` (the same work in the worker) answers instead; otherwise
/// `local`'s result or failure stands. `own_room` is memory the call has
/// reserved of the process's document memory and that `local` leaves
/// unused: its XML may take that much beside what the other calls leave.
template <class Local, class Remote>
auto within_xml_budget_or(std::size_t size, Local&& local, Remote&& remote, bool too_large = false,
                          std::size_t own_room = 0) -> decltype(local())
{
    if (!too_large) {
        const std::size_t limit = in_process_xml_budget(size);
        XmlMemoryBudget budget(limit, DOC_MEMORY_BUDGET + own_room);
        try {
            if constexpr (std::is_void_v<decltype(local())>) {
                local();
                if (!budget.exceeded())
                    return;
            } else {
                auto result = local();
                if (!budget.exceeded())
                    return result;
            }
        } catch (...) {
            if (!budget.exceeded())
                throw;
        }
    }
    return remote();
}

// --- The backend's side: each throws its reader's or writer's error. ---------------

[[nodiscard]] DocxMarkdown extract_docx_markdown_in_worker(std::string_view data);
[[nodiscard]] XlsxSheets extract_xlsx_sheets_in_worker(std::string_view data, const XlsxLimits& limits);
[[nodiscard]] PptxSlides extract_pptx_slides_in_worker(std::string_view data, const PptxLimits& limits);
[[nodiscard]] DocxReplacement replace_docx_text_in_worker(std::string_view data, std::string_view old_string,
                                                          std::string_view new_string, bool replace_all);
[[nodiscard]] XlsxCellsWrite set_xlsx_cells_in_worker(std::string_view data, const boost::json::object& cells,
                                                      std::string_view sheet, bool force);
[[nodiscard]] PptxEdited edit_pptx_in_worker(std::string_view data, const PptxEditParams& params);

// --- The worker's side. -------------------------------------------------------------

/// True for the operations office_worker_answer serves.
[[nodiscard]] bool is_office_op(std::string_view op);

/// The worker's answer to one office operation: the record (JSON text) and
/// the new package of a writer, or the failure by its kind, reason ("-"
/// for a writer) and message.
struct OfficeOpAnswer {
    std::string record;
    std::string package;
    std::string failure_kind; ///< empty: no failure
    std::string failure_reason;
    std::string failure_message;
};

/// Runs `op` on `data` with `params` (JSON text) under
/// OFFICE_WORKER_XML_BUDGET; a document that meets it, or memory that runs
/// out, is the operation's "too large to read" refusal. Never throws.
[[nodiscard]] OfficeOpAnswer office_worker_answer(std::string_view op, std::string_view data,
                                                  std::string_view params) noexcept;

} // namespace quorv_ai_agent_vyn::mcp_os
