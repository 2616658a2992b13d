# Turns a data file into a C++ source that returns its bytes, so the program
# carries the file and never reads it at run time. Run as a script:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DINCLUDE=<header declaring FUNCTION>
#         -DNAMESPACE=<ns> -DFUNCTION=<name> -P EmbedText.cmake
# The function is declared `std::string_view FUNCTION() noexcept` in INCLUDE.
foreach(var INPUT OUTPUT INCLUDE NAMESPACE FUNCTION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedText.cmake needs -D${var}=...")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
# Sixteen bytes to a line keep the generated file readable in a debugger.
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")

file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by cmake/EmbedText.cmake; do not edit.
#include \"${INCLUDE}\"

namespace ${NAMESPACE} {
namespace {

constexpr unsigned char DATA[${byte_count} + 1] = {
    ${bytes}0x00};

} // namespace

std::string_view ${FUNCTION}() noexcept
{
    return {reinterpret_cast<const char*>(DATA), ${byte_count}};
}

} // namespace ${NAMESPACE}
")
# Replacing only on change keeps the object file's time stamp, and so the
# link, untouched when the data did not change.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
