#pragma once

#include "MonomeLibrary.h"

#include <string>

namespace tolv::monome
{

// Our own implementation of the direct calls, speaking the grid's current
// serial protocol over a termios port. Devices with an older protocol are
// refused as unsupported. Every call returns within a bounded time.
class SerialMonomeLibrary final : public MonomeLibrary
{
public:
    const char* implementationName() const override { return "built-in serial protocol"; }

    MonomeDevice* open(const char* path) override;
    void close(MonomeDevice* device) override;
    const char* getSerial(MonomeDevice* device) override;
    const char* getFriendlyName(MonomeDevice* device) override;
    const char* getProto(MonomeDevice* device) override;
    int getRows(MonomeDevice* device) override;
    int getCols(MonomeDevice* device) override;
    int registerHandler(MonomeDevice* device, int eventType, MonomeEventCallback callback, void* userData) override;
    int unregisterHandler(MonomeDevice* device, int eventType) override;
    int getFd(MonomeDevice* device) override;
    int eventHandleNext(MonomeDevice* device) override;
    int ledSet(MonomeDevice* device, unsigned int x, unsigned int y, unsigned int on) override;
    int ledLevelSet(MonomeDevice* device, unsigned int x, unsigned int y, unsigned int level) override;
    int ledLevelMap(MonomeDevice* device, unsigned int xOffset, unsigned int yOffset,
                    const std::uint8_t* levels) override;
    int ledLevelAll(MonomeDevice* device, unsigned int level) override;
    int ledAll(MonomeDevice* device, unsigned int on) override;
};

// Whether a grid on this path answers the opening queries within a bounded
// time. The system library's own opening waits for an answer without limit.
bool probeSerialGrid(const char* path);

// The USB serial number the platform reports for a device node; empty when none (a pseudo-terminal).
std::string platformSerialNumber(const std::string& path);

} // namespace tolv::monome
