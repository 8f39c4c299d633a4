#include "media/media_pool.h"

#include "media/audio_session.h"
#include "media/ffmpeg_ptr.h"
#include "media/hw_decode.h"
#include "media/media_pool_probe.h"
#include "media/video_session.h"
#include "core/errors.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <list>
#include <map>
#include <mutex>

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

// What identifies the contents of a file without reading it: a file written again or replaced
// gets another stamp. Empty when the file cannot be examined.
std::string file_stamp(const std::string& path) {
    struct stat info {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
           std::to_string(info.st_mtim.tv_sec) + ":" + std::to_string(info.st_mtim.tv_nsec) + ":" +
           std::to_string(info.st_ctim.tv_sec) + ":" + std::to_string(info.st_ctim.tv_nsec);
}

// Decoders left open by pools that ended (a document loaded again), for the next pool that
// opens the same unchanged file the same way: its first picture then costs what a warm one
// does instead of opening and probing the file again. Bounded by count and picture bytes;
// shared by every pool of the process.
class IdleDecoders {
public:
    static IdleDecoders& instance() {
        static IdleDecoders idle;
        return idle;
    }

    void put(std::string key, std::unique_ptr<VideoSession> session) {
        // Only decoders opened in software: one opened for the hardware device answers to the
        // device of its own pool.
        if (!session || session->opened_with_provider || session->file_stamp.empty()) return;
        session->shown.clear();
        media::forget_recent(*session);
        session->recent_sized = false;
        session->recent_capacity = 0;
        session->recent_budget = 0;
        session->guessed = false;
        session->ahead.stop();  // frames already decoded ahead stay queued for the next user
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back({std::move(key), std::move(session)});
        std::uint64_t bytes = 0;
        for (const Entry& e : entries_) bytes += media::video_session_bytes(*e.session);
        while (!entries_.empty() && (entries_.size() > kMaxDecoders || bytes > kMaxBytes)) {
            bytes -= media::video_session_bytes(*entries_.front().session);
            entries_.pop_front();
        }
    }

    // The most recent idle decoder of `key` whose file still has `stamp`; stale ones are dropped.
    std::unique_ptr<VideoSession> take(const std::string& key, const std::string& stamp) {
        std::unique_ptr<VideoSession> found;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->key != key) {
                ++it;
            } else if (!found && !stamp.empty() && it->session->file_stamp == stamp) {
                found = std::move(it->session);
                it = entries_.erase(it);
            } else {
                it = entries_.erase(it);
            }
        }
        return found;
    }

private:
    static constexpr std::size_t kMaxDecoders = 8;
    static constexpr std::uint64_t kMaxBytes = 64u << 20;
    struct Entry {
        std::string key;
        std::unique_ptr<VideoSession> session;
    };
    std::mutex mutex_;
    std::list<Entry> entries_;  // oldest first
};

std::string idle_key(const std::string& path, bool with_provider, bool small_in_software, bool sequential) {
    return std::string(with_provider ? (small_in_software ? "h" : "p") : "s") + (sequential ? "q" : "") + '\0' + path;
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

    bool share_idle = false;
    bool sequential = false;

    ~Impl() {
        if (!share_idle) return;
        for (auto& [key, session] : videos) {
            const std::string idle = idle_key(session->src.path, session->opened_with_provider,
                                              session->opened_small_in_software, session->opened_sequential);
            IdleDecoders::instance().put(idle, std::move(session));
        }
    }

    // A session opened the given way: an idle decoder of the same unchanged file, or a new one.
    std::unique_ptr<VideoSession> open_video(const std::string& path, bool with_provider, bool small_in_software) {
        const std::string stamp = share_idle ? file_stamp(path) : std::string();
        auto session = share_idle ? IdleDecoders::instance().take(
                                        idle_key(path, with_provider, small_in_software, sequential), stamp)
                                  : nullptr;
        if (session) {
            session->recent_budget = recent_budget();
            session->recent_paused = sequential;
            session->adopted = true;
            session->src.seeks = 0;
            session->last_use = 0;
            return session;
        }
        session = media::open_video_session(path, with_provider ? &provider : nullptr, small_in_software, sequential);
        session->file_stamp = stamp;
        session->recent_budget = recent_budget();
        session->recent_paused = sequential;
        return session;
    }

    // Bytes a session may set aside for its recent frames: two thirds of the budget, which
    // leaves room for its lead, next and decoded-ahead pictures.
    std::uint64_t recent_budget() const { return max_bytes / 3 * 2; }

    // Drops one recent frame of the capacity of the least recently used session keeping any.
    bool trim_one_recent() {
        VideoSession* victim = nullptr;
        for (auto& [key, session] : videos) {
            if (session->recent_capacity > 0 && (!victim || session->last_use < victim->last_use))
                victim = session.get();
        }
        if (!victim) return false;
        --victim->recent_capacity;
        media::trim_recent(*victim);
        return true;
    }

    bool guessing = false;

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

    // Bytes held by the sessions' pictures, with the frames decoded ahead counted at what their
    // queues may come to hold.
    std::uint64_t reserved_bytes() const {
        std::uint64_t total = 0;
        for (const auto& [key, session] : videos) total += media::held_picture_bytes(*session) + session->ahead.reserved();
        return total;
    }

    // Drops the oldest picture kept for scrubbing, least recently used session first.
    bool trim_one_shown() {
        VideoSession* victim = nullptr;
        for (auto& [key, session] : videos) {
            if (!session->shown.empty() && (!victim || session->last_use < victim->last_use)) victim = session.get();
        }
        return victim && media::trim_shown(*victim);
    }

    // Pictures kept for scrubbing and frames decoded ahead only use what the budget leaves:
    // kept pictures go first, and sessions are dropped for the pictures they show alone.
    void evict_by_bytes(const std::string& keep) {
        while (reserved_bytes() > max_bytes && (trim_one_shown() || trim_one_recent())) {
        }
        auto shown_bytes_total = [this] {
            std::uint64_t total = 0;
            for (const auto& [key, session] : videos) total += media::held_picture_bytes(*session);
            return total;
        };
        while (videos.size() >= 2 && shown_bytes_total() > max_bytes) {
            if (!drop_least_recent(videos, keep)) break;
        }
    }

    // After a request that moved forward: the session decodes its next frames while the
    // caller works on this one, in what the budget leaves (kept pictures make room first).
    void decode_ahead(VideoSession& s) {
        const std::uint64_t want = media::kAheadFrames * s.frame_bytes;
        const std::uint64_t own = s.ahead.reserved();
        while (reserved_bytes() - own + want > max_bytes && (trim_one_shown() || trim_one_recent())) {
        }
        const std::uint64_t used = reserved_bytes() - own;
        if (used < max_bytes) media::decode_ahead(s, std::min(want, max_bytes - used));
    }

    // Whether a request at t continues the session's requests forward without a jump.
    static bool moved_forward(const VideoSession& s, double previous, std::uint64_t seeks_before, double t) {
        return s.src.seeks == seeks_before && previous == previous && t > previous;
    }

    VideoSession& video_session(const std::string& key, const std::string& path, bool for_picture);
};

VideoSession& MediaPool::Impl::video_session(const std::string& key, const std::string& path, bool for_picture) {
    auto it = videos.find(key);
    if (it != videos.end()) return *it->second;
    std::unique_ptr<VideoSession> session;
    if (for_picture) {
        session = open_video(path, true, false);
    } else if (hw_enabled && !hw_demoted && media::hw_decode_allowed_by_environment()) {
        try {
            session = open_video(path, true, true);
        } catch (const std::exception&) {
            session = open_video(path, false, false);
        }
    } else {
        session = open_video(path, false, false);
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

void MediaPool::share_idle_decoders(bool enabled) { impl_->share_idle = enabled; }

void MediaPool::set_sequential_decoding(bool enabled) {
    impl_->sequential = enabled;
    // Sequential work (an export) never steps back: the recent frames would only add memory.
    for (auto& [key, s] : impl_->videos) {
        s->recent_paused = enabled;
        if (enabled) media::forget_recent(*s);
    }
}

std::shared_ptr<const Image> MediaPool::video(const std::string& path, double seconds, int width, int height,
                                              const std::string& suffix, const PictureRows& rows_done) {
    return video_told(path, seconds, width, height, suffix, &rows_done, nullptr);
}

std::shared_ptr<const Image> MediaPool::video(const std::string& path, double seconds, int width, int height,
                                              const std::string& suffix, UnmadePicture& unmade,
                                              const PictureRows* rows_done) {
    unmade.decoded.reset();
    return video_told(path, seconds, width, height, suffix, rows_done, &unmade);
}

std::shared_ptr<const Image> MediaPool::video_told(const std::string& path, double seconds, int width, int height,
                                                   const std::string& suffix, const PictureRows* rows_done,
                                                   UnmadePicture* unmade) {
    Impl& p = *impl_;
    const std::string key = session_key(path, suffix);
    VideoSession& s = p.video_session(key, path, false);
    s.rows_done = rows_done;
    s.unmade = unmade;
    // The session may be replaced during the call (hardware decoding given up): the one left
    // under the key forgets what it was told.
    struct Follow {
        Impl& p;
        const std::string& key;
        ~Follow() {
            auto it = p.videos.find(key);
            if (it == p.videos.end()) return;
            it->second->rows_done = nullptr;
            it->second->unmade = nullptr;
        }
    } follow{p, key};
    return video(path, seconds, width, height, suffix);
}

std::shared_ptr<const Image> MediaPool::video(const std::string& path, double seconds, int width, int height, const std::string& suffix) {
    Impl& p = *impl_;
    const std::string key = session_key(path, suffix);
    VideoSession& s = p.video_session(key, path, false);
    s.last_use = ++p.use_tick;
    s.ahead.stop();
    const double previous = s.last_request;
    const std::uint64_t seeks_before = s.src.seeks;
    s.last_request = std::numeric_limits<double>::quiet_NaN();

    std::shared_ptr<const Image> result;
    try {
        result = media::select_frames(s, seconds, false, width, height);
        // A lead left unmade goes unmade only to a request that accepts it.
        if (s.lead_decoded && result == s.lead) {
            if (s.unmade && s.unmade->accept && s.unmade->accept(*s.lead))
                s.unmade->decoded = s.lead_decoded;
            else {
                media::make_lead(s);
                result = s.lead;  // made in a picture of its own while the answer held the old one
            }
        }
    } catch (...) {
        s.window_end = std::numeric_limits<double>::quiet_NaN();
        throw;
    }
    const double window_end = s.lead_time >= 0 ? std::max(s.next_time, s.lead_time) + 1.0
                                               : std::numeric_limits<double>::quiet_NaN();
    (p.guessing ? s.guess_window_end : s.window_end) = window_end;
    if (!result || (result->pixels.empty() && !(s.unmade && s.unmade->decoded)))
        throw EngineError("source has no presentable video frame");
    // A request made on a guess trims nothing until the guess is taken (end_guess): what the
    // recent frames keep is then the same as if only the requests answered had been made.
    if (p.guessing) {
        s.guessed = true;
        s.guess_anchor = seconds;
    } else {
        s.guessed = false;
        s.recent_anchor = seconds;
        media::trim_recent(s);
    }

    p.evict_by_count(p.videos, key);
    if (s.downloads_too_slow()) {
        // Downloads average over 8 ms: software decoding serves this pool from now on.
        p.hw_demoted = true;
        p.evicted_seeks += s.src.seeks;
        p.videos.erase(key);
        try {
            auto replacement = media::open_video_session(path, nullptr, false, p.sequential);
            replacement->last_use = p.use_tick;
            p.videos.emplace(key, std::move(replacement));
        } catch (const std::exception&) {
            // The entry stays dropped; the next call opens the source again.
        }
    }
    p.evict_by_bytes(key);
    auto it = p.videos.find(key);
    if (it != p.videos.end() && it->second.get() == &s && result == s.lead) {
        if (Impl::moved_forward(s, previous, seeks_before, seconds)) p.decode_ahead(s);
        s.last_request = seconds;
    }
    return result;
}

RawPicture MediaPool::picture(const std::string& path, double seconds, const std::string& suffix) {
    Impl& p = *impl_;
    const std::string key = session_key(path, suffix);
    VideoSession& s = p.video_session(key, path, true);
    s.last_use = ++p.use_tick;
    s.window_end = std::numeric_limits<double>::quiet_NaN();
    s.ahead.stop();
    const double previous = s.last_request;
    const std::uint64_t seeks_before = s.src.seeks;
    s.last_request = std::numeric_limits<double>::quiet_NaN();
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
    if (Impl::moved_forward(s, previous, seeks_before, seconds)) p.decode_ahead(s);
    s.last_request = seconds;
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

void MediaPool::begin_guess() { impl_->guessing = true; }

void MediaPool::end_guess(bool taken) {
    Impl& p = *impl_;
    p.guessing = false;
    for (auto& [key, s] : p.videos) {
        if (!s->guessed) continue;
        s->guessed = false;
        if (!taken) continue;
        s->recent_anchor = s->guess_anchor;
        s->window_end = s->guess_window_end;
        media::trim_recent(*s);
    }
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

std::size_t MediaPoolProbe::frames_ahead(MediaPool& pool, const std::string& path, const std::string& key) {
    auto it = pool.impl_->videos.find(session_key(path, key));
    if (it == pool.impl_->videos.end()) return 0;
    return it->second->ahead.settled_frames();
}

int MediaPoolProbe::device_type() { return media::kPlatformDevice; }

}  // namespace vantrel
