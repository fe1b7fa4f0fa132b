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
//    bare loopback UDP socket, once with one thread and once with a receiving
//    thread that wakes a second one, as the serialosc client's receiver wakes
//    the grid worker.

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
};

// The audio thread's side: looks at the queue now and then until the key is
// there, and returns how long after sending it became readable.
template <typename Queue>
double waitForKeyMs(Queue& queue, Clock::time_point sent)
{
    QueuedKey key;
    while (!queue.pop(key))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return std::chrono::duration<double, std::milli>(key.pushedAt - sent).count();
}

class MeasuredHost
{
public:
    explicit MeasuredHost(JuceMonomeHost::Endpoints endpoints)
        : host([this](std::uint32_t x, std::uint32_t y, bool pressed) { queue.push({x, y, pressed, Clock::now()}); },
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

    double waitForKeyMs(Clock::time_point sent) { return ::waitForKeyMs(queue, sent); }

private:
    tolv::monome::SpscQueue<QueuedKey, 1024> queue;
    JuceMonomeHost host;
};

void printLatency(const char* transport, std::vector<double> latencies)
{
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies[latencies.size() / 2];
    const double p99 = latencies[latencies.size() * 99 / 100];
    const double worst = latencies.back();
    std::printf("%-10s key to audio-thread queue over %zu keys: median %.3f ms (%.1f frames at 48 kHz), "
                "p99 %.3f ms, worst %.3f ms (%.1f frames; one 256-frame block is %.3f ms)\n",
                transport, latencies.size(), median, median * 48.0, p99, worst, worst * 48.0, kBlockMs);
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

template <typename SendKey>
bool measureConnected(const char* transport, MeasuredHost& measured, const char* cpuNote, SendKey sendKey)
{
    if (!measured.waitConnected())
    {
        std::printf("%s: the host did not connect\n", transport);
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double connected = cpuFractionOver(kCpuWindow);
    std::printf("%-10s process CPU, unchanged 16x8 picture: %.3f %% of one core %s\n", transport,
                connected * 100.0, cpuNote);

    std::vector<double> latencies;
    for (int i = 0; i < kKeys; ++i)
    {
        const auto sent = Clock::now();
        sendKey(i % 16, (i / 16) % 8, (i / 128) % 2 == 0);
        latencies.push_back(measured.waitForKeyMs(sent));
        std::this_thread::sleep_for(kKeyGap);
    }
    printLatency(transport, latencies);
    std::fflush(stdout);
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
        MeasuredHost host({daemon.serverPort(), &library, folder});
        measured = measureConnected("serialosc", host, note.c_str(), [&](int x, int y, bool down) {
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
        MeasuredHost host({daemon.serverPort(), &library, folder});
        measured = measureConnected("serial", host, note.c_str(),
                                    [&](int x, int y, bool down) { grid.sendKey(x, y, down); });
    }
    std::filesystem::remove_all(folder);
    return measured ? 0 : 1;
}
