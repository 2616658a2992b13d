// Every mode of the PPTX editor on any bytes stored as a workspace file: the
// edited deck, which opens again as a presentation, or a PptxEditError, or
// the package layer's error for a part that does not parse; never another
// failure, never a crash, never a refused edit that changed the file. An
// edit touches only its own slides, so a deck with a damaged slide elsewhere
// may stay one the reader refuses; a deck that opened must open again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_package.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_mutate.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace fs = std::filesystem;

namespace {

const fs::path& workspace()
{
    static const fs::path dir = [] {
        char tmpl[] = "/tmp/plimo-pptx-edit-fuzz.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr)
            std::abort();
        return fs::path(tmpl);
    }();
    return dir;
}

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const vm::WorkspaceRootScope scope(workspace());
    const fs::path path = workspace() / "deck.pptx";
    const std::int64_t slide = 1 + static_cast<std::int64_t>(size % 3);
    bool opened_before = true;
    try {
        (void)vm::extract_pptx_slides(bytes, {});
    } catch (const vm::PptxExtractError&) {
        opened_before = false;
    } catch (const vm::OoxmlError&) {
        opened_before = false;
    }
    const vm::PptxEditParams edits[] = {
        {"replace_text", slide, 0, "new\ntext", std::nullopt, ""},
        {"set_bullets", slide, static_cast<std::int64_t>(size % 2), "", boost::json::array{"a", 1}, ""},
        {"add_slide", std::nullopt, std::nullopt, "Title", std::nullopt, ""},
        {"add_slide", std::nullopt, std::nullopt, "", std::nullopt, "layout_1"},
        {"delete_slide", slide, std::nullopt, "", std::nullopt, ""},
    };
    for (const auto& params : edits) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        try {
            (void)vm::edit_pptx(path, params);
        } catch (const vm::PptxEditError&) {
            if (slurp(path) != bytes)
                std::abort();
            continue;
        } catch (const vm::OoxmlError&) {
            continue;
        }
        try {
            (void)vm::extract_pptx_slides(slurp(path), {});
        } catch (const vm::PptxExtractError&) {
            if (opened_before)
                std::abort(); // an edited deck that no longer opens
        } catch (const vm::OoxmlError&) {
        }
    }
    return 0;
}
