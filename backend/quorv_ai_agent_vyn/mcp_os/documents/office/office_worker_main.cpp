/*
 * Serves one request from start to end: reads it, puts the limits on the process, maps the
 * document and the params, runs the operation and writes the answer as tagged frames. A failure
 * goes out as an E frame, a success as a J frame with the record and, when there is a package, a B
 * frame after it. A D frame closes the answer in both cases.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/office/office_worker_main.hpp"

#include <new>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_worker_serve.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/office_worker.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

int serve_office_worker_request(int in_fd, int out_fd, int document_fd)
{
    doc_worker_serve::Request request;
    if (!doc_worker_serve::read_request(in_fd, request))
        return 2;
    // Comes before the mapping, so that the document and the params count against the limits too.
    doc_worker_serve::apply_limits_and_fault(request);

    doc_worker_serve::Answer answer(out_fd);
    try {
        const doc_worker_serve::MappedDocument document(document_fd);
        const doc_worker_serve::MappedDocument params(doc_worker_protocol::PARAMS_FD);
        const OfficeOpAnswer office = is_office_op(request.op)
                                          ? office_worker_answer(request.op, document.view(), params.view())
                                          : OfficeOpAnswer{.failure_kind = "engine",
                                                           .failure_reason = "-",
                                                           .failure_message = "unknown operation"};
        if (!office.failure_kind.empty()) {
            answer.frame('E', office.failure_kind, office.failure_reason, office.failure_message);
        } else {
            answer.frame('J', "-", "-", office.record);
            if (!office.package.empty())
                answer.frame('B', "-", "-", office.package);
        }
    } catch (const std::bad_alloc&) {
        // The document could not even be mapped under the limit.
        answer.frame('E', "engine", "-", "out of memory");
    }
    answer.frame('D', "-", "-", {});
    // A status of its own, apart from the 2 of an unreadable request.
    return answer.ok() ? 0 : 3;
}

} // namespace quorv_ai_agent_vyn::mcp_os
