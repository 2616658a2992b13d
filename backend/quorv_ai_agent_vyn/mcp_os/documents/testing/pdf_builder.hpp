// Test-only: PDF documents made on the spot through MuPDF's own PDF writer,
// so that no test depends on a committed PDF file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorv_ai_agent_vyn::mcp_os::testing {

struct PdfSpec {
    /// One entry per page: its lines of text (Helvetica, 12 points); an
    /// empty list is a page without text.
    std::vector<std::vector<std::string>> pages;
    /// Every page's size in points.
    float width = 612;
    float height = 792;
    /// Saved with AES-256 encryption and this user password.
    std::optional<std::string> user_password;
    /// The page tree's /Count claims this many pages.
    std::optional<std::int64_t> claimed_count;
    /// The first page's content stream inflates to this many bytes (blanks
    /// after its text), stored deflated.
    std::optional<std::uint64_t> inflated_content_bytes;
    /// Every n-th page (1-based, when set) also shows a 256 by 256 picture.
    int image_every = 0;
};

/// The document's bytes; throws std::runtime_error with MuPDF's text.
[[nodiscard]] std::string make_pdf(const PdfSpec& spec);

/// `count` pages whose text is "Page N" and a second line "line two of N".
[[nodiscard]] PdfSpec numbered_pages(int count);

} // namespace quorv_ai_agent_vyn::mcp_os::testing
