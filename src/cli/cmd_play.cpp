// play: a window that shows the engine's real-time playback, with its sound.
#include "cli/commands.h"
#include "cli/session.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace vantrel::cli {

using nlohmann::json;

namespace {

constexpr Uint32 kPollMs = 8;  // how often the window asks for the due picture

// These deleters let the unique_ptr members below release their SDL objects even when the Player
// constructor throws halfway.
struct WindowFree {
    void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
};
struct RendererFree {
    void operator()(SDL_Renderer* r) const { SDL_DestroyRenderer(r); }
};
struct TextureFree {
    void operator()(SDL_Texture* t) const { SDL_DestroyTexture(t); }
};

// SDL's video subsystem for the lifetime of the window.
struct SdlVideo {
    SdlVideo() {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) throw std::runtime_error(std::string("no window: ") + SDL_GetError());
    }
    ~SdlVideo() { SDL_QuitSubSystem(SDL_INIT_VIDEO); }
};

// The engine keeps the time; this class only asks it for pictures and draws them. frame_ is the
// position that playing and stepping start from, and shown_ is the last picture drawn, negative
// when the current run has drawn none yet. The engine client is held by reference and must outlive
// the player.
class Player {
public:
    Player(EngineClient& engine, const Document& doc, long long frames, int width, int height, bool no_audio)
        : engine_(engine), frames_(frames), num_(doc.fps_num()), den_(doc.fps_den()), width_(width), height_(height),
          test_sink_(no_audio) {
        window_.reset(SDL_CreateWindow(("vantrel - " + doc.path).c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                       width, height, SDL_WINDOW_SHOWN));
        if (!window_) throw std::runtime_error(std::string("no window: ") + SDL_GetError());
        renderer_.reset(SDL_CreateRenderer(window_.get(), -1, 0));
        // When no default renderer can be made, SDL's software renderer is tried before giving up.
        if (!renderer_) renderer_.reset(SDL_CreateRenderer(window_.get(), -1, SDL_RENDERER_SOFTWARE));
        if (!renderer_) throw std::runtime_error(std::string("no renderer: ") + SDL_GetError());
        // ABGR8888 is R, G, B, A in memory on little-endian machines: the engine's layout.
        texture_.reset(SDL_CreateTexture(renderer_.get(), SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STREAMING, width, height));
        if (!texture_) throw std::runtime_error(std::string("no texture: ") + SDL_GetError());
        // Without blending, the picture's alpha has no effect on the window.
        SDL_SetTextureBlendMode(texture_.get(), SDL_BLENDMODE_NONE);
        SDL_SetRenderDrawColor(renderer_.get(), 0, 0, 0, 255);
        SDL_RenderClear(renderer_.get());
        SDL_RenderPresent(renderer_.get());
    }

    // Runs until the window is closed, Q or Esc is pressed, or a signal arrives.
    void run(long long start_frame) {
        // With 100 frames, a start of 250 becomes 99 and a negative start becomes 0.
        frame_ = std::clamp(start_frame, 0LL, std::max(frames_ - 1, 0LL));
        show_frame(frame_);
        play();
        while (!interrupted_by()) {
            SDL_Event e;
            // The wait doubles as the loop's pace: it returns at the first event or after 8 ms, so
            // at 60 fps, where a picture lasts about 16.7 ms, each one gets about two polls.
            if (SDL_WaitEventTimeout(&e, static_cast<int>(kPollMs))) {
                if (e.type == SDL_QUIT) break;
                if (e.type == SDL_KEYDOWN && !handle_key(e.key.keysym.sym)) break;
                if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_EXPOSED) present();
            }
            if (playing_) poll();
        }
        if (playing_) engine_.request({{"op", "pause"}});
    }

private:
    bool handle_key(SDL_Keycode key) {
        switch (key) {
            case SDLK_q:
            case SDLK_ESCAPE:
                return false;
            case SDLK_SPACE:
                if (playing_) {
                    pause();
                } else {
                    // Space on the last frame starts over: with 100 frames, position 99 goes back
                    // to 0.
                    if (frame_ >= frames_ - 1) frame_ = 0;
                    play();
                }
                return true;
            case SDLK_LEFT:
            case SDLK_RIGHT: {
                // Pausing first moves frame_ to the picture on screen, so the step counts from
                // what the viewer sees.
                if (playing_) pause();
                const long long next = frame_ + (key == SDLK_LEFT ? -1 : 1);
                if (next >= 0 && next < frames_) show_frame(next);
                return true;
            }
            default:
                return true;
        }
    }

    void play() {
        const long long sample = sample_boundary(frame_, num_, den_);
        expect(engine_.request({{"op", "play"}, {"sample", sample}, {"testSink", test_sink_}}), "play");
        playing_ = true;
        // Forgets the picture of the run before, so the first poll cannot send an old frame number
        // as "after".
        shown_ = -2;
    }

    // Without an audio device the output fails at once: go on with the clock sink.
    void play_without_sound(const std::string& error) {
        std::fprintf(stderr, "vantrel-cli play: no sound (%s); playing without it\n", error.c_str());
        // This stays set, so later plays skip the audio device too, and another playback error
        // makes poll() throw instead of coming back here.
        test_sink_ = true;
        play();
    }

    void pause() {
        const json state = expect(engine_.request({{"op", "pause"}}), "pause").result();
        playing_ = false;
        // If the pause comes before the run's first picture, shown_ is still negative and frame_
        // keeps the position where play began.
        if (shown_ >= 0) frame_ = shown_;
        (void)state;
    }

    // An answer without a payload means there is nothing new to draw, but its state fields still
    // count. The picture is handled before the error, so a restart without sound continues from
    // the latest frame.
    void poll() {
        const Answer answer = engine_.request({{"op", "playback_frame"}, {"after", shown_}});
        expect(answer, "playback");
        const json& r = answer.result();
        if (!answer.payload.empty()) {
            shown_ = r.value("presentedFrame", shown_);
            frame_ = std::max(shown_, 0LL);
            draw(answer.payload, r.value("width", 0), r.value("height", 0));
        }
        const std::string error = r.value("error", std::string());
        // Returns at once because "ended" and "playing" in this answer describe the failed run,
        // not the one just started.
        if (!error.empty() && !test_sink_ && r.value("sink", std::string()) != "test") return play_without_sound(error);
        if (!error.empty()) throw std::runtime_error("playback: " + error);
        // Polling stops here, while frame_ stays at the last picture shown for the next key.
        if (r.value("ended", false) || !r.value("playing", true)) playing_ = false;
    }

    void show_frame(long long f) {
        const Answer answer = expect(engine_.request({{"op", "frame"}, {"frame", f}}), "frame");
        frame_ = f;
        shown_ = f;
        draw(answer.payload, answer.result().value("width", 0), answer.result().value("height", 0));
    }

    void draw(const std::vector<std::uint8_t>& rgba, int w, int h) {
        // The texture has one fixed size, so a picture of any other size is skipped. At 1920x1080
        // the payload must be exactly 8294400 bytes, four per pixel.
        if (w != width_ || h != height_ || rgba.size() != static_cast<std::size_t>(w) * h * 4) return;
        SDL_UpdateTexture(texture_.get(), nullptr, rgba.data(), w * 4);
        present();
    }

    // The texture keeps the last picture, so an exposed window is repainted without asking the
    // engine again.
    void present() {
        SDL_RenderClear(renderer_.get());
        SDL_RenderCopy(renderer_.get(), texture_.get(), nullptr, nullptr);
        SDL_RenderPresent(renderer_.get());
    }

    EngineClient& engine_;
    long long frames_;
    long long num_;
    long long den_;
    int width_;
    int height_;
    bool test_sink_;
    bool playing_ = false;
    long long frame_ = 0;
    long long shown_ = -2;
    // Members are destroyed in reverse order, so the texture goes before its renderer and the
    // renderer before its window. Keep this order.
    std::unique_ptr<SDL_Window, WindowFree> window_;
    std::unique_ptr<SDL_Renderer, RendererFree> renderer_;
    std::unique_ptr<SDL_Texture, TextureFree> texture_;
};

}  // namespace

int run_play(const Arguments& args) {
    const Document doc = read_document(args);
    auto engine = start_engine(args, doc.root);
    const json loaded = load_document(*engine, doc, args);
    const long long frames = loaded.at("duration").get<std::int64_t>();
    if (frames < 1) throw std::runtime_error("nothing on the timeline to play");
    // Frame 0 is rendered just to learn the picture size, which the window and texture need.
    const Answer first = expect(engine->request({{"op", "frame"}, {"frame", 0}}), "frame");
    const int width = first.result().at("width").get<int>();
    const int height = first.result().at("height").get<int>();
    // Declared before the player so that the video subsystem shuts down after the window is gone.
    SdlVideo video;
    Player player(*engine, doc, frames, width, height, args.has("no-audio"));
    player.run(args.has("from") ? args.integer("from") : 0);
    // A signal gives the shell's usual status, such as 130 for SIGINT (128 + 2).
    return interrupted_by() ? 128 + interrupted_by() : 0;
}

}  // namespace vantrel::cli
