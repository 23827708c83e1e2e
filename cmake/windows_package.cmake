# The Windows products as a zip (make package-win): halvorn.dll, hvalue.dll,
# halvorn-dialogs.dll (the configuration dialog), halvorn.exe, finsim.exe, the public headers and hvalue.dll's import library
# (by ordinal), in halvorn-VERSION-win64/ (win32/ for the 32-bit build).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(HALVORN_WIN_PACKAGE halvorn-${PROJECT_VERSION}-win32)
else()
  set(HALVORN_WIN_PACKAGE halvorn-${PROJECT_VERSION}-win64)
endif()
set(HALVORN_WIN_STAGE ${CMAKE_BINARY_DIR}/package/${HALVORN_WIN_PACKAGE})
add_custom_target(package-win
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/package
  COMMAND ${CMAKE_COMMAND} -E make_directory ${HALVORN_WIN_STAGE}/bin ${HALVORN_WIN_STAGE}/include/halvorn
          ${HALVORN_WIN_STAGE}/lib
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:halvorn_module> $<TARGET_FILE:hvalue> $<TARGET_FILE:halvorn_dialogs> $<TARGET_FILE:halvorn_cli>
          $<TARGET_FILE:finsim> ${HALVORN_WIN_STAGE}/bin
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/include/halvorn ${HALVORN_WIN_STAGE}/include/halvorn
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_LINKER_FILE:hvalue> ${HALVORN_WIN_STAGE}/lib/hvalue.dll.a
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/hostvalue/hvalue.def ${CMAKE_SOURCE_DIR}/module/halvorn.def
          ${HALVORN_WIN_STAGE}/lib
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/package
          ${CMAKE_COMMAND} -E tar cf ${CMAKE_BINARY_DIR}/${HALVORN_WIN_PACKAGE}.zip --format=zip ${HALVORN_WIN_PACKAGE}
  DEPENDS halvorn_module hvalue halvorn_dialogs halvorn_cli finsim
  COMMENT "Windows package ${HALVORN_WIN_PACKAGE}.zip"
  VERBATIM)
