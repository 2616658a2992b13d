/*
 * Serves one request from start to finish: it reads the request, puts the limits in force, maps
 * the document and lets `run` pick the MuPDF call for the operation. Results leave as lettered
 * frames: 'C' for the page count, 'P' for a page, 'W' for a warning, 'E' for a failure and 'D' at
 * the end. `run` reports failure by throwing, and the serving function turns the exception into an
 * 'E' frame.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/doc_worker_main.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_worker_serve.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/mupdf_doc.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace proto = doc_worker_protocol;

namespace {

using doc_worker_serve::Answer;
using doc_worker_serve::MappedDocument;
using doc_worker_serve::Request;

void send_pages(Answer& answer, const std::vector<std::pair<std::int64_t, std::string>>& pages)
{
    for (const auto& [page, bytes] : pages)
        answer.frame('P', std::to_string(page), "-", bytes);
}

void run(const Request& request, std::string_view data, Answer& answer, std::vector<std::string>& warnings)
{
    if (request.op == proto::OP_COUNT) {
        const std::int64_t count = mupdf_doc::pdf_page_count(data, &warnings);
        answer.frame('C', std::to_string(count), "-", {});
    } else if (request.op == proto::OP_TEXT) {
        // The text road counts first, as the caller would: the count comes
        // with the pages.
        const std::int64_t count = mupdf_doc::pdf_page_count(data, &warnings);
        answer.frame('C', std::to_string(count), "-", {});
        // All pages are gathered before the first 'P' frame goes out, so a failure on a later page
        // leaves the caller with the count and the error but no pages.
        send_pages(answer, mupdf_doc::extract_pdf_pages_text(data, request.first, request.last, &warnings));
    } else if (request.op == proto::OP_IMAGES) {
        const std::int64_t count = mupdf_doc::pdf_page_count(data, &warnings);
        answer.frame('C', std::to_string(count), "-", {});
        send_pages(answer, mupdf_doc::render_pdf_pages(data, request.first, request.last, request.dpi, &warnings));
    } else if (request.op == proto::OP_SVG) {
        answer.frame('P', "1", "-", mupdf_doc::rasterize_svg(data, &warnings));
    } else {
        throw mupdf_doc::MupdfError("unknown operation");
    }
}

} // namespace

int serve_doc_worker_request(int in_fd, int out_fd, int document_fd)
{
    Request request;
    if (!doc_worker_serve::read_request(in_fd, request))
        return 2;
    // Must come before the document is mapped and parsed, so that both happen under the limits.
    doc_worker_serve::apply_limits_and_fault(request);

    Answer answer(out_fd);
    // Declared outside the try so that the handlers can still send what was collected before the
    // throw.
    std::vector<std::string> warnings;
    const auto send_warnings = [&] {
        for (const auto& w : warnings)
            answer.frame('W', "-", "-", w);
    };
    try {
        const MappedDocument document(document_fd);
        run(request, document.view(), answer, warnings);
        send_warnings();
    } catch (const PDFExtractError& e) {
        send_warnings();
        answer.frame('E', "pdf", e.reason(), e.what());
    } catch (const VisionReadError& e) {
        send_warnings();
        answer.frame('E', "vision", e.reason(), e.message());
    } catch (const std::bad_alloc&) {
        answer.frame('E', "engine", "-", "out of memory");
    } catch (const std::exception& e) {
        send_warnings();
        answer.frame('E', "engine", "-", e.what());
    }
    // Closes failed answers as well as good ones; status 3 is left for an answer whose ok() is
    // false.
    answer.frame('D', "-", "-", {});
    return answer.ok() ? 0 : 3;
}

} // namespace quorv_ai_agent_vyn::mcp_os
