# FindDNNL: oneDNN's library and headers as the imported target DNNL::DNNL.
#
# Debian's own dnnl-config.cmake asks for the OpenCL development files
# (its GPU runtime), which the processor back end does not use; this module
# finds the library and the header directly, so only libdnnl-dev is needed.
# The od_pred build and the installed CMake package (find_dependency(DNNL))
# both use it.
#
# Sets DNNL_FOUND, DNNL_INCLUDE_DIR, DNNL_LIBRARY; defines DNNL::DNNL.
find_path(DNNL_INCLUDE_DIR oneapi/dnnl/dnnl.hpp)
find_library(DNNL_LIBRARY dnnl)
mark_as_advanced(DNNL_INCLUDE_DIR DNNL_LIBRARY)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(DNNL
  REQUIRED_VARS DNNL_LIBRARY DNNL_INCLUDE_DIR
  REASON_FAILURE_MESSAGE "oneDNN's libdnnl.so and oneapi/dnnl/dnnl.hpp come with the Debian package libdnnl-dev")

if(DNNL_FOUND AND NOT TARGET DNNL::DNNL)
  add_library(DNNL::DNNL UNKNOWN IMPORTED)
  set_target_properties(DNNL::DNNL PROPERTIES
    IMPORTED_LOCATION "${DNNL_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${DNNL_INCLUDE_DIR}")
endif()
