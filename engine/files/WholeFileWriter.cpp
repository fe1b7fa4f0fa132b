#include "engine/files/WholeFileWriter.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace tolv
{

namespace
{

constexpr int kCreateAttempts = 64;

// Unique enough to make a clash unlikely; O_EXCL settles the rest.
std::string temporaryNameFor(const std::string& path)
{
    static std::atomic<unsigned> counter{0};
    const auto ticks =
        static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%u.%llx.tmp", static_cast<long>(::getpid()),
                  counter.fetch_add(1, std::memory_order_relaxed), ticks & 0xFFFFFFull);
    return path + suffix;
}

} // namespace

WholeFileWriter::~WholeFileWriter()
{
    discard();
}

Status WholeFileWriter::open(const std::string& path)
{
    discard();
    if (path.empty())
        return makeStatus(StatusCode::InvalidArgument);
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt)
    {
        std::string candidate = temporaryNameFor(path);
        // 0666 so that the umask decides, as for any newly created file.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
        {
            descriptor = fd;
            targetPath = path;
            temporaryPath = std::move(candidate);
            return {};
        }
        if (errno != EEXIST)
            break;
    }
    return makeStatus(StatusCode::InvalidArgument);
}

Status WholeFileWriter::write(const void* data, std::size_t bytes)
{
    if (descriptor < 0)
        return makeStatus(StatusCode::InvalidState);
    const auto* next = static_cast<const char*>(data);
    while (bytes > 0)
    {
        const ssize_t written = ::write(descriptor, next, bytes);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return fail(StatusCode::InvalidState);
        next += written;
        bytes -= static_cast<std::size_t>(written);
    }
    return {};
}

Status WholeFileWriter::commit()
{
    const Status finished = finish();
    return finished.ok() ? putInPlace() : finished;
}

Status WholeFileWriter::finish()
{
    if (descriptor < 0)
        return makeStatus(StatusCode::InvalidState);
    const int fd = descriptor;
    descriptor = -1;
    if (::close(fd) != 0)
        return fail(StatusCode::InvalidState);
    return {};
}

Status WholeFileWriter::putInPlace()
{
    if (std::rename(temporaryPath.c_str(), targetPath.c_str()) != 0)
        return fail(StatusCode::InvalidArgument);
    temporaryPath.clear();
    targetPath.clear();
    return {};
}

Status WholeFileWriter::commitTogether(WholeFileWriter& first, WholeFileWriter& second)
{
    Status status = first.finish();
    if (status.ok())
        status = second.finish();
    if (!status.ok())
    {
        first.discard();
        second.discard();
        return status;
    }
    // A second name for the first target's old file, to bring it back with.
    // Where the filesystem has no hard links, the old file is moved aside
    // instead: the target is then missing until the new one takes its place.
    const std::string firstTarget = first.targetPath;
    std::string previous = temporaryNameFor(firstTarget);
    bool movedAside = false;
    if (::link(firstTarget.c_str(), previous.c_str()) != 0)
    {
        if (errno == ENOENT)
            previous.clear();
        else if (std::rename(firstTarget.c_str(), previous.c_str()) == 0)
            movedAside = true;
        else
        {
            first.discard();
            second.discard();
            return makeStatus(StatusCode::InvalidState);
        }
    }
    status = first.putInPlace();
    const bool firstPlaced = status.ok();
    if (firstPlaced)
        status = second.putInPlace();
    second.discard();
    if (status.ok())
    {
        if (!previous.empty())
            std::remove(previous.c_str());
        return status;
    }
    // Back to what was there: the old file, or none. An old file that cannot
    // be put back stays under its second name rather than be lost.
    if (previous.empty())
    {
        if (firstPlaced)
            std::remove(firstTarget.c_str());
    }
    else if (firstPlaced || movedAside)
        std::rename(previous.c_str(), firstTarget.c_str());
    else
        std::remove(previous.c_str());
    return status;
}

void WholeFileWriter::discard()
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
    if (!temporaryPath.empty())
        std::remove(temporaryPath.c_str());
    temporaryPath.clear();
    targetPath.clear();
}

Status WholeFileWriter::fail(StatusCode code)
{
    discard();
    return makeStatus(code);
}

} // namespace tolv
