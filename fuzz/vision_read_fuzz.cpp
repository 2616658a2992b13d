// The vision dispatch on any bytes under a few names, with `as_images` both
// ways: a result, a refusal or nothing, never a failure. PDF pages and SVG
// drawings go to the real document worker; a worker that a signal other
// than its own limits ended is a crash of the engine, and fails the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/doc_worker.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/vision_read.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;

namespace {

constexpr std::size_t MAX_FUZZ_BYTES = 64 * 1024;

void check_no_engine_crash(const vm::VisionOutcome& outcome)
{
    const auto* map = std::get_if<boost::json::object>(&outcome);
    if (map == nullptr)
        return;
    const std::string error(map->at("error").as_string());
    if (error.find("the PDF engine stopped: signal") != std::string::npos &&
        error.find("SIGXCPU") == std::string::npos && error.find("SIGKILL") == std::string::npos)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static const vm::ScopedDocWorkerForTest worker({.program = std::filesystem::path(VYN_DOC_WORKER_PATH)});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > MAX_FUZZ_BYTES)
        return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The first byte picks the selection, the rest is the file.
    static constexpr std::string_view SELECTIONS[] = {"1", "1-5", "2-3", "", "0", "1-", " 3 "};
    const std::string_view pages = size > 0 ? SELECTIONS[data[0] % std::size(SELECTIONS)] : "";
    for (std::string_view name : {"doc.pdf", "scan.png", "d.svg", "blob"}) {
        for (bool as_images : {false, true})
            check_no_engine_crash(vm::vision_read_result(name, bytes, pages, as_images));
    }
    return 0;
}
