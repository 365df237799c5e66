# oxel_add_guest_test(NAME name COMMAND command [args...] [LABELS labels...] [TIMEOUT seconds])
#
# Adds a CTest test that runs COMMAND inside the QEMU guest (see
# tools/guest/run-in-guest): a real kernel with uhid and hidraw, this machine's files
# visible, the command started in the build folder. Target names and
# generator expressions work in COMMAND as in add_test. The test carries the
# label "guest" besides LABELS and is skipped (exit 77) where no guest can
# run. Each test holds one "guest" resource: run ctest with a resource spec
# (scripts/test.sh writes one with a slot for every two cores) and guests run
# side by side, at most one per two cores; without one, ctest ignores it.
# The kernel and udev are fetched once per machine into OXEL_GUEST_CACHE.

include_guard(GLOBAL)

# The default follows the guest runner's own: OXEL_GUEST_CACHE, else
# XDG_CACHE_HOME, else ~/.cache; -DOXEL_GUEST_CACHE=... sets it for a build
# folder.
if(DEFINED ENV{OXEL_GUEST_CACHE} AND NOT "$ENV{OXEL_GUEST_CACHE}" STREQUAL "")
    set(oxel_default_guest_cache "$ENV{OXEL_GUEST_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(oxel_default_guest_cache "$ENV{XDG_CACHE_HOME}/oxel-guest")
else()
    set(oxel_default_guest_cache "$ENV{HOME}/.cache/oxel-guest")
endif()
set(OXEL_GUEST_CACHE "${oxel_default_guest_cache}" CACHE PATH "Where the guest's kernel, udev and initramfs are kept, shared by every build folder")

function(oxel_add_guest_test)
    cmake_parse_arguments(PARSE_ARGV 0 guest "" "NAME;TIMEOUT" "COMMAND;LABELS")
    if(NOT guest_NAME OR NOT guest_COMMAND)
        message(FATAL_ERROR "oxel_add_guest_test needs NAME and COMMAND")
    endif()
    if(NOT guest_TIMEOUT)
        set(guest_TIMEOUT 300)
    endif()
    # The guest gets the time asked for; CTest waits a little longer so that
    # the harness, not CTest, reports a guest that hangs.
    math(EXPR ctest_timeout "${guest_TIMEOUT} + 30")
    add_test(NAME ${guest_NAME}
        COMMAND ${PROJECT_SOURCE_DIR}/tools/guest/run-in-guest --cache ${OXEL_GUEST_CACHE} --timeout ${guest_TIMEOUT} -- ${guest_COMMAND}
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(${guest_NAME} PROPERTIES
        LABELS "guest;${guest_LABELS}"
        TIMEOUT ${ctest_timeout}
        SKIP_RETURN_CODE 77
        RESOURCE_GROUPS "guest:1")
endfunction()
