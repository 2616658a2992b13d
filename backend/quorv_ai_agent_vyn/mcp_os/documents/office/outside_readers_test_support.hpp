// Test-only: what an independent reader, a python3 library, finds in the
// documents a test saved.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/process.hpp"

namespace ooxml_test {

/// What the python3 `script`, run with `args` and then the `files`, prints:
/// one JSON object a line. None when the run fails, which fails the test
/// with `reader` (the library it reads with) named.
inline std::vector<boost::json::object> python_json_lines(const char* script, const std::vector<std::string>& args,
                                                          const std::vector<std::filesystem::path>& files,
                                                          std::string_view reader)
{
    namespace vc = quorv_ai_agent_vyn::common;
    vc::SpawnOptions spawn{.argv = {"/usr/bin/python3", "-c", script}};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    for (const auto& f : files)
        spawn.argv.push_back(f.string());
    const vc::RunResult r = vc::run(spawn, {.timeout = std::chrono::seconds(60)});
    std::vector<boost::json::object> out;
    if (r.returncode != 0) {
        ADD_FAILURE() << reader << " could not read the files: " << r.err;
        return out;
    }
    std::string_view rest = r.out;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        out.push_back(boost::json::parse(rest.substr(0, nl)).as_object());
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    return out;
}

} // namespace ooxml_test
