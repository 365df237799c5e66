# Cross-building for 64-bit Windows with Debian's mingw-w64 (posix thread
# model: std::thread and std::condition_variable need it).
#
# The Windows builds of Qt and hidapi live in one prefix, given as
# OXEL_WINDOWS_PREFIX (cache variable or environment); scripts/windows-deps.sh
# makes it. Qt's host tools (moc, rcc, uic) come from the Linux Qt of the same
# version through QT_HOST_PATH.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_OBJDUMP ${triple}-objdump)

if(NOT OXEL_WINDOWS_PREFIX AND DEFINED ENV{OXEL_WINDOWS_PREFIX})
    set(OXEL_WINDOWS_PREFIX "$ENV{OXEL_WINDOWS_PREFIX}")
endif()
# try_compile projects read this file again and need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OXEL_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
if(OXEL_WINDOWS_PREFIX)
    list(PREPEND CMAKE_FIND_ROOT_PATH "${OXEL_WINDOWS_PREFIX}")
    list(APPEND CMAKE_PREFIX_PATH "${OXEL_WINDOWS_PREFIX}")
endif()
# Programs run here; libraries, headers and packages are Windows ones only,
# so that nothing of the Linux Qt or hidapi slips into the build.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT QT_HOST_PATH)
    set(QT_HOST_PATH /usr CACHE PATH "Prefix of the Linux Qt whose tools the build runs")
endif()
if(NOT QT_HOST_PATH_CMAKE_DIR)
    set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "CMake packages of that Qt")
endif()
