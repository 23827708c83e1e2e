# Cross-compiling the Windows products with Debian's mingw-w64 (posix threads
# variant, so std::thread and std::mutex work), runtime linked statically;
# programs built here run under Wine. The 32-bit toolchain
# (mingw-w64-i686.cmake) sets HALVORN_MINGW_PROCESSOR and includes this file.
if(NOT HALVORN_MINGW_PROCESSOR)
  set(HALVORN_MINGW_PROCESSOR x86_64)
endif()
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${HALVORN_MINGW_PROCESSOR})
set(HALVORN_MINGW_TRIPLET ${HALVORN_MINGW_PROCESSOR}-w64-mingw32)

set(CMAKE_C_COMPILER ${HALVORN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HALVORN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${HALVORN_MINGW_TRIPLET}-windres)
set(CMAKE_DLLTOOL ${HALVORN_MINGW_TRIPLET}-dlltool)
set(CMAKE_FIND_ROOT_PATH /usr/${HALVORN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every product depends on system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

find_program(HALVORN_WINE NAMES wine wine64)
if(HALVORN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HALVORN_WINE})
endif()
