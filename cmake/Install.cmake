# What `cmake --install` puts under the prefix (LIBDIR is lib, or lib/<multiarch> under
# /usr on Debian):
#   LIBDIR/libKtSdk.so.1 (+ the development link)  include/KtSdk.h, include/KtSdk/*.h
#   LIBDIR/cmake/KtSdk/ (find_package(KtSdk 1))     LIBDIR/pkgconfig/ktsdk.pc
#   bin/ktserver, bin/ktchat (when built)
# The Debian packages (debian/, `./run package`) are made of the same files.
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

# The programs; ktchat loads the library of its own tree, wherever that is installed
# (unless CMAKE_SKIP_INSTALL_RPATH is set, as the Debian packages do).
if(TARGET ktserver)
  install(TARGETS ktserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET ktchat)
  set_target_properties(ktchat PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS ktchat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
