# Sanitizers apply to every target of ours, so a finding in korvan_core shows up in whatever
# program links it; third-party libraries (Qt, cJSON, GoogleTest) stay uninstrumented.
set(korvan_known_sanitizers address undefined thread leak)
foreach(s IN LISTS KORVAN_SANITIZE)
    if(NOT s IN_LIST korvan_known_sanitizers)
        message(FATAL_ERROR "KORVAN_SANITIZE: unknown sanitizer '${s}'")
    endif()
endforeach()
if("thread" IN_LIST KORVAN_SANITIZE AND "address" IN_LIST KORVAN_SANITIZE)
    message(FATAL_ERROR "KORVAN_SANITIZE: thread and address cannot share one build")
endif()

if(KORVAN_BUILD_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "The fuzzers need clang's libFuzzer: configure with CXX=clang++-14")
    endif()
    if(NOT KORVAN_SANITIZE)
        set(KORVAN_SANITIZE address undefined)
    endif()
    if("thread" IN_LIST KORVAN_SANITIZE)
        message(FATAL_ERROR "The fuzzers run under address;undefined, not thread")
    endif()
endif()

# Warnings and sanitizers go on our own targets only, never as global flags.
function(korvan_target_defaults target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4)
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    endif()
    set(sanitizers ${KORVAN_SANITIZE})
    if(KORVAN_BUILD_FUZZ)
        # Coverage feedback for libFuzzer in the code under test; the fuzzers add the driver.
        list(APPEND sanitizers fuzzer-no-link)
    endif()
    if(sanitizers)
        list(JOIN sanitizers "," joined)
        target_compile_options(${target} PRIVATE -fsanitize=${joined} -fno-omit-frame-pointer
                                                 -fno-sanitize-recover=all)
        target_link_options(${target} PRIVATE -fsanitize=${joined})
    endif()
endfunction()

# A program that must run without the compiler's runtime DLLs beside it (the tests under Wine).
# The toolchain file says how; elsewhere the program links as usual.
function(korvan_static_runtime target)
    if(KORVAN_STATIC_RUNTIME_LINK_OPTIONS)
        target_link_options(${target} PRIVATE ${KORVAN_STATIC_RUNTIME_LINK_OPTIONS})
    endif()
endfunction()
