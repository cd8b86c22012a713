# Settings every target of our own gets: warnings as errors, UTF-8 sources.
function(bmstool_target_defaults target)
    set_target_properties(${target} PROPERTIES COMPILE_WARNING_AS_ERROR ON)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 /utf-8 /permissive-)
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    endif()
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        # Qt 6.4's QTEST_MAIN family expands to a variadic macro with no variadic argument,
        # which clang's -Wpedantic flags in every test's own source.
        target_compile_options(${target} PRIVATE -Wno-gnu-zero-variadic-macro-arguments)
    endif()
endfunction()

# A Qt Test executable registered with CTest, run headless. LABELS slow marks the few that take
# half a minute or more, which the fast loop (ctest -LE 'e2e|soak|fleet|slow') leaves out.
#   bmstool_add_qtest(NAME tst_x SOURCES tst_x.cpp LIBRARIES bms [TIMEOUT s] [LABELS l])
function(bmstool_add_qtest)
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBRARIES;LABELS" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    qt_add_executable(${T_NAME} ${T_SOURCES})
    bmstool_target_defaults(${T_NAME})
    set_target_properties(${T_NAME} PROPERTIES WIN32_EXECUTABLE OFF MACOSX_BUNDLE OFF)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBRARIES} Qt::Test)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set(env "QT_QPA_PLATFORM=offscreen")
    if(BMSTOOL_SANITIZE)
        list(APPEND env
            "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1"
            "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
            "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
    endif()
    set_tests_properties(${T_NAME} PROPERTIES
        ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
