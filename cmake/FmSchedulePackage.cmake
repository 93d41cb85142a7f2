# Debian packages, laid out as Debian lays out its own, built with
# `cmake --workflow --preset deb` (or `cpack` in a tree configured with
# CMAKE_INSTALL_PREFIX=/usr, shared libraries, no sanitizer):
#   libfm-schedule1     component Runtime: the two versioned shared libraries
#                       in /usr/lib/<multiarch> (GNUInstallDirs' libdir for /usr)
#   libfm-schedule-dev  component Development: headers, .so links, the CMake
#                       package and the pkg-config files of both libraries
# Each carries copyright, changelog.gz, README.md and CHANGELOG.md under
# /usr/share/doc/<package>; the libraries are stripped. The HTML reference,
# when the docs target has been built, goes into libfm-schedule-dev too.
#
# A build tree that makes no packages (a sanitizer build, another prefix,
# static libraries, FM_SCHEDULE_INSTALL off, a tool missing) still gets a
# CPackConfig.cmake: one that stops `cpack` there with the reason and the
# command that makes the packages, instead of CPack's own complaint about a
# project it was told nothing of. FM_SCHEDULE_DEB_PACKAGES says which it is.
set(FM_SCHEDULE_DEB_PACKAGES OFF)
set(_fm_no_packages "")
if(NOT FM_SCHEDULE_INSTALL)
  set(_fm_no_packages "it has no install rules (FM_SCHEDULE_INSTALL is OFF)")
elseif(NOT FM_SCHEDULE_SANITIZER STREQUAL "")
  # No packages of instrumented libraries.
  set(_fm_no_packages "it is a sanitizer build (FM_SCHEDULE_SANITIZER=${FM_SCHEDULE_SANITIZER})")
elseif(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR NOT FM_SCHEDULE_LIBRARY_TYPE STREQUAL "SHARED")
  # The install rules place the files for the prefix given at configure
  # time; only /usr gives Debian's layout (the multiarch libdir, pkg-config
  # files with prefix=/usr).
  set(_fm_no_packages "they need CMAKE_INSTALL_PREFIX=/usr and shared libraries, as preset 'deb' has")
  message(STATUS "fm_schedule: Debian packages (cpack) skipped: ${_fm_no_packages}")
else()
  # The runtime package's Depends are what dpkg-shlibdeps finds the
  # libraries linked with (the ACE runtime package, whose name carries its
  # release, libc, libstdc++, libgcc); it needs file(1). Without them the
  # package would lack those dependencies, so there is none.
  find_program(FM_SCHEDULE_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(FM_SCHEDULE_FILE file)
  if(NOT FM_SCHEDULE_DPKG_SHLIBDEPS OR NOT FM_SCHEDULE_FILE)
    string(CONCAT _fm_no_packages "dpkg-shlibdeps or file not found (Debian: dpkg-dev file), "
                  "which give the packages' dependencies")
    message(STATUS "fm_schedule: Debian packages (cpack) skipped: ${_fm_no_packages}")
  endif()
endif()
if(_fm_no_packages)
  file(WRITE "${CMAKE_BINARY_DIR}/CPackConfig.cmake"
       "# Written by fm_schedule's configure: this build tree makes no packages.\n"
       "message(FATAL_ERROR [=[fm_schedule: this build tree makes no Debian packages: "
       "${_fm_no_packages}. Make them with `cmake --workflow --preset deb` in the source tree, "
       "${PROJECT_SOURCE_DIR} (they land in its build/deb; README.md, \"Installing\", says "
       "more).]=])\n")
  return()
endif()
set(FM_SCHEDULE_DEB_PACKAGES ON)

set(_fm_runtime_pkg "libfm-schedule${PROJECT_VERSION_MAJOR}")
set(_fm_dev_pkg "libfm-schedule-dev")

# The maintainer, in the Maintainer field and the changelog's trailer.
set(FM_SCHEDULE_DEB_MAINTAINER "fm_schedule maintainers <fm-schedule@example.org>" CACHE STRING
    "Maintainer of the Debian packages: name <address>")
# The changelog's date: the reproducible build's SOURCE_DATE_EPOCH, else the
# time of the configure.
string(TIMESTAMP _fm_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
find_program(FM_SCHEDULE_GZIP gzip REQUIRED)

foreach(_fm_pkg Runtime ${_fm_runtime_pkg} Development ${_fm_dev_pkg})
  if(_fm_pkg MATCHES "^(Runtime|Development)$")
    set(_fm_component ${_fm_pkg})
    continue()
  endif()
  # Debian's changelog of a native package, one entry for this version that
  # points at CHANGELOG.md, compressed as Debian's tools compress it.
  set(_fm_docdir "${PROJECT_BINARY_DIR}/deb/${_fm_pkg}")
  file(MAKE_DIRECTORY "${_fm_docdir}")
  file(WRITE "${_fm_docdir}/changelog"
       "${_fm_pkg} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
       "  * Release ${PROJECT_VERSION}; the changes are in\n"
       "    /usr/share/doc/${_fm_pkg}/CHANGELOG.md.\n\n"
       " -- ${FM_SCHEDULE_DEB_MAINTAINER}  ${_fm_deb_date}\n")
  execute_process(COMMAND "${FM_SCHEDULE_GZIP}" -9nf "${_fm_docdir}/changelog" RESULT_VARIABLE _fm_rc)
  if(NOT _fm_rc EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${_fm_docdir}/changelog")
  endif()
  # Only in the packages: a plain `cmake --install` leaves them out.
  install(FILES "${PROJECT_SOURCE_DIR}/cmake/deb/copyright" "${_fm_docdir}/changelog.gz"
                "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${_fm_pkg}"
    COMPONENT ${_fm_component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fm-schedule)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# Each package's Description below starts with its own synopsis. CPack puts
# CPACK_PACKAGE_DESCRIPTION_SUMMARY in front of it unless that is CPack's
# own default text, so the summary is set to exactly that default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_VENDOR "fm_schedule maintainers")
set(CPACK_PACKAGE_CONTACT "${FM_SCHEDULE_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install runs with CMAKE_INSTALL_PREFIX /usr and the package's staging
# directory as DESTDIR, so the pkg-config files, written at install time,
# name /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
# The HTML reference (component docs, when the docs target was built) goes
# into the development package: Development and docs form one group, which
# CPack makes one package of, named as the Development package is below.
set(CPACK_COMPONENTS_ALL Runtime Development docs)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${_fm_runtime_pkg}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# The shlibs file, for the packages built against these.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# ldconfig runs through dpkg's trigger once the package is installed or
# removed, as for Debian's own libraries (CPack adds a postinst and a postrm
# that call it as well).
file(WRITE "${PROJECT_BINARY_DIR}/deb/triggers" "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/deb/triggers")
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
cpack_add_component_group(Development)
cpack_add_component(Development GROUP Development)
cpack_add_component(docs GROUP Development)
