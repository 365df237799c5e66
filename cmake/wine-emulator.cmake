# Runs the cross-built Windows test programs under wine (included from the
# top level when cross-building for Windows and wine is installed). Writes
# <build>/wine-run, a wrapper that ctest puts in front of every test program.

function(oxel_windows_path out unix_path)
    string(REPLACE "/" "\\" p "${unix_path}")
    set(${out} "Z:${p}" PARENT_SCOPE)
endfunction()

# The folders the programs' DLLs come from: Qt's, hidapi's where it is a
# DLL, and the mingw runtime (libstdc++, libgcc_s_seh, libwinpthread).
set(dll_dirs)
foreach(target Qt6::Core ${OXEL_HIDAPI_TARGET} hidapi::winapi)
    if(TARGET ${target})
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "STATIC_LIBRARY")
            continue() # inside the programs: no DLL to find
        endif()
        foreach(property IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_RELWITHDEBINFO IMPORTED_LOCATION)
            get_target_property(location ${target} ${property})
            if(location)
                get_filename_component(dir "${location}" DIRECTORY)
                list(APPEND dll_dirs "${dir}")
                break()
            endif()
        endforeach()
    endif()
endforeach()
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
        OUTPUT_VARIABLE location OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${location}" AND EXISTS "${location}")
        get_filename_component(dir "${location}" DIRECTORY)
        get_filename_component(dir "${dir}" REALPATH)
        list(APPEND dll_dirs "${dir}")
    else()
        message(WARNING "${dll} not found beside ${CMAKE_CXX_COMPILER}: the tests will not start under wine")
    endif()
endforeach()
list(REMOVE_DUPLICATES dll_dirs)

set(wine_path)
foreach(dir IN LISTS dll_dirs)
    oxel_windows_path(w "${dir}")
    list(APPEND wine_path "${w}")
endforeach()
list(JOIN wine_path ";" OXEL_WINEPATH)
get_filename_component(qt_plugins "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS}" ABSOLUTE)
oxel_windows_path(OXEL_WINE_QT_PLUGINS "${qt_plugins}")
set(OXEL_WINEPREFIX "${CMAKE_BINARY_DIR}/wine")
# Qt's offscreen platform reads fonts from a folder rather than asking
# Windows; without one, windows and screenshots have no text.
find_path(OXEL_WINE_FONT_DIR DejaVuSans.ttf PATHS /usr/share/fonts/truetype/dejavu
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(OXEL_WINE_FONT_DIR)
    oxel_windows_path(OXEL_WINE_FONTS "${OXEL_WINE_FONT_DIR}")
endif()

get_filename_component(wine_dir "${OXEL_WINE}" DIRECTORY)
find_program(OXEL_WINESERVER NAMES wineserver64 wineserver HINTS "${wine_dir}" PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(NOT OXEL_WINESERVER)
    message(FATAL_ERROR "wine is installed without its wineserver (${OXEL_WINE})")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
set(OXEL_UNDER_WINE ON)
message(STATUS "Windows tests run under ${OXEL_WINE} through ${CMAKE_BINARY_DIR}/wine-run")
