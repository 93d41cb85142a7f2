# Install rules: both libraries (shared or static), their public headers, a
# CMake package and a pkg-config file for each library, in the GNUInstallDirs
# places. The private headers under fm_schedule/src are never installed.
# Components, one Debian package each (FmSchedulePackage.cmake): Runtime, the
# versioned shared libraries; Development, everything else (the static
# libraries of a static build among it).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_fm_cmakedir "${CMAKE_INSTALL_LIBDIR}/cmake/fm_schedule")

# Where the libraries go, as an absolute path at configure time; a linker's
# own directory (a prefix of /usr) needs no run path to be found.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(_fm_libdir_abs "${CMAKE_INSTALL_LIBDIR}")
else()
  set(_fm_libdir_abs "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(_fm_libdir_abs IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  set(_fm_libdir_is_system ON)
else()
  set(_fm_libdir_is_system OFF)
endif()

# libfm_schedule finds libcommon_log beside it wherever the prefix is moved;
# a host's own run path does not reach the dependencies of the libraries it
# links. Not in a system directory, where the dynamic linker looks anyway.
if(FM_SCHEDULE_LIBRARY_TYPE STREQUAL "SHARED" AND NOT _fm_libdir_is_system)
  set_target_properties(fm_schedule PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

install(TARGETS common_log fm_schedule
  EXPORT fm_scheduleTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime)
# No INCLUDES DESTINATION: each target's $<INSTALL_INTERFACE> already names
# the include directory, and the exported targets carry it once.
install(FILES "${PROJECT_SOURCE_DIR}/fm_schedule/include/fm_schedule/QXFMScheduler.h"
              "${PROJECT_SOURCE_DIR}/fm_schedule/include/fm_schedule/QXFMSchedulerStats.h"
              "${PROJECT_SOURCE_DIR}/fm_schedule/include/fm_schedule/QXFMManualClock.h"
              "${PROJECT_SOURCE_DIR}/fm_schedule/include/fm_schedule/QXFMTimerHandle.h"
              "${PROJECT_BINARY_DIR}/fm_schedule/include/fm_schedule/version.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/fm_schedule" COMPONENT Development)
install(FILES "${PROJECT_SOURCE_DIR}/common_log/include/common_log/TraceClient.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/common_log" COMPONENT Development)

install(EXPORT fm_scheduleTargets
  NAMESPACE fm_schedule::
  DESTINATION "${_fm_cmakedir}"
  COMPONENT Development)
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/fm_scheduleConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/fm_scheduleConfig.cmake"
  INSTALL_DESTINATION "${_fm_cmakedir}")
# The SONAME changes with the major version, so the package does too.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/fm_scheduleConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/fm_scheduleConfig.cmake"
              "${PROJECT_BINARY_DIR}/fm_scheduleConfigVersion.cmake"
  DESTINATION "${_fm_cmakedir}" COMPONENT Development)

# pkg-config files in the canonical form, prefix=<the install prefix> and
# includedir=${prefix}/include, so that pkg-config drops the system
# directories from the flags. The prefix is the one of the install itself
# (`cmake --install --prefix`, CPack's /usr), so each file is written at
# install time from a template configured here with everything else.
#
# Both libraries' headers include ACE's, so ACE is a public requirement
# (Requires) of both, whether the libraries are shared or static; a static
# libfm_schedule.a needs libcommon_log.a after it, which Libs names anyway.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(FM_SCHEDULE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(FM_SCHEDULE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(FM_SCHEDULE_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(FM_SCHEDULE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(FM_SCHEDULE_PC_PREFIX "@FM_SCHEDULE_PC_PREFIX@")  # filled in at install time
foreach(_fm_pc fm_schedule common_log)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/${_fm_pc}.pc.in"
    "${PROJECT_BINARY_DIR}/pkgconfig/${_fm_pc}.pc.in" @ONLY)
  install(CODE "
    set(FM_SCHEDULE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/${_fm_pc}.pc.in\"
                   \"${PROJECT_BINARY_DIR}/pkgconfig/${_fm_pc}.pc\" @ONLY)"
    COMPONENT Development)
  install(FILES "${PROJECT_BINARY_DIR}/pkgconfig/${_fm_pc}.pc"
    DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT Development)
endforeach()

# As a subproject that installs shared libraries, the host's own programs
# and shared libraries that link them get a run path to the installed
# libraries, relative to where they are installed ($ORIGIN/../lib for a
# program in bin), so that the installed host runs from its prefix as is.
# Only targets without a run path of their own (INSTALL_RPATH, from
# CMAKE_INSTALL_RPATH) get one; FM_SCHEDULE_HOST_RPATH=OFF leaves them all.
if(NOT FM_SCHEDULE_TOP_LEVEL AND FM_SCHEDULE_LIBRARY_TYPE STREQUAL "SHARED"
   AND NOT _fm_libdir_is_system)
  option(FM_SCHEDULE_HOST_RPATH
         "Give the parent project's programs that link fm_schedule a run path to its installed libraries"
         ON)
  if(FM_SCHEDULE_HOST_RPATH)
    cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _fm_schedule_host_rpaths)
  endif()
endif()

# True in `out` when `target` links one of the two libraries, directly or
# through static, object or interface libraries of the host.
function(_fm_schedule_links_us out target)
  set(${out} FALSE PARENT_SCOPE)
  get_target_property(_type ${target} TYPE)
  set(_items)
  if(NOT _type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(_direct ${target} LINK_LIBRARIES)
    if(_direct)
      list(APPEND _items ${_direct})
    endif()
  endif()
  get_target_property(_interface ${target} INTERFACE_LINK_LIBRARIES)
  if(_interface)
    list(APPEND _items ${_interface})
  endif()
  foreach(_item IN LISTS _items)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _item "${_item}")
    if(NOT TARGET "${_item}")
      continue()
    endif()
    get_target_property(_aliased "${_item}" ALIASED_TARGET)
    if(_aliased)
      set(_item "${_aliased}")
    endif()
    if(_item STREQUAL "fm_schedule" OR _item STREQUAL "common_log")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(_imported "${_item}" IMPORTED)
    get_target_property(_item_type "${_item}" TYPE)
    if(NOT _imported AND _item_type MATCHES "^(STATIC|OBJECT|INTERFACE)_LIBRARY$"
       AND NOT _item IN_LIST _fm_seen)
      list(APPEND _fm_seen "${_item}")
      _fm_schedule_links_us(_found "${_item}")
      if(_found)
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
endfunction()

# Runs at the end of the top-level directory, once the host's targets exist.
function(_fm_schedule_host_rpaths)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(_to_lib "${CMAKE_INSTALL_LIBDIR}")
    set(_from_bin "${CMAKE_INSTALL_LIBDIR}")
  else()
    file(RELATIVE_PATH _up "/_/${CMAKE_INSTALL_BINDIR}" "/_/${CMAKE_INSTALL_LIBDIR}")
    set(_from_bin "$ORIGIN/${_up}")
    set(_to_lib "$ORIGIN")
  endif()
  set(_dirs "${CMAKE_SOURCE_DIR}")
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subdirs DIRECTORY "${_dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
    get_property(_targets DIRECTORY "${_dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target IN LISTS _targets)
      get_target_property(_type ${_target} TYPE)
      if(NOT _type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$"
         OR _target STREQUAL "fm_schedule" OR _target STREQUAL "common_log")
        continue()
      endif()
      get_target_property(_rpath ${_target} INSTALL_RPATH)
      if(_rpath)
        continue()
      endif()
      set(_fm_seen)
      _fm_schedule_links_us(_links ${_target})
      if(_links)
        if(_type STREQUAL "EXECUTABLE")
          set_target_properties(${_target} PROPERTIES INSTALL_RPATH "${_from_bin}")
        else()
          set_target_properties(${_target} PROPERTIES INSTALL_RPATH "${_to_lib}")
        endif()
      endif()
    endforeach()
  endwhile()
endfunction()
