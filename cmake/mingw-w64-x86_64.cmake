# Cross build for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, which std::thread
# needs). scripts/windows passes MIMECAT_WINDOWS_DEPS: the folders it built or staged the libraries
# in; nothing of the build machine's own /usr is searched, whose glibc headers would shadow MinGW's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw}-windres)

# try_compile projects read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIMECAT_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${mingw} ${MIMECAT_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(pkgconfig_dirs)
foreach(dir ${MIMECAT_WINDOWS_DEPS})
  list(APPEND pkgconfig_dirs ${dir}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" pkgconfig_dirs "${pkgconfig_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pkgconfig_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

# No DLL to ship beside the programs: the C++ runtime and winpthread go into each .exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# Build steps that run a program we built (the sample content) run it under Wine.
find_program(MIMECAT_WINE wine)
if(MIMECAT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MIMECAT_WINE})
endif()
