// File previews: text with a language hint, images, binary files and the
// office documents, for a local or SSH workspace.
#include "quorv_ai_agent_vyn/web/fs/fs_api.hpp"
#include "quorv_ai_agent_vyn/web/fs/fs_api_detail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_memory.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/docx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_path.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/body_text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_extract.hpp"
#include "quorv_ai_agent_vyn/web/http/media_types.hpp"

namespace quorv_ai_agent_vyn::web {

namespace {

namespace json = boost::json;

constexpr std::array<std::pair<std::string_view, std::string_view>, 20> LANG_BY_EXT = {{
    {".py", "python"},   {".js", "javascript"}, {".ts", "typescript"}, {".tsx", "typescript"},
    {".jsx", "javascript"}, {".json", "json"},  {".ipynb", "json"},    {".md", "markdown"},
    {".yml", "yaml"},    {".yaml", "yaml"},     {".toml", "toml"},     {".css", "css"},
    {".html", "html"},   {".sh", "bash"},       {".rs", "rust"},       {".go", "go"},
    {".java", "java"},   {".sql", "sql"},       {".xml", "xml"},       {".txt", "plaintext"},
}};

constexpr std::string_view DOCX_TRUNCATION_MARKER = "\n\n\u2026[truncated]";

// A local file's suffix: "." and its name's lower-cased extension, or empty.
std::string local_suffix(std::string_view name)
{
    const std::string_view ext = name_extension(name);
    return ext.empty() ? std::string() : "." + common::lower(ext);
}

// A remote file's suffix, taken from the whole relative path: everything
// after its last ".". Unlike a local name, a name that is only a suffix
// (".py") counts as having one, so it gets that suffix's language hint.
std::string remote_suffix(std::string_view rel)
{
    const std::size_t dot = rel.rfind('.');
    return dot == std::string_view::npos ? std::string() : "." + common::lower(rel.substr(dot + 1));
}

bool is_image_ext(std::string_view ext) noexcept
{
    return std::find(IMAGE_EXTS.begin(), IMAGE_EXTS.end(), ext) != IMAGE_EXTS.end();
}

json::object image_preview(const std::string& rel, std::string_view mime)
{
    return json::object{{"path", rel}, {"kind", "image"}, {"mime", mime}};
}

std::int64_t text_limit(std::string_view ext) noexcept
{
    return ext == ".ipynb" ? MAX_NOTEBOOK_BYTES : MAX_TEXT_BYTES;
}

// Whether the first bytes are those of a format that is never text: a
// PDF, a ZIP package, a compressed file, an executable or a picture. Such
// a file may well hold no zero byte in its first kilobytes.
bool has_binary_signature(std::string_view head) noexcept
{
    static constexpr std::array<std::string_view, 11> SIGNATURES = {
        "%PDF-",           "PK\x03\x04",       "\x1f\x8b",         "\x7f" "ELF",
        "\x89PNG\r\n\x1a\n", "\xff\xd8\xff",       "GIF87a",          "GIF89a",
        "7z\xbc\xaf\x27\x1c", "\xfd" "7zXZ",      "\x28\xb5\x2f\xfd",
    };
    return std::any_of(SIGNATURES.begin(), SIGNATURES.end(),
                       [&](std::string_view signature) { return head.starts_with(signature); });
}

// Whether the type the name declares is a document, archive or program
// type whose files are never text (a PDF, a ZIP, an executable, ...). A
// name the type table does not know, or only as octet-stream, declares
// nothing; nor do the media families (video/, model/, ...), whose
// suffixes source files share (".ts" is also a video stream).
bool declares_binary_type(std::string_view name)
{
    const std::string_view type = media_type_for(name);
    return type.starts_with("application/") && type != DEFAULT_MEDIA_TYPE &&
           mcp_os::web_detail::is_binary_media_type(type);
}

// The text or binary preview of a file's first bytes: `head` holds at most
// limit + 1 of them, so one byte more than the limit means a cut. `name`
// is the file's name, for the type it declares. A file is binary when its
// first bytes carry a binary format's signature, when its name declares a
// binary type, or when a zero byte comes early.
json::object text_preview(const std::string& rel, std::string_view ext, std::string_view name, std::string head,
                          std::int64_t size)
{
    const std::int64_t limit = text_limit(ext);
    const auto cap = static_cast<std::size_t>(limit);
    const bool truncated = head.size() > cap;
    if (truncated)
        head.resize(cap);
    const std::size_t window = std::min(head.size(), BINARY_TEST_BYTES);
    if (has_binary_signature(head) || declares_binary_type(name) ||
        std::memchr(head.data(), '\0', window) != nullptr)
        return json::object{{"path", rel}, {"kind", "binary"}, {"size", size}};
    return json::object{{"path", rel},
                        {"kind", "text"},
                        {"language", language_for_ext(ext)},
                        {"content", common::decode_utf8_replace(head)},
                        {"truncated", truncated},
                        {"size", size},
                        {"limit", limit}};
}

// Up to `max` bytes of the open file from its start.
std::string read_up_to(int fd, std::uint64_t max, const std::string& shown)
{
    std::string data;
    data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max, 1 << 16)));
    std::size_t got = 0;
    while (got < max) {
        if (got == data.size())
            data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max, data.size() * 2)));
        const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            if (err == EACCES || err == EPERM)
                throw FsApiError(FsFailure::Refused, common::FileError(err, "read", shown).what());
            throw common::FileError(err, "read", shown);
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

// The file the preview reads, opened beneath the root. A folder, a missing
// path and anything but a regular file are not found as `rel`; a refusal
// to read is 403 with the system's text.
common::UniqueFd open_preview_target(const detail::LocalTarget& target, const std::string& rel, struct stat& st)
{
    const std::string& full = target.resolved.native();
    const auto open_beneath = [&](int flags) {
        try {
            return mcp_os::open_workspace_path(full, flags);
        } catch (const mcp_os::PathSandboxError& e) {
            throw FsApiError(FsFailure::Refused, e.what());
        }
    };
    common::UniqueFd fd;
    try {
        // Non-blocking, so that a pipe named by the request cannot hold the
        // worker: it is no regular file and is answered as not found.
        fd = open_beneath(O_RDONLY | O_NONBLOCK | O_NOCTTY);
    } catch (const common::FileError& e) {
        const int err = e.code().value();
        if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG)
            throw FsApiError(FsFailure::NotFound, rel);
        if (err != EACCES && err != EPERM)
            throw FsApiError(FsFailure::Refused, e.what());
        // Not readable: a folder is still not found, a file is refused.
        common::UniqueFd path_only;
        try {
            path_only = open_beneath(O_PATH);
        } catch (const common::FileError&) {
            throw FsApiError(FsFailure::NotFound, rel);
        }
        if (::fstat(path_only.get(), &st) != 0 || !S_ISREG(st.st_mode))
            throw FsApiError(FsFailure::NotFound, rel);
        throw FsApiError(FsFailure::Refused, e.what());
    }
    if (::fstat(fd.get(), &st) != 0)
        throw common::FileError(errno, "stat", full);
    if (!S_ISREG(st.st_mode))
        throw FsApiError(FsFailure::NotFound, rel);
    return fd;
}

json::object preview_local(std::string_view path)
{
    const detail::LocalTarget target = detail::resolve_local(path);
    const std::string rel = target.rel.empty() ? std::string(".") : target.rel;
    if (is_meta_path(rel))
        throw FsApiError(FsFailure::Refused, "protected path");
    struct stat st {};
    const common::UniqueFd fd = open_preview_target(target, rel, st);
    const std::string name = target.resolved.filename().native();
    const std::string ext = local_suffix(name);
    const auto size = static_cast<std::int64_t>(st.st_size);
    if (is_image_ext(ext))
        return image_preview(rel, media_type_for(name));
    if (const auto office = office_kind_for_ext(ext)) {
        // A file over the limit is answered from its size alone; one within
        // it counts against the process's document memory while it is read.
        const mcp_os::DocMemoryHold hold =
            mcp_os::hold_doc_memory(size > MAX_OFFICE_BYTES ? 0 : static_cast<std::size_t>(size));
        const std::string data = size > MAX_OFFICE_BYTES
                                     ? std::string()
                                     : read_up_to(fd.get(), static_cast<std::uint64_t>(size), target.resolved.native());
        return office_preview(*office, data, rel, size);
    }
    const auto wanted = static_cast<std::uint64_t>(text_limit(ext)) + 1;
    return text_preview(rel, ext, name, read_up_to(fd.get(), wanted, target.resolved.native()), size);
}

json::object preview_remote(const mcp_os::RemoteFs& remote, std::string_view path)
{
    const std::string rpath = detail::resolve_remote(remote.root, path);
    const std::string rel = mcp_os::SshConnection::relpath(rpath, remote.root).value_or(std::string());
    if (is_meta_path(rel))
        throw FsApiError(FsFailure::Refused, "protected path");
    mcp_os::RemoteStat st;
    try {
        st = remote.conn.stat(rpath);
    } catch (const mcp_os::SshNotConnectedError&) {
        throw;
    } catch (const std::exception&) {
        throw FsApiError(FsFailure::NotFound, rel);
    }
    if (st.is_dir)
        throw FsApiError(FsFailure::NotFound, rel);
    const std::string ext = remote_suffix(rel);
    const std::int64_t size = st.size;
    if (is_image_ext(ext))
        return image_preview(rel, media_type_for(rpath));
    try {
        if (const auto office = office_kind_for_ext(ext)) {
            // Nothing is transferred for a document the size test refuses.
            const mcp_os::DocMemoryHold hold =
                mcp_os::hold_doc_memory(size > MAX_OFFICE_BYTES ? 0 : static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
            const std::string data = size > MAX_OFFICE_BYTES ? std::string() : remote.conn.read_bytes(rpath);
            return office_preview(*office, data, rel, size);
        }
        const auto wanted = static_cast<std::uint64_t>(text_limit(ext)) + 1;
        return text_preview(rel, ext, rpath, remote.conn.read_head(rpath, wanted), size);
    } catch (const mcp_os::RemoteNotFoundError& e) {
        // Gone between the status query and the transfer.
        throw FsApiError(FsFailure::NotFound, e.what());
    }
}

// --- Office previews -----------------------------------------------------------------

std::string_view kind_name(OfficeKind kind) noexcept
{
    switch (kind) {
    case OfficeKind::Docx:
        return "docx";
    case OfficeKind::Xlsx:
        return "xlsx";
    case OfficeKind::Pptx:
        break;
    }
    return "pptx";
}

std::string_view format_name(OfficeKind kind) noexcept
{
    switch (kind) {
    case OfficeKind::Docx:
        return "DOCX";
    case OfficeKind::Xlsx:
        return "XLSX";
    case OfficeKind::Pptx:
        break;
    }
    return "PPTX";
}

json::object error_preview(OfficeKind kind, std::string_view rel, std::string_view error, std::int64_t size)
{
    return json::object{{"path", rel}, {"kind", kind_name(kind)}, {"error", error}, {"size", size}};
}

std::string join_notes(const std::vector<std::string>& notes)
{
    std::string out;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (i > 0)
            out += "; ";
        out += notes[i];
    }
    return out;
}

bool any_note_has(const std::vector<std::string>& notes, std::initializer_list<std::string_view> needles)
{
    return std::any_of(notes.begin(), notes.end(), [&](const std::string& note) {
        return std::any_of(needles.begin(), needles.end(),
                           [&](std::string_view needle) { return note.find(needle) != std::string::npos; });
    });
}

json::value optional_text(const std::optional<std::string>& text)
{
    return text ? json::value(*text) : json::value(nullptr);
}

json::object docx_preview(const mcp_os::DocSeam& seam, std::string_view data, std::string_view rel,
                          std::int64_t size)
{
    mcp_os::DocxMarkdown doc;
    try {
        doc = seam.extract_docx_markdown(data);
    } catch (const mcp_os::DocxExtractError& e) {
        return error_preview(OfficeKind::Docx, rel, e.what(), size);
    }
    const auto cap = static_cast<std::size_t>(DOCX_PREVIEW_MAX_CHARS);
    const bool truncated = common::cp_len(doc.markdown) > cap;
    std::string content = truncated ? common::cp_truncate(doc.markdown, cap) + std::string(DOCX_TRUNCATION_MARKER)
                                    : std::move(doc.markdown);
    json::object out{{"path", rel},         {"kind", "docx"}, {"content", std::move(content)},
                     {"truncated", truncated}, {"size", size},   {"limit", MAX_OFFICE_BYTES}};
    if (!doc.warnings.empty())
        out["note"] = doc.warnings;
    return out;
}

json::object xlsx_preview(const mcp_os::DocSeam& seam, std::string_view data, std::string_view rel,
                          std::int64_t size)
{
    mcp_os::XlsxSheets book;
    try {
        book = seam.extract_xlsx_sheets(data, mcp_os::XlsxLimits{});
    } catch (const mcp_os::XlsxExtractError& e) {
        return error_preview(OfficeKind::Xlsx, rel, e.what(), size);
    }
    bool truncated = any_note_has(book.notes, {"showing first"});
    json::array sheets;
    for (const mcp_os::XlsxSheet& sheet : book.sheets) {
        truncated = truncated || sheet.truncated;
        json::array rows;
        for (const auto& row : sheet.rows) {
            json::array cells;
            for (const std::string& cell : row)
                cells.emplace_back(cell);
            rows.push_back(std::move(cells));
        }
        sheets.push_back(json::object{{"name", optional_text(sheet.name)},
                                      {"rows", std::move(rows)},
                                      {"truncated", sheet.truncated},
                                      {"total_rows", sheet.total_rows},
                                      {"total_cols", sheet.total_cols},
                                      {"shown_rows", sheet.shown_rows},
                                      {"shown_cols", sheet.shown_cols}});
    }
    json::object out{{"path", rel},
                     {"kind", "xlsx"},
                     {"sheets", std::move(sheets)},
                     {"truncated", truncated},
                     {"size", size},
                     {"limit", MAX_OFFICE_BYTES},
                     {"preview_rows", mcp_os::XLSX_MAX_ROWS},
                     {"preview_cols", mcp_os::XLSX_MAX_COLS}};
    if (!book.notes.empty())
        out["note"] = join_notes(book.notes);
    return out;
}

json::object pptx_preview(const mcp_os::DocSeam& seam, std::string_view data, std::string_view rel,
                          std::int64_t size)
{
    mcp_os::PptxSlides deck;
    try {
        deck = seam.extract_pptx_slides(data, mcp_os::PptxLimits{});
    } catch (const mcp_os::PptxExtractError& e) {
        return error_preview(OfficeKind::Pptx, rel, e.what(), size);
    }
    bool truncated = any_note_has(deck.notes, {"showing first", "budget"});
    json::array slides;
    for (const mcp_os::PptxSlide& slide : deck.slides) {
        truncated = truncated || slide.truncated;
        slides.push_back(json::object{{"index", slide.index ? json::value(*slide.index) : json::value(nullptr)},
                                      {"text", slide.text},
                                      {"truncated", slide.truncated}});
    }
    json::object out{{"path", rel},         {"kind", "pptx"}, {"slides", std::move(slides)},
                     {"truncated", truncated}, {"size", size},   {"limit", MAX_OFFICE_BYTES}};
    if (!deck.notes.empty())
        out["note"] = join_notes(deck.notes);
    return out;
}

} // namespace

std::string_view language_for_ext(std::string_view ext) noexcept
{
    for (const auto& [known, language] : LANG_BY_EXT) {
        if (known == ext)
            return language;
    }
    return "plaintext";
}

std::optional<OfficeKind> office_kind_for_ext(std::string_view ext) noexcept
{
    if (ext == ".docx")
        return OfficeKind::Docx;
    if (ext == ".xlsx" || ext == ".xlsm")
        return OfficeKind::Xlsx;
    if (ext == ".pptx")
        return OfficeKind::Pptx;
    return std::nullopt;
}

json::object office_preview(OfficeKind kind, std::string_view data, std::string_view rel, std::int64_t size)
{
    if (size > MAX_OFFICE_BYTES) {
        const std::string error = std::string(format_name(kind)) + " exceeds preview limit (" +
                                  std::to_string(MAX_OFFICE_BYTES / 1048576) + " MB)";
        return error_preview(kind, rel, error, size);
    }
    const std::shared_ptr<const mcp_os::DocSeam> seam = mcp_os::doc_seam();
    switch (kind) {
    case OfficeKind::Docx:
        return docx_preview(*seam, data, rel, size);
    case OfficeKind::Xlsx:
        return xlsx_preview(*seam, data, rel, size);
    case OfficeKind::Pptx:
        break;
    }
    return pptx_preview(*seam, data, rel, size);
}

json::object read_file(std::string_view path)
{
    if (std::optional<mcp_os::RemoteFs> remote = mcp_os::remote_fs())
        return preview_remote(*remote, path);
    return preview_local(path);
}

} // namespace quorv_ai_agent_vyn::web
