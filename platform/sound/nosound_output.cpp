// The output without a device: frames are dropped at the pace a sound card would
// take them, so the program runs as it would with one.

#include "platform/sound/output.hpp"

#include <algorithm>

namespace sound {
namespace {

class NoSoundOutput final : public Output {
  public:
    explicit NoSoundOutput(bool learns) : learns_(learns) {}

    bool check(const std::string&, int rate) override { return rate > 0; }

    bool start(const std::string&, Renderer& stream) override {
        const int start = std::min(stream.frames(), START_QUEUE_FRAMES);
        block_ = std::min(stream.frames(), PERIOD_FRAMES);
        queue_ = start;
        running_ = false;
        behindNs_ = 0;
        if (learns_) {
            stream.grant(Layout{start, block_});
            stream.setLayout(block_, queue_);
        }
        return true;
    }

    // The virtual device starts playing on the first block; from then on it has played
    // (now - epoch) * rate of the frames queued since the epoch.
    bool serve(Renderer& stream, int64_t dueNs) override {
        if (learns_) {
            const int queue = stream.queueTarget(monotonicNs());
            if (queue != queue_) stream.setLayout(block_, queue_ = queue);
        }
        if (running_) {
            const int64_t roomAt = timeOfFrame(stream, queuedSinceEpoch_ + block_ - queue_);
            if (monotonicNs() < roomAt) {
                pollfd fds[1];
                waitFor(stream, fds, 0, std::min(dueNs, roomAt));
                if (monotonicNs() < roomAt) return true;
            }
        }
        stream.renderBlock(block_);
        const int64_t now = monotonicNs();
        if (!running_) {
            running_ = true;
            epochNs_ = now;
            queuedSinceEpoch_ = 0;
        } else {
            // Ran dry when everything queued has played. The device keeps its clock, so
            // the blocks it missed are asked for at once and the frames come at the
            // stream's rate on average. A dropout is reported when it runs dry, and again
            // each time it falls further behind, but not while it catches up.
            const int64_t behindNs = now - timeOfFrame(stream, queuedSinceEpoch_);
            if (learns_ && behindNs > 0 && (behindNs_ <= 0 || behindNs > behindNs_))
                stream.noteGlitch(
                    framesIn(behindNs - std::max<int64_t>(0, behindNs_), stream.rate()), now);
            behindNs_ = behindNs;
        }
        queuedSinceEpoch_ += block_;
        return true;
    }

    void stop() override { running_ = false; }

  private:
    // Monotonic ns at which frame `frame` since the epoch starts playing.
    int64_t timeOfFrame(const Renderer& stream, int64_t frame) const {
        return epochNs_ + int64_t(double(frame) * 1e9 / stream.rate());
    }

    const bool learns_;
    int block_ = PERIOD_FRAMES;
    int queue_ = 0;
    bool running_ = false;
    int64_t behindNs_ = 0; // how late the last block came after the queue ran dry
    int64_t epochNs_ = 0;
    int64_t queuedSinceEpoch_ = 0;
};

} // namespace

std::unique_ptr<Output> makeNoSoundOutput(bool learns) {
    return std::make_unique<NoSoundOutput>(learns);
}

} // namespace sound
