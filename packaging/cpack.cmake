# What users install: on Linux a Debian package of the whole install
# (scripts/package.sh makes it), on Windows a zip of the plugin with its
# text and licences.

set(OXEL_PACKAGE_MAINTAINER "Oxel tracker maintainers <oxel-tracker@example.org>"
    CACHE STRING "Name and address that the packages give as their maintainer")
# The Debian revision: raised when the package changes but the program does not.
set(OXEL_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the package")

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Oxel tracker maintainers")
set(CPACK_PACKAGE_CONTACT ${OXEL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Oxel head tracker plugin for head-tracking hosts")
set(CPACK_PACKAGE_DESCRIPTION [[
A plugin that gives a head-tracking host the wearer's head pose (position
and yaw, pitch, roll) from the Oxel head tracker, a USB HID device. It
comes with tracker-probe, a small host that shows the live pose,
oxel-virtual-device, a virtual tracker for trying it without one, and a
udev rule that lets the user at the seat open the tracker without root.
.
The plugin needs the host's own interface library, libpelmora-api.so, and
takes it from the host that loads it. The package's copy of that library
is a stand-in for tracker-probe alone: it lies in a folder of the
package's own, which only tracker-probe looks in, so that no host ever
loads it beside its own.]])
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_SOURCE_GENERATOR "")

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(CPACK_GENERATOR DEB)
    # One package: the whole install, plus a changelog that only the
    # package carries.
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
    set(CPACK_COMPONENTS_ALL Unspecified deb)
    set(CPACK_DEBIAN_PACKAGE_NAME ${PROJECT_NAME})
    set(CPACK_DEBIAN_PACKAGE_RELEASE ${OXEL_DEBIAN_REVISION})
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION misc)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # Depends: the packages of the very libraries the binaries link.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    find_program(DPKG dpkg)
    if(DPKG)
        execute_process(COMMAND ${DPKG} --print-architecture
            OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()

    set(deb_dir ${CMAKE_CURRENT_BINARY_DIR}/deb)
    set(PACKAGE ${PROJECT_NAME})
    set(SCRIPT postinst)
    set(WHEN configure)
    set(DONE "an attached tracker is open to the user at the seat now")
    set(LATER "an attached tracker is open to the user at the seat once it is plugged in again")
    configure_file(deb/maintainer-script.in ${deb_dir}/postinst @ONLY)
    # udev keeps the tags it once gave a device: the access the rule gave an
    # attached tracker goes only with its node, when it is unplugged.
    set(SCRIPT postrm)
    set(WHEN "remove|abort-install")
    set(DONE "a tracker plugged in from now on is not opened to users, but an attached one stays open to the user at the seat until it is unplugged")
    set(LATER "an attached tracker stays open to the user at the seat until it is unplugged")
    configure_file(deb/maintainer-script.in ${deb_dir}/postrm @ONLY)
    # No triggers: the package puts no library where the loader's cache
    # looks.
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${deb_dir}/postinst ${deb_dir}/postrm)
    # dpkg-shlibdeps looks for the plugin's libpelmora-api.so in the
    # package's private folder too, and so sees that the package brings it
    # (it runs in the staging folder: the path is relative to that).
    string(REGEX REPLACE "^/" "" api_dir "${CMAKE_INSTALL_PREFIX}/${OXEL_API_INSTALL_DIR}")
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${api_dir})

    set(changelog ${deb_dir}/changelog.Debian.gz)
    oxel_gzip(${changelog} ${CMAKE_CURRENT_SOURCE_DIR}/deb/changelog)
    add_custom_target(oxel-deb-changelog ALL DEPENDS ${changelog})
    install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)

    set(OXEL_DEB_CHANGELOG ${CMAKE_CURRENT_SOURCE_DIR}/deb/changelog)
    configure_file(cpack-checks.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/cpack-checks.cmake @ONLY)
    set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/cpack-checks.cmake)
elseif(WIN32)
    # The zip holds what a user adds to a host: the plugin, with hidapi
    # built into it, the user's text and the licences. The host brings Qt,
    # the compiler's runtime and pelmora-api itself.
    set(CPACK_GENERATOR ZIP)
    set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
    set(CPACK_COMPONENTS_ALL zip)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
    else()
        set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win32)
    endif()
    set(CPACK_ARCHIVE_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
    # Unpacked, it is one folder named like the zip.
    set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)

    # Stripped on install (CPACK_STRIP_FILES): no debug sections shipped.
    install(TARGETS pelmora-tracker-Oxel
        LIBRARY DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL
        RUNTIME DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)

    # A hidapi DLL (an MSVC build with vcpkg's, say) has to travel with the
    # plugin; the cross-build's hidapi is inside the plugin.
    if(TARGET hidapi::winapi)
        get_target_property(type hidapi::winapi TYPE)
        if(type STREQUAL "SHARED_LIBRARY")
            install(FILES "$<TARGET_FILE:hidapi::winapi>" DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)
        endif()
    endif()

    # hidapi's licence as the option we use it under, from the source the
    # library was built from (scripts/hidapi-windows.sh keeps it with it).
    set(hidapi_license_default "")
    if(hidapi_DIR AND EXISTS "${hidapi_DIR}/../../../share/hidapi/LICENSE-bsd.txt")
        get_filename_component(hidapi_license_default "${hidapi_DIR}/../../../share/hidapi/LICENSE-bsd.txt" ABSOLUTE)
    endif()
    set(OXEL_HIDAPI_LICENSE "${hidapi_license_default}" CACHE FILEPATH
        "hidapi's BSD-style licence text, from the hidapi source the plugin is built with")
    # An empty value is what a build folder first configured against a
    # hidapi without the text kept; the one found now takes its place.
    if(NOT OXEL_HIDAPI_LICENSE AND hidapi_license_default)
        set_property(CACHE OXEL_HIDAPI_LICENSE PROPERTY VALUE "${hidapi_license_default}")
    endif()
    if(NOT EXISTS "${OXEL_HIDAPI_LICENSE}")
        message(FATAL_ERROR "No hidapi licence text for the zip: set OXEL_HIDAPI_LICENSE to hidapi's LICENSE-bsd.txt")
    endif()

    # The texts with Windows line ends, the README with the version in it.
    set(texts ${CMAKE_CURRENT_BINARY_DIR}/zip-texts)
    set(inputs ${CMAKE_CURRENT_SOURCE_DIR}/README-Windows.txt ${PROJECT_SOURCE_DIR}/LICENSE
        ${OXEL_HIDAPI_LICENSE} ${CMAKE_CURRENT_SOURCE_DIR}/NOTICE-Qt.txt)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${inputs})
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/README-Windows.txt readme)
    string(CONFIGURE "${readme}" readme @ONLY)
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
    file(READ ${OXEL_HIDAPI_LICENSE} hidapi_license)
    string(PREPEND hidapi_license
        "hidapi, built into pelmora-tracker-Oxel.dll, may be used under one of\n"
        "three licences; the plugin uses it under this one, the BSD-style licence\n"
        "(hidapi's LICENSE-bsd.txt):\n\n")
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/NOTICE-Qt.txt qt_notice)
    foreach(pair "README-Windows.txt;readme" "LICENSE.txt;license" "LICENSE-hidapi.txt;hidapi_license" "NOTICE-Qt.txt;qt_notice")
        list(GET pair 0 name)
        list(GET pair 1 var)
        string(REPLACE "\r\n" "\n" text "${${var}}")
        string(REPLACE "\n" "\r\n" text "${text}")
        file(WRITE ${texts}/${name} "${text}")
        install(FILES ${texts}/${name} DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)
    endforeach()
endif()

include(CPack)
