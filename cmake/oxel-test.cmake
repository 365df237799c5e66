# oxel_add_test(NAME name
#               [SOURCES file...] [LIBS target...] [DEFINES definition...] [DEPENDS target...] [PLUGIN]
#               [COMMAND command [args...]] [GUEST] [TRANSPORTS transport...]
#               [LABELS label...] [TIMEOUT seconds] [ENVIRONMENT VAR=value...] [OFFSCREEN]
#               [FIXTURES_SETUP name...] [FIXTURES_REQUIRED name...] [RESOURCE_GROUPS spec]
#               [SKIP_RETURN_CODE code] [RUN_SERIAL] [WORKING_DIRECTORY dir])
#
# Every test of the build is declared through this function, so that what a
# test needs is one word in its declaration rather than lines repeated
# beside each test.
#
# SOURCES    builds the test program NAME from these files: a Qt Test
#            program (moc run, Qt6::Test linked) linking LIBS besides, with
#            the compile DEFINES, built after the targets DEPENDS. Without
#            COMMAND the test runs that program.
# PLUGIN     the program loads the shipped plugin by path: OXEL_PLUGIN_PATH
#            names it, and the plugin is built first (oxel_use_plugin).
# COMMAND    what the test runs, as in add_test: target names and generator
#            expressions work. The function passes the list on once more, so
#            a semicolon inside one argument is escaped twice ("a\\\\;b").
# GUEST      the command runs inside the QEMU guest (tools/guest/run-in-guest):
#            a real kernel with uhid, hidraw and a USB gadget controller, this
#            machine's files visible, the command started in the build
#            folder. The test carries the label "guest" first, is skipped
#            (exit 77) where no guest can run and holds one "guest" resource:
#            run ctest with a resource spec (scripts/test.sh writes one with a
#            slot for every two cores) and guests run side by side, at most
#            one per two cores; without one, ctest ignores it. TIMEOUT (300
#            unless given) is the guest's; CTest waits 30 s longer, so that
#            the runner, not CTest, reports a guest that hangs.
# TRANSPORTS one test for each of these virtual device transports (uhid,
#            usb): uhid's keeps NAME, each other's is NAME_<transport> with
#            the label <transport> last. The program of SOURCES learns its
#            transport from OXEL_TEST_TRANSPORT; a COMMAND takes it where it
#            says @TRANSPORT@.
# OFFSCREEN  Qt's offscreen platform, for a test that makes widgets without
#            a display (before ENVIRONMENT's variables).
# The other keywords are the test properties of the same name.
#
# The guest's kernel and udev are fetched once per machine into
# OXEL_GUEST_CACHE.

include_guard(GLOBAL)

# Every transport the virtual device has, for TRANSPORTS
# ${OXEL_TEST_TRANSPORTS}: a new one is one word here.
set(OXEL_TEST_TRANSPORTS uhid usb)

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

# oxel_use_plugin(target): the program loads the plugin as built, by the path
# OXEL_PLUGIN_PATH, so the plugin must be built before it.
function(oxel_use_plugin target)
    target_compile_definitions(${target} PRIVATE OXEL_PLUGIN_PATH="$<TARGET_FILE:pelmora-tracker-Oxel>")
    add_dependencies(${target} pelmora-tracker-Oxel)
endfunction()

function(oxel_add_test)
    cmake_parse_arguments(PARSE_ARGV 0 arg
        "PLUGIN;GUEST;OFFSCREEN;RUN_SERIAL"
        "NAME;TIMEOUT;WORKING_DIRECTORY;SKIP_RETURN_CODE;RESOURCE_GROUPS"
        "SOURCES;LIBS;DEFINES;DEPENDS;COMMAND;TRANSPORTS;LABELS;ENVIRONMENT;FIXTURES_SETUP;FIXTURES_REQUIRED")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "oxel_add_test(${arg_NAME}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT arg_NAME)
        message(FATAL_ERROR "oxel_add_test needs NAME")
    endif()
    if(NOT arg_SOURCES AND NOT arg_COMMAND)
        message(FATAL_ERROR "oxel_add_test(${arg_NAME}) needs SOURCES or COMMAND")
    endif()
    if(NOT arg_SOURCES AND (arg_LIBS OR arg_DEFINES OR arg_DEPENDS OR arg_PLUGIN))
        message(FATAL_ERROR "oxel_add_test(${arg_NAME}): LIBS, DEFINES, DEPENDS and PLUGIN are for the program of SOURCES")
    endif()

    if(arg_SOURCES)
        add_executable(${arg_NAME} ${arg_SOURCES})
        set_target_properties(${arg_NAME} PROPERTIES AUTOMOC ON)
        target_link_libraries(${arg_NAME} PRIVATE ${arg_LIBS} Qt6::Test)
        if(arg_DEFINES)
            target_compile_definitions(${arg_NAME} PRIVATE ${arg_DEFINES})
        endif()
        if(arg_PLUGIN)
            oxel_use_plugin(${arg_NAME})
        endif()
        if(arg_DEPENDS)
            add_dependencies(${arg_NAME} ${arg_DEPENDS})
        endif()
    endif()

    set(transports "${arg_TRANSPORTS}")
    if(NOT transports)
        set(transports "-")
    endif()
    foreach(transport IN LISTS transports)
        set(name ${arg_NAME})
        set(labels ${arg_LABELS})
        if(arg_GUEST)
            list(PREPEND labels guest)
        endif()
        if(NOT transport STREQUAL "-" AND NOT transport STREQUAL "uhid")
            string(APPEND name _${transport})
            list(APPEND labels ${transport})
        endif()

        if(arg_COMMAND)
            set(command ${arg_COMMAND})
            if(NOT transport STREQUAL "-")
                list(TRANSFORM command REPLACE "@TRANSPORT@" "${transport}")
            endif()
        elseif(NOT transport STREQUAL "-")
            set(command env OXEL_TEST_TRANSPORT=${transport} $<TARGET_FILE:${arg_NAME}>)
        elseif(arg_GUEST)
            set(command $<TARGET_FILE:${arg_NAME}>)
        else()
            # The target's name, so that a cross-build runs it through its emulator.
            set(command ${arg_NAME})
        endif()

        set(timeout ${arg_TIMEOUT})
        set(workdir ${arg_WORKING_DIRECTORY})
        set(skip ${arg_SKIP_RETURN_CODE})
        set(resources ${arg_RESOURCE_GROUPS})
        if(arg_GUEST)
            if(NOT timeout)
                set(timeout 300)
            endif()
            set(command ${PROJECT_SOURCE_DIR}/tools/guest/run-in-guest --cache ${OXEL_GUEST_CACHE} --timeout ${timeout} -- ${command})
            math(EXPR timeout "${timeout} + 30")
            if(NOT workdir)
                set(workdir ${CMAKE_BINARY_DIR})
            endif()
            set(skip 77)
            set(resources "guest:1")
        endif()

        if(workdir)
            add_test(NAME ${name} COMMAND ${command} WORKING_DIRECTORY ${workdir})
        else()
            add_test(NAME ${name} COMMAND ${command})
        endif()

        set(environment ${arg_ENVIRONMENT})
        if(arg_OFFSCREEN)
            list(PREPEND environment QT_QPA_PLATFORM=offscreen)
        endif()
        set(property_LABELS "${labels}")
        set(property_TIMEOUT "${timeout}")
        set(property_ENVIRONMENT "${environment}")
        set(property_SKIP_RETURN_CODE "${skip}")
        set(property_RESOURCE_GROUPS "${resources}")
        set(property_FIXTURES_SETUP "${arg_FIXTURES_SETUP}")
        set(property_FIXTURES_REQUIRED "${arg_FIXTURES_REQUIRED}")
        # One property at a time: a list's semicolons would split the call.
        foreach(property IN ITEMS LABELS TIMEOUT ENVIRONMENT SKIP_RETURN_CODE RESOURCE_GROUPS FIXTURES_SETUP FIXTURES_REQUIRED)
            if(NOT "${property_${property}}" STREQUAL "")
                set_tests_properties(${name} PROPERTIES ${property} "${property_${property}}")
            endif()
        endforeach()
        if(arg_RUN_SERIAL)
            set_tests_properties(${name} PROPERTIES RUN_SERIAL ON)
        endif()
    endforeach()
endfunction()
