# Installing kovra like any other command-line tool: the program, its man pages in English and
# Chinese, and bash, zsh and fish completions; and a Debian package of the same files.
#
# The man pages and completions are written at build time by kovra-docgen, which links the
# command and flag tables and the catalogues that kovra is built from, so they cannot drift
# from the program.
include(GNUInstallDirs)

add_subdirectory(tools/docgen)

set(KOVRA_DOCS_DIR ${CMAKE_BINARY_DIR}/docs)
set(_kovra_docs
    ${KOVRA_DOCS_DIR}/kovra.1
    ${KOVRA_DOCS_DIR}/zh_CN/kovra.1
    ${KOVRA_DOCS_DIR}/kovra.bash
    ${KOVRA_DOCS_DIR}/_kovra
    ${KOVRA_DOCS_DIR}/kovra.fish)
add_custom_command(
  OUTPUT ${_kovra_docs}
  COMMAND kovra-docgen ${KOVRA_DOCS_DIR} ${PROJECT_VERSION}
  DEPENDS kovra-docgen
  COMMENT "Writing the man pages and shell completions"
  VERBATIM)
add_custom_target(kovra_docs ALL DEPENDS ${_kovra_docs})

# `kovra completion SHELL` prints the scripts written above, embedded into the program. Only the
# programs that can run that command link them (kovra-docgen runs before they exist).
set(_completion_source ${CMAKE_BINARY_DIR}/completion_scripts.cpp)
add_custom_command(
  OUTPUT ${_completion_source}
  COMMAND ${CMAKE_COMMAND} -DOUT=${_completion_source} -DDOCS_DIR=${KOVRA_DOCS_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_completions.cmake
  DEPENDS ${KOVRA_DOCS_DIR}/kovra.bash ${KOVRA_DOCS_DIR}/_kovra ${KOVRA_DOCS_DIR}/kovra.fish
          ${CMAKE_SOURCE_DIR}/cmake/embed_completions.cmake
  COMMENT "Embedding the shell completions"
  VERBATIM)
add_library(kovra_completion_scripts STATIC ${_completion_source})
target_include_directories(kovra_completion_scripts PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(kovra_completion_scripts PRIVATE kovra_warnings)
target_link_libraries(kovra PRIVATE kovra_completion_scripts)
if(TARGET kovra_tests)
  target_link_libraries(kovra_tests PRIVATE kovra_completion_scripts)
endif()

install(TARGETS kovra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${KOVRA_DOCS_DIR}/kovra.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KOVRA_DOCS_DIR}/zh_CN/kovra.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/zh_CN/man1)
install(FILES ${KOVRA_DOCS_DIR}/kovra.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kovra)
install(FILES ${KOVRA_DOCS_DIR}/_kovra DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${KOVRA_DOCS_DIR}/kovra.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# The install test installs the build tree into a temporary prefix.
if(TARGET kovra_e2e)
  target_compile_definitions(kovra_e2e PRIVATE KOVRA_BUILD_DIR="${CMAKE_BINARY_DIR}"
                                               KOVRA_CMAKE_COMMAND="${CMAKE_COMMAND}")
  add_dependencies(kovra_e2e kovra_docs)
endif()

# cpack -G DEB in the build directory.
set(CPACK_PACKAGE_NAME kovra)
set(CPACK_PACKAGE_VENDOR kovra)
set(CPACK_PACKAGE_CONTACT "kovra maintainers <kovra@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Command-line client for a hosted workflow platform")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "kovra submits Argo Workflow files whose templates run on Ray clusters, and resubmits, "
       "shows, stops, deletes and lists runs and reads their logs.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# kovra loads libcurl.so.4 with dlopen on its first request, so no tool can see that it needs
# libcurl4; it is declared here. CURLOPT_PROTOCOLS_STR first came with curl 7.85.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
find_program(KOVRA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KOVRA_DPKG_SHLIBDEPS)
  # Adds the libraries kovra links (libyaml, libstdc++, libc) with their versions.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libyaml-0-2, libstdc++6, libgcc-s1, libc6")
endif()
# cpack --config CPackSourceConfig.cmake: the sources without build trees or Git metadata.
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/build[^/]*/" "/out/")
include(CPack)
