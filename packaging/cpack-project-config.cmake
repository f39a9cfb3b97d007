# Read by cpack for each package it makes. Without dpkg-shlibdeps CPack
# quietly leaves the Depends line out, and the package would install on a
# system that lacks the libraries the programs need.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(QUILLMAR_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT QUILLMAR_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "the Debian package needs dpkg-shlibdeps to compute its Depends line (Debian: apt-get install dpkg-dev)")
  endif()
endif()
