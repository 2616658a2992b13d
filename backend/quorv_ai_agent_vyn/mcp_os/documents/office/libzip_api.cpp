/*
 * Binds libzip at run time instead of at link time: the first call looks up each function by its
 * exported name and fills one table of pointers, which later calls return by reference. A library
 * or symbol that cannot be used shows up as an exception from this call, so callers never receive
 * an incomplete table.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/office/libzip_api.hpp"

#include <stdexcept>
#include <string>

#include "quorv_ai_agent_vyn/common/system/shared_library.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

const LibzipApi& libzip_api()
{
    // Declared before the table because the table's initializer uses it; being static, it also
    // stays alive as long as the pointers can be called.
    static common::SharedLibrary so("libzip.so.4");
    static const LibzipApi lib = [] {
        LibzipApi l;
        so.resolve("zip_error_init", l.error_init);
        so.resolve("zip_error_fini", l.error_fini);
        so.resolve("zip_error_code_zip", l.error_code_zip);
        so.resolve("zip_error_strerror", l.error_strerror);
        so.resolve("zip_get_error", l.get_error);
        so.resolve("zip_file_get_error", l.file_get_error);
        so.resolve("zip_source_buffer_create", l.source_buffer_create);
        so.resolve("zip_source_buffer", l.source_buffer);
        so.resolve("zip_source_free", l.source_free);
        so.resolve("zip_source_keep", l.source_keep);
        so.resolve("zip_source_open", l.source_open);
        so.resolve("zip_source_read", l.source_read);
        so.resolve("zip_source_close", l.source_close);
        so.resolve("zip_source_error", l.source_error);
        so.resolve("zip_open_from_source", l.open_from_source);
        so.resolve("zip_get_num_entries", l.get_num_entries);
        so.resolve("zip_get_name", l.get_name);
        so.resolve("zip_stat_index", l.stat_index);
        so.resolve("zip_fopen_index", l.fopen_index);
        so.resolve("zip_fread", l.fread);
        so.resolve("zip_fclose", l.fclose);
        so.resolve("zip_file_add", l.file_add);
        so.resolve("zip_file_replace", l.file_replace);
        so.resolve("zip_set_file_compression", l.set_file_compression);
        // Named differently from its symbol because `delete` is a C++ keyword.
        so.resolve("zip_delete", l.delete_index);
        so.resolve("zip_close", l.close);
        so.resolve("zip_discard", l.discard);
        return l;
    }();
    // Tested outside the initializer, on every call: the table is built once even after a failure,
    // and each later call throws again without repeating the lookups.
    if (!so.failure().empty())
        throw std::runtime_error("the ZIP reader cannot be used: " + so.failure());
    return lib;
}

} // namespace quorv_ai_agent_vyn::mcp_os
