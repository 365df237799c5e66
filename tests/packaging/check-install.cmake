# Installs a build into a fresh prefix and checks what lands there:
#   cmake -DBUILD=<build dir> -DPREFIX=<scratch prefix> -DLAYOUT=<file> -DAPI=<libpelmora-api file name>
#         -DAPI_DIR=<its folder under the prefix> -DPLUGIN_DIR=<plugin folder under the prefix>
#         -P check-install.cmake
# LAYOUT lists every file the install must make, one path a line relative to
# the prefix; anything missing or anything else installed fails. The
# installed programs that need pelmora-api must find the installed stand-in
# in its private folder, not the build's; the plugin must need it by name
# alone and carry no run path, so that a host's own copy is the one it gets.

foreach(var BUILD PREFIX LAYOUT API API_DIR PLUGIN_DIR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "check-install.cmake needs -D${var}=...")
    endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()

file(STRINGS "${LAYOUT}" expected)
list(REMOVE_ITEM expected "")
list(SORT expected)
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)

set(missing ${expected})
list(REMOVE_ITEM missing ${installed})
set(extra ${installed})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra)
    list(JOIN missing "\n  " missing)
    list(JOIN extra "\n  " extra)
    message(FATAL_ERROR "install layout differs under ${PREFIX}\nmissing:\n  ${missing}\nnot expected:\n  ${extra}")
endif()

find_program(LDD ldd)
find_program(READELF NAMES readelf ${CMAKE_READELF} REQUIRED)
set(plugin_checked OFF)
foreach(file IN LISTS installed)
    if(NOT file MATCHES "^bin/|\\.so$" OR file MATCHES "${API}$")
        continue()
    endif()
    if(file MATCHES "^${PLUGIN_DIR}/")
        execute_process(COMMAND "${READELF}" -d "${PREFIX}/${file}" OUTPUT_VARIABLE dynamic ERROR_VARIABLE dynamic)
        if(NOT dynamic MATCHES "\\(NEEDED\\) +Shared library: \\[${API}\\]")
            message(FATAL_ERROR "${file} does not need ${API} by that name:\n${dynamic}")
        endif()
        if(dynamic MATCHES "\\((RPATH|RUNPATH)\\)[^\n]*")
            message(FATAL_ERROR "${file} carries a run path, through which it could pull in the stand-in beside a host's own ${API}: ${CMAKE_MATCH_0}")
        endif()
        message(STATUS "${file} needs ${API} by name and has no run path")
        set(plugin_checked ON)
        continue()
    endif()
    execute_process(COMMAND "${LDD}" "${PREFIX}/${file}" OUTPUT_VARIABLE deps ERROR_VARIABLE deps)
    string(REGEX MATCH "${API} => [^ ]*" found "${deps}")
    if(NOT found)
        continue() # does not link pelmora-api
    endif()
    string(REGEX REPLACE "^.* => " "" resolved "${found}")
    get_filename_component(resolved "${resolved}" REALPATH)
    get_filename_component(wanted "${PREFIX}/${API_DIR}/${API}" REALPATH)
    if(NOT resolved STREQUAL wanted)
        message(FATAL_ERROR "${file} does not find the installed pelmora-api: ${found}")
    endif()
    message(STATUS "${file} loads ${resolved}")
endforeach()
if(NOT plugin_checked)
    message(FATAL_ERROR "no plugin installed in ${PLUGIN_DIR}")
endif()
# The host stand-in, installed, must find the plugin in the plugin folder on
# its own and get the tracker's name from it; with no tracker attached its
# start fails, which is not what is checked here.
if(EXISTS "${PREFIX}/bin/tracker-probe")
    execute_process(COMMAND "${PREFIX}/bin/tracker-probe" --duration 1 --quiet
        INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 60)
    get_filename_component(plugin_dir "${PREFIX}/${PLUGIN_DIR}" REALPATH)
    string(FIND "${out}" "${plugin_dir}/" at_plugin)
    string(FIND "${out}" "Oxel Headtracker" at_name)
    if(at_plugin EQUAL -1 OR at_name EQUAL -1)
        message(FATAL_ERROR "the installed tracker-probe did not load the installed plugin from ${plugin_dir}:\n${out}")
    endif()
    message(STATUS "bin/tracker-probe loads the plugin from ${plugin_dir}")
endif()

list(LENGTH installed count)
message(STATUS "install layout under ${PREFIX}: all ${count} files as expected")
