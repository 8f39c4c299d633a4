#pragma once

#include <memory>

namespace vantrel {

// The default audio output device, pulling interleaved 48000 Hz stereo float frames from
// a callback on the device's own thread. Opening failures throw: no device at all gives
// "open default audio output (no output unit)"; other failures give the step text and the
// audio library's error text in parentheses.
class AudioOutput {
public:
    using Callback = void (*)(void* context, float* interleaved, int frames);

    AudioOutput(Callback callback, void* context);
    ~AudioOutput();  // stops the device, closes it and releases the audio library
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // Frames the device asks for per callback: the latency estimate beyond the ring.
    int buffer_frames() const;
    // Starts calling the callback.
    void start();
    // Stops calling the callback; returns once no callback runs.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Releases what the audio library keeps for the whole process; call once at shut-down,
// after every AudioOutput is gone.
void release_audio_library();

}  // namespace vantrel
