#pragma once

#include <cstdint>

namespace tolv::monome
{

// The sixteen calls the direct client makes on a grid, in the shape of the
// system's libmonome C interface. Two implementations sit behind it: the
// system library loaded at run time, and our own serial protocol.
struct MonomeDevice;

enum MonomeEventType : int
{
    kMonomeButtonUp = 0,
    kMonomeButtonDown = 1,
};

// Laid out as the system library's event record, so its handlers can be
// registered through this interface unchanged.
struct MonomeEvent
{
    MonomeDevice* device;
    int eventType;
    union
    {
        struct
        {
            unsigned int x;
            unsigned int y;
        } grid;
        struct
        {
            unsigned int sensor;
            int x;
            int y;
            int z;
        } tilt;
    };
};

using MonomeEventCallback = void (*)(const MonomeEvent* event, void* userData);

class MonomeLibrary
{
public:
    virtual ~MonomeLibrary() = default;

    // Names the implementation in the log.
    virtual const char* implementationName() const = 0;

    virtual MonomeDevice* open(const char* path) = 0;
    virtual void close(MonomeDevice* device) = 0;
    virtual const char* getSerial(MonomeDevice* device) = 0;
    virtual const char* getFriendlyName(MonomeDevice* device) = 0;
    virtual const char* getProto(MonomeDevice* device) = 0;
    virtual int getRows(MonomeDevice* device) = 0;
    virtual int getCols(MonomeDevice* device) = 0;
    virtual int registerHandler(MonomeDevice* device, int eventType, MonomeEventCallback callback,
                                void* userData) = 0;
    virtual int unregisterHandler(MonomeDevice* device, int eventType) = 0;
    virtual int getFd(MonomeDevice* device) = 0;
    // Reads what the device sent and runs the handlers; negative when the device failed.
    virtual int eventHandleNext(MonomeDevice* device) = 0;
    // Each LED call returns 0 on success.
    virtual int ledSet(MonomeDevice* device, unsigned int x, unsigned int y, unsigned int on) = 0;
    virtual int ledLevelSet(MonomeDevice* device, unsigned int x, unsigned int y, unsigned int level) = 0;
    virtual int ledLevelMap(MonomeDevice* device, unsigned int xOffset, unsigned int yOffset,
                            const std::uint8_t* levels) = 0;
    virtual int ledLevelAll(MonomeDevice* device, unsigned int level) = 0;
    virtual int ledAll(MonomeDevice* device, unsigned int on) = 0;
};

// The system library when it is installed, otherwise our serial protocol;
// chosen once per process.
MonomeLibrary& defaultMonomeLibrary();

} // namespace tolv::monome
