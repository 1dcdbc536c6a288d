# What `cmake --install` puts in place: the tools, the two libraries with their headers, a CMake
# package (quillmoor::dat, quillmoor::content), pkg-config files, man pages, shell completions
# and the docs with the licence. debian/ splits the same files into two packages.
include(CMakePackageConfigHelpers)

set(QUILLMOOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quillmoor)

# Installed shared libraries find each other, and the tools find them, wherever the prefix is and
# without ldconfig.
if(BUILD_SHARED_LIBS AND NOT DEFINED CMAKE_INSTALL_RPATH)
  set_target_properties(quillmoor_content PROPERTIES INSTALL_RPATH "$ORIGIN")
  if(MIMECAT_TOOLS)
    file(RELATIVE_PATH QUILLMOOR_LIB_FROM_BIN ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(mimecat qetpack PROPERTIES INSTALL_RPATH "$ORIGIN/${QUILLMOOR_LIB_FROM_BIN}")
  endif()
endif()

install(TARGETS quillmoor_dat quillmoor_content EXPORT quillmoorTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# Whole trees, internal/ included: public headers may include internal ones.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/quillmoor-dat/include/ ${PROJECT_SOURCE_DIR}/quillmoor-content/include/
        ${PROJECT_BINARY_DIR}/generated/include/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT quillmoorTargets NAMESPACE quillmoor:: DESTINATION ${QUILLMOOR_CMAKE_DIR})
# A static quillmoor_dat still needs zstd when the consumer links.
if(BUILD_SHARED_LIBS)
  set(QUILLMOOR_FIND_ZSTD "")
else()
  set(QUILLMOOR_FIND_ZSTD "find_dependency(zstd CONFIG)")
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quillmoorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quillmoorConfig.cmake INSTALL_DESTINATION ${QUILLMOOR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quillmoorConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quillmoorConfig.cmake ${PROJECT_BINARY_DIR}/quillmoorConfigVersion.cmake
        DESTINATION ${QUILLMOOR_CMAKE_DIR})

# pkg-config: a static library's private needs become the consumer's, so zstd moves to Requires.
if(BUILD_SHARED_LIBS)
  set(QUILLMOOR_DAT_REQUIRES "fmt")
  set(QUILLMOOR_DAT_REQUIRES_PRIVATE "libzstd")
else()
  set(QUILLMOOR_DAT_REQUIRES "fmt, libzstd")
  set(QUILLMOOR_DAT_REQUIRES_PRIVATE "")
endif()
# Outside /usr the files find the prefix from where they lie, so a staged or moved install works.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QUILLMOOR_PC_PREFIX /usr)
else()
  file(RELATIVE_PATH QUILLMOOR_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" QUILLMOOR_PC_PREFIX "\${pcfiledir}/${QUILLMOOR_PC_PREFIX}")
endif()
foreach(lib dat content)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/quillmoor_${lib}.pc.in ${PROJECT_BINARY_DIR}/quillmoor_${lib}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/quillmoor_${lib}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

if(MIMECAT_TOOLS)
  install(TARGETS mimecat qetpack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_BINARY_DIR}/doc/mimecat.1 ${PROJECT_BINARY_DIR}/doc/qetpack.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The source tree's share/ mirrors a /usr install: bash and zsh completions.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/share/bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR})
  # Debian's zsh reads vendor-completions only under /usr; under any other prefix the folder zsh
  # searches is site-functions. Decided at install time, so that `cmake --install --prefix` counts.
  file(GLOB QUILLMOOR_ZSH_COMPLETIONS ${PROJECT_SOURCE_DIR}/share/zsh/vendor-completions/*)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(zsh_folder vendor-completions)
    else()
      set(zsh_folder site-functions)
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/\${zsh_folder}\"
         TYPE FILE FILES ${QUILLMOOR_ZSH_COMPLETIONS})")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
