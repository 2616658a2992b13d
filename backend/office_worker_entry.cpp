// vyn-office-worker: one office document request per run, for the backend
// (mcp_os/documents/office/office_worker.hpp).
#include <cstdlib>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_worker_protocol.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/office_worker_main.hpp"

int main()
{
    namespace vyn = quorv_ai_agent_vyn;
    const int status = vyn::mcp_os::serve_office_worker_request(0, 1, vyn::mcp_os::doc_worker_protocol::DOCUMENT_FD);
    // The answer is written; the kernel reclaims the rest.
    std::_Exit(status);
}
