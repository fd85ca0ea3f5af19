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
foreach(icon IN ITEMS "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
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
