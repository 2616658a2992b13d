// `vyn-backend doctor`: a read-only, offline health report of the machine
// state (state directory, tunnel state files, instance lock record, legacy
// registry, search engine). It writes nothing into the state directory,
// takes no lock and makes no network request, so it may run beside a
// serving backend.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace quorv_ai_agent_vyn {

struct DoctorReport {
    std::vector<std::string> notes;  ///< facts and passed checks, in order
    std::vector<std::string> issues; ///< problems found, in order
};

/// Runs every check and returns what they found. Throws for what no check
/// handles (the state directory cannot be computed, a lock pid that is not
/// a whole number, a file-system error other than the ones reported).
[[nodiscard]] DoctorReport collect_doctor_report();

/// Writes the report: title, 56 "=", "  [ok] <note>" lines, 56 "-", then
/// "  [ERR] <issue>" lines or "  No problems found.".
void print_doctor_report(const DoctorReport& report, std::ostream& out);

/// Collects, prints the report on standard output and returns the exit
/// status: 0 when no check found a problem, else 1.
int run_doctor();

} // namespace quorv_ai_agent_vyn
