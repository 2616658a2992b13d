// fmt's formatting loop for char, instantiated once for every program that
// is compiled with the precompiled header, which declares it instantiated
// elsewhere (plimo.hpp says why). The fmt library holds its own copy, but
// under a name clang does not ask for (GCC, which built the library, names
// the dependent type of its signature differently), so it is made here.
#include <fmt/format.h>

#if FMT_VERSION / 10000 == 9 && !defined(FMT_HEADER_ONLY)
template void fmt::detail::vformat_to<char>(fmt::detail::buffer<char>&, fmt::basic_string_view<char>,
                                            fmt::basic_format_args<fmt::buffer_context<char>>,
                                            fmt::detail::locale_ref);
#endif
