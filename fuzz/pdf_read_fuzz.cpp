// The PDF reader's engine work on any bytes, in this process: open, count,
// the first page's text and its render. Every input ends in a page count, a
// reader error or MuPDF's error, never a crash; memory stays within the
// engine's cap.
//
// Seeds: the corpus folder holds only a few hand-written bytes; the first
// run writes the test helper's PDFs (made through MuPDF's writer) into the
// writable corpus folder it is given.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/mupdf_doc.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/testing/pdf_builder.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_FUZZ_BYTES = 256 * 1024;
constexpr std::size_t FUZZ_MEMORY_CAP = std::size_t{256} << 20;

void write_helper_seeds(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::error_code ec;
        if (arg.starts_with("-") || !fs::is_directory(fs::path(arg), ec))
            continue;
        vm::testing::PdfSpec locked = vm::testing::numbered_pages(1);
        locked.user_password = "secret";
        vm::testing::PdfSpec claims = vm::testing::numbered_pages(2);
        claims.claimed_count = 1000000;
        vm::testing::PdfSpec picture = vm::testing::numbered_pages(1);
        picture.image_every = 1;
        vm::testing::PdfSpec blank;
        blank.pages = {{}};
        const std::pair<const char*, vm::testing::PdfSpec> seeds[] = {
            {"helper-pages.pdf", vm::testing::numbered_pages(3)}, {"helper-locked.pdf", locked},
            {"helper-claims.pdf", claims}, {"helper-picture.pdf", picture}, {"helper-blank.pdf", blank},
        };
        for (const auto& [name, spec] : seeds) {
            const fs::path file = fs::path(arg) / name;
            if (!fs::exists(file, ec))
                std::ofstream(file, std::ios::binary) << vm::testing::make_pdf(spec);
        }
        return; // the first folder is the writable one
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    write_helper_seeds(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > MAX_FUZZ_BYTES)
        return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        vm::mupdf_doc::Context context(FUZZ_MEMORY_CAP);
        vm::mupdf_doc::Document doc = vm::mupdf_doc::open_pdf(context, bytes);
        if (doc.page_count() > 0) {
            (void)doc.page_text(0);
            (void)doc.render_png(0, 0.5f);
        }
    } catch (const vm::PDFExtractError&) {
    } catch (const vm::mupdf_doc::MupdfError&) {
    }
    return 0;
}
