// The per-thread pseudo-random source.
#include "engine/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// The first nine values a fresh thread draws, in order; the tests below compare whole runs against
// this list, so a change to the generator's starting state or step shows here.
const std::vector<int> FIRST_DRAWS = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962};

// Draws in order on the calling thread, so the sequence read depends on which thread calls it and
// on whether a RandomStateInUse is live there.
std::vector<int> draw(std::size_t count) {
    std::vector<int> values;
    for (std::size_t i = 0; i < count; ++i)
        values.push_back(nextRandom());
    return values;
}

std::vector<int> drawInNewThread(std::size_t count) {
    std::vector<int> values;
    // The join finishes before values is returned, so capturing by reference is sound, and the new
    // thread's draws start from the beginning of its own sequence.
    std::thread([&] { values = draw(count); }).join();
    return values;
}

TEST(NextRandom, EveryThreadStartsWithTheSameSequence) {
    EXPECT_EQ(drawInNewThread(FIRST_DRAWS.size()), FIRST_DRAWS);
    EXPECT_EQ(drawInNewThread(FIRST_DRAWS.size()), FIRST_DRAWS) << "a new thread starts again";
}

TEST(NextRandom, ThreadsDoNotDisturbEachOther) {
    std::vector<int> first, second, nested;
    std::thread([&] {
        // Four draws here, then nine on a nested thread, then five more here: a shared state would
        // not let the last five resume at 19169.
        first = draw(4);
        nested = drawInNewThread(FIRST_DRAWS.size()); // many draws elsewhere meanwhile
        std::vector<int> more = draw(FIRST_DRAWS.size() - 4);
        first.insert(first.end(), more.begin(), more.end());
    }).join();
    EXPECT_EQ(first, FIRST_DRAWS) << "the thread's sequence runs on where it was";
    EXPECT_EQ(nested, FIRST_DRAWS);
}

TEST(NextRandom, DrawsFromZeroTo32767) {
    std::thread([] {
        // The sequence is fixed; a million draws reach both ends of the range.
        int lowest = 32767, highest = 0;
        for (int i = 0; i < 1000000; ++i) {
            const int r = nextRandom();
            lowest = std::min(lowest, r);
            highest = std::max(highest, r);
        }
        EXPECT_EQ(lowest, 0);
        EXPECT_EQ(highest, 32767);
    }).join();
}

TEST(NextRandom, AStateHandedBetweenThreadsKeepsOneSequence) {
    // A render side drawing on one thread, then on another: one sequence across both, and
    // neither thread's own sequence moves.
    std::uint32_t state = 1;
    std::vector<int> handed, ownAfterA, ownAfterB;
    std::thread([&] {
        {
            // While inUse lives, this thread's draws advance state instead of its own; the scope
            // closes before ownAfterA is drawn.
            RandomStateInUse inUse(state);
            handed = draw(4);
        }
        ownAfterA = draw(1);
    }).join();
    std::thread([&] {
        {
            // The second thread takes up the same state after its four draws, so its five continue
            // the list from 19169.
            RandomStateInUse inUse(state);
            std::vector<int> more = draw(FIRST_DRAWS.size() - 4);
            handed.insert(handed.end(), more.begin(), more.end());
        }
        ownAfterB = draw(1);
    }).join();
    EXPECT_EQ(handed, FIRST_DRAWS);
    // Each thread's own first draw is still 41: every earlier draw on it went to state.
    EXPECT_EQ(ownAfterA, std::vector<int>{41});
    EXPECT_EQ(ownAfterB, std::vector<int>{41});
}

} // namespace
