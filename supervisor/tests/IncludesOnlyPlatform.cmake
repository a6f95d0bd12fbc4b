# Fails when a file of the supervisor includes a header of the worker's RTMP SDK: the supervisor
# is built on platform alone, whatever platform itself links.
#   cmake -DSUPERVISOR_FOLDER=<supervisor folder> -P IncludesOnlyPlatform.cmake
file(GLOB_RECURSE files LIST_DIRECTORIES false
     "${SUPERVISOR_FOLDER}/*.h" "${SUPERVISOR_FOLDER}/*.hpp" "${SUPERVISOR_FOLDER}/*.cpp")
list(LENGTH files count)
if(count EQUAL 0)
    message(FATAL_ERROR "no supervisor files found in ${SUPERVISOR_FOLDER}")
endif()
set(offending "")
foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](rtmp|kel[a-z]*)/")
    foreach(include IN LISTS includes)
        string(APPEND offending "\n  ${file}: ${include}")
    endforeach()
endforeach()
if(offending)
    message(FATAL_ERROR "the supervisor includes SDK headers:${offending}")
endif()
message(STATUS "${count} supervisor files include no SDK header")
