#pragma once

#include <cstddef>
#include <cstdint>

namespace tolv::test
{

// Counts calls of the global operator new made on the calling thread while a
// count is open. The test binary replaces operator new and exports it, so the
// calls made inside a loaded plug-in are counted too. It replaces and exports
// operator delete as well, so that memory is freed as it was allocated.
class AllocationCounter
{
public:
    static void begin();
    // Closes the count and returns the calls made since begin().
    static std::int64_t end();
    // True when the process-wide operator new and delete are this binary's
    // replacements, which plug-ins loaded later bind to.
    static bool replacementIsGlobal();
    // Until refuseNone(), operator new on the calling thread fails for more
    // than this many bytes, as when memory runs out.
    static void refuseAbove(std::size_t bytes);
    static void refuseNone();
    // On the calling thread, the first allocation of more than this many
    // bytes after skip such allocations fails, once.
    static void refuseOnceAbove(std::size_t bytes, int skip);
    // Disarms that refusal; true when it fired.
    static bool disarmRefusal();
};

} // namespace tolv::test
