# Install layout, pkg-config file, CMake package and Debian package.
#
#   bin/halvorn, bin/finsim
#   LIBDIR/libhvalue.so            the host value library hosts link
#   LIBDIR/halvorn/libhalvorn.so   the driver module hosts dlopen (and its dialogs)
#   include/halvorn/*.h
#   LIBDIR/pkgconfig/halvorn.pc    (relocatable: paths from its own place)
#   LIBDIR/cmake/Halvorn/          find_package(Halvorn): Halvorn::hvalue, HALVORN_MODULE
#
# Every RUNPATH is relative ($ORIGIN), so an installed tree works wherever it lands.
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

# make package: a Debian package installing under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvorn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Halvorn maintainers <maintainers@halvorn.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FINS I/O driver for Omron CS/CJ and CV PLCs, its host command and a PLC simulator")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds libhvalue inside the package itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
include(CPack)

if(HALVORN_BUILD_TESTS AND NOT HALVORN_SANITIZE)
  # An install into a temporary prefix: the C example built against its
  # pkg-config file and CMake package, run against the installed simulator.
  add_test(NAME Install.IntoATemporaryPrefixServesACHost
           COMMAND ${CMAKE_SOURCE_DIR}/tests/install/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  find_program(HALVORN_DPKG_DEB dpkg-deb)
  if(HALVORN_DPKG_DEB)
    add_test(NAME Install.DebianPackageHoldsThePiecesAndItsDemoWorks
             COMMAND ${CMAKE_SOURCE_DIR}/tests/install/package_test.sh ${CMAKE_BINARY_DIR})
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
