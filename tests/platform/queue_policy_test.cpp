// The queue the outputs keep, from the stalls they see: what it grows to, how long it
// holds, and what it comes back to.
#include "platform/sound/queue_policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int RATE = 44100;

std::int64_t ns(double seconds) {
    return std::llround(seconds * 1e9);
}

// Something the outputs report at `at` seconds: a stall of `value` ms, or a server that
// keeps at least `value` frames queued by itself.
struct Fact {
    double at;
    bool floor;
    int value;
};
using Facts = std::vector<Fact>;

Facts stall(int ms, double at) {
    return {{at, false, ms}};
}
Facts floorOf(int frames, double at) {
    return {{at, true, frames}};
}
// The same stall every `every` seconds, from `from` to `to` both included.
Facts stalls(int ms, double from, double to, double every) {
    Facts facts;
    const long count = std::lround((to - from) / every);
    for (long i = 0; i <= count; ++i)
        facts.push_back({from + double(i) * every, false, ms});
    return facts;
}

struct Check {
    double at;
    int frames;
};

struct Case {
    const char* name;
    std::vector<Facts> facts;
    std::vector<Check> checks;
};

// Device: starts at 512, periods of 256, at most 4410, whole periods of which are 4352.
const std::vector<Case> CASES = {
    {"nothing seen", {}, {{0, 512}, {15, 512}, {30, 512}}},
    {"a one-off freeze is held, then forgotten",
     {stall(150, 1)},
     {{0.5, 512}, {1, 4352}, {10.9, 4352}, {11.1, 512}, {20, 512}}},
    {"a recurring stall is held while it recurs",
     {stalls(25, 0, 30, 0.4)}, // 2 * 1102 + 256 frames -> 2560
     {{0, 2560}, {5, 2560}, {15, 2560}, {29, 2560}, {39.9, 2560}, {40.1, 512}}},
    {"a recurring stall that stops is forgotten",
     {stalls(25, 0, 8, 0.4)},
     {{4, 2560}, {17.9, 2560}, {18.1, 512}}},
    {"a smaller recurring stall outlives a big freeze",
     {stall(150, 1), stalls(10, 2, 40, 2)}, // 2 * 441 + 256 frames -> 1280
     {{1, 4352}, {10.9, 4352}, {11.1, 1280}, {20, 1280}, {49.9, 1280}, {50.1, 512}}},
    {"a stall the start queue holds", {stall(2, 1)}, {{1, 512}, {5, 512}}},
    {"a lost device without a measured stall", {stall(0, 1)}, {{1, 512}, {5, 512}}},
    {"a server that raises the queue itself",
     {floorOf(1536, 0), stall(40, 1)}, // 2 * 1764 + 256 frames -> 3840
     {{0, 1536}, {1, 3840}, {10.9, 3840}, {11.1, 1536}, {30, 1536}}},
};

TEST(QueuePolicy, KeepsTheQueueTheStallsNeed) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        Facts facts;
        for (const Facts& f : c.facts)
            facts.insert(facts.end(), f.begin(), f.end());
        std::stable_sort(facts.begin(), facts.end(),
                         [](const Fact& a, const Fact& b) { return ns(a.at) < ns(b.at); });

        sound::QueuePolicy policy;
        policy.setDevice(512, 256, 4410);
        auto next = facts.begin();
        for (const Check& check : c.checks) {
            // What happened up to the check, the check's own moment included.
            for (; next != facts.end() && ns(next->at) <= ns(check.at); ++next) {
                if (next->floor)
                    policy.setFloor(next->value);
                else
                    policy.noteStall(std::int64_t(next->value) * RATE / 1000, ns(next->at));
            }
            EXPECT_EQ(policy.queue(ns(check.at)), check.frames) << "at " << check.at << " s";
        }
    }
}

} // namespace
