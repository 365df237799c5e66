# Runs a benchmark briefly and checks that it ran and printed a figure for
# each expected benchmark. The figures themselves are never judged.
#   cmake -DCOMMAND=exe -DARGS="a,b" -DEXPECT="name,name" -P smoke.cmake
string(REPLACE "," ";" ARGS "${ARGS}")
string(REPLACE "," ";" EXPECT "${EXPECT}")
execute_process(COMMAND ${COMMAND} ${ARGS}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${COMMAND} ended with status ${rc}")
endif()
if(out MATCHES "ERROR OCCURRED")
    message(FATAL_ERROR "a benchmark stopped with an error (see above)")
endif()
foreach(name IN LISTS EXPECT)
    string(REGEX REPLACE "([][.*+?^$()|\\/])" "\\\\\\1" pattern "${name}")
    if(NOT out MATCHES "(^|\n)${pattern}[^\n]* [0-9.]+ (ns|us|ms)")
        message(FATAL_ERROR "no figure printed for ${name}")
    endif()
endforeach()
