# Utility library tests (geometry, paths and ini files, dialogs, system helpers,
# text helpers, message log, generated style sheet).
set(UTIL_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

# Second process for the tests that need one.
qt_add_executable(utilprobe ${UTIL_TEST_DIR}/stubs/utilprobe.cpp)
bmstool_target_defaults(utilprobe)
set_target_properties(utilprobe PROPERTIES WIN32_EXECUTABLE OFF MACOSX_BUNDLE OFF)
target_link_libraries(utilprobe PRIVATE core_helper Qt::Widgets)

bmstool_add_qtest(NAME tst_geometry SOURCES ${UTIL_TEST_DIR}/tst_geometry.cpp
    LIBRARIES core_helper)

bmstool_add_qtest(NAME tst_inifiles SOURCES ${UTIL_TEST_DIR}/tst_inifiles.cpp
    LIBRARIES core_helper)
target_compile_definitions(tst_inifiles PRIVATE UTILPROBE="$<TARGET_FILE:utilprobe>")
add_dependencies(tst_inifiles utilprobe)

bmstool_add_qtest(NAME tst_dialogs SOURCES ${UTIL_TEST_DIR}/tst_dialogs.cpp
    LIBRARIES core_helper)

# The stand-in Windows tools are shell scripts.
if(UNIX)
    bmstool_add_qtest(NAME tst_system SOURCES ${UTIL_TEST_DIR}/tst_system.cpp
        LIBRARIES core_helper TIMEOUT 300)
    target_compile_definitions(tst_system PRIVATE UTILPROBE="$<TARGET_FILE:utilprobe>")
    add_dependencies(tst_system utilprobe)
endif()

bmstool_add_qtest(NAME tst_autostart SOURCES ${UTIL_TEST_DIR}/tst_autostart.cpp
    LIBRARIES core_helper)

bmstool_add_qtest(NAME tst_text SOURCES ${UTIL_TEST_DIR}/tst_text.cpp
    LIBRARIES core_helper)

bmstool_add_qtest(NAME tst_msglog SOURCES ${UTIL_TEST_DIR}/tst_msglog.cpp
    LIBRARIES core_helper)

bmstool_add_qtest(NAME tst_customstyle SOURCES ${UTIL_TEST_DIR}/tst_customstyle.cpp
    LIBRARIES core_helper)
