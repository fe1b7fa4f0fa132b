/*
 * Picks the MonomeLibrary the grid code talks to: the system libmonome, loaded with dlopen and its
 * calls looked up by name into a table of function pointers, or else the built-in serial
 * implementation. The loaded table is wrapped in a MonomeLibrary subclass whose methods pass each
 * call straight to the library, except that opening first runs probeSerialGrid on the path.
 * defaultMonomeLibrary makes this choice once, on first use, and keeps the result for the rest of
 * the process.
 */
#include "SystemMonomeLibrary.h"

#include "GridLog.h"
#include "SerialMonomeLibrary.h"

#include <dlfcn.h>

namespace tolv::monome
{
namespace
{
// The system library's calls; its device handle is passed through opaquely
// and its event record has the layout of MonomeEvent.
struct MonomeCalls
{
    // Each pointer stays null until resolve() finds its symbol. A SystemMonomeLibrary is only
    // built after all sixteen have been found, so its forwarding methods never call through a null
    // pointer.
    MonomeDevice* (*open)(const char*, ...) = nullptr;
    void (*close)(MonomeDevice*) = nullptr;
    const char* (*getSerial)(MonomeDevice*) = nullptr;
    const char* (*getFriendlyName)(MonomeDevice*) = nullptr;
    const char* (*getProto)(MonomeDevice*) = nullptr;
    int (*getRows)(MonomeDevice*) = nullptr;
    int (*getCols)(MonomeDevice*) = nullptr;
    int (*registerHandler)(MonomeDevice*, int, MonomeEventCallback, void*) = nullptr;
    int (*unregisterHandler)(MonomeDevice*, int) = nullptr;
    int (*getFd)(MonomeDevice*) = nullptr;
    int (*eventHandleNext)(MonomeDevice*) = nullptr;
    int (*ledSet)(MonomeDevice*, unsigned int, unsigned int, unsigned int) = nullptr;
    int (*ledLevelSet)(MonomeDevice*, unsigned int, unsigned int, unsigned int) = nullptr;
    int (*ledLevelMap)(MonomeDevice*, unsigned int, unsigned int, const std::uint8_t*) = nullptr;
    int (*ledLevelAll)(MonomeDevice*, unsigned int) = nullptr;
    int (*ledAll)(MonomeDevice*, unsigned int) = nullptr;
};

// Looks the name up in the loaded library with dlsym and stores the address, cast to the pointer's
// own type, in function. The return value tells whether the name was present.
template <typename Function>
bool resolve(void* handle, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(dlsym(handle, name));
    return function != nullptr;
}

// Owns the dlopen handle and the resolved table. Every call except open and close goes straight to
// the library with its arguments unchanged.
class SystemMonomeLibrary final : public MonomeLibrary
{
public:
    SystemMonomeLibrary(void* handleToUse, const MonomeCalls& callsToUse) : handle(handleToUse), calls(callsToUse) {}
    // Unloads the library. After this, the pointers in calls no longer point at loaded code.
    ~SystemMonomeLibrary() override { dlclose(handle); }

    const char* implementationName() const override { return "system libmonome"; }

    MonomeDevice* open(const char* path) override
    {
        // Its own opening never gives up on a silent device, which would hold
        // up the grid worker and with it the plug-in's shutdown.
        if (path == nullptr || !probeSerialGrid(path))
            return nullptr;
        return calls.open(path);
    }
    void close(MonomeDevice* device) override
    {
        // A null device is ignored rather than passed to the library's close.
        if (device != nullptr)
            calls.close(device);
    }
    const char* getSerial(MonomeDevice* device) override { return calls.getSerial(device); }
    const char* getFriendlyName(MonomeDevice* device) override { return calls.getFriendlyName(device); }
    const char* getProto(MonomeDevice* device) override { return calls.getProto(device); }
    int getRows(MonomeDevice* device) override { return calls.getRows(device); }
    int getCols(MonomeDevice* device) override { return calls.getCols(device); }
    int registerHandler(MonomeDevice* device, int eventType, MonomeEventCallback callback, void* userData) override
    {
        return calls.registerHandler(device, eventType, callback, userData);
    }
    int unregisterHandler(MonomeDevice* device, int eventType) override
    {
        return calls.unregisterHandler(device, eventType);
    }
    int getFd(MonomeDevice* device) override { return calls.getFd(device); }
    int eventHandleNext(MonomeDevice* device) override { return calls.eventHandleNext(device); }
    int ledSet(MonomeDevice* device, unsigned int x, unsigned int y, unsigned int on) override
    {
        return calls.ledSet(device, x, y, on);
    }
    int ledLevelSet(MonomeDevice* device, unsigned int x, unsigned int y, unsigned int level) override
    {
        return calls.ledLevelSet(device, x, y, level);
    }
    int ledLevelMap(MonomeDevice* device, unsigned int xOffset, unsigned int yOffset,
                    const std::uint8_t* levels) override
    {
        return calls.ledLevelMap(device, xOffset, yOffset, levels);
    }
    int ledLevelAll(MonomeDevice* device, unsigned int level) override { return calls.ledLevelAll(device, level); }
    int ledAll(MonomeDevice* device, unsigned int on) override { return calls.ledAll(device, on); }

private:
    void* handle;
    MonomeCalls calls;
};
} // namespace

// Tries the versioned soname first, then the unversioned name. RTLD_NOW binds every symbol at load
// time, so a library with unresolved dependencies fails here. RTLD_LOCAL keeps its symbols from
// resolving other modules' references.
std::unique_ptr<MonomeLibrary> loadSystemMonomeLibrary()
{
    void* handle = dlopen("libmonome.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        handle = dlopen("libmonome.so", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return nullptr;
    MonomeCalls calls;
    // The && chain stops at the first missing name and leaves the later pointers null. That does
    // no harm, because an incomplete table is thrown away below.
    const bool complete =
        resolve(handle, "monome_open", calls.open) && resolve(handle, "monome_close", calls.close) &&
        resolve(handle, "monome_get_serial", calls.getSerial) &&
        resolve(handle, "monome_get_friendly_name", calls.getFriendlyName) &&
        resolve(handle, "monome_get_proto", calls.getProto) && resolve(handle, "monome_get_rows", calls.getRows) &&
        resolve(handle, "monome_get_cols", calls.getCols) &&
        resolve(handle, "monome_register_handler", calls.registerHandler) &&
        resolve(handle, "monome_unregister_handler", calls.unregisterHandler) &&
        resolve(handle, "monome_get_fd", calls.getFd) &&
        resolve(handle, "monome_event_handle_next", calls.eventHandleNext) &&
        resolve(handle, "monome_led_set", calls.ledSet) &&
        resolve(handle, "monome_led_level_set", calls.ledLevelSet) &&
        resolve(handle, "monome_led_level_map", calls.ledLevelMap) &&
        resolve(handle, "monome_led_level_all", calls.ledLevelAll) && resolve(handle, "monome_led_all", calls.ledAll);
    if (!complete)
    {
        writeGridLog("[monome] libmonome found but incomplete; using the built-in serial protocol");
        // The handle is released before returning null, so an incomplete library does not stay
        // mapped while the serial fallback is used.
        dlclose(handle);
        return nullptr;
    }
    return std::make_unique<SystemMonomeLibrary>(handle, calls);
}

MonomeLibrary& defaultMonomeLibrary()
{
    // Built on the first call, using the language's thread-safe initialisation of a function-local
    // static. Every later call returns the same library, which lives until the program exits.
    static const std::unique_ptr<MonomeLibrary> library = [] {
        auto system = loadSystemMonomeLibrary();
        return system != nullptr ? std::move(system) : std::unique_ptr<MonomeLibrary>(new SerialMonomeLibrary());
    }();
    return *library;
}

} // namespace tolv::monome
