# Read by cpack once for each generator: the lintian overrides go in the .deb only.
if(CPACK_GENERATOR STREQUAL "DEB")
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build_dir)
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${build_dir};metadata-ipv6;Unspecified;/" "${build_dir};metadata-ipv6;deb;/")
endif()
