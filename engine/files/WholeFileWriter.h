#pragma once

#include "engine/core/Status.h"

#include <cstddef>
#include <string>

namespace tolv
{

// Writes a file whole: the bytes go to a temporary file beside the target,
// which replaces the target only on commit. A failure at any step leaves the
// target as it was and removes the temporary file, as does destruction
// without a commit.
class WholeFileWriter
{
public:
    WholeFileWriter() = default;
    ~WholeFileWriter();
    WholeFileWriter(const WholeFileWriter&) = delete;
    WholeFileWriter& operator=(const WholeFileWriter&) = delete;

    // InvalidArgument for an empty path or when no file can be created in the
    // target's folder.
    Status open(const std::string& path);
    // InvalidState when not open or when the bytes cannot all be written.
    Status write(const void* data, std::size_t bytes);
    // Closes and puts the file in place of the target: InvalidState when not
    // open or the data did not reach the disk, InvalidArgument when the target
    // cannot be replaced.
    Status commit();
    // Commits two files so that both targets change or neither does: when
    // the second cannot replace its target, the first target gets back what
    // it held, or goes again when there was none. The statuses are commit's.
    static Status commitTogether(WholeFileWriter& first, WholeFileWriter& second);
    void discard();

private:
    Status fail(StatusCode code);
    // commit's two steps: closing the file, then renaming it over the target.
    Status finish();
    Status putInPlace();

    int descriptor = -1;
    std::string targetPath;
    std::string temporaryPath;
};

} // namespace tolv
