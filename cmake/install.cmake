# Install layout, pkg-config file, CMake package, man pages and Debian packages.
#
#   bin/halvorn, bin/finsim, share/man/man1/halvorn.1, finsim.1
#   LIBDIR/libhvalue.so.2          the host value library hosts link (SONAME
#                                  libhvalue.so.2; libhvalue.so for linking)
#   LIBDIR/halvorn/libhalvorn.so   the driver module hosts dlopen (and its dialogs)
#   include/halvorn/*.h
#   LIBDIR/pkgconfig/halvorn.pc    (relocatable: paths from its own place)
#   LIBDIR/cmake/Halvorn/          find_package(Halvorn): Halvorn::hvalue, HALVORN_MODULE
#
# LIBDIR is lib/<multiarch> on a Debian system (lib/x86_64-linux-gnu), else lib.
# Every RUNPATH is relative ($ORIGIN), so an installed tree works wherever it lands.
# This file is the Linux side: a Windows build packages itself in windows_package.cmake.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(HALVORN_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/halvorn)
file(RELATIVE_PATH halvorn_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH halvorn_bin_to_module /${CMAKE_INSTALL_BINDIR} /${HALVORN_MODULE_DIR})
file(RELATIVE_PATH halvorn_module_to_lib /${HALVORN_MODULE_DIR} /${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH halvorn_pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" halvorn_pc_to_prefix "${halvorn_pc_to_prefix}")

# halvorn looks for the module beside itself (build tree), then where it is installed.
target_compile_definitions(halvorn_host PRIVATE HALVORN_MODULE_FROM_BINDIR="${halvorn_bin_to_module}/libhalvorn.so")

target_include_directories(hvalue INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(halvorn_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${halvorn_bin_to_lib}")
set_target_properties(halvorn_module PROPERTIES INSTALL_RPATH "$ORIGIN/${halvorn_module_to_lib}")
set_target_properties(hvalue PROPERTIES INSTALL_RPATH "")
# The host value library's ABI is versioned (libhvalue.so.2, see
# packaging/debian/libhvalue2.symbols); the module and its dialogs are
# plugins opened by file name, so they carry no SONAME.
set_target_properties(hvalue PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
set_target_properties(halvorn_module PROPERTIES NO_SONAME ON)
if(TARGET halvorn_dialogs)
  set_target_properties(halvorn_dialogs PROPERTIES NO_SONAME ON)
endif()

install(TARGETS hvalue EXPORT HalvornTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS halvorn_module LIBRARY DESTINATION ${HALVORN_MODULE_DIR})
install(TARGETS halvorn_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET finsim)
  set_target_properties(finsim PROPERTIES INSTALL_RPATH "$ORIGIN/${halvorn_bin_to_lib}")
  install(TARGETS finsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET halvorn_dialogs)
  set_target_properties(halvorn_dialogs PROPERTIES INSTALL_RPATH "$ORIGIN/${halvorn_module_to_lib}")
  install(TARGETS halvorn_dialogs LIBRARY DESTINATION ${HALVORN_MODULE_DIR})
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/halvorn DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

configure_file(${CMAKE_SOURCE_DIR}/cmake/halvorn.pc.in ${CMAKE_BINARY_DIR}/halvorn.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/halvorn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(HALVORN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Halvorn)
install(EXPORT HalvornTargets NAMESPACE Halvorn:: DESTINATION ${HALVORN_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/HalvornConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/HalvornConfig.cmake
                              INSTALL_DESTINATION ${HALVORN_CMAKE_DIR}
                              PATH_VARS HALVORN_MODULE_DIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/HalvornConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/HalvornConfig.cmake ${CMAKE_BINARY_DIR}/HalvornConfigVersion.cmake
        DESTINATION ${HALVORN_CMAKE_DIR})

# Man pages of the two programs, made from their --help by help2man.
find_program(HALVORN_HELP2MAN help2man)
if(HALVORN_HELP2MAN AND TARGET halvorn_cli AND TARGET finsim)
  set(halvorn_man_pages)
  foreach(program halvorn finsim)
    if(program STREQUAL "halvorn")
      set(target halvorn_cli)
      set(summary "a host for the Halvorn FINS driver: settings, requests, polling and a demo")
    else()
      set(target finsim)
      set(summary "a simulated Omron PLC that answers FINS commands")
    endif()
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${program}.1
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                       COMMAND ${HALVORN_HELP2MAN} --no-info --no-discard-stderr --section=1
                               --version-string=${PROJECT_VERSION} --name=${summary}
                               --output=${CMAKE_BINARY_DIR}/man/${program}.1 $<TARGET_FILE:${target}>
                       DEPENDS ${target} VERBATIM)
    list(APPEND halvorn_man_pages ${CMAKE_BINARY_DIR}/man/${program}.1)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${halvorn_man_pages})
  install(FILES ${halvorn_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found: no man pages")
endif()

# The Debian packages are made from this install tree by packaging/make-debs.sh (make package).

if(HALVORN_BUILD_TESTS AND NOT HALVORN_SANITIZE)
  # An install into a temporary prefix: the C example built against its
  # pkg-config file and CMake package, run against the installed simulator.
  add_test(NAME Install.IntoATemporaryPrefixServesACHost
           COMMAND ${CMAKE_SOURCE_DIR}/tests/install/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  find_program(HALVORN_DH dh)
  find_program(HALVORN_LINTIAN lintian)
  if(HALVORN_DH AND HALVORN_LINTIAN AND HALVORN_HELP2MAN)
    add_test(NAME Install.DebianPackagesPassLintianHoldThePiecesAndTheirDemoWorks
             COMMAND ${CMAKE_SOURCE_DIR}/tests/install/package_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  endif()
endif()

# The C example hosts, built as C99 with -pedantic in every build and run
# against the simulator: each is its file and the shared example_host.c.
set(HALVORN_EXAMPLES c_host c_write c_block c_events)
foreach(example IN LISTS HALVORN_EXAMPLES)
  add_executable(${example}_example ${CMAKE_SOURCE_DIR}/examples/${example}.c ${CMAKE_SOURCE_DIR}/examples/example_host.c)
  set_target_properties(${example}_example PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_options(${example}_example PRIVATE -pedantic)
  target_link_libraries(${example}_example PRIVATE hvalue ${CMAKE_DL_LIBS} Threads::Threads)
  add_dependencies(${example}_example halvorn_module)
endforeach()
# A C++11 host compiles and links against the same headers.
add_executable(cxx11_host_check ${CMAKE_SOURCE_DIR}/tests/install/cxx11_host.cpp)
set_target_properties(cxx11_host_check PROPERTIES CXX_STANDARD 11 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
target_compile_options(cxx11_host_check PRIVATE -pedantic)
target_link_libraries(cxx11_host_check PRIVATE hvalue)
# Not under UBSan: the example's host object is a C struct with a function
# table, which the vptr check cannot recognise as an object (a false report).
if(HALVORN_BUILD_TESTS AND TARGET finsim AND NOT HALVORN_SANITIZE MATCHES "undefined")
  add_test(NAME Example.CHostsReadWriteBlocksEventsAndReasons
           COMMAND ${CMAKE_SOURCE_DIR}/tests/install/example_test.sh ${CMAKE_BINARY_DIR}/bin)
endif()
