# ASan + UBSan for the whole build when BMSTOOL_SANITIZE is on. Qt itself is
# not instrumented; our own code is, and UBSan findings abort the test.
if(BMSTOOL_SANITIZE)
    if(MSVC)
        add_compile_options(/fsanitize=address)
    else()
        add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
            -fno-sanitize-recover=undefined)
        add_link_options(-fsanitize=address,undefined)
    endif()
endif()
