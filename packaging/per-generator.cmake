# Read by cpack once for each generator: the packages take the companion in
# sbin, and the lintian overrides go in the .deb only.
list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build_dir)
set(CPACK_INSTALL_CMAKE_PROJECTS "${build_dir};metadata-ipv6;Unspecified;/" "${build_dir};metadata-ipv6;sbin;/")
if(CPACK_GENERATOR STREQUAL "DEB")
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${build_dir};metadata-ipv6;deb;/")
endif()
