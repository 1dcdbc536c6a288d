# `cpack -G DEB` in a build folder makes one Debian package of everything the install rules put in
# place; scripts/package configures that build (Release, prefix /usr).
set(CPACK_PACKAGE_NAME quillmoor-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "mimecat developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Inspect the soul-emote catalog in QET archives")
set(CPACK_PACKAGE_DESCRIPTION
  "mimecat prints the soul-emote catalog packed in a game client's QET archives, or the \
resolution of one chat token. qetpack builds, lists and takes apart QET archives and encodes chat \
pose tables. Also holds the quillmoor_dat and quillmoor_content libraries with their headers, a \
CMake package (find_package(quillmoor)) and pkg-config files.")
set(CPACK_PACKAGE_CONTACT "mimecat developers <maintainers@users.noreply.example>")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Run-time libraries come from the binaries themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Building against the installed libraries needs the headers of what they use.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libfmt-dev, libexpected-dev, libzstd-dev")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pkg-config, cmake, g++")

include(CPack)
