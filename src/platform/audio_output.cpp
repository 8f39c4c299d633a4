/*
 * Opens the default SDL output as 48000 Hz stereo float and feeds it from a plain function
 * pointer. The constructor leaves the device paused; start() lets SDL call on_audio, which passes
 * the buffer on as frames, and stop() pauses it again. Impl owns the subsystem and the device, and
 * its address is the callback's user data.
 */
#include "platform/audio_output.h"

#include "core/errors.h"

#include <SDL.h>

#include <string>

namespace vantrel {

struct AudioOutput::Impl {
    Callback callback = nullptr;
    void* context = nullptr;
    bool subsystem = false;
    SDL_AudioDeviceID device = 0;
    int frames = 0;
    bool started = false;

    static void on_audio(void* user, Uint8* stream, int length) {
        auto* self = static_cast<Impl*>(user);
        // SDL gives the length in bytes; a stereo float frame takes 8, so 8192 bytes are 1024
        // frames.
        self->callback(self->context, reinterpret_cast<float*>(stream), length / static_cast<int>(2 * sizeof(float)));
    }

    ~Impl() {
        if (device != 0) {
            if (started) SDL_PauseAudioDevice(device, 1);
            SDL_CloseAudioDevice(device);
        }
        if (subsystem) SDL_QuitSubSystem(SDL_INIT_AUDIO);
        // The audio library keeps per-thread error state for threads it did not create.
        SDL_TLSCleanup();
    }
};

AudioOutput::AudioOutput(Callback callback, void* context) : impl_(std::make_unique<Impl>()) {
    impl_->callback = callback;
    impl_->context = context;
    // The engine's parent must still be able to end it with SIGINT or SIGTERM.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        throw EngineError(std::string("open default audio output (") + SDL_GetError() + ")");
    }
    // Set only after success: ~Impl also runs when a later step of the constructor throws, and
    // must release just what was acquired.
    impl_->subsystem = true;
    SDL_AudioSpec wanted{};
    wanted.freq = 48000;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = 2;
    wanted.samples = 1024;
    wanted.callback = &Impl::on_audio;
    wanted.userdata = impl_.get();
    SDL_AudioSpec obtained{};
    impl_->device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    if (impl_->device == 0) throw EngineError("open default audio output (no output unit)");
    if (obtained.freq != 48000 || obtained.format != AUDIO_F32SYS || obtained.channels != 2) {
        throw EngineError("set audio stream format (the device refused 48000 Hz stereo float)");
    }
    impl_->frames = obtained.samples;
}

AudioOutput::~AudioOutput() = default;

void release_audio_library() {
    // Once the audio subsystem has quit, SDL_WasInit can return 0; the hint set by the constructor
    // still shows that SDL was used.
    if (SDL_WasInit(0) != 0 || SDL_GetHint(SDL_HINT_NO_SIGNAL_HANDLERS) != nullptr) SDL_Quit();
}

int AudioOutput::buffer_frames() const { return impl_->frames; }

void AudioOutput::start() {
    SDL_PauseAudioDevice(impl_->device, 0);
    impl_->started = true;
}

void AudioOutput::stop() {
    if (!impl_->started) return;
    // Locking the device waits for a running callback to return.
    SDL_PauseAudioDevice(impl_->device, 1);
    SDL_LockAudioDevice(impl_->device);
    SDL_UnlockAudioDevice(impl_->device);
    impl_->started = false;
}

}  // namespace vantrel
