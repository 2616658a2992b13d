#include "quorv_ai_agent_vyn/mcp_os/documents/binary_detect.hpp"

#include <new>
#include <stdexcept>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/docx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/notebook/ipynb_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/libzip_api.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/pdf_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_extract.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

std::string_view to_string(DocKind kind) noexcept
{
    switch (kind) {
    case DocKind::Pdf: return "pdf";
    case DocKind::Docx: return "docx";
    case DocKind::Xlsx: return "xlsx";
    case DocKind::Pptx: return "pptx";
    case DocKind::Ipynb: return "ipynb";
    case DocKind::Binary: break;
    }
    return "binary";
}

bool path_has_suffix(std::string_view path, std::string_view suffix)
{
    // Lower-casing may change lengths (U+0130 becomes two code points), so
    // the whole text is lowered before the end is compared. Only a tail a
    // few characters longer than the suffix can matter, but the tail must
    // start on a character boundary; lowering everything is simplest.
    if (path.size() < suffix.size())
        return false;
    const std::string lowered = common::lower(path);
    return lowered.ends_with(suffix);
}


bool zip_lists_member(std::string_view data, std::string_view member)
{
    if (data.size() < 2 || data[0] != 'P' || data[1] != 'K')
        return false;
    const LibzipApi& z = libzip_api();
    zip_error_t error;
    z.error_init(&error);
    // The source borrows the bytes (freep 0): nothing is copied.
    zip_source_t* source = z.source_buffer_create(data.data(), data.size(), 0, &error);
    if (source == nullptr) {
        const int code = z.error_code_zip(&error);
        z.error_fini(&error);
        if (code == ZIP_ER_MEMORY)
            throw std::bad_alloc();
        return false;
    }
    zip_t* archive = z.open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        z.source_free(source);
        const int code = z.error_code_zip(&error);
        z.error_fini(&error);
        if (code == ZIP_ER_MEMORY)
            throw std::bad_alloc();
        return false; // not an archive, or one the reader cannot make sense of
    }
    z.error_fini(&error);
    // Compared by raw bytes, exactly: a member "Word/Document.xml" does not count.
    bool found = false;
    const zip_int64_t count = z.get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count && !found; ++i) {
        const char* name = z.get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        found = name != nullptr && std::string_view(name) == member;
    }
    z.discard(archive); // read-only: nothing to write back
    return found;
}

DocKind detect_doc_kind(std::string_view path, std::string_view data)
{
    if (is_pdf_bytes(data) || is_pdf_path(path))
        return DocKind::Pdf;
    if (is_docx_bytes(data) || is_docx_path(path))
        return DocKind::Docx;
    if (is_xlsx_bytes(data) || is_xlsx_path(path))
        return DocKind::Xlsx;
    if (is_pptx_bytes(data) || is_pptx_path(path))
        return DocKind::Pptx;
    if (is_ipynb_path(path))
        return DocKind::Ipynb;
    return DocKind::Binary;
}

std::string_view guess_mime(std::string_view path, DocKind kind)
{
    switch (kind) {
    case DocKind::Pdf: return "application/pdf";
    case DocKind::Docx: return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    case DocKind::Xlsx:
        return path_has_suffix(path, ".xlsm") ? "application/vnd.ms-excel.sheet.macroEnabled.12"
                                              : "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    case DocKind::Pptx: return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
    case DocKind::Ipynb: return "application/x-ipynb+json";
    case DocKind::Binary: break;
    }
    // The extension is taken from the whole path: "assets.d/readme" gives "d/readme".
    const std::string lowered = common::lower(path);
    const auto dot = lowered.rfind('.');
    const std::string_view ext = dot == std::string::npos ? std::string_view{} : std::string_view(lowered).substr(dot + 1);
    if (ext == "png")
        return "image/png";
    if (ext == "jpg" || ext == "jpeg")
        return "image/jpeg";
    if (ext == "gif")
        return "image/gif";
    if (ext == "webp")
        return "image/webp";
    if (ext == "svg")
        return "image/svg+xml";
    return "application/octet-stream";
}

} // namespace quorv_ai_agent_vyn::mcp_os
