# What `cmake --install` puts under the prefix, and the Debian package made of it:
#   lib/libKtSdk.so.1 (+ the development link)   include/KtSdk.h, include/KtSdk/*.h
#   lib/cmake/KtSdk/ (find_package(KtSdk 1))      lib/pkgconfig/ktsdk.pc
#   bin/ktserver, bin/ktchat (when built)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KTSDK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KtSdk)

install(TARGETS KtSdk EXPORT KtSdkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT KtSdkTargets NAMESPACE KtSdk:: DESTINATION ${KTSDK_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KtSdkConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KtSdkConfig.cmake INSTALL_DESTINATION ${KTSDK_CMAKE_DIR})
# 1.x libraries serve every 1.y request with y <= x.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KtSdkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KtSdkConfig.cmake ${PROJECT_BINARY_DIR}/KtSdkConfigVersion.cmake
  DESTINATION ${KTSDK_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so the tree works wherever it is
# installed (cmake --install --prefix, the Debian package) without configuring again.
file(RELATIVE_PATH KTSDK_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" KTSDK_PC_TO_PREFIX "${KTSDK_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/ktsdk.pc.in ${PROJECT_BINARY_DIR}/ktsdk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ktsdk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The programs; ktchat loads the library of its own tree, wherever that is installed.
if(TARGET ktserver)
  install(TARGETS ktserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET ktchat)
  set_target_properties(ktchat PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS ktchat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# ./run package: one Debian package holding all of the above under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME KtSdk)
set(CPACK_PACKAGE_VENDOR "KtSdk developers")
set(CPACK_PACKAGE_CONTACT "KtSdk developers <ktsdk@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client-side conferencing library for C++")
set(CPACK_PACKAGE_DESCRIPTION
  "KtSdk creates, joins and ends conferences on a conference server, manages their\n"
  "participants and carries text and file streams, reporting every outcome through\n"
  "callbacks. This package holds the shared library, its headers, CMake and pkg-config\n"
  "files, the reference server ktserver and the terminal client ktchat.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_NAME ktsdk)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# The run-time dependencies (ACE, OpenSSL, the C++ runtime) from the binaries
# themselves; the public headers include ACE's, so building against the library needs
# its development package as well.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS libace-dev)
include(CPack)
