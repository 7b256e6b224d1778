// The ALSA output: one PCM in interleaved 16-bit stereo with small periods, written
// without blocking while the mixer waits on the device and the stream's stop at once.
// A card and a sound server's PCM keep the stream's queue each in their own way.

#include "platform/sound/watches.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sound {
namespace {

// ALSA's messages would land in the middle of the console dialogue.
void ignoreAlsaMessage(const char*, int, const char*, int, const char*, ...) {}

// A string that ALSA's name hints hand over to be freed.
struct HintText {
    explicit HintText(void* hint, const char* id) : text(snd_device_name_get_hint(hint, id)) {}
    ~HintText() { std::free(text); }
    HintText(const HintText&) = delete;
    HintText& operator=(const HintText&) = delete;
    char* text;
};

// The plugin type of the PCM called `name` in ALSA's configuration, or "".
std::string pcmType(const char* name) {
    snd_config_t* definition = nullptr;
    if (snd_config_update() < 0 ||
        snd_config_search_definition(snd_config, "pcm", name, &definition) < 0)
        return "";
    snd_config_t* type = nullptr;
    const char* text = nullptr;
    std::string found;
    if (snd_config_search(definition, "type", &type) >= 0 &&
        snd_config_get_string(type, &text) >= 0)
        found = text;
    snd_config_delete(definition);
    return found;
}

// The PCM called `name` opens for playback.
bool opens(const char* name) {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return false;
    snd_pcm_close(pcm);
    return true;
}

// A PCM that ends at a speaker: a card's device, or a sound server. Rate converters,
// channel mixers, filters and the null PCM only lead to one of these, or nowhere.
bool isRealOutput(const char* name) {
    if (std::strstr(name, "CARD=") != nullptr) return true;
    const std::string type = pcmType(name);
    // ALSA's jack PCM is left out: the library's own JACK driver plays through the same
    // server at any rate it runs, which that PCM cannot.
    if (type == "oss") return opens(name); // only where the kernel emulates OSS
    return type == "hw" || type == "pulse" || type == "pipewire";
}

// One PCM in interleaved 16-bit stereo at the stream's rate, written a period at a time
// without blocking, `fill` frames of its buffer kept queued. What it sees it reports:
// underruns, the delay, and a device that fell behind the clock.
class AlsaPcm {
  public:
    ~AlsaPcm() { close(); }

    bool open(const std::string& device) {
        if (snd_pcm_open(&pcm_, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) == 0)
            return true;
        pcm_ = nullptr;
        return false;
    }

    void close() {
        if (pcm_ != nullptr) snd_pcm_close(pcm_);
        pcm_ = nullptr;
    }

    // Asks for periods of PERIOD_FRAMES and a buffer of `buffer` frames at `rate`,
    // taking the nearest the device grants, and fills one period of it.
    bool configure(int rate, int buffer) {
        snd_pcm_drop(pcm_);
        snd_pcm_hw_params_t* hw = nullptr;
        snd_pcm_hw_params_alloca(&hw);
        snd_pcm_uframes_t periodSize = PERIOD_FRAMES;
        snd_pcm_uframes_t bufferSize = snd_pcm_uframes_t(std::max(buffer, 2 * PERIOD_FRAMES));
        int dir = 0;
        if (snd_pcm_hw_params_any(pcm_, hw) < 0 ||
            snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
            snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16_LE) < 0 ||
            snd_pcm_hw_params_set_channels(pcm_, hw, 2) < 0 ||
            snd_pcm_hw_params_set_rate(pcm_, hw, unsigned(rate), 0) < 0 ||
            snd_pcm_hw_params_set_period_size_near(pcm_, hw, &periodSize, &dir) < 0 ||
            snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &bufferSize) < 0 ||
            snd_pcm_hw_params(pcm_, hw) < 0)
            return false;
        snd_pcm_hw_params_get_period_size(hw, &periodSize, &dir);
        snd_pcm_hw_params_get_buffer_size(hw, &bufferSize);
        rate_ = rate;
        period_ = int(periodSize);
        bufferFrames_ = int(bufferSize);
        written_ = 0;
        unwritten_ = 0;
        clock_.pause();
        gaps_.restart();
        return setFill(period_);
    }

    // Keeps `fill` frames queued: the device wakes us once a period of them has room,
    // and starts (again) once they are there, all but the part of a period that whole
    // blocks may leave: started on less, it runs dry at once.
    bool setFill(int fill) {
        snd_pcm_sw_params_t* sw = nullptr;
        snd_pcm_sw_params_alloca(&sw);
        fill_ = std::min(fill, bufferFrames_);
        const int wakeAt = std::clamp(bufferFrames_ - fill_ + period_, period_, bufferFrames_);
        const int startAt = std::max(period_, fill_ - period_ + 1);
        return snd_pcm_sw_params_current(pcm_, sw) >= 0 &&
               snd_pcm_sw_params_set_start_threshold(pcm_, sw, snd_pcm_uframes_t(startAt)) >= 0 &&
               snd_pcm_sw_params_set_avail_min(pcm_, sw, snd_pcm_uframes_t(wakeAt)) >= 0 &&
               snd_pcm_sw_params(pcm_, sw) >= 0;
    }

    // Mixer thread: plays out what the device holds, so that no queued frame is lost.
    void drain() {
        snd_pcm_nonblock(pcm_, 0);
        snd_pcm_drain(pcm_);
        snd_pcm_nonblock(pcm_, 1);
    }

    // Mixer thread: a block of the stream once a period has room, written as far as the
    // device takes it; the rest waits for its room. False when the device is lost.
    bool play(Renderer& stream, int64_t dueNs) {
        if (unwritten_ == 0) {
            const int block = std::min(period_, stream.frames());
            const snd_pcm_sframes_t room = snd_pcm_avail_update(pcm_);
            if (room < 0) return recover(stream, int(room));
            if (bufferFrames_ - room + block > fill_) return waitForRoom(stream, dueNs);
            watchClock(stream);
            unwritten_ = stream.renderBlock(block);
            writtenOfBlock_ = 0;
        }
        while (unwritten_ > 0) {
            const snd_pcm_sframes_t written = snd_pcm_writei(
                pcm_, stream.block() + 2 * writtenOfBlock_, snd_pcm_uframes_t(unwritten_));
            if (written == -EAGAIN) return waitForRoom(stream, dueNs);
            if (written < 0) {
                unwritten_ = 0;
                return recover(stream, int(written));
            }
            writtenOfBlock_ += int(written);
            unwritten_ -= int(written);
            written_ += written;
        }
        gaps_.noteWrite(monotonicNs());
        return true;
    }

    int period() const { return period_; }
    int bufferFrames() const { return bufferFrames_; }

  private:
    // Mixer thread: waits until a block has room at the device, its stop or `dueNs`.
    bool waitForRoom(Renderer& stream, int64_t dueNs) {
        constexpr int MOST_DESCRIPTORS = 16;
        pollfd fds[MOST_DESCRIPTORS + 1];
        const int count = snd_pcm_poll_descriptors(pcm_, fds, MOST_DESCRIPTORS);
        if (count < 0) return false;
        if (waitFor(stream, fds, count, dueNs) <= 0) return true;
        unsigned short events = 0;
        if (snd_pcm_poll_descriptors_revents(pcm_, fds, unsigned(count), &events) < 0) return false;
        if ((events & POLLERR) == 0) return true;
        const snd_pcm_sframes_t room = snd_pcm_avail_update(pcm_);
        return room >= 0 || recover(stream, int(room));
    }

    // Mixer thread, with room at the device: a device that has played fewer frames than
    // the clock allows since the last look stood still, a dropout that no -EPIPE reports
    // (a sound server's own underrun, behind ALSA's plugin).
    void watchClock(Renderer& stream) {
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_state(pcm_) != SND_PCM_STATE_RUNNING || snd_pcm_delay(pcm_, &delay) < 0) {
            clock_.pause();
            return;
        }
        stream.delayFrames = int(delay);
        const int64_t now = monotonicNs();
        const int64_t stall = clock_.stalled(written_ - delay, now, rate_, fill_);
        if (stall > 0) stream.noteGlitch(stall, now);
    }

    // Mixer thread: brings the device back after `error`; an underrun is reported with
    // the time the device went without. False when the device is lost.
    bool recover(Renderer& stream, int error) {
        if (error == -EPIPE) {
            const int64_t now = monotonicNs();
            stream.noteGlitch(gaps_.awayFrames(now, rate_), now);
            clock_.pause();
        }
        return snd_pcm_recover(pcm_, error, 1) >= 0;
    }

    snd_pcm_t* pcm_ = nullptr;
    int rate_ = 0;
    int period_ = PERIOD_FRAMES;
    int bufferFrames_ = 0; // the device's buffer
    int fill_ = 0;         // frames kept queued
    int unwritten_ = 0;    // frames of the block the device has not taken yet
    int writtenOfBlock_ = 0;
    int64_t written_ = 0; // frames written since the device was configured
    WriteGaps gaps_;
    PlayClock clock_;
};

// What both kinds of ALSA device do alike: the check, the opening and the close.
class AlsaPcmOutput : public Output {
  public:
    bool check(const std::string& device, int rate) override {
        const bool usable = open(device, rate, START_QUEUE_FRAMES);
        pcm_.close();
        return usable;
    }
    void stop() override { pcm_.close(); }

  protected:
    // Opens `device` with a buffer of about `buffer` frames at `rate`; closed again on
    // failure.
    bool open(const std::string& device, int rate, int buffer) {
        if (pcm_.open(device) && pcm_.configure(rate, buffer)) return true;
        pcm_.close();
        return false;
    }

    AlsaPcm pcm_;
};

// A sound card: its buffer holds the longest queue, and the stream's policy only sets
// how much of it is filled; reconfiguring a playing card drains it, audibly.
class CardOutput final : public AlsaPcmOutput {
  public:
    bool start(const std::string& device, Renderer& stream) override {
        if (!open(device, stream.rate(), stream.longestQueue())) return false;
        const int longest = pcm_.bufferFrames();
        stream.grant(Layout{std::min(longest, std::max(pcm_.period(), START_QUEUE_FRAMES)),
                            pcm_.period(), longest});
        fill_ = 0;
        return true;
    }

    bool serve(Renderer& stream, int64_t dueNs) override {
        const int target = stream.queueTarget(monotonicNs());
        if (target != fill_) {
            if (!pcm_.setFill(target)) return false;
            fill_ = target;
            stream.setLayout(pcm_.period(), target);
        }
        return pcm_.play(stream, dueNs);
    }

  private:
    int fill_ = 0; // the queue applied, in frames
};

// A sound server's PCM (ALSA's pulse or pipewire plugin): the server keeps the whole
// buffer as its own lead, so the buffer is the queue. It is resized only where that is
// not heard more than what caused it: it grows after a dropout, and shrinks once the
// stalls are forgotten, each time after playing out what it holds.
class ServerPcmOutput final : public AlsaPcmOutput {
  public:
    bool start(const std::string& device, Renderer& stream) override {
        rate_ = stream.rate();
        if (!open(device, rate_, stream.longestQueue())) return false;
        const int longest = pcm_.bufferFrames();
        if (!pcm_.configure(rate_,
                            std::min(longest, std::max(pcm_.period(), START_QUEUE_FRAMES)))) {
            pcm_.close();
            return false;
        }
        // The server may grant more than asked: asking again for less would only drain it
        // for nothing.
        stream.grant(Layout{pcm_.bufferFrames(), pcm_.period(), longest});
        queue_ = 0;
        fresh_ = true; // takes the queue the stream needs at once
        return true;
    }

    bool serve(Renderer& stream, int64_t dueNs) override {
        const int target = stream.queueTarget(monotonicNs());
        const bool grow =
            target > pcm_.bufferFrames() && (fresh_ || stream.glitches != glitchesAtResize_);
        if (target != queue_ || grow) {
            if ((grow || target < pcm_.bufferFrames()) && !resize(stream, target)) return false;
            if (!pcm_.setFill(target)) return false;
            queue_ = target;
            fresh_ = false;
            stream.setLayout(pcm_.period(), target);
        }
        return pcm_.play(stream, dueNs);
    }

  private:
    // Mixer thread: a buffer of `target` frames, after the device has played out what it
    // holds. The time that takes is the resize's, not a stall to learn.
    bool resize(Renderer& stream, int target) {
        stream.excuseRound();
        pcm_.drain();
        glitchesAtResize_ = stream.glitches;
        return pcm_.configure(rate_, target);
    }

    int rate_ = 0;
    int queue_ = 0;            // the stream's queue applied, in frames; 0 before
    bool fresh_ = false;       // started, and not resized since
    int glitchesAtResize_ = 0; // the stream's dropouts at the last resize: one growth each
};

// ALSA's output: a server's PCM or a card, by the plugin the device is built on.
class AlsaOutput final : public Output {
  public:
    AlsaOutput() { snd_lib_error_set_handler(ignoreAlsaMessage); }

    bool check(const std::string& device, int rate) override {
        return modeOf(device).check(device, rate);
    }
    bool start(const std::string& device, Renderer& stream) override {
        playing_ = &modeOf(device);
        return playing_->start(device, stream);
    }
    bool serve(Renderer& stream, int64_t dueNs) override { return playing_->serve(stream, dueNs); }
    void stop() override { playing_->stop(); }

  private:
    Output& modeOf(const std::string& device) {
        const std::string type = pcmType(device.c_str());
        if (type == "pulse" || type == "pipewire") return serverPcm_;
        return card_;
    }

    CardOutput card_;
    ServerPcmOutput serverPcm_;
    Output* playing_ = &card_;
};

} // namespace

std::unique_ptr<Output> makeAlsaOutput() {
    return std::make_unique<AlsaOutput>();
}

std::vector<Device> listAlsaDevices() {
    snd_lib_error_set_handler(ignoreAlsaMessage);
    std::vector<Device> devices;
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0) return devices;
    for (void** hint = hints; *hint != nullptr; ++hint) {
        const HintText name(*hint, "NAME");
        const HintText description(*hint, "DESC");
        const HintText direction(*hint, "IOID");
        if (name.text == nullptr || std::strcmp(name.text, "default") == 0) continue;
        if (direction.text != nullptr && *direction.text != '\0' &&
            std::strcmp(direction.text, "Output") != 0)
            continue;
        if (!isRealOutput(name.text)) continue;
        std::string shown = name.text;
        const char* text = description.text != nullptr ? description.text : "";
        const std::string firstLine(text, std::strcspn(text, "\n"));
        if (!firstLine.empty()) shown += " (" + firstLine + ")";
        devices.push_back(Device{shown, name.text});
    }
    snd_device_name_free_hint(hints);
    return devices;
}

} // namespace sound
