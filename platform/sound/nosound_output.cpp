// The output without a device: frames are dropped at the pace a sound card would
// take them, so the program runs as it would with one.

#include "platform/sound/output.hpp"

#include <algorithm>
#include <cerrno>

namespace sound {
namespace {

// Longest single sleep (ns), so that a stop is seen soon at any rate.
constexpr int64_t MAX_SLEEP_NS = 20'000'000;

class NoSoundOutput final : public Output {
  public:
    bool check(const std::string&, int rate) override { return rate > 0; }

    bool start(const std::string&, int rate, int maxQueueFrames) override {
        rate_ = rate;
        maxQueueFrames_ = maxQueueFrames;
        setLayout(PERIOD_FRAMES, PERIOD_FRAMES * PERIODS);
        running_ = false;
        behindNs_ = 0;
        return rate > 0;
    }

    // The virtual device starts playing on the first write; from then on it has played
    // (now - epoch) * rate of the frames queued since the epoch.
    bool waitForRoom(int frames, const Shared<int>& stopping) override {
        if (!running_) return true;
        const int64_t deadline = timeOfFrame(queuedSinceEpoch_ + frames - queueFrames);
        for (int64_t now = monotonicNs(); !stopping && now < deadline; now = monotonicNs()) {
            const int64_t wake = std::min(deadline, now + MAX_SLEEP_NS);
            const timespec at{time_t(wake / 1'000'000'000), long(wake % 1'000'000'000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
        }
        return true;
    }

    bool write(const int16_t*, int frames, const Shared<int>&) override {
        const int64_t now = monotonicNs();
        if (!running_) {
            running_ = true;
            epochNs_ = now;
            queuedSinceEpoch_ = 0;
        } else {
            // Ran dry when everything queued has played. The device keeps its clock, so
            // the blocks it missed are asked for at once and the frames come at the
            // stream's rate on average. A glitch is counted when it runs dry, and again
            // each time it falls further behind, but not while it catches up.
            const int64_t behindNs = now - timeOfFrame(queuedSinceEpoch_);
            const bool fellBehind = behindNs > 0 && (behindNs_ <= 0 || behindNs > behindNs_);
            if (fellBehind) {
                const int queue = noteGlitch(maxQueueFrames_, rate_);
                setLayout(periodFrames, queue);
            }
            behindNs_ = behindNs;
        }
        noteWritten();
        queuedSinceEpoch_ += frames;
        return true;
    }

    void stop() override { running_ = false; }

  private:
    // Monotonic ns at which frame `frame` since the epoch starts playing.
    int64_t timeOfFrame(int64_t frame) const {
        return epochNs_ + int64_t(double(frame) * 1e9 / rate_);
    }

    int rate_ = 0;
    int maxQueueFrames_ = 0;
    bool running_ = false;
    int64_t behindNs_ = 0; // how late the last write came after the queue ran dry
    int64_t epochNs_ = 0;
    int64_t queuedSinceEpoch_ = 0;
};

} // namespace

std::unique_ptr<Output> makeNoSoundOutput() {
    return std::make_unique<NoSoundOutput>();
}

} // namespace sound
