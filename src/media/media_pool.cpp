#include "media/media_pool.h"

#include "media/audio_session.h"
#include "media/ffmpeg_ptr.h"
#include "media/hw_decode.h"
#include "media/media_pool_probe.h"
#include "media/video_session.h"
#include "core/errors.h"

#include <exception>
#include <map>

namespace vantrel {

using media::AudioSession;
using media::VideoSession;

namespace {

std::string session_key(const std::string& path, const std::string& suffix) {
    if (suffix.empty()) return path;
    std::string key = path;
    key.push_back('\0');
    key += suffix;
    return key;
}

}  // namespace

// The session cache: decoders kept open per session key, evicted least recently used first by
// count (each map) and by the bytes of the pictures they hold (video).
struct MediaPool::Impl {
    std::uint64_t max_sessions = 1;
    std::uint64_t max_bytes = 0;
    std::uint64_t use_tick = 0;
    std::uint64_t evicted_seeks = 0;
    media::HwDevice hw_device;
    bool hw_enabled = false;
    bool hw_demoted = false;
    std::map<std::string, std::unique_ptr<VideoSession>> videos;
    std::map<std::string, std::unique_ptr<AudioSession>> audios;
    media::DeviceProvider provider;

    Impl() {
        provider = [this]() -> AVBufferRef* { return hw_device.get(); };
    }

    std::uint64_t video_bytes() const {
        std::uint64_t total = 0;
        for (const auto& [key, session] : videos) total += media::video_session_bytes(*session);
        return total;
    }

    template <typename Map>
    void evict_by_count(Map& map, const std::string& keep) {
        while (map.size() > max_sessions) {
            if (!drop_least_recent(map, keep)) break;
        }
    }

    template <typename Map>
    bool drop_least_recent(Map& map, const std::string& keep) {
        auto victim = map.end();
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (it->first == keep) continue;
            if (victim == map.end() || it->second->last_use < victim->second->last_use) victim = it;
        }
        if (victim == map.end()) return false;
        evicted_seeks += victim->second->src.seeks;
        map.erase(victim);
        return true;
    }

    void evict_by_bytes(const std::string& keep) {
        while (videos.size() >= 2 && video_bytes() > max_bytes) {
            if (!drop_least_recent(videos, keep)) break;
        }
    }

    VideoSession& video_session(const std::string& key, const std::string& path, bool for_picture);
};

VideoSession& MediaPool::Impl::video_session(const std::string& key, const std::string& path, bool for_picture) {
    auto it = videos.find(key);
    if (it != videos.end()) return *it->second;
    std::unique_ptr<VideoSession> session;
    if (for_picture) {
        session = media::open_video_session(path, &provider, false);
    } else if (hw_enabled && !hw_demoted && media::hw_decode_allowed_by_environment()) {
        try {
            session = media::open_video_session(path, &provider, true);
        } catch (const std::exception&) {
            session = media::open_video_session(path, nullptr, false);
        }
    } else {
        session = media::open_video_session(path, nullptr, false);
    }
    return *videos.emplace(key, std::move(session)).first->second;
}

// -------------------------------------------------------------------------------------------------

MediaPool::MediaPool(std::size_t sessions, std::size_t bytes) : impl_(std::make_unique<Impl>()) {
    impl_->max_sessions = sessions <= 1 ? 1 : sessions;
    impl_->max_bytes = bytes;
}

MediaPool::~MediaPool() = default;

void MediaPool::set_hw_decode(bool enabled) { impl_->hw_enabled = enabled; }

std::shared_ptr<const Image> MediaPool::video(const std::string& path, double seconds, int width, int height, const std::string& suffix) {
    Impl& p = *impl_;
    const std::string key = session_key(path, suffix);
    VideoSession& s = p.video_session(key, path, false);
    s.last_use = ++p.use_tick;

    // A next slot emptied by promotion keeps its storage only for reuse within the call.
    struct SpareRelease {
        VideoSession* s;
        void release() {
            if (s && s->next_time < 0 && s->next) s->next.reset();
            s = nullptr;
        }
        ~SpareRelease() { release(); }
    } spare{&s};

    media::select_frames(s, seconds, false, width, height);
    spare.release();
    if (!s.lead || s.lead->pixels.empty()) throw EngineError("source has no presentable video frame");
    std::shared_ptr<const Image> result = s.lead;

    p.evict_by_count(p.videos, key);
    if (s.downloads_too_slow()) {
        // Downloads average over 8 ms: software decoding serves this pool from now on.
        p.hw_demoted = true;
        p.evicted_seeks += s.src.seeks;
        p.videos.erase(key);
        try {
            auto replacement = media::open_video_session(path, nullptr, false);
            replacement->last_use = p.use_tick;
            p.videos.emplace(key, std::move(replacement));
        } catch (const std::exception&) {
            // The entry stays dropped; the next call opens the source again.
        }
    }
    p.evict_by_bytes(key);
    return result;
}

RawPicture MediaPool::picture(const std::string& path, double seconds, const std::string& suffix) {
    Impl& p = *impl_;
    const std::string key = session_key(path, suffix);
    VideoSession& s = p.video_session(key, path, true);
    s.last_use = ++p.use_tick;
    // As in `video`: an emptied next slot keeps its buffer only for reuse within the call.
    struct SpareRelease {
        VideoSession* s;
        void release() {
            if (s && s->raw_next_time < 0 && s->raw_next) av_frame_unref(s->raw_next.get());
            s = nullptr;
        }
        ~SpareRelease() { release(); }
    } spare{&s};
    media::select_frames(s, seconds, true, 0, 0);
    spare.release();
    if (!s.raw_lead || !s.raw_lead->buf[0]) throw EngineError("source has no presentable video frame");
    RawPicture result;
    result.frame = s.raw_lead.get();
    const bool quarter_turn = s.rotation == 90 || s.rotation == 270;
    result.display_width = quarter_turn ? s.raw_lead->height : s.raw_lead->width;
    result.display_height = quarter_turn ? s.raw_lead->width : s.raw_lead->height;
    result.rotation = s.rotation;
    result.rgba = s.raw_lead->format == AV_PIX_FMT_RGBA;
    p.evict_by_count(p.videos, key);
    p.evict_by_bytes(key);
    return result;
}

std::vector<float> MediaPool::audio(const std::string& path, long long start, int count, const std::string& suffix) {
    Impl& p = *impl_;
    const std::string key = session_key(path, suffix);
    auto it = p.audios.find(key);
    if (it == p.audios.end()) it = p.audios.emplace(key, media::open_audio_session(path)).first;
    AudioSession& s = *it->second;
    s.last_use = ++p.use_tick;
    std::vector<float> output = media::read_audio(s, start, count);
    p.evict_by_count(p.audios, key);
    return output;
}

MediaPoolStats MediaPool::stats() const {
    const Impl& p = *impl_;
    MediaPoolStats out;
    out.video_sessions = p.videos.size();
    out.audio_sessions = p.audios.size();
    out.cache_bytes = p.video_bytes();
    out.seeks = p.evicted_seeks;
    for (const auto& [key, s] : p.videos) out.seeks += s->src.seeks;
    for (const auto& [key, s] : p.audios) {
        out.cache_bytes += s->buffer.size() * sizeof(float);
        out.seeks += s->src.seeks;
    }
    return out;
}

// -------------------------------------------------------------------------------------------------

bool MediaPoolProbe::device_failed(const MediaPool& pool) { return pool.impl_->hw_device.failed(); }

bool MediaPoolProbe::hardware_demoted(const MediaPool& pool) { return pool.impl_->hw_demoted; }

bool MediaPoolProbe::has_session(const MediaPool& pool, const std::string& path, const std::string& key) {
    return pool.impl_->videos.count(session_key(path, key)) != 0;
}

bool MediaPoolProbe::is_hardware(const MediaPool& pool, const std::string& path, const std::string& key) {
    auto it = pool.impl_->videos.find(session_key(path, key));
    return it != pool.impl_->videos.end() && it->second->src.hardware;
}

void MediaPoolProbe::record_download(MediaPool& pool, const std::string& path, const std::string& key,
                                     std::uint64_t us) {
    VideoSession& s = *pool.impl_->videos.at(session_key(path, key));
    s.src.hardware = true;
    s.downloads.record(us);
}

int MediaPoolProbe::pick_pixel_format(int device_format, const std::vector<int>& formats) {
    std::vector<AVPixelFormat> list;
    for (int f : formats) list.push_back(static_cast<AVPixelFormat>(f));
    if (list.empty() || list.back() != AV_PIX_FMT_NONE) list.push_back(AV_PIX_FMT_NONE);
    return media::pick_hw_pixel_format(static_cast<AVPixelFormat>(device_format), list.data());
}

int MediaPoolProbe::device_type() { return media::kPlatformDevice; }

}  // namespace vantrel
