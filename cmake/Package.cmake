# `cpack -G DEB` (or `cpack -G TGZ`) in a build folder packs what
# `cmake --install` installs, under /usr: one package `hlxpipe` with the
# libraries, the headers, the CMake and pkg-config packages, the programs,
# their man pages and shell completion, and the documents.
#   cpack -G DEB && sudo apt-get install ./hlxpipe_1.0.0_amd64.deb
set(CPACK_PACKAGE_NAME hlxpipe)
set(CPACK_PACKAGE_VENDOR "hlxpipe")
set(CPACK_PACKAGE_CONTACT "hlxpipe maintainers <hlxpipe@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
if(WIN32)
  set(CPACK_GENERATOR ZIP)  # the installed tree as it is: bin, lib, include, share
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
# Packages land in the build folder's packages/, not beside the sources.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # hlxpipe_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${PROJECT_DESCRIPTION}
 A C++20 library through which programs exchange packets, with the
 hlxpipe-server program that clients start, the hlxpipe command line and
 hlxpipe-send. Includes the headers, the CMake package (hlxpipe::hlxpipe)
 and hlxpipe.pc for pkg-config.")
# The C and C++ runtimes the programs and libraries were linked with, as
# dpkg-shlibdeps finds them; our own libraries are in the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
# A shlibs file and the loader cache refreshed on install and removal.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

include(CPack)
