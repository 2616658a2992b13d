// The worker's side of the protocol (doc_worker_protocol.hpp) that both
// worker programs share: the request line, the limits a run sets on itself,
// the faults a test asks for, the answer's frames and the mapped document.
// vyn-doc-worker (doc_worker_main.hpp) serves PDF and SVG with MuPDF;
// vyn-office-worker (office_worker_main.hpp) serves the office documents.
#pragma once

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

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VYN_DOC_WORKER_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VYN_DOC_WORKER_SANITIZED 1
#endif

namespace quorv_ai_agent_vyn::mcp_os::doc_worker_serve {

struct Request {
    std::string line; ///< the fields below view it
    std::string_view op;
    std::int64_t first = 0;
    std::int64_t last = 0;
    double dpi = 0;
    std::uint64_t address_space = 0;
    std::uint64_t cpu_seconds = 0;
    std::string_view fault;
};

template <class T>
bool number(std::string_view text, T& value)
{
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size();
}

/// Reads and parses the request line from `fd`; false for one it cannot.
inline bool read_request(int fd, Request& request)
{
    char c = 0;
    bool ended = false;
    while (!ended && request.line.size() < doc_worker_protocol::MAX_REQUEST_LINE) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            ended = true;
        else
            request.line += c;
    }
    if (!ended)
        return false;
    std::vector<std::string_view> fields;
    std::string_view line = request.line;
    while (!line.empty()) {
        const auto space = line.find(' ');
        fields.push_back(line.substr(0, space));
        line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    if (fields.size() != 7)
        return false;
    request.op = fields[0];
    request.fault = fields[6];
    return number(fields[1], request.first) && number(fields[2], request.last) && number(fields[3], request.dpi) &&
           number(fields[4], request.address_space) && number(fields[5], request.cpu_seconds);
}

/// The limits come first: nothing of the document is read before they hold.
/// Under a sanitizer the address space is left alone (its shadow memory is
/// reserved up front); the CPU limit holds everywhere. Then the fault a test
/// asked for, if any.
inline void apply_limits_and_fault(const Request& request)
{
#ifndef VYN_DOC_WORKER_SANITIZED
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
    if (request.fault == doc_worker_protocol::FAULT_SEGV) {
        // The default action, so that the process ends by the signal even
        // where a sanitizer's handler would turn it into an exit status.
        std::signal(SIGSEGV, SIG_DFL);
        std::raise(SIGSEGV);
    }
    if (request.fault == doc_worker_protocol::FAULT_HANG)
        for (;;)
            ::pause();
}

class Answer {
public:
    explicit Answer(int fd) : fd_(fd) {}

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

    [[nodiscard]] bool ok() const noexcept { return ok_; }

private:
    void write_all(std::string_view bytes)
    {
        while (ok_ && !bytes.empty()) {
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

/// A memory file as the backend wrote it, mapped read-only; empty when the
/// descriptor holds nothing (or is not open).
class MappedDocument {
public:
    explicit MappedDocument(int fd)
    {
        struct stat st{};
        if (::fstat(fd, &st) != 0 || st.st_size <= 0)
            return;
        size_ = static_cast<std::size_t>(st.st_size);
        void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            size_ = 0;
            throw std::bad_alloc();
        }
        data_ = map;
    }
    ~MappedDocument()
    {
        if (data_ != nullptr)
            ::munmap(data_, size_);
    }
    MappedDocument(const MappedDocument&) = delete;
    MappedDocument& operator=(const MappedDocument&) = delete;

    [[nodiscard]] std::string_view view() const noexcept
    {
        return data_ == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(data_), size_);
    }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace quorv_ai_agent_vyn::mcp_os::doc_worker_serve
