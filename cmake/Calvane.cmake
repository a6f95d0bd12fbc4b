# Project-wide compiler settings and the test helper.

add_compile_options(-Wall -Wextra)
if(CALVANE_WERROR)
    add_compile_options(-Werror)
endif()

if(CALVANE_FUZZ)
    # Every library is instrumented for coverage-guided fuzzing; only fuzz targets are built.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=address,undefined)
elseif(CALVANE_SANITIZE)
    set(_calvane_san_flags -fsanitize=${CALVANE_SANITIZE} -fno-omit-frame-pointer -g)
    if(CALVANE_SANITIZE MATCHES "undefined")
        list(APPEND _calvane_san_flags -fno-sanitize-recover=all -fsanitize=float-cast-overflow)
    endif()
    if(CALVANE_SANITIZE MATCHES "thread")
        # GCC warns about every std::atomic_thread_fence under ThreadSanitizer, and Boost.Asio
        # uses one in each handler invocation.
        list(APPEND _calvane_san_flags -Wno-tsan)
    endif()
    add_compile_options(${_calvane_san_flags})
    add_link_options(-fsanitize=${CALVANE_SANITIZE})
endif()

find_package(Threads REQUIRED)



# calvane_add_test(<name> SOURCES <files...> LIBS <targets...> [INCLUDES <dirs...>] [LABELS <labels...>])
#
# One GoogleTest binary registered with CTest. Tests that need a real peer on loopback carry
# the label "peer"; tests where threads meet carry "threads". A ThreadSanitizer build
# (CALVANE_SANITIZE=thread) builds and registers only the "threads" binaries.
function(calvane_add_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;INCLUDES" ${ARGN})
    if(NOT CALVANE_TESTS OR CALVANE_FUZZ)
        return()
    endif()
    if(CALVANE_SANITIZE STREQUAL "thread" AND NOT "threads" IN_LIST ARG_LABELS)
        return()
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads
                          calvane_sanitizer_defaults)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    set(properties TIMEOUT ${ARG_TIMEOUT})
    if(ARG_LABELS)
        # Test discovery cannot carry a list in one property, so several labels become one
        # ("peer_threads"); `ctest -L` takes a regular expression, so -L peer and -L threads
        # both select it.
        string(JOIN "_" labels ${ARG_LABELS})
        list(APPEND properties LABELS "${labels}")
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        NO_PRETTY_VALUES
        PROPERTIES ${properties})
endfunction()

# Sanitizer defaults compiled into every test binary, so a test runs the same under ctest,
# by hand or in a debugger.
add_library(calvane_sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/SanitizerDefaults.cpp)

# calvane_add_fuzzer(<name> SOURCES <files...> LIBS <targets...> [SEEDS <folder>])
#
# A libFuzzer target (LLVMFuzzerTestOneInput). Built only in the fuzz build
# (CALVANE_FUZZ=ON with clang), where CTest runs it for CALVANE_FUZZ_SECONDS under the label
# "fuzz"; a crash, a leak or a sanitizer report fails the run. New inputs go to a working
# corpus in the build tree; the committed seed inputs are read beside it: SEEDS, by default
# fuzz/seeds/<name> in the module when that folder exists (a target may have none).
function(calvane_add_fuzzer name)
    cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;LIBS" ${ARGN})
    if(NOT CALVANE_FUZZ)
        return()
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
    file(MAKE_DIRECTORY ${corpus})
    if(NOT ARG_SEEDS)
        set(ARG_SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/${name})
    endif()
    set(seeds "")
    if(IS_DIRECTORY ${ARG_SEEDS})
        set(seeds ${ARG_SEEDS})
    endif()
    add_test(NAME fuzz.${name}
             COMMAND ${name} -max_total_time=${CALVANE_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10 ${corpus}
                     ${seeds})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# calvane_add_benchmark(<name> SOURCES <files...> LIBS <targets...> [QUICK])
#
# A Google Benchmark program, built when CALVANE_BENCHMARKS is on. Its figures come from an
# optimised build without sanitizers, run by hand. A QUICK one (no server, browser or network,
# and cases that take moments) is also registered with CTest when the tests are built, except
# under ThreadSanitizer, with the label "benchmark": each case runs once, or again until a
# millisecond has passed, so its timings mean nothing, and a case that reports an error, or a
# sanitizer report, fails the test.
function(calvane_add_benchmark name)
    cmake_parse_arguments(ARG "QUICK" "" "SOURCES;LIBS" ${ARGN})
    if(NOT CALVANE_BENCHMARKS)
        return()
    endif()
    find_package(benchmark REQUIRED)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark_main)
    if(ARG_QUICK AND CALVANE_TESTS AND NOT CALVANE_FUZZ AND NOT CALVANE_SANITIZE STREQUAL "thread")
        target_link_libraries(${name} PRIVATE calvane_sanitizer_defaults)
        add_test(NAME benchmark.${name} COMMAND ${name} --benchmark_min_time=0.001)
        # Google Benchmark ends with 0 after an error; it prints this for each case that had one.
        set_tests_properties(benchmark.${name} PROPERTIES
            LABELS benchmark TIMEOUT 300 FAIL_REGULAR_EXPRESSION "ERROR OCCURRED")
    endif()
endfunction()
