# Runs lupdate over the window's sources into a copy of its English catalogue and fails when
# the copy holds a text without a finished translation (a new text, or one left unfinished)
# or one that the code no longer has. The catalogue in the source tree is left alone.
#
#   cmake -DLUPDATE=... -DTS=... -DSOURCES=a;b -DOPTIONS=x;y -DWORK=dir -P translationscomplete.cmake

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
get_filename_component(name ${TS} NAME)
set(copy ${WORK}/${name})
file(COPY_FILE ${TS} ${copy})

execute_process(COMMAND ${LUPDATE} ${OPTIONS} ${SOURCES} -ts ${copy}
    RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(failed)
    message(FATAL_ERROR "lupdate failed (${failed}):\n${output}")
endif()
if(output MATCHES "[^\n]")
    # lupdate -silent only speaks of what it could not parse
    message(FATAL_ERROR "lupdate warned about the sources:\n${output}")
endif()

file(READ ${copy} catalogue)
string(REGEX MATCHALL "<message>([^<]|<[^/]|</[^m])*</message>" messages "${catalogue}")
set(problems "")
foreach(message IN LISTS messages)
    if(message MATCHES "type=\"(unfinished|vanished|obsolete)\"")
        set(kind ${CMAKE_MATCH_1})
        string(REGEX REPLACE ".*<source>(.*)</source>.*" "\\1" source "${message}")
        if(kind STREQUAL "unfinished")
            string(APPEND problems "  no English yet: ${source}\n")
        else()
            string(APPEND problems "  no longer in the code: ${source}\n")
        endif()
    endif()
endforeach()
if(problems)
    message(FATAL_ERROR "The window's English catalogue ${TS} is out of step with the code:\n"
        "${problems}"
        "Run: cmake --build <build dir> --target bmstool_update_translations, then give every "
        "new text its English in the .ts (Qt Linguist, or by hand) and drop the type=\"unfinished\".")
endif()
list(LENGTH messages count)
message(STATUS "${count} texts, every one with its English")
