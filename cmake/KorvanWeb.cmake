# The page's build, under emcmake: korvan_core in WebAssembly with the page's binding. cJSON
# comes as source (KORVAN_CJSON_SOURCE, the folder of Debian's source package that
# scripts/build-web fetches) and is compiled in; nothing of the native build is configured.
set(KORVAN_WEB ON)
set(KORVAN_BUILD_GUI OFF)
set(KORVAN_CJSON_SOURCE "" CACHE PATH "cJSON's source folder (holds cJSON.c and cJSON.h)")
if(NOT EXISTS "${KORVAN_CJSON_SOURCE}/cJSON.c")
    message(FATAL_ERROR "KORVAN_CJSON_SOURCE must name cJSON's source folder (scripts/build-web)")
endif()

# The core includes <cjson/cJSON.h>, as Debian installs it.
set(korvan_cjson_include "${CMAKE_CURRENT_BINARY_DIR}/cjson-include")
file(MAKE_DIRECTORY "${korvan_cjson_include}/cjson")
configure_file("${KORVAN_CJSON_SOURCE}/cJSON.h" "${korvan_cjson_include}/cjson/cJSON.h" COPYONLY)
add_library(korvan_cjson STATIC "${KORVAN_CJSON_SOURCE}/cJSON.c")
target_include_directories(korvan_cjson SYSTEM PUBLIC "${korvan_cjson_include}")
set_target_properties(korvan_cjson PROPERTIES LINKER_LANGUAGE C)
enable_language(C)

add_subdirectory(src)
add_subdirectory(web)

# The core's own tests and the page session's, in WebAssembly under node: the same answers as
# on the PC. GoogleTest from the machine's source (libgtest-dev), without threads.
if(KORVAN_BUILD_TESTS AND EXISTS /usr/src/googletest/googletest/CMakeLists.txt)
    set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # One file each, with the module inside: node loads it without fetching anything.
    set(korvan_web_test_options -sSINGLE_FILE=1 -sALLOW_MEMORY_GROWTH=1 -sENVIRONMENT=node
                                -sNODERAWFS=1)
    enable_testing()
    add_subdirectory(tests/core)
    add_subdirectory(tests/page)
endif()
