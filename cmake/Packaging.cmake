# The Debian package: CPack's DEB generator over what `cmake --install` puts
# in place (packaging/CMakeLists.txt). Build it with the package preset,
#   cmake --preset package && cmake --build --preset package && cpack --preset package
# which configures a release build of its own with CMAKE_INSTALL_PREFIX /usr
# (the paths under /etc are taken from that prefix at configure time, so cpack
# refuses a build configured for any other prefix: cmake/PackagePrefixCheck.cmake).

set(BMSTOOL_PACKAGE_MAINTAINER "The bmstool developers <bmstool@example.org>" CACHE STRING
    "Maintainer field of the Debian package")

# The package's version is the project's with a Debian revision; the
# changelog's top entry must say the same, or lintian and dpkg would disagree.
set(BMSTOOL_DEBIAN_REVISION 2)
set(debian_version ${PROJECT_VERSION}-${BMSTOOL_DEBIAN_REVISION})
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^bmstool \\(${debian_version}\\) ")
    message(FATAL_ERROR "packaging/changelog starts with '${changelog_top}', but the package "
        "version is ${debian_version}: add an entry for it.")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bmstool)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The bmstool developers")
set(CPACK_PACKAGE_CONTACT ${BMSTOOL_PACKAGE_MAINTAINER})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only a build configured for /usr packs its /etc files where a package keeps them.
set(CPACK_BMSTOOL_BUILD_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PackagePrefixCheck.cmake)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${BMSTOOL_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BMSTOOL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps finds the libraries; what it cannot see is what Qt loads at
# run time (the xcb platform plugin) and the font the Chinese texts need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, qt6-qpa-plugins, fonts-wqy-microhei | fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mosquitto")
# The maintainer scripts take the place of bmsctl-mqtt.service (up to 1.0.0-1) by
# bmsctl-serve.service, and stop and reload systemd's view of the service.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/preinst ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "monitor and configure a small lithium BMS over USB serial")
# CPack puts the summary in front of this as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "bmstool is a desktop window that finds the USB serial adapter of a battery
management system guarding a lithium pack of one to four cells, shows the
pack's voltages, current, capacities, cycles, charge and temperature, and
reads and writes its protection settings after checking every value.
.
bmsctl does the same from the command line: it diagnoses adapters, reads
the pack as text or JSON, records it to CSV or JSON lines, saves and writes
the settings as a checked transaction with a backup and an audit log, and
publishes every pack to an MQTT broker with Home Assistant discovery. Its
serve command reads every pack into a history in SQLite, counts energy in and
out, raises alarms that name the cell, and answers HTTP with Prometheus
metrics, a JSON API and a live dashboard (a systemd service, off until
enabled).
.
A udev rule lets the user at the desktop open the adapter without joining
the dialout group and keeps ModemManager away from it.")

include(CPack)

# A test build has another prefix: its cpack must refuse, with the line that says how.
if(BUILD_TESTING AND NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    add_test(NAME package_refuses_another_prefix
        COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake)
    set_tests_properties(package_refuses_another_prefix PROPERTIES
        PASS_REGULAR_EXPRESSION "package is made from a build configured for /usr, not "
        WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
endif()
