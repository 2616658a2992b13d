/*
 * Serves one document request per call: it reads the request line, puts the limits in force, maps
 * the document and writes the answer as frames. Office operations take their own branch with a
 * second mapping for parameters; the others go through run(), which calls the MuPDF functions and
 * collects their warnings. Exceptions caught on the way become an "E" frame, and a "D" frame
 * closes the answer after success and reported failure alike. The return value is 2 for an
 * unusable request line, 3 when the answer could not be written, and otherwise 0, even if an "E"
 * frame was sent.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_worker_main.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_worker_protocol.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/mupdf_doc.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office_worker.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VYN_DOC_WORKER_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VYN_DOC_WORKER_SANITIZED 1
#endif

namespace quorv_ai_agent_vyn::mcp_os {

namespace proto = doc_worker_protocol;

namespace {

// The text fields are views into the line that was parsed, so that string must outlive the request
// and stay unchanged.
struct Request {
    std::string_view op;
    std::int64_t first = 0;
    std::int64_t last = 0;
    double dpi = 0;
    std::uint64_t address_space = 0;
    std::uint64_t cpu_seconds = 0;
    std::string_view fault;
};

// Reads byte by byte so that nothing after the newline is consumed. The newline must come within
// MAX_REQUEST_LINE bytes, so at most 255 characters can precede it; end of input before it is a
// failure, not a short line.
bool read_line(int fd, std::string& line)
{
    char c = 0;
    while (line.size() < proto::MAX_REQUEST_LINE) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line += c;
    }
    return false;
}

template <class T>
bool number(std::string_view text, T& value)
{
    // The whole field must be used up: "12x" stops at the x and is refused, as is an empty field.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size();
}

bool parse_request(std::string_view line, Request& request)
{
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const auto space = line.find(' ');
        fields.push_back(line.substr(0, space));
        // The npos case needs its own branch: npos + 1 wraps to 0, which would keep the whole line
        // and never end the loop.
        line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    // Two spaces in a row give an empty field and so shift the count, while a single space at the
    // end adds none.
    if (fields.size() != 7)
        return false;
    request.op = fields[0];
    request.fault = fields[6];
    return number(fields[1], request.first) && number(fields[2], request.last) && number(fields[3], request.dpi) &&
           number(fields[4], request.address_space) && number(fields[5], request.cpu_seconds);
}

// The limits come first: nothing of the document is read before they hold.
// Under a sanitizer the address space is left alone (its shadow memory is
// reserved up front); the CPU limit holds everywhere.
void apply_limits(const Request& request)
{
#ifndef VYN_DOC_WORKER_SANITIZED
    // Zero leaves the limit as it was inherited. Soft and hard limit are set equal.
    if (request.address_space > 0) {
        const rlimit as{request.address_space, request.address_space};
        ::setrlimit(RLIMIT_AS, &as);
    }
#endif
    if (request.cpu_seconds > 0) {
        // SIGXCPU at the soft limit ends the worker; the hard limit one
        // second later is SIGKILL for one that ignores it.
        const rlimit cpu{request.cpu_seconds, request.cpu_seconds + 1};
        ::setrlimit(RLIMIT_CPU, &cpu);
    }
}

// Writes frames to the descriptor and remembers the first failed write; from then on every frame
// is dropped, so callers need to ask ok() only once, at the end.
class Answer {
public:
    explicit Answer(int fd) : fd_(fd) {}

    // Tag 'P' with "2", "-" and the body "abc" goes out as "P 2 - 3", a newline, then abc. The
    // length lets the body hold any bytes, but `a` and `b` must be free of spaces and newlines.
    void frame(char tag, std::string_view a, std::string_view b, std::string_view body)
    {
        std::string head;
        head += tag;
        head += ' ';
        head += a;
        head += ' ';
        head += b;
        head += ' ';
        head += std::to_string(body.size());
        head += '\n';
        write_all(head);
        write_all(body);
    }

    void pages(const std::vector<std::pair<std::int64_t, std::string>>& pages)
    {
        for (const auto& [page, bytes] : pages)
            frame('P', std::to_string(page), "-", bytes);
    }

    [[nodiscard]] bool ok() const noexcept { return ok_; }

private:
    void write_all(std::string_view bytes)
    {
        while (ok_ && !bytes.empty()) {
            // A write may take only part of the bytes, as on a pipe; the loop goes on with the
            // rest.
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok_ = false;
                return;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    int fd_;
    bool ok_ = true;
};

// The document as the backend wrote it: a memory file, mapped read-only.
class MappedDocument {
public:
    explicit MappedDocument(int fd)
    {
        struct stat st{};
        // An empty file leaves the view empty, since mmap refuses a length of zero.
        if (::fstat(fd, &st) != 0 || st.st_size <= 0)
            return;
        size_ = static_cast<std::size_t>(st.st_size);
        void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            size_ = 0;
            // Reaches the caller as an "out of memory" answer.
            throw std::bad_alloc();
        }
        data_ = map;
    }
    ~MappedDocument()
    {
        if (data_ != nullptr)
            ::munmap(data_, size_);
    }
    // A copy would unmap the same memory a second time.
    MappedDocument(const MappedDocument&) = delete;
    MappedDocument& operator=(const MappedDocument&) = delete;

    // Valid only while this object lives.
    [[nodiscard]] std::string_view view() const noexcept
    {
        return data_ == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(data_), size_);
    }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// Warnings go to the caller's vector so that those gathered before a throw can still be sent. The
// count frame leaves before the pages are worked on, so a failure there gives "C" followed by "E".
// Pages are all produced before the first "P" frame is written.
void run(const Request& request, std::string_view data, Answer& answer, std::vector<std::string>& warnings)
{
    if (request.op == proto::OP_COUNT) {
        const std::int64_t count = mupdf_doc::pdf_page_count(data, &warnings);
        answer.frame('C', std::to_string(count), "-", {});
    } else if (request.op == proto::OP_TEXT) {
        // The text road counts first, as the caller would: the count comes
        // with the pages.
        const std::int64_t count = mupdf_doc::pdf_page_count(data, &warnings);
        answer.frame('C', std::to_string(count), "-", {});
        answer.pages(mupdf_doc::extract_pdf_pages_text(data, request.first, request.last, &warnings));
    } else if (request.op == proto::OP_IMAGES) {
        const std::int64_t count = mupdf_doc::pdf_page_count(data, &warnings);
        answer.frame('C', std::to_string(count), "-", {});
        answer.pages(mupdf_doc::render_pdf_pages(data, request.first, request.last, request.dpi, &warnings));
    } else if (request.op == proto::OP_SVG) {
        answer.frame('P', "1", "-", mupdf_doc::rasterize_svg(data, &warnings));
    } else {
        throw mupdf_doc::MupdfError("unknown operation");
    }
}

} // namespace

int serve_doc_worker_request(int in_fd, int out_fd, int document_fd)
{
    std::string line;
    Request request;
    if (!read_line(in_fd, line) || !parse_request(line, request))
        return 2;
    apply_limits(request);
    if (request.fault == proto::FAULT_SEGV) {
        // The default action, so that the process ends by the signal even
        // where a sanitizer's handler would turn it into an exit status.
        std::signal(SIGSEGV, SIG_DFL);
        std::raise(SIGSEGV);
    }
    if (request.fault == proto::FAULT_HANG)
        for (;;)
            ::pause();

    Answer answer(out_fd);
    if (is_office_op(request.op)) {
        try {
            const MappedDocument document(document_fd);
            const MappedDocument params(proto::PARAMS_FD);
            const OfficeOpAnswer office = office_worker_answer(request.op, document.view(), params.view());
            // Either one "E" frame or the record, with a package after it only when there is one.
            if (!office.failure_kind.empty()) {
                answer.frame('E', office.failure_kind, office.failure_reason, office.failure_message);
            } else {
                answer.frame('J', "-", "-", office.record);
                if (!office.package.empty())
                    answer.frame('B', "-", "-", office.package);
            }
        } catch (const std::bad_alloc&) {
            answer.frame('E', "engine", "-", "out of memory");
        }
        // Sent after a failure too: it says the answer is complete, not that it succeeded.
        answer.frame('D', "-", "-", {});
        return answer.ok() ? 0 : 3;
    }
    std::vector<std::string> warnings;
    const auto send_warnings = [&] {
        for (const auto& w : warnings)
            answer.frame('W', "-", "-", w);
    };
    try {
        const MappedDocument document(document_fd);
        run(request, document.view(), answer, warnings);
        send_warnings();
    } catch (const PDFExtractError& e) {
        // Warnings precede the error they may explain. The specific handlers must stay above the
        // std::exception one to keep their kind and reason.
        send_warnings();
        answer.frame('E', "pdf", e.reason(), e.what());
    } catch (const VisionReadError& e) {
        send_warnings();
        answer.frame('E', "vision", e.reason(), e.message());
    } catch (const std::bad_alloc&) {
        answer.frame('E', "engine", "-", "out of memory");
    } catch (const std::exception& e) {
        send_warnings();
        answer.frame('E', "engine", "-", e.what());
    }
    answer.frame('D', "-", "-", {});
    return answer.ok() ? 0 : 3;
}

} // namespace quorv_ai_agent_vyn::mcp_os
