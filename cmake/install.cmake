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
# Man pages are installed compressed, as man reads them and as Debian requires; gzip -n keeps
# the build reproducible (no name or time stamp in the header).
set(_kovra_man_pages ${KOVRA_DOCS_DIR}/kovra.1.gz ${KOVRA_DOCS_DIR}/zh_CN/kovra.1.gz)
add_custom_command(
  OUTPUT ${_kovra_man_pages}
  COMMAND gzip -9nkf ${KOVRA_DOCS_DIR}/kovra.1 ${KOVRA_DOCS_DIR}/zh_CN/kovra.1
  DEPENDS ${KOVRA_DOCS_DIR}/kovra.1 ${KOVRA_DOCS_DIR}/zh_CN/kovra.1
  VERBATIM)

# The package's maintainer, in the Maintainer field and the changelog. Set it to a real name and
# address for a package that others will install.
set(KOVRA_PACKAGE_MAINTAINER "kovra maintainers <maintainers@kovra.example>" CACHE STRING
    "Maintainer of the Debian package, as \"Name <address>\"")
# The Debian revision: raised for a new package of the same kovra version.
set(KOVRA_PACKAGE_RELEASE 1)
set(KOVRA_PACKAGE_VERSION ${PROJECT_VERSION}-${KOVRA_PACKAGE_RELEASE})
set(KOVRA_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${KOVRA_PACKAGE_DIR}/changelog.Debian
               @ONLY)
add_custom_command(
  OUTPUT ${KOVRA_PACKAGE_DIR}/changelog.Debian.gz
  COMMAND gzip -9nkf ${KOVRA_PACKAGE_DIR}/changelog.Debian
  DEPENDS ${KOVRA_PACKAGE_DIR}/changelog.Debian
  VERBATIM)
add_custom_target(kovra_docs ALL DEPENDS ${_kovra_docs} ${_kovra_man_pages}
                                         ${KOVRA_PACKAGE_DIR}/changelog.Debian.gz)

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
install(FILES ${KOVRA_DOCS_DIR}/kovra.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KOVRA_DOCS_DIR}/zh_CN/kovra.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/zh_CN/man1)
install(FILES ${KOVRA_DOCS_DIR}/kovra.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kovra)
install(FILES ${KOVRA_DOCS_DIR}/_kovra DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${KOVRA_DOCS_DIR}/kovra.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
# Files that only the Debian package carries; `cmake --install` leaves them out.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${KOVRA_PACKAGE_DIR}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME kovra
        COMPONENT debian EXCLUDE_FROM_ALL)

# The install test installs the build tree into a temporary prefix.
if(TARGET kovra_e2e)
  target_compile_definitions(kovra_e2e PRIVATE KOVRA_BUILD_DIR="${CMAKE_BINARY_DIR}"
                                               KOVRA_CMAKE_COMMAND="${CMAKE_COMMAND}")
  add_dependencies(kovra_e2e kovra_docs)
endif()

# cpack -G DEB in the build directory; scripts/check-package builds it and checks it.
set(CPACK_PACKAGE_NAME kovra)
set(CPACK_PACKAGE_VENDOR kovra)
set(CPACK_PACKAGE_CONTACT "${KOVRA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KOVRA_PACKAGE_RELEASE})
# The synopsis, and the extended description in lines of at most 80 characters (cpack puts the
# two together).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for a hosted workflow platform")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "kovra submits Argo Workflow files whose templates hand their work to Ray\n"
       "clusters, checking each file before it is sent, and resubmits, shows, stops,\n"
       "deletes and lists runs. It reads a run's logs page by page or as a live\n"
       "stream, masks the user's token wherever it could appear, and escapes control\n"
       "characters so that log text cannot steer the terminal.\n"
       ".\n"
       "Every message is available in English and Chinese. The package includes man\n"
       "pages in both languages and completions for bash, zsh and fish.")
set(CPACK_GENERATOR DEB)
# One package of every component, the Debian-only files included.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# kovra loads libcurl.so.4 on its first request and libfyaml.so.0 on the first Workflow file it
# reads, both with dlopen, so no tool can see that it needs them; they are declared here.
# CURLOPT_PROTOCOLS_STR first came with curl 7.85. libfyaml 0.7.12 (Debian 12) is the release the
# reader is built and checked against.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0), libfyaml0 (>= 0.7.12)")
# dpkg-shlibdeps adds the libraries kovra links (libc6) with their versions.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
find_program(KOVRA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT KOVRA_DPKG_SHLIBDEPS)
  # Without it the package would lack dependencies; only cpack fails, not the build.
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/debian/needs-shlibdeps.cmake)
endif()
# The package test builds the package of this tree and checks it like Debian's tools would. A
# sanitizer build makes no package.
if(KOVRA_BUILD_TESTS AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  add_test(NAME package COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-package ${CMAKE_BINARY_DIR})
  set_tests_properties(package PROPERTIES LABELS package TIMEOUT 300)
endif()
# cpack --config CPackSourceConfig.cmake: the sources without build trees or Git metadata.
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/build[^/]*/" "/out/")
include(CPack)
