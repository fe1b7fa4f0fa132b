/*
 * Tries two ways to lift the calling thread, in order: SCHED_FIFO at its minimum priority, then on
 * Linux a per-thread nice value of -5. It reports which one worked.
 */
#include "ThreadPriority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolv::monome
{
namespace
{
constexpr int kRaisedNice = -5;
} // namespace

ThreadPriority raiseCurrentThreadPriority()
{
    sched_param parameters{};
    // sched_get_priority_min returns -1 on error, so a negative value skips the real-time attempt.
    // Setting SCHED_FIFO fails without the needed privilege, which leads to the nice-value
    // fallback.
    parameters.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (parameters.sched_priority >= 0 && pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0)
        return ThreadPriority::realtime;
#if defined(__linux__)
    // On Linux a nice value belongs to the thread.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kRaisedNice) == 0)
        return ThreadPriority::raised;
#endif
    return ThreadPriority::ordinary;
}

} // namespace tolv::monome
