// The document worker's side of one request (doc_worker_protocol.hpp): the
// whole of vyn-doc-worker's main. Runs MuPDF (mupdf_doc.hpp) in the
// worker's own process, under the limits the request names.
#pragma once

namespace quorv_ai_agent_vyn::mcp_os {

/// Reads the request from `in_fd`, the document from `document_fd`, writes
/// the answer to `out_fd`. Returns the process's exit status: 0 once an
/// answer is written (also one that reports a failure), 2 for a request it
/// cannot read.
int serve_doc_worker_request(int in_fd, int out_fd, int document_fd);

} // namespace quorv_ai_agent_vyn::mcp_os
