# What ships and how: `cmake --install` and CPack.
#
# Installed: the three utilities and the sysop's tools makehost, isamcheck and
# tandrix, their man pages and the README. Not installed: the test builds
# with the fault seam (NAME_seam, tandrix_seam), the test executables, and
# fillhost, the big-database fixture builder of the tests and the benchmark.
#
#   Linux:   bin/, share/man/man1/ (pages gzipped), share/doc/tandrix/README.md
#            CPack: a Debian package (scripts/package)
#   Windows: every .EXE and README.md side by side at the top of the folder,
#            the man pages as text in doc\
#            CPack: a .zip (scripts/package --windows)
#
# The programs are linked statically (tandrix_program), so the package
# depends on nothing.
include(GNUInstallDirs)

set(TANDRIX_INSTALLED_PROGRAMS TANDRIX1 TANDRIX2 TANDRIX3 makehost isamcheck tandrix)
set(TANDRIX_MAN_PAGES TANDRIX1 TANDRIX2 TANDRIX3 makehost isamcheck tandrix)
set(TANDRIX_MAN_SOURCE_DIR ${PROJECT_SOURCE_DIR}/man)

# One version for the package and tandrix --version: the one in its source.
file(STRINGS ${PROJECT_SOURCE_DIR}/tools/tandrix/app.cc TANDRIX_VERSION_LINE
     REGEX "return \"tandrix [0-9]+\\.[0-9]+")
string(REGEX MATCH "[0-9]+\\.[0-9]+(\\.[0-9]+)?" TANDRIX_PACKAGE_VERSION "${TANDRIX_VERSION_LINE}")
if(NOT TANDRIX_PACKAGE_VERSION)
  message(FATAL_ERROR "packaging: no version line in tools/tandrix/app.cc")
endif()

if(WIN32)
  set(TANDRIX_INSTALL_BINDIR .)
  set(TANDRIX_INSTALL_DOCDIR .)
else()
  set(TANDRIX_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
  set(TANDRIX_INSTALL_DOCDIR ${CMAKE_INSTALL_DOCDIR})
endif()

install(TARGETS ${TANDRIX_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${TANDRIX_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${TANDRIX_INSTALL_DOCDIR})

# The man pages, gzipped as man(1) finds them, built with the programs; in
# the Windows build rendered as text into doc\NAME.1.txt (never beside the
# programs as NAME.TXT, the name of an exchange file).
if(WIN32)
  find_program(TANDRIX_GROFF groff)
  if(TANDRIX_GROFF)
    set(rendered)
    foreach(page ${TANDRIX_MAN_PAGES})
      set(out ${PROJECT_BINARY_DIR}/doc/${page}.1.txt)
      add_custom_command(
        OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -DGROFF=${TANDRIX_GROFF} -DPAGE=${TANDRIX_MAN_SOURCE_DIR}/${page}.1
                -DOUT=${out} -P ${PROJECT_SOURCE_DIR}/cmake/render-man.cmake
        DEPENDS ${TANDRIX_MAN_SOURCE_DIR}/${page}.1 ${PROJECT_SOURCE_DIR}/cmake/render-man.cmake
        COMMENT "render man page ${page}.1 as text" VERBATIM)
      list(APPEND rendered ${out})
    endforeach()
    add_custom_target(man_pages ALL DEPENDS ${rendered})
    install(FILES ${rendered} DESTINATION doc)
  else()
    message(WARNING "groff not found: the Windows package will hold no man pages")
    add_custom_target(man_pages)
  endif()
else()
  find_program(TANDRIX_GZIP gzip REQUIRED)
  set(compressed)
  foreach(page ${TANDRIX_MAN_PAGES})
    set(out ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E copy ${TANDRIX_MAN_SOURCE_DIR}/${page}.1 ${PROJECT_BINARY_DIR}/man/${page}.1
      COMMAND ${TANDRIX_GZIP} -9nf ${PROJECT_BINARY_DIR}/man/${page}.1
      DEPENDS ${TANDRIX_MAN_SOURCE_DIR}/${page}.1
      COMMENT "gzip man page ${page}.1" VERBATIM)
    list(APPEND compressed ${out})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME tandrix)
set(CPACK_PACKAGE_VERSION ${TANDRIX_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "TANDRIX maintainers")
set(CPACK_PACKAGE_CONTACT "TANDRIX maintainers <maintainers@users.noreply.c-seed-d5eadb63.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "record utilities for a BBS host's multi-user databases")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "TANDRIX1, TANDRIX2 and TANDRIX3 read and change single records of a BBS\n"
       "host's shared file, message and user databases for a front end running\n"
       "beside the host, through small exchange files and exit codes. tandrix\n"
       "shows, checks, dumps, loads and rebuilds the databases; isamcheck checks\n"
       "one file set; makehost makes a host of configuration files for trials.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tandrix-${TANDRIX_PACKAGE_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Statically linked: nothing to depend on.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
include(CPack)

# The package's tests: every man page renders without a warning (and the
# check finds the fault of a broken page), the tools' pages name every
# command and option their help shows, and the package installs, runs and
# goes again (Linux), or the .zip holds every program (Windows).
find_program(TANDRIX_BASH bash)
find_program(TANDRIX_DPKG_DEB dpkg-deb)
if(NOT WIN32 AND TANDRIX_BASH)
  set(pages)
  foreach(page ${TANDRIX_MAN_PAGES})
    list(APPEND pages ${TANDRIX_MAN_SOURCE_DIR}/${page}.1)
  endforeach()
  add_test(NAME man_pages_render
           COMMAND ${TANDRIX_BASH} ${PROJECT_SOURCE_DIR}/tests/package/check-man ${pages})
  add_test(NAME man_pages_cover_the_tools
           COMMAND ${TANDRIX_BASH} ${PROJECT_SOURCE_DIR}/tests/package/man-coverage
                   ${TANDRIX_MAN_SOURCE_DIR} ${PROJECT_BINARY_DIR}/tools)
  add_test(NAME man_pages_render_selftest
           COMMAND ${TANDRIX_BASH} ${PROJECT_SOURCE_DIR}/tests/package/check-man-selftest
                   ${PROJECT_SOURCE_DIR}/tests/package)
  # The sanitizer build links dynamically and is never shipped.
  if(TANDRIX_DPKG_DEB AND NOT TANDRIX_SANITIZE)
    add_test(NAME deb_package
             COMMAND ${TANDRIX_BASH} ${PROJECT_SOURCE_DIR}/tests/package/deb-test ${PROJECT_BINARY_DIR}
                     ${TANDRIX_INSTALLED_PROGRAMS})
    set_tests_properties(deb_package PROPERTIES TIMEOUT 300)
  endif()
elseif(WIN32 AND TANDRIX_BASH)
  add_test(NAME zip_package
           COMMAND ${TANDRIX_BASH} ${PROJECT_SOURCE_DIR}/tests/package/zip-test ${PROJECT_BINARY_DIR}
                   ${TANDRIX_INSTALLED_PROGRAMS})
  set_tests_properties(zip_package PROPERTIES TIMEOUT 300
                       ENVIRONMENT "WINE=${CMAKE_CROSSCOMPILING_EMULATOR}")
endif()
