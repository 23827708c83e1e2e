# The 32-bit Windows products (i686-w64-mingw32), made as the 64-bit ones are;
# their programs run under 32-bit Wine (Debian's wine32:i386).
set(HALVORN_MINGW_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake)
