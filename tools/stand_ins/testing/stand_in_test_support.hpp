// Test helpers for the stand-ins: curl as the HTTP client, and the program
// started as a child process. Test-only.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"

namespace stand_in_test {

namespace common = quorv_ai_agent_vyn::common;

struct CurlResult {
    int exit_code = 0;
    int status = 0;
    std::string body;

    boost::json::value json() const { return common::loads(body); }
};

// Runs curl with `args` (URL included), at most `max_seconds`; the status
// comes from curl's own report after the body.
inline CurlResult curl(std::vector<std::string> args, int max_seconds = 10)
{
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", std::to_string(max_seconds), "-w",
                                     "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    common::RunResult r = common::run({.argv = argv}, {.timeout = std::chrono::seconds(max_seconds + 5)});
    CurlResult out;
    out.exit_code = r.returncode;
    std::size_t nl = r.out.rfind('\n');
    if (nl == std::string::npos) throw std::runtime_error("curl: no status line in output: " + r.out + r.err);
    out.status = std::stoi(r.out.substr(nl + 1));
    out.body = r.out.substr(0, nl);
    return out;
}

inline CurlResult post_json(const std::string& url, const boost::json::value& body)
{
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", common::dumps(body), url});
}

// The program, started with `args`; its "name=value" lines are read until
// "ready". Stopped with SIGTERM by the destructor.
class StandInProgram {
public:
    explicit StandInProgram(std::vector<std::string> args)
    {
        std::vector<std::string> argv = {PLIMO_STAND_INS_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        process_ = common::Process::spawn({.argv = argv, .err = common::Stdio::Inherit});
        std::string buffer;
        // Bounded: the program prints five short lines at most, then "ready".
        for (int reads = 0; reads < 200 && buffer.find("ready\n") == std::string::npos; ++reads) {
            pollfd p{.fd = process_.stdout_fd(), .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, 30000) <= 0) break;
            char chunk[512];
            ssize_t n = ::read(process_.stdout_fd(), chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        if (buffer.find("ready\n") == std::string::npos)
            throw std::runtime_error("plimo-stand-ins did not start: " + buffer);
        std::size_t start = 0;
        while (start < buffer.size()) {
            std::size_t end = buffer.find('\n', start);
            std::string line = buffer.substr(start, end - start);
            if (auto eq = line.find('='); eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
            start = end == std::string::npos ? buffer.size() : end + 1;
        }
    }
    ~StandInProgram()
    {
        if (!process_.returncode()) {
            process_.kill_group(SIGTERM);
            if (!process_.wait_for(std::chrono::seconds(10))) process_.kill_group(SIGKILL);
        }
    }

    std::string value(const std::string& name) const
    {
        auto it = values_.find(name);
        return it == values_.end() ? std::string() : it->second;
    }
    std::string router() const { return value("router"); }
    std::string identity() const { return value("identity"); }
    std::string content() const { return value("content"); }
    common::Process& process() { return process_; }

private:
    common::Process process_;
    std::map<std::string, std::string> values_;
};

} // namespace stand_in_test
