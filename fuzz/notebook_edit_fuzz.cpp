// Every mode of the notebook editor on any bytes stored as a workspace file:
// a saved notebook that is valid UTF-8 and reads back to a text written in
// the same layout, or a NotebookEditError that left the file as it was, or
// the decoder's error for bytes that are no UTF-8; never a crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <boost/json/array.hpp>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/notebook/ipynb_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/notebook/notebook_edit.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace vc = quorv_ai_agent_vyn::common;
namespace fs = std::filesystem;

namespace {

const fs::path& workspace()
{
    static const fs::path dir = [] {
        char tmpl[] = "/tmp/plimo-notebook-edit-fuzz.XXXXXX";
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
    const fs::path path = workspace() / "n.ipynb";
    const auto index = static_cast<std::int64_t>(size % 3);
    const vm::NotebookEditParams edits[] = {
        {"replace", index, "code", boost::json::value("x\r\ny\n"), false},
        {"replace", index, "", boost::json::value(nullptr), true},
        {"insert", index, "Markdown", boost::json::array{"a", 2}, false},
        {"delete", index, "code", boost::json::value(nullptr), false},
    };
    for (const auto& params : edits) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        try {
            (void)vm::edit_notebook(path, params);
        } catch (const vm::NotebookEditError&) {
            if (slurp(path) != bytes)
                std::abort();
            continue;
        } catch (const std::runtime_error&) {
            if (!vm::utf8_decode_fault(bytes).empty() && slurp(path) == bytes)
                continue;
            std::abort();
        }
        const std::string saved = slurp(path);
        if (!vc::is_valid_utf8(saved) || saved.back() != '\n')
            std::abort();
        const std::string again =
            vc::dumps(vc::loads(saved, {.keep_big_integers = true}),
                      {.ensure_ascii = false, .indent = 1, .escape_lone_surrogates = true, .big_integers = true}) +
            "\n";
        if (again != saved)
            std::abort();
    }
    return 0;
}
