// What the backend and the document workers (vyn-doc-worker, and
// vyn-office-worker for the office operations) say to each other. One
// request per run of the worker:
//
//   stdin   one line: "<op> <first> <last> <dpi> <address-space> <cpu-seconds> <fault>\n"
//   fd 3    the document's bytes (a memory file the worker maps read-only)
//   fd 4    an office operation's parameters, JSON (a memory file as well)
//   stdout  frames "<tag> <a> <b> <length>\n" followed by <length> bytes:
//             C <count> - 0          the page count
//             P <page> - <n>         a page's text or PNG bytes
//             W - - <n>              a warning of the engine
//             E <kind> <reason> <n>  the failure: kind "pdf" (a reader error
//                                    with its reason), "vision" (a render
//                                    refusal with its reason) or "engine"
//                                    (the engine's own failure); the bytes
//                                    are the message
//             J - - <n>              an office record, JSON
//             B - - <n>              an office writer's new package
//             D - - 0                the answer is complete
//
// An office operation's failure is "E <kind> <reason> <n>" with the kind
// of its reader or writer (office_worker.hpp); "-" for a writer's reason.
//
// The worker limits its own address space and CPU time before it reads the
// document. An answer without its "D" frame comes from a worker that did
// not finish.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorv_ai_agent_vyn::mcp_os::doc_worker_protocol {

/// The document's descriptor in the worker.
inline constexpr int DOCUMENT_FD = 3;
/// An office operation's parameters in the worker.
inline constexpr int PARAMS_FD = 4;
/// Longest request line the worker reads.
inline constexpr std::size_t MAX_REQUEST_LINE = 256;

inline constexpr std::string_view OP_COUNT = "count";   ///< C
inline constexpr std::string_view OP_TEXT = "text";     ///< C, then P per page
inline constexpr std::string_view OP_IMAGES = "images"; ///< C, then P per page (PNG)
inline constexpr std::string_view OP_SVG = "svg";       ///< P 1 (PNG)

/// Faults a test asks for: none, a crash inside the worker, a worker that
/// never answers.
inline constexpr std::string_view FAULT_NONE = "none";
inline constexpr std::string_view FAULT_SEGV = "segv";
inline constexpr std::string_view FAULT_HANG = "hang";

} // namespace quorv_ai_agent_vyn::mcp_os::doc_worker_protocol
