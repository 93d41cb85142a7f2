// The version the library reports against the one its headers and the
// project give.
#include <fm_schedule/version.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace {

const std::string kFromMacros = std::to_string(FM_SCHEDULE_VERSION_MAJOR) + "." +
                                std::to_string(FM_SCHEDULE_VERSION_MINOR) + "." +
                                std::to_string(FM_SCHEDULE_VERSION_PATCH);

TEST(Version, LibraryReportsTheReleaseOfItsHeaders) {
  ASSERT_NE(Veskfm::fmScheduleVersion(), nullptr);
  EXPECT_EQ(std::string(Veskfm::fmScheduleVersion()), FM_SCHEDULE_VERSION_STRING);
  EXPECT_EQ(std::string(FM_SCHEDULE_VERSION_STRING), kFromMacros);
  // project(VERSION), passed by CMake: the generated header is not stale.
  EXPECT_EQ(std::string(FM_SCHEDULE_VERSION_STRING), FMTEST_PROJECT_VERSION);
}

// The query comes from the loaded libfm_schedule.so.MAJOR, not from an
// inline copy in the test binary.
TEST(Version, QueryIsTheLibrarysOwnAndMatchesItsSoname) {
#ifdef FMTEST_STATIC_LIBRARY
  GTEST_SKIP() << "static build: the query is linked into the test binary";
#endif
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&Veskfm::fmScheduleVersion), &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  const std::string file = info.dli_fname;
  EXPECT_NE(file.find("libfm_schedule.so." + std::to_string(FM_SCHEDULE_VERSION_MAJOR)),
            std::string::npos)
      << file;
}

}  // namespace
