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
# Whole members of office packages inflated in one call (zlib streams the rest).
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
# Brotli-coded ("br") response bodies of the HTTP client.
pkg_check_modules(LIBBROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
if(PLIMO_BUILD_TESTS)
  # The tests' brotli bodies.
  pkg_check_modules(LIBBROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
endif()
# IDNA host names of the web tools' URLs
pkg_check_modules(LIBIDN2 REQUIRED IMPORTED_TARGET libidn2)
# MuPDF, for the document worker alone (vyn-doc-worker, the benchmarks, the
# fuzz targets): a static library whose package declares none of the
# libraries it needs, so its static link line names them, with harfbuzz.
pkg_check_modules(MUPDF REQUIRED mupdf)
add_library(plimo::mupdf INTERFACE IMPORTED GLOBAL)
target_include_directories(plimo::mupdf INTERFACE ${MUPDF_INCLUDE_DIRS})
target_link_libraries(plimo::mupdf INTERFACE ${MUPDF_STATIC_LDFLAGS} harfbuzz)
# The XML parts of office documents.
find_package(pugixml 1.13 REQUIRED CONFIG)
# The credential store: the desktop session's Secret Service.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
if(PLIMO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(PLIMO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# A program whose target has the property PLIMO_STATIC_DEPS links the static
# archives of these libraries (Debian's -dev packages ship them) instead of
# their shared objects. Every shared library is mapped and relocated at each
# start of the program, before main, and these (OpenSSL above all, with its
# eagerly bound symbols and its relocated tables) were most of vyn-backend's
# time to its first answer. The tests link the shared objects: quicker links.
# The libraries link through these targets everywhere, so that one program
# never gets both forms of a library.
function(plimo_static_or_shared name shared)
  cmake_parse_arguments(ARG "" "" "ARCHIVES" ${ARGN})
  set(archives)
  foreach(archive IN LISTS ARG_ARCHIVES)
    find_library(PLIMO_STATIC_${archive} NAMES lib${archive}.a)
    if(NOT PLIMO_STATIC_${archive})
      message(STATUS "lib${archive}.a not found: ${name} links ${shared} in every program")
      add_library(${name} INTERFACE IMPORTED GLOBAL)
      target_link_libraries(${name} INTERFACE ${shared})
      return()
    endif()
    list(APPEND archives ${PLIMO_STATIC_${archive}})
  endforeach()
  set(static "$<BOOL:$<TARGET_PROPERTY:PLIMO_STATIC_DEPS>>")
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  # Headers and definitions always come from the shared form's target.
  target_include_directories(${name} INTERFACE $<TARGET_PROPERTY:${shared},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${name} INTERFACE $<TARGET_PROPERTY:${shared},INTERFACE_COMPILE_DEFINITIONS>)
  target_compile_options(${name} INTERFACE $<TARGET_PROPERTY:${shared},INTERFACE_COMPILE_OPTIONS>)
  foreach(archive IN LISTS archives)
    target_link_libraries(${name} INTERFACE "$<${static}:${archive}>")
  endforeach()
  target_link_libraries(${name} INTERFACE "$<$<NOT:${static}>:${shared}>"
    "$<${static}:Threads::Threads>" "$<${static}:${CMAKE_DL_LIBS}>")
endfunction()

# spdlog and fmt come without static archives, and their shared objects
# bring the shared C++ library: three more objects to map and bind at every
# start, most of what was left of vyn-backend's time before main. A program
# with PLIMO_STATIC_DEPS compiles their implementation from the packages'
# own headers (cmake/static/spdlog_fmt.cpp) and links the C++ library
# statically. The unwinder (libgcc_s) stays shared: the speech engine,
# loaded at run time with the shared C++ library of its own, throws through
# it into the program. Not under the sanitizers, whose runtimes expect the
# shared C++ library.
add_library(plimo_spdlog_fmt_static STATIC EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/static/spdlog_fmt.cpp)
target_include_directories(plimo_spdlog_fmt_static SYSTEM PUBLIC
  $<TARGET_PROPERTY:spdlog::spdlog,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(plimo_spdlog_fmt_static PUBLIC SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL)
target_link_libraries(plimo_spdlog_fmt_static PUBLIC Threads::Threads)
set(plimo_static_runtime "$<AND:$<BOOL:$<TARGET_PROPERTY:PLIMO_STATIC_DEPS>>,$<NOT:$<BOOL:${PLIMO_SANITIZE}>>,$<NOT:$<BOOL:${PLIMO_TSAN}>>>")
add_library(plimo::spdlog INTERFACE IMPORTED GLOBAL)
target_include_directories(plimo::spdlog INTERFACE $<TARGET_PROPERTY:spdlog::spdlog,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(plimo::spdlog INTERFACE $<TARGET_PROPERTY:spdlog::spdlog,INTERFACE_COMPILE_DEFINITIONS>)
target_link_libraries(plimo::spdlog INTERFACE
  "$<${plimo_static_runtime}:plimo_spdlog_fmt_static>" "$<$<NOT:${plimo_static_runtime}>:spdlog::spdlog>")
target_link_options(plimo::spdlog INTERFACE "$<${plimo_static_runtime}:-static-libstdc++>")

plimo_static_or_shared(plimo::boost_json Boost::json ARCHIVES boost_json boost_container)
plimo_static_or_shared(plimo::boost_url Boost::url ARCHIVES boost_url)
# libssl before libcrypto: a static link resolves left to right.
plimo_static_or_shared(plimo::openssl OpenSSL::SSL ARCHIVES ssl crypto)
plimo_static_or_shared(plimo::zlib ZLIB::ZLIB ARCHIVES z)
# libbrotlidec before libbrotlicommon: a static link resolves left to right.
plimo_static_or_shared(plimo::brotlidec PkgConfig::LIBBROTLIDEC ARCHIVES brotlidec brotlicommon)
plimo_static_or_shared(plimo::libdeflate PkgConfig::LIBDEFLATE ARCHIVES deflate)
plimo_static_or_shared(plimo::utf8proc PkgConfig::UTF8PROC ARCHIVES utf8proc)
plimo_static_or_shared(plimo::pugixml pugixml::shared ARCHIVES pugixml)

# The streaming XML reader of the spreadsheet sheets, which pugixml (whole
# trees only) cannot be.
find_package(EXPAT REQUIRED)
plimo_static_or_shared(plimo::expat EXPAT::EXPAT ARCHIVES expat)
