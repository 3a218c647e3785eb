# Debian's build flags (dpkg-buildflags), with every hardening feature on as Debian's policy for
# a network client asks: fortified libc calls, the strong stack protector, format checks, and
# relocations made read-only and bound at start (relro, bindnow). They apply to the whole build,
# as they would under dpkg-buildpackage, so the program the package holds is built with them.
# The build type keeps its own optimisation and debug levels (-O and -g are left out), and
# builds with sanitizers or fuzzing, or without optimisation (Debug), keep their own flags.
option(KOVRA_DEBIAN_BUILDFLAGS "Build with the flags of dpkg-buildflags (hardening=+all)" ON)
find_program(KOVRA_DPKG_BUILDFLAGS dpkg-buildflags)
if(KOVRA_DEBIAN_BUILDFLAGS AND KOVRA_DPKG_BUILDFLAGS AND NOT KOVRA_FUZZ
   AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    # Run in the source tree: the file-prefix map then turns its path into ".".
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${KOVRA_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _status)
    if(NOT _status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(_flags UNIX_COMMAND "${_flags}")
    list(FILTER _flags EXCLUDE REGEX "^-(O|g)")
    set(KOVRA_DEB_${kind} ${_flags})
  endforeach()
  add_compile_options(${KOVRA_DEB_CPPFLAGS} "$<$<COMPILE_LANGUAGE:C>:${KOVRA_DEB_CFLAGS}>"
                      "$<$<COMPILE_LANGUAGE:CXX>:${KOVRA_DEB_CXXFLAGS}>")
  add_link_options(${KOVRA_DEB_LDFLAGS})
  message(STATUS "Debian build flags: ${KOVRA_DEB_CPPFLAGS} ${KOVRA_DEB_CXXFLAGS} ${KOVRA_DEB_LDFLAGS}")
endif()
