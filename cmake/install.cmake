# Install rules and packages: the command, the versioned library, the public header, the
# manual, a CMake package exporting Tarvik::tarvik, a pkg-config file and a Debian package.
include(CMakePackageConfigHelpers)

set(TARVIK_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tarvik)

install(TARGETS tarvik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tarvik_swig EXPORT TarvikTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The public entry point, and the modules' headers for programs that need the whole
# exported surface.
install(FILES ${CMAKE_SOURCE_DIR}/include/tarvik/tarvik.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvik)
file(GLOB TARVIK_MODULE_HEADERS ${CMAKE_SOURCE_DIR}/src/*.h)
install(FILES ${TARVIK_MODULE_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvik/core)

install(FILES ${CMAKE_SOURCE_DIR}/docs/tarvik.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
file(GLOB TARVIK_DOCS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${TARVIK_DOCS} ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/examples/README.md ${CMAKE_SOURCE_DIR}/examples/chunking.pat
  ${CMAKE_SOURCE_DIR}/examples/train.txt ${CMAKE_SOURCE_DIR}/examples/test.txt
  ${CMAKE_SOURCE_DIR}/examples/label.c ${CMAKE_SOURCE_DIR}/examples/Chunk.java
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

install(EXPORT TarvikTargets NAMESPACE Tarvik:: DESTINATION ${TARVIK_CMAKEDIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/TarvikConfig.cmake.in
  ${CMAKE_BINARY_DIR}/TarvikConfig.cmake INSTALL_DESTINATION ${TARVIK_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TarvikConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/TarvikConfig.cmake ${CMAKE_BINARY_DIR}/TarvikConfigVersion.cmake
  DESTINATION ${TARVIK_CMAKEDIR})

# The prefix is found from the .pc file's own place, so a moved prefix keeps working.
set(TARVIK_PCDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH TARVIK_PC_TO_PREFIX /p/${TARVIK_PCDIR} /p)
string(REGEX REPLACE "/$" "" TARVIK_PC_TO_PREFIX "${TARVIK_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/tarvik.pc.in ${CMAKE_BINARY_DIR}/tarvik.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tarvik.pc DESTINATION ${TARVIK_PCDIR})

set(CPACK_PACKAGE_NAME tarvik)
set(CPACK_PACKAGE_VENDOR "The Tarvik developers")
set(CPACK_PACKAGE_CONTACT "Tarvik developers <tarvik@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The dependencies come from the binaries when dpkg-shlibdeps (dpkg-dev) is there.
find_program(TARVIK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TARVIK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
  if(TARVIK_MPI)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libopenmpi3")
  endif()
endif()
# A shlibs file and the ldconfig trigger for the library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/triggers)
include(CPack)
