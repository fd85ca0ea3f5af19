# The program's Debian package, built from the tree with `cpack -G DEB` in the build directory:
# the program in /usr/bin, its desktop entry under the application identifier, its icons in
# the hicolor theme, its manual page, and the copyright notices and changelog Debian asks of
# every package. The runtime dependencies are read from the program's libraries.
if(NOT TARGET ombri)
  return()
endif()

include(GNUInstallDirs)
set(OMBRI_APP_ID com.zuvel.brevanto)

install(TARGETS ombri RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/${OMBRI_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The front end's logo at each hicolor size (icons/make_icons.sh makes them), the picture of the
# window and the tray as well.
set(OMBRI_ICON_SIZES 16 22 24 32 48 64 128 256)
foreach(size IN LISTS OMBRI_ICON_SIZES)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${size}x${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME ${OMBRI_APP_ID}.png)
endforeach()

# Debian wants the changelog and the manual page compressed at the highest level and without
# the name and time of the file in the header, so that a rebuild gives the same bytes.
find_program(OMBRI_GZIP gzip REQUIRED)
set(OMBRI_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/packaging/ombri.1 ${OMBRI_PACKAGING_OUT}/ombri.1 @ONLY)
add_custom_command(OUTPUT ${OMBRI_PACKAGING_OUT}/changelog.gz ${OMBRI_PACKAGING_OUT}/ombri.1.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/changelog ${OMBRI_PACKAGING_OUT}/changelog
  COMMAND ${OMBRI_GZIP} -9nf ${OMBRI_PACKAGING_OUT}/changelog
  COMMAND ${CMAKE_COMMAND} -E copy ${OMBRI_PACKAGING_OUT}/ombri.1 ${OMBRI_PACKAGING_OUT}/ombri.1.page
  COMMAND ${OMBRI_GZIP} -9nf ${OMBRI_PACKAGING_OUT}/ombri.1.page
  COMMAND ${CMAKE_COMMAND} -E rename ${OMBRI_PACKAGING_OUT}/ombri.1.page.gz ${OMBRI_PACKAGING_OUT}/ombri.1.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog ${OMBRI_PACKAGING_OUT}/ombri.1
  VERBATIM)
add_custom_target(ombri_package_docs ALL DEPENDS ${OMBRI_PACKAGING_OUT}/changelog.gz ${OMBRI_PACKAGING_OUT}/ombri.1.gz)
install(FILES ${OMBRI_PACKAGING_OUT}/ombri.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${OMBRI_PACKAGING_OUT}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ombri)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ombri)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zuvel")
set(CPACK_PACKAGE_CONTACT "Zuvel <support@zuvel.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kelvra free TLS certificate assistant")
# Debian shows the lines as they are: each stays short.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Kelvra obtains TLS certificates from an ACME certificate authority such as"
  "Let's Encrypt, proves control of the names by HTTP-01 or DNS-01 (through a DNS"
  "provider's API or by hand), stores the certificates with their keys and renews"
  "them before they expire."
  "It writes each certificate as PEM and PKCS#12 files for web servers, explains"
  "how to deploy them to nginx and Apache, and exports and imports backups of"
  "the whole set. It runs as a desktop window with a tray icon.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not linked either: the fonts the page names, so that code and records show in a fixed width and
# Chinese text has its glyphs under every locale. The libraries' dependencies are added to these.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core, fonts-noto-cjk")
# Not linked, but read at run time when present: the newer public suffix list.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "publicsuffix")
include(CPack)
