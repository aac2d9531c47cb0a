# The distribution's hardening flags, as its own packages get them: dpkg-buildflags with every
# hardening feature on (format checks, _FORTIFY_SOURCE, the strong stack protector, PIE, RELRO
# and immediate binding). They go in front of the build type's flags, so a Release build keeps
# its own optimisation level, which fortification needs.
include_guard(GLOBAL)
if(WIN32)
  message(FATAL_ERROR "VELKORA_HARDENING is for the Linux build: dpkg-buildflags describes Debian's toolchain")
endif()
find_program(VELKORA_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
foreach(_kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  # Run from the source folder: the -ffile-prefix-map it adds names the folder it runs in.
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            "${VELKORA_DPKG_BUILDFLAGS}" --get ${_kind}
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    OUTPUT_VARIABLE _velkora_${_kind} OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${_kind} failed (${_rc})")
  endif()
endforeach()
string(APPEND CMAKE_C_FLAGS " ${_velkora_CPPFLAGS} ${_velkora_CFLAGS}")
string(APPEND CMAKE_CXX_FLAGS " ${_velkora_CPPFLAGS} ${_velkora_CXXFLAGS}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${_velkora_LDFLAGS}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${_velkora_LDFLAGS}")
message(STATUS "Hardening: ${_velkora_CPPFLAGS} ${_velkora_CXXFLAGS} | ${_velkora_LDFLAGS}")
