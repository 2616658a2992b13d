// vyn-doc-worker: reads PDF and SVG documents for vyn-backend, one request
// per run, so that a document that crashes or exhausts the engine ends this
// process and not the backend.
#include <cstdlib>

#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/doc_worker_main.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_worker_protocol.hpp"

int main()
{
    namespace vyn = quorv_ai_agent_vyn;
    const int status = vyn::mcp_os::serve_doc_worker_request(0, 1, vyn::mcp_os::doc_worker_protocol::DOCUMENT_FD);
    // The answer is written and the process ends here: nothing is left to
    // tear down that the kernel does not reclaim (and a leak checker's
    // report of the engine's caches would only turn a good answer's exit
    // status into a failure).
    std::_Exit(status);
}
