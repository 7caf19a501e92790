# What `cmake --install` puts on a system, and the Debian package built from it
# (scripts/package). Included after every subdirectory, so that it sees which
# executables this build has; tests, benchmarks, fuzzers, qqalbum-demo and
# qqalbum-screenshot stay in the build folder.

include(GNUInstallDirs)

set(QQALBUM_PACKAGING ${QQALBUM_ROOT}/packaging)
set(QQALBUM_MAN_BUILD ${CMAKE_CURRENT_BINARY_DIR}/packaging/man)

# Man pages: the version filled in at configure time, compressed as Debian wants them
# (gzip -n keeps the name and time stamp out, so two builds give the same bytes).
set(qqalbum_man_pages album-service-sim)
install(TARGETS album-service-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(TARGET qqalbum)
  install(TARGETS qqalbum RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${QQALBUM_PACKAGING}/qqalbum.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${QQALBUM_PACKAGING}/icons/qqalbum.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  foreach(size 48 256)
    install(FILES ${QQALBUM_PACKAGING}/icons/qqalbum-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME qqalbum.png)
  endforeach()
  list(APPEND qqalbum_man_pages qqalbum)
endif()

# The command-line program is optional in this tree: its rules apply when it is built.
if(TARGET qqalbum-cli)
  install(TARGETS qqalbum-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  list(APPEND qqalbum_man_pages qqalbum-cli)
endif()

set(qqalbum_man_outputs)
foreach(page ${qqalbum_man_pages})
  configure_file(${QQALBUM_PACKAGING}/man/${page}.1.in ${QQALBUM_MAN_BUILD}/${page}.1 @ONLY)
  add_custom_command(
    OUTPUT ${QQALBUM_MAN_BUILD}/${page}.1.gz
    COMMAND gzip -9 -n -c ${page}.1 > ${page}.1.gz
    DEPENDS ${QQALBUM_MAN_BUILD}/${page}.1
    WORKING_DIRECTORY ${QQALBUM_MAN_BUILD}
    VERBATIM)
  list(APPEND qqalbum_man_outputs ${QQALBUM_MAN_BUILD}/${page}.1.gz)
  install(FILES ${QQALBUM_MAN_BUILD}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
# The window's page in Chinese too, where man looks for it in a Chinese locale.
if(TARGET qqalbum)
  set(zh_man ${QQALBUM_MAN_BUILD}/zh_CN)
  configure_file(${QQALBUM_PACKAGING}/man/zh_CN/qqalbum.1.in ${zh_man}/qqalbum.1 @ONLY)
  add_custom_command(
    OUTPUT ${zh_man}/qqalbum.1.gz
    COMMAND gzip -9 -n -c qqalbum.1 > qqalbum.1.gz
    DEPENDS ${zh_man}/qqalbum.1
    WORKING_DIRECTORY ${zh_man}
    VERBATIM)
  list(APPEND qqalbum_man_outputs ${zh_man}/qqalbum.1.gz)
  install(FILES ${zh_man}/qqalbum.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/zh_CN/man1)
endif()
add_custom_target(qqalbum_man_pages ALL DEPENDS ${qqalbum_man_outputs})

# The documents every Debian package carries.
install(FILES ${QQALBUM_PACKAGING}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9 -n -c ${QQALBUM_PACKAGING}/changelog > changelog.gz
  DEPENDS ${QQALBUM_PACKAGING}/changelog
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging
  VERBATIM)
add_custom_target(qqalbum_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package (cpack -G DEB, through scripts/package). Depends comes from the
# shared libraries the executables link, through dpkg-shlibdeps. A parent project that
# pulls this one in packages itself.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qqalbum)
set(CPACK_PACKAGE_VERSION ${qqalbum_VERSION})
set(CPACK_PACKAGE_CONTACT "qqalbum maintainers <maintainers@qqalbum.example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "download the photo albums of a QQ account")
# Wrapped by hand: Debian wants the lines of the long description under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION "\
qqalbum lists the photo albums of a QQ account (name, description, photo
count, ID, and whether the album is public, password-protected or for its
owner only) and downloads an album into one folder per account and per album.

The package holds the desktop window qqalbum, the command-line downloader
qqalbum-cli for whole accounts (parallel, resumable, with JSON output for
scripts), and album-service-sim, a local stand-in of the album service for
trying both.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Every label of the window is Chinese: without a CJK font it shows empty boxes, and a
# clean system has none. The first alternative is Debian's default CJK font; apt
# installs a recommended package unless told not to.
# Qt's own words in the window (the folder chooser, a text box's menu) come from Qt's
# translations; without them they are English.
if(TARGET qqalbum)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
      "fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei, qt6-translations-l10n")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
