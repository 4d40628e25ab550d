# What `cmake --install` adds beside the parts' own install rules (src/,
# host/, tools/), and the Debian packages that CPack makes of it all.

# The CMake package, in lib/<multiarch>/cmake/tgasrc/ (a package for each
# ABI; the version file refuses one of the other pointer size):
# find_package(tgasrc) gives tgasrc::sdk, tgasrc::plugin and TGASRC_PLUGIN.
include(CMakePackageConfigHelpers)
set(TGASRC_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tgasrc)
set(TGASRC_PLUGIN_FILE ${TGASRC_PLUGIN_INSTALL_DIR}/tgasrc.so)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tgasrcConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tgasrcConfig.cmake
  INSTALL_DESTINATION ${TGASRC_CMAKE_INSTALL_DIR}
  PATH_VARS TGASRC_PLUGIN_FILE)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tgasrcConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(EXPORT tgasrc NAMESPACE tgasrc:: FILE tgasrcTargets.cmake
  DESTINATION ${TGASRC_CMAKE_INSTALL_DIR} COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/tgasrcConfig.cmake
  ${PROJECT_BINARY_DIR}/tgasrcConfigVersion.cmake
  DESTINATION ${TGASRC_CMAKE_INSTALL_DIR} COMPONENT dev)

# ---------------------------------------------------------------------
# Debian packages (make package): CPack's DEB generator, run in each ABI's
# build tree, packs what that tree's install rules put in each component,
# with /usr as the prefix. Three packages per ABI:
#   tgasrc       the plug-in                 (component plugin)
#   tgasrc-dev   headers, SDK, pkg-config and CMake files (component dev)
#   tgaread      the command-line host and its manual page (component
#                tools; made only when TGA_BUILD_TOOLS builds them)
# Each carries the copyright and changelog Debian requires in
# share/doc/<package>/; the plug-in's package also says why lintian's
# wish for a library the plug-in links does not apply.
set(TGA_DEB_MAINTAINER "tgasrc maintainers <tgasrc@example.org>" CACHE STRING
    "the Maintainer of the Debian packages")
if(TGA_ARCH STREQUAL "i386")
  set(tga_deb_arch i386)
else()
  set(tga_deb_arch amd64)
endif()
set(tga_deb_packages tgasrc tgasrc-dev)
set(tga_deb_components plugin dev)
if(TGA_BUILD_TOOLS)
  list(APPEND tga_deb_packages tgaread)
  list(APPEND tga_deb_components tools)
endif()

# The changelog's date. tgasrc and tgasrc-dev of both ABIs carry the same
# changelog, which must be byte-identical for them to install together, so
# the date comes from the source tree, never from the moment a tree was
# configured: SOURCE_DATE_EPOCH when set (reproducible builds), else the
# time the changelog's template was last written (a change to it configures
# every tree again).
set(tga_deb_changelog_in ${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in)
set(tga_deb_date_format "%a, %d %b %Y %H:%M:%S +0000")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP TGA_DEB_DATE "${tga_deb_date_format}" UTC)
else()
  file(TIMESTAMP ${tga_deb_changelog_in} TGA_DEB_DATE "${tga_deb_date_format}"
       UTC)
endif()
configure_file(${tga_deb_changelog_in} ${PROJECT_BINARY_DIR}/debian/changelog
               @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9 -n -c changelog > changelog.gz
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/debian
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog)
add_custom_target(tga_deb_changelog ALL
                  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
foreach(package component IN ZIP_LISTS tga_deb_packages tga_deb_components)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
          ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component})
endforeach()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/tgasrc.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME tgasrc COMPONENT plugin)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tgasrc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "${TGA_DEB_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${tga_deb_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${tga_deb_arch})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# tgaread's libraries, as dpkg-shlibdeps finds them (the plug-in needs
# none; the SDK is a static library).
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(tga_deb_same "tgasrc (= ${PROJECT_VERSION})")
# Multi-Arch: the plug-in and the development files of both ABIs install
# side by side ("same": each ABI's libraries lie in its multiarch folder,
# and every file they share, the headers and the documents, is the same
# byte for byte); tgaread is one program of either ABI that serves every
# architecture ("foreign"), each finding the plug-in of its own ABI. CPack
# writes no Multi-Arch field of its own, so it rides on the Section field's
# line. dpkg refuses a "same" package whose shared files differ from those
# of the other ABI's (make check installs both; scripts/check-shipping.sh).

set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME tgasrc)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION "graphics\nMulti-Arch: same")
set(CPACK_DEBIAN_PLUGIN_DESCRIPTION "Truevision TGA source plug-in
tgasrc.so lets a host application read Truevision TGA images: the host
loads it at run time, hands it a byte stream and a table of services, and
gets back the picture one row per call. It reads colour-mapped,
true-colour and grayscale images, uncompressed and run-length encoded.
The plug-in is freestanding: it imports nothing but memcpy, memmove and
memset, and keeps no global state.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME tgasrc-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel\nMulti-Arch: same")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${tga_deb_same}")
set(CPACK_DEBIAN_DEV_DESCRIPTION "Truevision TGA source plug-in - development files
The boundary header tgasrc.h, and the host SDK (streams, services on
malloc, the loader, the decode driver, and tgaExplain, which says why a
header is refused) as a static library with its headers; a pkg-config
file (tgasrc) and a CMake package (find_package(tgasrc): tgasrc::sdk and
TGASRC_PLUGIN).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tgaread)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION "graphics\nMulti-Arch: foreign")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${tga_deb_same}")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "show and convert Truevision TGA images through tgasrc
tgaread shows each TGA file's header and what the tgasrc plug-in makes of
it (as text or JSON), and converts TGA files to PNG, PPM or PGM, one at a
time or many on several threads. Its thumbnailer entry has file managers
show thumbnails of TGA files that tgaread makes.")

include(CPack)
