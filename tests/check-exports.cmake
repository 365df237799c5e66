# Fails unless the library exports exactly EXPECTED: for an ELF library the
# defined symbols of its dynamic table (NM), for a Windows DLL its PE export
# table (OBJDUMP), where an export without a name counts as one too. MISSING
# says why neither tool is at hand: the check then fails with that reason.
if(MISSING)
    message(FATAL_ERROR "cannot check what ${LIBRARY} exports: ${MISSING}")
elseif(NOT OBJDUMP AND NOT NM)
    message(FATAL_ERROR "cannot check what ${LIBRARY} exports: neither NM nor OBJDUMP was given")
endif()
if(OBJDUMP)
    execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY}
        OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "objdump failed on ${LIBRARY}: ${err}")
    endif()
    # The rows of the two tables, "\t[   0] +base[   1] 1a80 Export RVA"
    # and "\t[   0] GetConstructor", each up to the blank line after it.
    string(REGEX MATCH "Export Address Table -- [^\n]*\n(([ \t]+\\[[^\n]*\n)*)" _ "${out}")
    string(REGEX MATCHALL "\n" rows "\n${CMAKE_MATCH_1}")
    list(LENGTH rows addresses)
    math(EXPR addresses "${addresses} - 1")
    string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(([ \t]+\\[[^\n]*\n)*)" _ "${out}")
    # The names alone; their brackets would upset CMake's lists.
    string(REGEX REPLACE "[ \t]*\\[ *[0-9]+\\] ([^\n]+)\n" "\\1;" defined "${CMAKE_MATCH_1}")
    string(REGEX REPLACE ";$" "" defined "${defined}")
    list(LENGTH defined named)
    if(NOT addresses EQUAL named)
        message(FATAL_ERROR "${LIBRARY} exports ${addresses} entries, of which ${named} by name: ${defined}")
    endif()
    set(what "PE exports")
else()
    execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
        OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "nm failed on ${LIBRARY}: ${err}")
    endif()
    string(REGEX MATCHALL "[^\n]+" lines "${out}")
    set(defined)
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" name "${line}")
        string(REGEX REPLACE "@.*$" "" name "${name}")
        # Version nodes are not symbols of the code.
        if(NOT line MATCHES " A ")
            list(APPEND defined ${name})
        endif()
    endforeach()
    set(what "dynamic symbols defined")
endif()
list(SORT defined)
list(SORT EXPECTED)
if(NOT defined STREQUAL EXPECTED)
    message(FATAL_ERROR "${what}: ${defined}\nexpected: ${EXPECTED}")
endif()
message(STATUS "${what}: ${defined}")
