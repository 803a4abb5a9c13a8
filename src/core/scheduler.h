// The worker routines of the scheduler and the manual run.
#ifndef VORNU_CORE_SCHEDULER_H_
#define VORNU_CORE_SCHEDULER_H_

#include <cstdint>

namespace vornu {

// The scheduler thread and the manual-run thread; the argument is the
// manager, whose worker slot the caller has claimed.
uint32_t SchedulerThread(void* manager);
uint32_t ManualRunThread(void* manager);

}  // namespace vornu

#endif  // VORNU_CORE_SCHEDULER_H_
