// Version.cpp: the release of the library, as built.
#include <fm_schedule/version.h>

namespace Veskfm {

const char* fmScheduleVersion() noexcept { return FM_SCHEDULE_VERSION_STRING; }

}  // namespace Veskfm
