# What `cmake --install` adds beside the targets' own files: the CMake
# package (find_package(od_pred CONFIG) -> od_pred::od_pred), the pkg-config
# file, the manual pages, and, when od_pred is the top-level project, the
# CPack settings of the Debian packages that scripts/package builds. Every
# path is relative to the install prefix, so --prefix and the packages' /usr
# both hold.
#
# Install components, one Debian package each:
#   tools   od-pred          bin/od_pred and its manual page
#   dev     libod-pred-dev   headers, static library, CMake package, pkg-config
#   python  python3-od-pred  the Python package od_pred, bin/od_pred_dask and
#                            its manual page
include(CMakePackageConfigHelpers)

set(OD_PRED_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/od_pred)
install(EXPORT od_pred-targets NAMESPACE od_pred:: DESTINATION ${OD_PRED_CMAKE_DIR}
  COMPONENT dev)
# find_dependency() takes a list separated by spaces in the generated file.
string(REPLACE ";" " " OD_PRED_OPENCV_COMPONENTS_TEXT "${OD_PRED_OPENCV_COMPONENTS}")
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/od_pred-config.cmake.in
  ${PROJECT_BINARY_DIR}/od_pred-config.cmake INSTALL_DESTINATION ${OD_PRED_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/od_pred-config-version.cmake
  VERSION ${od_pred_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/od_pred-config.cmake
  ${PROJECT_BINARY_DIR}/od_pred-config-version.cmake ${CMAKE_CURRENT_LIST_DIR}/FindDNNL.cmake
  DESTINATION ${OD_PRED_CMAKE_DIR}
  COMPONENT dev)

# pkg-config: the prefix is found from the .pc file's own folder.
file(RELATIVE_PATH OD_PRED_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" OD_PRED_PC_PREFIX "${OD_PRED_PC_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/od_pred.pc.in ${PROJECT_BINARY_DIR}/od_pred.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/od_pred.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)

# Manual pages made from the programs' --help by help2man (when installed),
# gzipped as Debian ships them.
find_program(OD_PRED_HELP2MAN help2man)
set(OD_PRED_MAN_DIR ${PROJECT_BINARY_DIR}/man)
# od_pred_manual_page(NAME SUMMARY COMPONENT TARGET PROGRAM): NAME.1.gz from
# `PROGRAM --help` once TARGET is built, installed into share/man/man1 with
# COMPONENT. The programs run with CAFFE_FRCNN set, which the Python module
# needs to be imported (od_pred_dask finds the build tree's module beside
# itself).
function(od_pred_manual_page name summary component target program)
  set(page ${OD_PRED_MAN_DIR}/${name}.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${OD_PRED_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -E env CAFFE_FRCNN=${PROJECT_BINARY_DIR}
            ${OD_PRED_HELP2MAN} --no-info --no-discard-stderr --section=1
            --version-string=${od_pred_VERSION} --name=${summary} --output=${page} ${program}
    COMMAND gzip -9nf ${page}
    DEPENDS ${target} VERBATIM)
  add_custom_target(${name}_manual_page ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()
if(OD_PRED_HELP2MAN)
  od_pred_manual_page(od_pred "predict a folder of images with a two-stage Caffe detector"
                      tools od_pred $<TARGET_FILE:od_pred>)
  if(TARGET od_pred_python)
    od_pred_manual_page(od_pred_dask "predict a folder of images on a Dask cluster with od_pred"
                        python od_pred_python ${PROJECT_BINARY_DIR}/bin/od_pred_dask)
  endif()
else()
  message(STATUS "od_pred manual pages: skipped (help2man not found)")
endif()

# The licence (LICENSE at the root, MIT) as a machine-readable Debian
# copyright file, and the Debian changelog; one copy of each in every
# package's share/doc folder.
set(OD_PRED_DEB_MAINTAINER "od_pred maintainers <od-pred@example.org>")
set(OD_PRED_DEB_RELEASE 1)
set(OD_PRED_DEB_VERSION ${od_pred_VERSION}-${OD_PRED_DEB_RELEASE})
set(OD_PRED_DEB_SOURCE od-pred)
set(OD_PRED_DEB_DATE "Fri, 25 Dec 2026 00:00:00 +0000")  # of this release
file(READ ${PROJECT_SOURCE_DIR}/LICENSE od_pred_license)
string(REGEX REPLACE "^.*Copyright \\(c\\) ([^\n]*)\n\n(.*)$" "\\1" od_pred_copyright_holder "${od_pred_license}")
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n\n" "" od_pred_license_text "${od_pred_license}")
string(REGEX REPLACE "\n+$" "" od_pred_license_text "${od_pred_license_text}")
string(REGEX REPLACE "\n\n" "\n.\n" od_pred_license_text "${od_pred_license_text}")
string(REGEX REPLACE "\n" "\n " od_pred_license_text "${od_pred_license_text}")
file(WRITE ${PROJECT_BINARY_DIR}/debian/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: od_pred
Upstream-Contact: ${OD_PRED_DEB_MAINTAINER}

Files: *
Copyright: ${od_pred_copyright_holder}
License: Expat

License: Expat
 ${od_pred_license_text}
")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian_changelog.in
  ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/debian/changelog.Debian
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian VERBATIM)
add_custom_target(od_pred_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
set(OD_PRED_DEB_COMPONENTS tools dev python)
set(OD_PRED_DEB_NAMES od-pred libod-pred-dev python3-od-pred)
foreach(component package IN ZIP_LISTS OD_PRED_DEB_COMPONENTS OD_PRED_DEB_NAMES)
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright
                ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()


if(NOT CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  return()
endif()
# The Debian packages <name>_<version>-<release>_amd64.deb, one per
# component, installing into /usr (scripts/package configures a build with
# the prefix /usr, so the library goes to the multiarch folder
# lib/<triplet>). Depends: the run-time libraries dpkg-shlibdeps finds for
# the programs and the extension module, plus what each package needs
# besides.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${OD_PRED_DEB_COMPONENTS})
set(CPACK_PACKAGE_NAME od-pred)
set(CPACK_PACKAGE_VERSION ${od_pred_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${OD_PRED_DEB_RELEASE})
set(CPACK_PACKAGE_CONTACT "${OD_PRED_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME od-pred)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION science)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "object detection with two-stage Caffe networks
The command-line tool od_pred runs a trained two-stage detection network
(a Caffe network definition and weights file in the classic Faster R-CNN
test layout) on OpenCV's DNN module over a folder of images: regions of
interest, resizing, tiles, per-class suppression and thresholds, box
filters, merging and renaming. It writes result and mark images, Pascal VOC
label files, timing and count reports, and on request COCO files, an HTML
report and an evaluation against ground truth.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libod-pred-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# Every development package the CMake package (find_dependency) and
# od_pred.pc (Requires, Libs) name for the static library.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libopencv-dev, libfmt-dev, libyaml-cpp-dev, libpugixml-dev, libdnnl-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "object detection with two-stage Caffe networks - development files
The static library od_pred (class odp::od_pred, whose virtual hooks a derived
detector overrides), its headers, the CMake package
(find_package(od_pred CONFIG) gives od_pred::od_pred) and the pkg-config file
od_pred.pc.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-od-pred)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${OD_PRED_PYTHON_DEB_DEPENDS}")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "object detection with two-stage Caffe networks - Python 3
The Python package od_pred, whose hosts subclass the detector and override
its hooks, and od_pred_dask, which spreads a folder run over the workers of a
Dask cluster.")
include(CPack)
