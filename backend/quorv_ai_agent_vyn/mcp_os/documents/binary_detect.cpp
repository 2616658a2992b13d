#include "quorv_ai_agent_vyn/mcp_os/documents/binary_detect.hpp"

#include <new>
#include <stdexcept>

#include <zip.h>

#include "quorv_ai_agent_vyn/common/shared_library.hpp"
#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/docx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/ipynb_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pptx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/xlsx_extract.hpp"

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

namespace {

// libzip, and through it libcrypto, is loaded when the first archive is
// looked into rather than linked (common::SharedLibrary): libcrypto alone
// was a third of the program's dynamic loading at every start.
struct Libzip {
    decltype(&::zip_error_init) error_init = nullptr;
    decltype(&::zip_error_fini) error_fini = nullptr;
    decltype(&::zip_error_code_zip) error_code_zip = nullptr;
    decltype(&::zip_source_buffer_create) source_buffer_create = nullptr;
    decltype(&::zip_source_free) source_free = nullptr;
    decltype(&::zip_open_from_source) open_from_source = nullptr;
    decltype(&::zip_get_num_entries) get_num_entries = nullptr;
    decltype(&::zip_get_name) get_name = nullptr;
    decltype(&::zip_discard) discard = nullptr;
};

// Loaded once and kept for the life of the process; throws when it cannot be
// used (an archive is then neither recognised nor mistaken for plain bytes).
const Libzip& libzip()
{
    static common::SharedLibrary so("libzip.so.4");
    static const Libzip lib = [] {
        Libzip l;
        so.resolve("zip_error_init", l.error_init);
        so.resolve("zip_error_fini", l.error_fini);
        so.resolve("zip_error_code_zip", l.error_code_zip);
        so.resolve("zip_source_buffer_create", l.source_buffer_create);
        so.resolve("zip_source_free", l.source_free);
        so.resolve("zip_open_from_source", l.open_from_source);
        so.resolve("zip_get_num_entries", l.get_num_entries);
        so.resolve("zip_get_name", l.get_name);
        so.resolve("zip_discard", l.discard);
        return l;
    }();
    if (!so.failure().empty())
        throw std::runtime_error("the ZIP reader cannot be used: " + so.failure());
    return lib;
}

} // namespace

bool zip_lists_member(std::string_view data, std::string_view member)
{
    if (data.size() < 2 || data[0] != 'P' || data[1] != 'K')
        return false;
    const Libzip& z = libzip();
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
