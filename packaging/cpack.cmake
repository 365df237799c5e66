# What users install: on Linux a Debian package of the whole install
# (scripts/package.sh makes it), on Windows a zip of the plugin with the
# one DLL it brings along.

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
    # The zip holds what a user adds to a host: the plugin, the hidapi DLL
    # it loads, and the README's Windows part. The host brings Qt, the
    # compiler's runtime and pelmora-api itself.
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

    install(TARGETS pelmora-tracker-Oxel
        LIBRARY DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL
        RUNTIME DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)

    set(OXEL_HIDAPI_DLL "" CACHE FILEPATH "The hidapi DLL the zip carries (empty: the one hidapi's package names)")
    set(hidapi_dll "${OXEL_HIDAPI_DLL}")
    if(NOT hidapi_dll AND TARGET ${OXEL_HIDAPI_TARGET})
        get_target_property(type ${OXEL_HIDAPI_TARGET} TYPE)
        if(type STREQUAL "SHARED_LIBRARY")
            set(hidapi_dll "$<TARGET_FILE:${OXEL_HIDAPI_TARGET}>")
        endif()
    endif()
    if(NOT hidapi_dll)
        find_file(OXEL_HIDAPI_DLL_FOUND NAMES libhidapi.dll hidapi.dll libhidapi-0.dll
            HINTS ${HIDAPI_PREFIX}/bin ${HIDAPI_LIBRARY_DIRS}/../bin PATH_SUFFIXES bin)
        if(NOT OXEL_HIDAPI_DLL_FOUND)
            message(FATAL_ERROR "No hidapi DLL found for the zip: set OXEL_HIDAPI_DLL to it")
        endif()
        set(hidapi_dll "${OXEL_HIDAPI_DLL_FOUND}")
    endif()
    install(FILES "${hidapi_dll}" DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)

    set(readme_windows ${CMAKE_CURRENT_BINARY_DIR}/README-Windows.txt)
    add_custom_command(OUTPUT ${readme_windows}
        COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md -DWORD=Windows
                "-DTITLE=Oxel head tracker plugin ${PROJECT_VERSION} for Windows" -DOUT=${readme_windows}
                -P ${CMAKE_CURRENT_SOURCE_DIR}/readme-part.cmake
        DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_SOURCE_DIR}/readme-part.cmake
        VERBATIM)
    add_custom_target(oxel-readme-windows ALL DEPENDS ${readme_windows})
    install(FILES ${readme_windows} DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)
endif()

include(CPack)
