// Which kind of document a workspace file is, from its path and its bytes,
// and the MIME type a file is reported with. Pure text and memory work: no
// file is opened; the path is looked at as text only.
#pragma once

#include <string_view>

namespace quorv_ai_agent_vyn::mcp_os {

enum class DocKind { Pdf, Docx, Xlsx, Pptx, Ipynb, Binary };

/// "pdf", "docx", "xlsx", "pptx", "ipynb", "binary".
[[nodiscard]] std::string_view to_string(DocKind kind) noexcept;

/// The first kind, in the order pdf, docx, xlsx, pptx, ipynb, for which the
/// bytes test or the path test holds (bytes first; either suffices); else
/// Binary. So "%PDF-" bytes are a PDF whatever the name, and DOCX bytes named
/// x.xlsx are a DOCX. Never fails on any input; only an out-of-memory
/// failure of the archive reader passes (std::bad_alloc).
[[nodiscard]] DocKind detect_doc_kind(std::string_view path, std::string_view data);

/// The MIME type of a document kind, and for Binary the one of the
/// lower-cased text after the path's last "." (png, jpg/jpeg, gif, webp,
/// svg), else "application/octet-stream".
[[nodiscard]] std::string_view guess_mime(std::string_view path, DocKind kind);

/// True when `data` starts with "PK" and opens, in memory, as a ZIP archive
/// whose member list holds `member` exactly (case-sensitive). Nothing is
/// extracted or decompressed. Bytes that are no readable archive give false;
/// an out-of-memory failure of the archive reader throws std::bad_alloc, a
/// ZIP reader (libzip) that cannot be loaded std::runtime_error.
[[nodiscard]] bool zip_lists_member(std::string_view data, std::string_view member);

/// True when `path`, lower-cased as a whole, ends with `suffix` (lower case).
[[nodiscard]] bool path_has_suffix(std::string_view path, std::string_view suffix);

} // namespace quorv_ai_agent_vyn::mcp_os
