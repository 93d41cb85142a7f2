// Trace.h: how the scheduler writes its records.
#ifndef FM_SCHEDULE_SRC_TRACE_H
#define FM_SCHEDULE_SRC_TRACE_H

#include <common_log/TraceClient.h>

#include "fm_schedule/QXFMScheduler.h"

namespace Veskfm {

constexpr Veskcommon::_ETraceLevel kInfo = Veskcommon::LEVEL_INFO;    // 3
constexpr Veskcommon::_ETraceLevel kFault = Veskcommon::LEVEL_FAULT;  // 5

// Timer IDs and reactor IDs are longs, and the records carry them at their
// full width, as %ld (the same text as %d for every ID that fits an int).

}  // namespace Veskfm

// Writes one record of module FM_SCHEDULE_MODULE: asks the trace client
// whether the level is wanted, and only then formats and emits it, fetching
// the client afresh for each step. A macro rather than a function so that the
// compiler checks every format string against its arguments.
#define FM_SCHEDULE_TRACE(level, ...)                                                      \
  do {                                                                                     \
    if (::Veskcommon::TraceClient::Instance()->checkValid((level),                         \
                                                          ::Veskfm::FM_SCHEDULE_MODULE)) { \
      ACE_Message_Block* fmTraceBody =                                                     \
          ::Veskcommon::TraceClient::Instance()->setBody(__VA_ARGS__);                     \
      ::Veskcommon::TraceClient::Instance()->trace((level), ::Veskfm::FM_SCHEDULE_MODULE,  \
                                                   fmTraceBody);                           \
    }                                                                                      \
  } while (false)

#endif  // FM_SCHEDULE_SRC_TRACE_H
