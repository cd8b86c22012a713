# Start-up, frameless window, theme and icon font tests.
set(SHELL_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

bmstool_add_qtest(NAME tst_appinit
    SOURCES ${SHELL_TEST_DIR}/tst_appinit.cpp
    LIBRARIES core_helper Qt::Widgets)

bmstool_add_qtest(NAME tst_initmain
    SOURCES ${SHELL_TEST_DIR}/tst_initmain.cpp
    LIBRARIES core_helper Qt::Widgets)

bmstool_add_qtest(NAME tst_qthelper_shell
    SOURCES ${SHELL_TEST_DIR}/tst_qthelper_shell.cpp
    LIBRARIES core_helper Qt::Widgets)

bmstool_add_qtest(NAME tst_noscreen
    SOURCES ${SHELL_TEST_DIR}/tst_noscreen.cpp
    LIBRARIES core_helper Qt::Widgets)

bmstool_add_qtest(NAME tst_theme
    SOURCES ${SHELL_TEST_DIR}/tst_theme.cpp
    LIBRARIES core_helper bmstool_resources Qt::Widgets)
target_compile_definitions(tst_theme PRIVATE
    BMSTOOL_THEME_FILE="${PROJECT_SOURCE_DIR}/resources/qss/blacksoft.css")

bmstool_add_qtest(NAME tst_iconhelper
    SOURCES ${SHELL_TEST_DIR}/tst_iconhelper.cpp
    LIBRARIES core_helper bmstool_resources Qt::Widgets)
