# Every library comes from Debian's packages (scripts/install-deps.sh).

find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# Member listings of the ZIP containers of office documents.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# The credential store: the desktop session's Secret Service.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
if(PLIMO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(PLIMO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
