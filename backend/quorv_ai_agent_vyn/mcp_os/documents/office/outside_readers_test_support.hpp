// Test-only: what independent readers find in the documents a test saved:
// python3 libraries, and the office programs themselves (LibreOffice, whose
// round trips run under their own ctest label, "office").
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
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

/// Why the office round trips do not run here, if they do not: they run
/// under their own label (which sets PLIMO_OFFICE_TESTS), with LibreOffice
/// installed (scripts/install-deps.sh --bench).
inline std::optional<std::string> office_round_trip_skipped()
{
    if (::getenv("PLIMO_OFFICE_TESTS") == nullptr)
        return "the office round trip runs under its own label (ctest -L office)";
    if (!std::filesystem::exists("/usr/bin/soffice"))
        return "LibreOffice is not installed (scripts/install-deps.sh --bench)";
    return std::nullopt;
}

/// A conversion by LibreOffice: its --convert-to filter ("txt:Text", "csv",
/// "pdf", ...), the ending of what it makes and how long it may take.
struct OfficeConversion {
    std::string to;
    std::string ext;
    std::chrono::seconds limit{120};
};

/// Where office_convert put what it made of `file`.
inline std::filesystem::path office_converted(const std::filesystem::path& dir, const std::filesystem::path& file,
                                              std::string_view ext)
{
    return dir / "out" / (file.stem().string() + std::string(ext));
}

/// Converts `files` with LibreOffice into `dir`/out, its profile and HOME
/// under `dir`; fails when it did not run through or made nothing of one of
/// them.
inline ::testing::AssertionResult office_convert(const std::filesystem::path& dir,
                                                 const std::vector<std::filesystem::path>& files,
                                                 const OfficeConversion& how)
{
    namespace vc = quorv_ai_agent_vyn::common;
    std::vector<std::string> args{"/usr/bin/soffice", "-env:UserInstallation=file://" + (dir / "profile").string(),
                                  "--headless", "--convert-to", how.to, "--outdir", (dir / "out").string()};
    for (const auto& f : files)
        args.push_back(f.string());
    const vc::RunResult r = vc::run({.argv = args, .env = {.set = {{"HOME", dir.string()}}}}, {.timeout = how.limit});
    if (r.returncode != 0)
        return ::testing::AssertionFailure() << "LibreOffice failed: " << r.err;
    for (const auto& f : files) {
        if (!std::filesystem::exists(office_converted(dir, f, how.ext)))
            return ::testing::AssertionFailure() << f.filename() << ": " << r.out << r.err;
    }
    return ::testing::AssertionSuccess();
}

} // namespace ooxml_test
