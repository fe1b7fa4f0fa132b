// Measures the grid runtime against the fake serialosc daemon and the fake
// serial grid of the tests, and prints the figures:
//  - CPU of the whole process while a grid is connected and its picture does
//    not change, as a fraction of one core (the fakes sit idle meanwhile, so
//    this is the worker's cost plus nothing but noise), next to the same
//    process with no host running;
//  - key latency from the device sending a key to the event being readable by
//    the audio thread from the processor's queue, over 10,000 keys. The audio
//    thread reads the queue at the start of each block, so up to one block
//    of waiting comes on top by design. Each key is stamped as it is pushed and
//    the reader sleeps between reads, as the audio thread does: a reader that
//    spins would take a core from the worker on a small machine and measure
//    itself. Next to it, the same figures for a bare hand-over between two
//    threads (a condition variable wakes one that pushes into the same queue):
//    the floor this machine's scheduler sets; and for the serial path, the
//    same over a bare pseudo-terminal (one thread writes three bytes to the
//    master, another polls the device side, reads them and pushes), the floor
//    the kernel's terminal layer adds; and for serialosc, the same over a
//    bare loopback UDP socket, once with one thread (as the serialosc client
//    reads its socket on the grid worker) and once with a receiving thread
//    that wakes a second one (the two hops a separate receiver thread costs).
// For each host path the time is also split where the worker can see it:
// from sending to the moment the worker had the key in hand (its wait ended
// or its read began), and from there to the push (our own code). For
// serialosc the first part is split again at the kernel's receive stamp
// (SO_TIMESTAMPNS): the sender's own send, then the wake-up of the worker.

#include "Eventually.h"
#include "FakeSerialGrid.h"
#include "FakeSerialOsc.h"

#include "grid/GridLog.h"
#include "grid/JuceMonomeHost.h"
#include "grid/LoopbackUdpSocket.h"
#include "grid/SerialMonomeLibrary.h"
#include "grid/SpscQueue.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

using Clock = std::chrono::steady_clock;
using tolv::monome::test::eventually;
using tolv::monome::test::FakeSerialGrid;
using tolv::monome::test::FakeSerialOsc;

namespace
{
constexpr auto kCpuWindow = std::chrono::seconds(10);
constexpr int kKeys = 10000;
// Keys a millisecond apart: faster than any player, slow enough to be a stream rather than one burst.
constexpr auto kKeyGap = std::chrono::milliseconds(1);
constexpr double kBlockMs = 256.0 / 48000.0 * 1000.0;

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU of this process over the window, as a fraction of one core.
double cpuFractionOver(std::chrono::seconds window)
{
    const double cpuStart = processCpuSeconds();
    const auto wallStart = Clock::now();
    std::this_thread::sleep_for(window);
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    return (processCpuSeconds() - cpuStart) / wall;
}

void quietLog(const std::string&) {}

struct QueuedKey
{
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    bool pressed = false;
    Clock::time_point pushedAt{};
    tolv::monome::KeyArrival arrival{};
};

// The audio thread's side: looks at the queue now and then until the key is there.
template <typename Queue>
QueuedKey waitForKey(Queue& queue)
{
    QueuedKey key;
    while (!queue.pop(key))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return key;
}

double millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// How long after sending the key became readable.
template <typename Queue>
double waitForKeyMs(Queue& queue, Clock::time_point sent)
{
    return millisecondsBetween(sent, waitForKey(queue).pushedAt);
}

// One key's way, in milliseconds.
struct KeyTimes
{
    double total = 0.0;
    double sentToRead = 0.0;
    double readToPush = 0.0;
    bool kernelKnown = false;
    double toKernel = 0.0;
    double kernelToRead = 0.0;
};

struct SendTime
{
    Clock::time_point steady = Clock::now();
    std::chrono::system_clock::time_point system = std::chrono::system_clock::now();
};

KeyTimes timesOf(const QueuedKey& key, const SendTime& sent)
{
    KeyTimes times;
    times.total = millisecondsBetween(sent.steady, key.pushedAt);
    times.sentToRead = millisecondsBetween(sent.steady, key.arrival.readAt);
    times.readToPush = millisecondsBetween(key.arrival.readAt, key.pushedAt);
    if (key.arrival.kernelReceivedAt.time_since_epoch().count() != 0)
    {
        times.kernelKnown = true;
        times.toKernel =
            std::chrono::duration<double, std::milli>(key.arrival.kernelReceivedAt - sent.system).count();
        times.kernelToRead = times.sentToRead - times.toKernel;
    }
    return times;
}

class MeasuredHost
{
public:
    explicit MeasuredHost(JuceMonomeHost::Endpoints endpoints)
        : host(
              [this](std::uint32_t x, std::uint32_t y, bool pressed) {
                  queue.push({x, y, pressed, Clock::now(), host.currentKeyArrival()});
              },
               [](int cols, int rows, std::vector<float>& levels) {
                   // A fixed picture: half the keys lit at half brightness.
                   levels.assign(static_cast<std::size_t>(cols * rows), 0.0f);
                   for (std::size_t i = 0; i < levels.size(); i += 2)
                       levels[i] = 0.5f;
               },
               std::move(endpoints))
    {
        host.start();
    }

    bool waitConnected() { return eventually([&] { return host.getConnectionState().connected; }, std::chrono::seconds(15)); }

    QueuedKey waitForKey() { return ::waitForKey(queue); }

private:
    tolv::monome::SpscQueue<QueuedKey, 1024> queue;
    JuceMonomeHost host;
};

struct Spread
{
    double median = 0.0;
    double p99 = 0.0;
    double worst = 0.0;
};

Spread spreadOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[values.size() * 99 / 100], values.back()};
}

void printParts(const char* transport, const std::vector<KeyTimes>& keys)
{
    const auto part = [&](const char* name, double KeyTimes::*field) {
        std::vector<double> values;
        for (const auto& key : keys)
            if (key.kernelKnown || (field != &KeyTimes::toKernel && field != &KeyTimes::kernelToRead))
                values.push_back(key.*field);
        if (values.empty())
            return;
        const auto spread = spreadOf(values);
        std::printf("%-16s   %-34s median %.3f ms, p99 %.3f ms, worst %.3f ms\n", transport, name,
                    spread.median, spread.p99, spread.worst);
    };
    part("send to kernel receive stamp:", &KeyTimes::toKernel);
    part("kernel receive to worker read:", &KeyTimes::kernelToRead);
    part("send to worker read:", &KeyTimes::sentToRead);
    part("worker read to queue push (ours):", &KeyTimes::readToPush);
    const auto worst = std::max_element(
        keys.begin(), keys.end(), [](const KeyTimes& a, const KeyTimes& b) { return a.total < b.total; });
    std::printf("%-16s   worst key %.3f ms: send to read %.3f ms", transport, worst->total,
                worst->sentToRead);
    if (worst->kernelKnown)
        std::printf(" (to kernel %.3f, kernel to read %.3f)", worst->toKernel, worst->kernelToRead);
    std::printf(", read to push %.3f ms\n", worst->readToPush);
}

void printLatency(const char* transport, const std::vector<double>& latencies)
{
    const auto spread = spreadOf(latencies);
    // How many keys missed the target tells a lone stall of the whole machine from a steady fault.
    const auto overOneBlock =
        std::count_if(latencies.begin(), latencies.end(), [](double ms) { return ms > kBlockMs; });
    std::printf(
        "%-16s key to audio-thread queue over %zu keys: median %.3f ms (%.1f frames at 48 kHz), "
        "p99 %.3f ms, worst %.3f ms (%.1f frames; one 256-frame block is %.3f ms; %td keys over it)\n",
        transport, latencies.size(), spread.median, spread.median * 48.0, spread.p99, spread.worst,
        spread.worst * 48.0, kBlockMs, overOneBlock);
}

// The baseline: one thread wakes another, which pushes into the queue.
std::vector<double> bareHandOffLatencies()
{
    tolv::monome::SpscQueue<QueuedKey, 1024> queue;
    std::mutex mutex;
    std::condition_variable wake;
    bool pending = false;
    bool done = false;
    std::thread pusher([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;)
        {
            wake.wait(lock, [&] { return pending || done; });
            if (done)
                return;
            pending = false;
            queue.push({0, 0, false, Clock::now()});
        }
    });
    std::vector<double> latencies;
    for (int i = 0; i < kKeys; ++i)
    {
        const auto sent = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending = true;
        }
        wake.notify_one();
        latencies.push_back(waitForKeyMs(queue, sent));
        std::this_thread::sleep_for(kKeyGap);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    wake.notify_one();
    pusher.join();
    return latencies;
}

// The terminal-layer floor: keys written to a raw pty master and read by a
// thread waiting in poll on the device side, as the serial grid's are.
std::vector<double> barePtyLatencies()
{
    termios raw{};
    cfmakeraw(&raw);
    int master = -1;
    int device = -1;
    if (openpty(&master, &device, nullptr, &raw, nullptr) != 0)
        return {};
    fcntl(device, F_SETFL, fcntl(device, F_GETFL) | O_NONBLOCK);
    tolv::monome::SpscQueue<QueuedKey, 1024> queue;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::uint8_t bytes[64];
        while (!done)
        {
            pollfd descriptor{device, POLLIN, 0};
            if (::poll(&descriptor, 1, 16) <= 0)
                continue;
            const auto count = ::read(device, bytes, sizeof bytes);
            for (ssize_t i = 2; i < count; i += 3)
                queue.push({0, 0, false, Clock::now()});
        }
    });
    std::vector<double> latencies;
    const std::uint8_t key[3] = {0x21, 0, 0};
    for (int i = 0; i < kKeys; ++i)
    {
        const auto sent = Clock::now();
        if (::write(master, key, sizeof key) != static_cast<ssize_t>(sizeof key))
            break;
        latencies.push_back(waitForKeyMs(queue, sent));
        std::this_thread::sleep_for(kKeyGap);
    }
    done = true;
    reader.join();
    ::close(device);
    ::close(master);
    return latencies;
}

// The network-layer floor: keys sent as datagrams on loopback to a thread
// waiting in receive, as the daemon's reach the serialosc client.
std::vector<double> bareUdpLatencies(bool secondHop)
{
    tolv::monome::LoopbackUdpSocket receiver;
    tolv::monome::LoopbackUdpSocket sender;
    if (!receiver.open(0) || !sender.open(0))
        return {};
    tolv::monome::SpscQueue<QueuedKey, 1024> queue;
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::condition_variable wake;
    int pending = 0;
    std::thread reader([&] {
        tolv::monome::LoopbackUdpSocket::Datagram datagram;
        while (!done)
        {
            if (!receiver.receive(16, datagram))
                continue;
            if (!secondHop)
            {
                queue.push({0, 0, false, Clock::now()});
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++pending;
            }
            wake.notify_one();
        }
    });
    std::thread worker([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (!done)
        {
            wake.wait_for(lock, std::chrono::milliseconds(16), [&] { return pending > 0; });
            for (; pending > 0; --pending)
                queue.push({0, 0, false, Clock::now()});
        }
    });
    std::vector<double> latencies;
    const std::vector<std::uint8_t> key(32, 0);
    for (int i = 0; i < kKeys; ++i)
    {
        const auto sent = Clock::now();
        if (!sender.sendTo(receiver.localPort(), key))
            break;
        latencies.push_back(waitForKeyMs(queue, sent));
        std::this_thread::sleep_for(kKeyGap);
    }
    done = true;
    reader.join();
    worker.join();
    return latencies;
}

// Each transport is measured twice in the same run, with the worker at
// ordinary priority and raised (the default), so the two can be compared
// under the same load; the CPU figure is the default's.
template <typename SendKey>
bool measureTransport(const char* transport, JuceMonomeHost::Endpoints endpoints, const std::string& cpuNote,
                      SendKey sendKey)
{
    for (const bool raised : {false, true})
    {
        const std::string label = std::string(transport) + (raised ? " raised" : " ordinary");
        endpoints.raiseWorkerPriority = raised;
        MeasuredHost measured(endpoints);
        if (!measured.waitConnected())
        {
            std::printf("%s: the host did not connect\n", label.c_str());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (raised)
            std::printf("%-10s process CPU, unchanged 16x8 picture: %.3f %% of one core %s\n", transport,
                        cpuFractionOver(kCpuWindow) * 100.0, cpuNote.c_str());

        std::vector<double> latencies;
        std::vector<KeyTimes> parts;
        for (int i = 0; i < kKeys; ++i)
        {
            const SendTime sent;
            sendKey(i % 16, (i / 16) % 8, (i / 128) % 2 == 0);
            parts.push_back(timesOf(measured.waitForKey(), sent));
            latencies.push_back(parts.back().total);
            std::this_thread::sleep_for(kKeyGap);
        }
        printLatency(label.c_str(), latencies);
        printParts(label.c_str(), parts);
        std::fflush(stdout);
    }
    return true;
}
} // namespace

int main()
{
    tolv::monome::setGridLogSink(&quietLog);
    tolv::monome::SerialMonomeLibrary library;
    char pattern[] = "/tmp/tolv-grid-measureXXXXXX";
    const std::string folder = ::mkdtemp(pattern);
    printLatency("baseline", bareHandOffLatencies());
    if (const auto pty = barePtyLatencies(); !pty.empty())
        printLatency("bare pty", pty);
    if (const auto udp = bareUdpLatencies(false); !udp.empty())
        printLatency("bare udp", udp);
    if (const auto udp = bareUdpLatencies(true); !udp.empty())
        printLatency("udp 2 hops", udp);
    bool measured = false;
    {
        FakeSerialOsc daemon;
        daemon.addDevice({"m1", "monome 128", 16, 8}, false);
        daemon.setRecording(false);
        const double idle = cpuFractionOver(kCpuWindow);
        const std::string note = "(the same process without a host: " + std::to_string(idle * 100.0) + " %)";
        JuceMonomeHost::Endpoints endpoints{daemon.serverPort(), &library, folder};
        endpoints.receiveTimestamps = true;
        measured = measureTransport("serialosc", endpoints, note, [&](int x, int y, bool down) {
            daemon.sendKey("m1", x, y, down ? 1 : 0);
        });
    }
    if (measured)
    {
        // No grid at the daemon: the host falls back to the serial grid.
        FakeSerialGrid grid(16, 8, "m1000123");
        grid.setRecording(false);
        std::filesystem::create_symlink(grid.path(), folder + "/ttyACM0");
        FakeSerialOsc daemon;
        const double idle = cpuFractionOver(kCpuWindow);
        const std::string note = "(the same process without a host: " + std::to_string(idle * 100.0) + " %)";
        measured = measureTransport("serial", {daemon.serverPort(), &library, folder}, note,
                                    [&](int x, int y, bool down) { grid.sendKey(x, y, down); });
    }
    std::filesystem::remove_all(folder);
    return measured ? 0 : 1;
}
