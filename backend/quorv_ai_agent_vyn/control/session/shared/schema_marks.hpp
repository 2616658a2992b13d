// What the event watch and the live run set in the history: the schema
// versions the repair judges the local transcripts by (0 marks the shown
// chat's rows for repair). The history implements it.
//
// Threads: the session's event loop.
#pragma once

#include <string>

namespace quorv_ai_agent_vyn::control {

class SchemaMarks {
public:
    /// The schema version of the shown chat's rows, and of one chat's.
    virtual void set_local_ui_schema_version(int version) noexcept = 0;
    virtual void set_chat_schema_version(const std::string& tid, int version) = 0;

protected:
    ~SchemaMarks() = default;
};

} // namespace quorv_ai_agent_vyn::control
