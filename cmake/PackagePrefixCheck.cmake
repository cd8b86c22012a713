# Read by cpack before it packs anything (CPACK_PROJECT_CONFIG_FILE). The package installs under
# /usr, and the paths under /etc (a conffile among them) come from the prefix the build was
# configured with: a build for /usr/local would pack /usr/local/etc. Such a build is refused.
# (The message starts with a space so that CMake prints it as one line.)
if(NOT CPACK_BMSTOOL_BUILD_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR " bmstool's package is made from a build configured for /usr, not "
        "${CPACK_BMSTOOL_BUILD_PREFIX}: cmake --preset package && cmake --build --preset package "
        "&& cpack --preset package")
endif()
