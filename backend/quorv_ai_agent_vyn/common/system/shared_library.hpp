// A shared library loaded on its first use instead of linked. Each library
// linked is loaded, mapped and relocated at every start of the program,
// before main; one that only a rare path needs (the credential store's
// libsecret, the ZIP reader's libzip with its libcrypto) is cheaper to load
// when that path first runs. The declarations still come from the library's
// headers: a caller keeps `decltype(&function)` pointers.
#pragma once

#include <string>

#include <dlfcn.h>

namespace quorv_ai_agent_vyn::common {

class SharedLibrary {
public:
    /// Loads `soname` (RTLD_NOW, its symbols kept local). A failure is kept
    /// for failure(), never thrown. The library stays loaded for the life of
    /// the process; keep one instance per library (a function-local static).
    explicit SharedLibrary(const char* soname);
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    /// Looks `name` up into `fn`; when it is missing, `fn` is null and the
    /// first such miss becomes the failure ("<soname> lacks <name>").
    template <class Fn>
    bool resolve(const char* name, Fn& fn)
    {
        fn = handle_ != nullptr ? reinterpret_cast<Fn>(::dlsym(handle_, name)) : nullptr;
        if (fn == nullptr && failure_.empty()) failure_ = soname_ + " lacks " + name;
        return fn != nullptr;
    }

    /// Why the library is unusable (the loader's message, or the first
    /// missing function); empty when it loaded and every lookup succeeded.
    [[nodiscard]] const std::string& failure() const noexcept { return failure_; }

private:
    std::string soname_;
    void* handle_ = nullptr;
    std::string failure_;
};

} // namespace quorv_ai_agent_vyn::common
