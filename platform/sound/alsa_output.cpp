// The ALSA output: one PCM in interleaved 16-bit stereo, a short queue of small
// periods, written without blocking so that a stop is seen within WAIT_MS.

#include "platform/sound/output.hpp"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sound {
namespace {

constexpr int WAIT_MS = 50; // longest wait for room at the device before looking at a stop
// A device that played more than its queue and this many frames fewer than the clock
// says stood still: a dropout that no -EPIPE reports (a sound server's own underrun,
// behind ALSA's plugin). Up to a queue's worth, a server takes frames in blocks.
constexpr int STALL_SLACK_FRAMES = 3 * PERIOD_FRAMES / 2;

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

// A PCM that ends at a speaker: a card's device, or a sound server. Rate converters,
// channel mixers, filters and the null PCM only lead to one of these, or nowhere.
bool isRealOutput(const char* name) {
    if (std::strstr(name, "CARD=") != nullptr) return true;
    const std::string type = pcmType(name);
    return type == "hw" || type == "pulse" || type == "pipewire" || type == "jack" || type == "oss";
}

class AlsaOutput final : public Output {
  public:
    AlsaOutput() { snd_lib_error_set_handler(ignoreAlsaMessage); }
    ~AlsaOutput() override { closePcm(); }

    bool check(const std::string& device, int rate) override {
        closePcm();
        const bool usable = openPcm(device) && configure(rate, PERIOD_FRAMES, PERIODS);
        closePcm();
        return usable;
    }

    bool start(const std::string& device, int rate, int maxQueueFrames) override {
        rate_ = rate;
        maxQueueFrames_ = maxQueueFrames;
        if (openPcm(device) && configure(rate, PERIOD_FRAMES, PERIODS)) return true;
        closePcm();
        return false;
    }

    bool waitForRoom(int frames, const Shared<int>& stopping) override {
        while (!stopping) {
            const snd_pcm_sframes_t room = snd_pcm_avail_update(pcm_);
            if (room >= frames) return watchClock();
            const int result = room < 0 ? int(room) : snd_pcm_wait(pcm_, WAIT_MS);
            if (result < 0 && !recover(result)) return false;
        }
        return true;
    }

    bool write(const int16_t* samples, int frames, const Shared<int>& stopping) override {
        while (frames > 0 && !stopping) {
            const snd_pcm_sframes_t written =
                snd_pcm_writei(pcm_, samples, snd_pcm_uframes_t(frames));
            if (written >= 0) {
                noteWritten();
                samples += 2 * written;
                frames -= int(written);
                written_ += written;
            } else if (written == -EAGAIN) {
                const int ready = snd_pcm_wait(pcm_, WAIT_MS);
                if (ready < 0 && !recover(ready)) return false;
            } else if (!recover(int(written))) {
                return false;
            }
        }
        return true;
    }

    void stop() override { closePcm(); }

  private:
    bool openPcm(const std::string& device) {
        if (snd_pcm_open(&pcm_, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) == 0)
            return true;
        pcm_ = nullptr;
        return false;
    }

    void closePcm() {
        if (pcm_ != nullptr) snd_pcm_close(pcm_);
        pcm_ = nullptr;
    }

    // Asks for `period` frames per period and `periods` periods at `rate`, taking the
    // nearest the device grants; playback starts once one period is queued.
    bool configure(int rate, int period, int periods) {
        snd_pcm_drop(pcm_);
        snd_pcm_hw_params_t* hw = nullptr;
        snd_pcm_hw_params_alloca(&hw);
        snd_pcm_uframes_t periodSize = snd_pcm_uframes_t(period);
        unsigned int periodCount = unsigned(periods);
        int dir = 0;
        if (snd_pcm_hw_params_any(pcm_, hw) < 0 ||
            snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
            snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16_LE) < 0 ||
            snd_pcm_hw_params_set_channels(pcm_, hw, 2) < 0 ||
            snd_pcm_hw_params_set_rate(pcm_, hw, unsigned(rate), 0) < 0 ||
            snd_pcm_hw_params_set_period_size_near(pcm_, hw, &periodSize, &dir) < 0 ||
            snd_pcm_hw_params_set_periods_near(pcm_, hw, &periodCount, &dir) < 0 ||
            snd_pcm_hw_params(pcm_, hw) < 0)
            return false;
        snd_pcm_uframes_t bufferSize = 0;
        snd_pcm_hw_params_get_period_size(hw, &periodSize, &dir);
        snd_pcm_hw_params_get_buffer_size(hw, &bufferSize);

        snd_pcm_sw_params_t* sw = nullptr;
        snd_pcm_sw_params_alloca(&sw);
        if (snd_pcm_sw_params_current(pcm_, sw) < 0 ||
            snd_pcm_sw_params_set_start_threshold(pcm_, sw, periodSize) < 0 ||
            snd_pcm_sw_params_set_avail_min(pcm_, sw, periodSize) < 0 ||
            snd_pcm_sw_params(pcm_, sw) < 0)
            return false;
        periods_ = int(bufferSize / periodSize);
        setLayout(int(periodSize), int(bufferSize));
        written_ = 0;
        clock_.pause();
        return true;
    }

    // Mixer thread, with room at the device: a device that has played fewer frames than
    // the clock allows since the last look stood still, which counts as a glitch.
    bool watchClock() {
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_state(pcm_) != SND_PCM_STATE_RUNNING || snd_pcm_delay(pcm_, &delay) < 0) {
            clock_.pause();
            return true;
        }
        delayFrames = int(delay);
        const int64_t stall = clock_.stalled(written_ - delay, monotonicNs(), rate_,
                                             queueFrames + STALL_SLACK_FRAMES);
        if (stall == 0) return true;
        const int queue = noteGlitch(maxQueueFrames_, rate_, stall);
        return queue == queueFrames || grow(queue, false);
    }

    // Mixer thread: brings the device back after `error`; an underrun is counted and
    // the queue grows to hold it. False when the device is lost.
    bool recover(int error) {
        if (error == -EPIPE) {
            const int queue = noteGlitch(maxQueueFrames_, rate_);
            if (queue > queueFrames && grow(queue, true)) return true;
        }
        return snd_pcm_recover(pcm_, error, 1) >= 0;
    }

    // Mixer thread, after a glitch: `queue` frames at the device (whole periods, more
    // than now). A device that still plays (a stall seen by the clock) first plays out
    // what it holds, so that no queued frame is lost. True when the device is ready again.
    bool grow(int queue, bool stopped) {
        if (!stopped) {
            snd_pcm_nonblock(pcm_, 0);
            snd_pcm_drain(pcm_);
            snd_pcm_nonblock(pcm_, 1);
        }
        const int before = queueFrames;
        if (!configure(rate_, periodFrames, queue / periodFrames)) {
            // The device takes no more: go back to the layout that worked.
            maxQueueFrames_ = 0;
            return configure(rate_, periodFrames, periods_);
        }
        if (queueFrames <= before) maxQueueFrames_ = 0;
        return true;
    }

    snd_pcm_t* pcm_ = nullptr;
    int rate_ = 0;
    int maxQueueFrames_ = 0;
    int periods_ = PERIODS;
    int64_t written_ = 0; // frames written since the device was last configured
    PlayClock clock_;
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
