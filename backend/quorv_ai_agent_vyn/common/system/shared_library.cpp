/*
 * Opens a library on construction and turns a failed load into stored text instead of an
 * exception.
 */
#include "quorv_ai_agent_vyn/common/system/shared_library.hpp"

namespace quorv_ai_agent_vyn::common {

SharedLibrary::SharedLibrary(const char* soname) : soname_(soname), handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL))
{
    if (handle_ == nullptr) {
        // dlerror may return null, which a std::string cannot be assigned from.
        const char* why = ::dlerror();
        failure_ = why != nullptr ? why : soname_ + " cannot be loaded";
    }
}

} // namespace quorv_ai_agent_vyn::common
