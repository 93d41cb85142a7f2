# Debian packages, built with `cpack -G DEB` in a build tree of the normal
# build (not a sanitizer build):
#   libfm-schedule1     component Runtime: the two versioned shared libraries
#   libfm-schedule-dev  component Development: headers, .so links, the CMake
#                       package and the pkg-config files of both libraries
# Each carries README.md and CHANGELOG.md under share/doc/<package>.
if(NOT FM_SCHEDULE_SANITIZER STREQUAL "")
  return()  # no packages of instrumented libraries
endif()

set(_fm_runtime_pkg "libfm-schedule${PROJECT_VERSION_MAJOR}")
set(_fm_dev_pkg "libfm-schedule-dev")

# The Debian package of the ACE runtime the libraries were linked with: its
# name carries the ACE release (libace-7.0.8), which is the one release they
# run with. Asked of dpkg where there is one, else named by Debian's rule.
set(FM_SCHEDULE_ACE_DEB "libace-${ACE_VERSION}" CACHE STRING
    "Debian package of the ACE runtime that libfm-schedule depends on")
find_program(FM_SCHEDULE_DPKG_QUERY dpkg-query)
find_library(_fm_ace_lib NAMES ACE HINTS ${ACE_LIBRARY_DIRS} NO_CACHE)
if(FM_SCHEDULE_DPKG_QUERY AND _fm_ace_lib)
  file(REAL_PATH "${_fm_ace_lib}" _fm_ace_real)
  execute_process(COMMAND "${FM_SCHEDULE_DPKG_QUERY}" -S "${_fm_ace_real}"
    OUTPUT_VARIABLE _fm_ace_owner ERROR_QUIET RESULT_VARIABLE _fm_rc)
  if(_fm_rc EQUAL 0 AND _fm_ace_owner MATCHES "^([^:, ]+)(:[a-z0-9]+)?: ")
    set(FM_SCHEDULE_ACE_DEB "${CMAKE_MATCH_1}" CACHE STRING "" FORCE)
  endif()
endif()

foreach(_fm_pkg Runtime ${_fm_runtime_pkg} Development ${_fm_dev_pkg})
  if(_fm_pkg MATCHES "^(Runtime|Development)$")
    set(_fm_component ${_fm_pkg})
  else()
    # Only in the packages: a plain `cmake --install` leaves them out.
    install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
      DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${_fm_pkg}"
      COMPONENT ${_fm_component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fm-schedule)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# Each package's Description below starts with its own synopsis. CPack puts
# CPACK_PACKAGE_DESCRIPTION_SUMMARY in front of it unless that is CPack's
# own default text, so the summary is set to exactly that default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_VENDOR "fm_schedule maintainers")
set(CPACK_PACKAGE_CONTACT "fm_schedule maintainers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${_fm_runtime_pkg}")
# Depends: what dpkg-shlibdeps finds the libraries linked with (the ACE
# runtime package, libc, libstdc++) where it and file(1) are installed
# (Debian: dpkg-dev file); the ACE runtime package alone otherwise.
find_program(FM_SCHEDULE_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(FM_SCHEDULE_FILE file)
if(FM_SCHEDULE_DPKG_SHLIBDEPS AND FM_SCHEDULE_FILE)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  # The shlibs file, and postinst/postrm that run ldconfig.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${FM_SCHEDULE_ACE_DEB}")
  # ldconfig runs all the same once the package is installed or removed.
  file(WRITE "${PROJECT_BINARY_DIR}/deb/triggers" "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/deb/triggers")
endif()
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "Timer service on an ACE thread-pool reactor (runtime)
libfm_schedule, the process-wide timer service of a fault-management server,
and libcommon_log, its trace client. Built against ACE ${ACE_VERSION}, the one
ACE release they run with.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "${_fm_dev_pkg}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The headers and fm_schedule.pc ask for exactly ACE ${ACE_VERSION}: a
# libace-dev of that release (7.0.8+dfsg-2 lies between 7.0.8 and 7.0.8.0~).
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "${_fm_runtime_pkg} (= ${PROJECT_VERSION}), libace-dev (>= ${ACE_VERSION}), libace-dev (<< ${ACE_VERSION}.0~), pkg-config")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "Timer service on an ACE thread-pool reactor (development files)
Headers of libfm_schedule and libcommon_log, the CMake package fm_schedule
(find_package(fm_schedule)) and the pkg-config files fm_schedule.pc and
common_log.pc.")

include(CPack)
