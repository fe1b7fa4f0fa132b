#pragma once

namespace tolv
{

// Receives a processor's descriptive key/value pairs.
class DspMetadata
{
public:
    virtual ~DspMetadata() = default;

    virtual void declare(const char* key, const char* value) = 0;
};

} // namespace tolv
