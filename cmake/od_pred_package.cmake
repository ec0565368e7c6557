# What `cmake --install` adds beside the targets' own files: the CMake
# package (find_package(od_pred CONFIG) -> od_pred::od_pred), the pkg-config
# file, and, when od_pred is the top-level project, the CPack settings of the
# Debian package that scripts/package builds. Every path is relative to the
# install prefix, so --prefix and the package's /usr both hold.
include(CMakePackageConfigHelpers)

set(OD_PRED_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/od_pred)
install(EXPORT od_pred-targets NAMESPACE od_pred:: DESTINATION ${OD_PRED_CMAKE_DIR})
# find_dependency() takes a list separated by spaces in the generated file.
string(REPLACE ";" " " OD_PRED_OPENCV_COMPONENTS_TEXT "${OD_PRED_OPENCV_COMPONENTS}")
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/od_pred-config.cmake.in
  ${PROJECT_BINARY_DIR}/od_pred-config.cmake INSTALL_DESTINATION ${OD_PRED_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/od_pred-config-version.cmake
  VERSION ${od_pred_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/od_pred-config.cmake
  ${PROJECT_BINARY_DIR}/od_pred-config-version.cmake DESTINATION ${OD_PRED_CMAKE_DIR})

# pkg-config: the prefix is found from the .pc file's own folder.
file(RELATIVE_PATH OD_PRED_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" OD_PRED_PC_PREFIX "${OD_PRED_PC_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/od_pred.pc.in ${PROJECT_BINARY_DIR}/od_pred.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/od_pred.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(NOT CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  return()
endif()
# The Debian package od-pred_<version>_amd64.deb, installing into /usr. Its
# Depends are the run-time libraries dpkg-shlibdeps finds for the installed
# programs and the Python module, plus the Python the module was built for.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME od-pred)
set(CPACK_PACKAGE_VERSION ${od_pred_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Two-stage object detection (Fast R-CNN style networks) on OpenCV DNN")
set(CPACK_PACKAGE_DESCRIPTION
  "The od_pred command-line tool, the od_pred Python module, and the static library with its headers, CMake package and pkg-config file.")
set(CPACK_PACKAGE_CONTACT "od_pred maintainers <od-pred@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${OD_PRED_PYTHON_DEB_DEPENDS}")
# Building against the library needs the headers of its dependencies.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libopencv-dev, libfmt-dev, libyaml-cpp-dev, libpugixml-dev")
include(CPack)
