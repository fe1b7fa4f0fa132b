// libFuzzer entry for the host state chunk decoder. Beyond "no crash, no
// sanitizer report", every input checks two properties: a refused chunk
// leaves the target exactly as it was, and an accepted one survives
// encode and decode unchanged.

#include "plugin/state/StateChunk.h"

#include <cstdio>
#include <cstdlib>

namespace
{
using tolv::state::StateChunkV2;

StateChunkV2 untouchedTarget()
{
    StateChunkV2 chunk;
    chunk.version = 3;
    chunk.controlJson = "{\"untouched\":true}";
    chunk.gridPatternsJson = "[1]";
    chunk.gridAssignmentsJson = "[2]";
    chunk.loops.resize(1);
    chunk.loops[0].frames = 1;
    chunk.loops[0].loopNumber = 7;
    chunk.loops[0].samples = {0.25f, -0.25f};
    return chunk;
}

bool sameContent(const StateChunkV2& a, const StateChunkV2& b)
{
    return a.controlJson == b.controlJson && a.gridPatternsJson == b.gridPatternsJson &&
           a.gridAssignmentsJson == b.gridAssignmentsJson && a.loops == b.loops;
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "state chunk property broken: %s\n", what);
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const StateChunkV2 reference = untouchedTarget();
    StateChunkV2 chunk = reference;
    std::string error;
    if (!tolv::state::decodeStateChunkV2(data, size, chunk, error))
    {
        if (!sameContent(chunk, reference) || chunk.version != reference.version)
            fail("a refused chunk changed the target");
        if (error.empty())
            fail("a refused chunk gave no reason");
        return 0;
    }

    // Loops that cannot be written (negative fields) may be read; only what
    // can be written must come back the same.
    std::vector<std::uint8_t> bytes;
    if (!tolv::state::encodeStateChunkV2(chunk, bytes, error))
        return 0;
    StateChunkV2 again;
    if (!tolv::state::decodeStateChunkV2(bytes.data(), bytes.size(), again, error))
        fail("a re-encoded chunk was refused");
    if (!sameContent(chunk, again))
        fail("a re-encoded chunk decoded to another state");
    return 0;
}
