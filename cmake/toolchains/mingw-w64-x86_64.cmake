# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, which has std::thread), run under Wine:
#   cmake -S . -B build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HLX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HLX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HLX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HLX_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${HLX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and programs run through Wine: Debian keeps the 64-bit loader in
# /usr/lib/wine (its "wine" wrapper first looks for a 32-bit Wine).
find_program(HLX_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine)
if(HLX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HLX_WINE})
endif()
