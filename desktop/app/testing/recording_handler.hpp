// A default application for the window tests: a script that records each
// address or path it is given, one a line, instead of opening it, with the
// desktop entry that names it for the given MIME types. The test's own
// mimeapps.list makes it the default.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"

namespace plimo_window_test {

struct RecordingHandler {
    std::filesystem::path log;

    // Writes DIR/handler.sh and DIR/share/applications/plimo-test-handler.desktop;
    // `mime_types` is the entry's MimeType value ("text/plain;inode/directory;").
    RecordingHandler(const std::filesystem::path& dir, std::string_view mime_types) : log(dir / "handled.txt")
    {
        namespace fs = std::filesystem;
        using quorv_ai_agent_vyn::common::testing::spit;
        const fs::path script = dir / "handler.sh";
        spit(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
        fs::permissions(script, fs::perms::owner_all);
        spit(dir / "share/applications/plimo-test-handler.desktop",
             "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" + script.string() + " %u\nMimeType=" +
                 std::string(mime_types) + "\n");
    }

    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::istringstream text(quorv_ai_agent_vyn::common::testing::slurp(log));
        for (std::string line; std::getline(text, line);) out.push_back(line);
        return out;
    }

    // The handler runs as a child of the window's process: waits, 20 s at
    // most, until it has written `count` lines.
    void wait_for(std::size_t count) const
    {
        for (int i = 0; i < 400 && lines().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
};

} // namespace plimo_window_test
