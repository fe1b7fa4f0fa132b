#pragma once

namespace tolv::monome
{

enum class ThreadPriority
{
    ordinary,
    raised,   // a lower nice value
    realtime, // the lowest real-time priority
};

// Lifts the calling thread above ordinary threads, so that a key is read as
// soon as it arrives even while the machine is busy: the lowest real-time
// priority where the system allows it (still below any audio thread a host
// runs at real-time priority), else a lower nice value, else nothing.
ThreadPriority raiseCurrentThreadPriority();

} // namespace tolv::monome
