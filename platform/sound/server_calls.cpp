#include "platform/sound/server_calls.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cstring>

namespace sound {

namespace {

// 16-bit samples as floats: -1 to just under 1, exactly.
void toFloats(const int16_t* samples, int frames, float* floats) {
    for (int i = 0; i < 2 * frames; ++i)
        floats[i] = float(samples[i]) / 32768.0f;
}

} // namespace

ServerCalls::~ServerCalls() {
    if (resampler_ != nullptr) src_delete(resampler_);
}

bool ServerCalls::setServerRate(int serverRate, int streamRate) {
    if (resampler_ != nullptr) src_delete(resampler_);
    resampler_ = nullptr;
    ratio_ = double(serverRate) / streamRate;
    int error = 0;
    if (serverRate != streamRate)
        resampler_ = src_callback_new(&ServerCalls::supply, SRC_SINC_FASTEST, 2, &error, this);
    return serverRate > 0 && (serverRate == streamRate || resampler_ != nullptr);
}

void ServerCalls::renderCycle(int64_t startNs, float* left, float* right, int frames,
                              const MidiEvent* events, int count) {
    int next = 0;         // the next MIDI event to apply
    renderedInCycle_ = 0; // the stream's frames of this cycle: the buffer starts anew
    for (int done = 0; done < frames;) {
        for (; next < count && events[next].frame <= done; ++next)
            applyMidi(events[next].bytes, events[next].size);
        const int until = next < count ? std::min(frames, events[next].frame) : frames;
        const int chunk = std::min({CHUNK_FRAMES, frames - done, until - done});
        if (resampler_ == nullptr) {
            render(rendered_, chunk);
            toFloats(rendered_, chunk, interleaved_);
        } else if (src_callback_read(resampler_, ratio_, chunk, interleaved_) != chunk) {
            std::fill(interleaved_, interleaved_ + 2 * chunk, 0.0f);
        }
        for (int i = 0; i < chunk; ++i) {
            left[done + i] = interleaved_[2 * i];
            right[done + i] = interleaved_[2 * i + 1];
        }
        done += chunk;
    }
    for (; next < count; ++next) // events stamped past the cycle: at its end
        applyMidi(events[next].bytes, events[next].size);
    endCycle(startNs, int(frames / ratio_));
}

long ServerCalls::supply(void* self, float** data) {
    auto* calls = static_cast<ServerCalls*>(self);
    calls->render(calls->rendered_, CHUNK_FRAMES);
    toFloats(calls->rendered_, CHUNK_FRAMES, calls->input_);
    *data = calls->input_;
    return CHUNK_FRAMES;
}

void ServerCalls::arm(Renderer& stream, bool serverCountsDropouts) {
    failed_.store(false, std::memory_order_relaxed);
    calls_.store(0, std::memory_order_relaxed);
    tally_.take();
    serverCountsDropouts_ = serverCountsDropouts;
    lastCallEndNs_ = 0;
    // Hands the stream, and everything above, on to the server's thread.
    stream_.store(&stream, std::memory_order_release);
}

void ServerCalls::disarm() {
    Renderer* const stream = stream_.exchange(nullptr, std::memory_order_acq_rel);
    // Dropouts the server told of since the mixer's last round are the stream's too.
    const CycleFacts facts = tally_.take();
    if (stream != nullptr && facts.dropouts > 0)
        stream->noteGlitch(std::max(facts.longestRenderFrames, facts.longestGapFrames),
                           monotonicNs(), facts.dropouts);
}

void ServerCalls::render(int16_t* samples, int frames) {
    Renderer* const stream = stream_.load(std::memory_order_acquire);
    int done = 0;
    while (stream != nullptr && done < frames) {
        const int rendered =
            stream->render(samples + 2 * done, frames - done, renderedInCycle_ + done);
        if (rendered == 0) break; // another thread renders
        done += rendered;
    }
    renderedInCycle_ += frames;
    std::memset(samples + 2 * done, 0, size_t(frames - done) * FRAME_BYTES);
}

void ServerCalls::endCycle(int64_t startNs, int frames) {
    Renderer* const stream = stream_.load(std::memory_order_acquire);
    if (stream == nullptr || frames <= 0) return;
    const int rate = stream->rate();
    const int64_t cycleNs = int64_t(frames) * 1'000'000'000 / rate;
    const int64_t endNs = monotonicNs();
    const int64_t gapNs = lastCallEndNs_ == 0 ? 0 : startNs - lastCallEndNs_ - cycleNs;
    const int64_t renderNs = endNs - startNs;
    // The gap to the next call is timed from this one's end, so that a long render is
    // not seen again as a late call.
    lastCallEndNs_ = endNs;
    // A call late by less than a cycle lost nothing: the server's second cycle of
    // buffering held it, and a queue grown for it would only delay every key.
    const bool missed = gapNs >= cycleNs;
    const bool late = renderNs >= cycleNs;
    const int dropouts = serverCountsDropouts_ ? 0 : int(missed) + int(late);
    if (missed || late)
        tally_.add(dropouts, missed ? int(framesIn(gapNs, rate)) : 0,
                   late ? int(framesIn(renderNs, rate)) : 0);
    calls_.fetch_add(1, std::memory_order_relaxed);
}

bool ServerCalls::report(Renderer& stream, int64_t ns, int64_t dueNs, bool gapsAreStalls) {
    const CycleFacts facts = tally_.take();
    // A render that outlasted its cycle is ours, always learned; a gap between calls is
    // the machine's, unless the graph paused on purpose.
    const int64_t stall =
        std::max(facts.longestRenderFrames, gapsAreStalls ? facts.longestGapFrames : 0);
    if (facts.dropouts > 0)
        stream.noteGlitch(stall, ns, facts.dropouts);
    else
        stream.noteStall(stall, ns);
    const int calls = calls_.load(std::memory_order_relaxed);
    silentNs_ = calls != callsSeen_ ? 0 : silentNs_ + std::min(ns - lastLookNs_, 2 * (dueNs - ns));
    callsSeen_ = calls;
    lastLookNs_ = ns;
    return !failed() && silentNs_ <= SILENT_NS;
}

} // namespace sound
