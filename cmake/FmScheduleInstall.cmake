# Install rules: both shared libraries, their public headers, a CMake package
# and a pkg-config file for each library, in the GNUInstallDirs places. The
# private headers under fm_schedule/src are never installed. Components, one
# Debian package each (FmSchedulePackage.cmake): Runtime, the versioned
# libraries; Development, everything else.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_fm_cmakedir "${CMAKE_INSTALL_LIBDIR}/cmake/fm_schedule")

# libfm_schedule finds libcommon_log beside it wherever the prefix is moved;
# a host's own run path does not reach the dependencies of the libraries it
# links.
set_target_properties(fm_schedule PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS common_log fm_schedule
  EXPORT fm_scheduleTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/fm_schedule/include/fm_schedule/QXFMScheduler.h"
              "${PROJECT_SOURCE_DIR}/fm_schedule/include/fm_schedule/QXFMSchedulerStats.h"
              "${PROJECT_SOURCE_DIR}/fm_schedule/include/fm_schedule/QXFMManualClock.h"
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

# The pkg-config file finds its prefix from where it lies, so that it stays
# right whatever --prefix or DESTDIR the install is given.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(FM_SCHEDULE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(FM_SCHEDULE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH _fm_up "/_/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/_")
  set(FM_SCHEDULE_PC_PREFIX "\${pcfiledir}/${_fm_up}")
  string(REGEX REPLACE "/$" "" FM_SCHEDULE_PC_PREFIX "${FM_SCHEDULE_PC_PREFIX}")
  set(FM_SCHEDULE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(FM_SCHEDULE_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(FM_SCHEDULE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
foreach(_fm_pc fm_schedule common_log)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/${_fm_pc}.pc.in"
    "${PROJECT_BINARY_DIR}/${_fm_pc}.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/${_fm_pc}.pc"
    DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT Development)
endforeach()
