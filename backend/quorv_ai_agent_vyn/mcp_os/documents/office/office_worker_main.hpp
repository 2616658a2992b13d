// The office worker's side of one request (doc_worker_protocol.hpp): the
// whole of vyn-office-worker's main. Runs an office reader or writer core
// (office_worker.hpp) in the worker's own process, under the limits the
// request names. A program of its own, not a part of vyn-doc-worker: the
// office code would double the start of every PDF run.
#pragma once

namespace quorv_ai_agent_vyn::mcp_os {

/// Reads the request from `in_fd`, the document from `document_fd` and the
/// parameters from doc_worker_protocol::PARAMS_FD, writes the answer to
/// `out_fd`. Returns the process's exit status: 0 once an answer is written
/// (also one that reports a failure), 2 for a request it cannot read.
int serve_office_worker_request(int in_fd, int out_fd, int document_fd);

} // namespace quorv_ai_agent_vyn::mcp_os
