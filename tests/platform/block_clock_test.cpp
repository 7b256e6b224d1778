// Where in the stream a moment falls, from the times a push output rendered its blocks:
// the frame must follow the device's own steady pace, whatever the thread's wake-ups,
// the server's bursts or the device's clock do, within 0.1 ms.
#include "platform/sound/block_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int RATE = 44100;
constexpr int BLOCK = 256;
constexpr int64_t SECOND = 1'000'000'000;
constexpr double MOST_OFF_FRAMES = RATE * 0.0001; // 0.1 ms
constexpr int64_t STALL_NS = 150'000'000;
constexpr int64_t SETTLED_NS = 600'000'000; // twice the clock's window, and a margin

// A device and the thread that renders for it.
struct Device {
    std::string name;
    double ppm;        // its clock against ours: + takes frames faster
    int burst;         // blocks it makes room for at once
    int64_t wakeNs;    // the thread wakes up to this late after the room is there, now and then
    int64_t stallAtNs; // a stall of the whole machine, 0 for none
};

void PrintTo(const Device& device, std::ostream* out) {
    *out << device.name;
}

class BlockClockTest : public testing::TestWithParam<Device> {};

// Renders 6 s of blocks as the device makes room and the thread wakes, and looks up a
// moment before each next block: the frame frameAt() gives, less the frame the device
// takes then, must stay the same within 0.1 ms, after the first second and, around a
// stall, apart from the 0.6 s after it.
TEST_P(BlockClockTest, FollowsTheDevicesPace) {
    const Device& device = GetParam();
    const double rate = RATE * (1 + device.ppm * 1e-6); // frames per second, in our time
    std::mt19937 random(7);
    // A real-time thread mostly wakes within 50 us, and now and then much later.
    std::uniform_int_distribution<int64_t> soon(0, 50'000), later(0, device.wakeNs);
    std::bernoulli_distribution now(0.9);
    const auto late = [&](std::mt19937& r) { return now(r) ? soon(r) : later(r); };
    sound::BlockClock clock;
    int64_t renderedNs = 0;
    std::vector<double> before, after; // the stall, if any
    for (int64_t block = 0; block < int64_t(6 * RATE / BLOCK); ++block) {
        const int64_t first = block * BLOCK;
        const int64_t burstFirst = first / (BLOCK * device.burst) * (BLOCK * device.burst);
        const int64_t roomNs = int64_t(double(burstFirst) / rate * 1e9);
        int64_t ns = std::max(renderedNs, roomNs + late(random));
        if (device.stallAtNs != 0 && ns >= device.stallAtNs && renderedNs < device.stallAtNs)
            ns += STALL_NS; // the machine stood still: the blocks due come at once after
        renderedNs = ns;
        clock.noteBlock(first, ns, RATE);
        const int64_t at = ns + late(random) / 2;
        const double off = double(clock.frameAt(at)) - double(at) * 1e-9 * rate;
        if (at < SECOND) continue;
        if (device.stallAtNs == 0 || at < device.stallAtNs)
            before.push_back(off);
        else if (at > device.stallAtNs + STALL_NS + SETTLED_NS)
            after.push_back(off);
    }
    for (std::vector<double>* offs : {&before, &after}) {
        if (offs->empty()) continue;
        std::sort(offs->begin(), offs->end());
        const double middle = (*offs)[offs->size() / 2];
        EXPECT_LE(std::max(middle - offs->front(), offs->back() - middle), MOST_OFF_FRAMES)
            << device.name << ": from " << offs->front() - middle << " to " << offs->back() - middle
            << " frames";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, BlockClockTest,
    testing::Values(Device{"steady", 0, 1, 0, 0}, Device{"late wake-ups", 0, 1, 3'000'000, 0},
                    Device{"bursts of four blocks", 0, 4, 1'000'000, 0},
                    Device{"a device 200 ppm fast", 200, 2, 2'000'000, 0},
                    Device{"a device 200 ppm slow", -200, 2, 2'000'000, 0},
                    Device{"a stall of the machine", 0, 1, 1'000'000, 3 * SECOND}),
    [](const testing::TestParamInfo<Device>& info) {
        std::string name = info.param.name;
        std::replace_if(
            name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
        return name;
    });

} // namespace
