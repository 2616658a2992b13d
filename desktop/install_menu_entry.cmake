# Writes the menu entry at install time, so that its Exec names the program
# where it is installed (the prefix given to `cmake --install` included): a
# menu starts programs without the prefix's bin on its PATH.
#   PLIMO_MENU_TEMPLATE  the entry with @PLIMO_DESKTOP_EXEC@
#   PLIMO_MENU_BINDIR    the bin folder below the prefix
set(program "${CMAKE_INSTALL_PREFIX}/${PLIMO_MENU_BINDIR}/plimo-desktop")
if(IS_ABSOLUTE "${PLIMO_MENU_BINDIR}")
  set(program "${PLIMO_MENU_BINDIR}/plimo-desktop")
endif()
# A path with characters the entry's Exec reserves is quoted, with the four
# that stay special inside quotes escaped, and each backslash doubled again
# for the entry's string syntax.
set(PLIMO_DESKTOP_EXEC "${program}")
if(NOT program MATCHES "^[A-Za-z0-9/._+-]+$")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" quoted "${program}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  set(PLIMO_DESKTOP_EXEC "\"${quoted}\"")
endif()
set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${PLIMO_MENU_DATADIR}/applications/plimo-desktop.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${PLIMO_MENU_TEMPLATE}" "${entry}" @ONLY)
