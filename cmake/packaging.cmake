# The program's Debian package, built from the tree with `cpack -G DEB` in the build directory:
# the program in /usr/bin, its desktop entry under the application identifier and its icons in
# the hicolor theme. The runtime dependencies are read from the program's libraries.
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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ombri)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zuvel")
set(CPACK_PACKAGE_CONTACT "Zuvel <support@zuvel.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kelvra free TLS certificate assistant")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not linked, but read at run time when present: the newer public suffix list.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "publicsuffix")
include(CPack)
