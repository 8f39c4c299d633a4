/*
 * Turns interleaved stereo float samples at 48000 Hz into a sound file whose format follows the
 * destination's extension. Plain WAV takes a short path that writes the header and samples by
 * hand; the rest goes through FFmpeg: pick an encoder by name, open it, write the container
 * header, then convert, encode and mux block by block. Both paths write to the temporary path, and
 * the destination supplies nothing but the extension. The order matters on the FFmpeg path:
 * encoder settings before opening, header before packets, flush before trailer. Failures are
 * thrown as exceptions.
 */
#include "cli/audio_files.h"

#include "cli/output_file.h"
#include "media/ffmpeg_ptr.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vantrel::cli {

namespace {

constexpr int kRate = 48000;

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Doubles as the list of accepted extensions: nullptr means the extension is not supported, which
// is_audio_file_name and write_audio_file both rely on.
const char* usual_encoder(const std::string& ext) {
    if (ext == "wav") return "pcm_f32le";
    if (ext == "flac") return "flac";
    if (ext == "m4a") return "aac";
    if (ext == "mp3") return "libmp3lame";
    if (ext == "opus" || ext == "ogg") return "libopus";
    return nullptr;
}

// Writes the lowest byte first, so 48000 (0xBB80) in 4 bytes becomes 80 BB 00 00.
void put_le(std::FILE* f, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>((v >> (8 * i)) & 0xFF), f);
}

void write_float_wav(const std::string& path, const std::vector<float>& samples) {
    // The RIFF size field is 32 bits and holds 36 + data bytes, so the data must stay 36 bytes
    // below the 32-bit limit.
    if (samples.size() * 4 > 0xFFFFFFFFull - 36) throw std::runtime_error("too many samples for a WAV file");
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
    if (!file) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    std::FILE* f = file.get();
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 4);
    std::fwrite("RIFF", 1, 4, f);
    // The 36 bytes are "WAVE" (4), the format chunk (8 + 16) and the data chunk's header (8).
    put_le(f, 36 + data_bytes, 4);
    std::fwrite("WAVEfmt ", 1, 8, f);
    put_le(f, 16, 4);
    put_le(f, 3, 2);  // IEEE float
    put_le(f, 2, 2);
    put_le(f, kRate, 4);
    // Bytes per second: 2 channels of 4 bytes make 8 bytes per sample pair, so 48000 * 8 = 384000.
    put_le(f, kRate * 8, 4);
    put_le(f, 8, 2);
    put_le(f, 32, 2);
    std::fwrite("data", 1, 4, f);
    put_le(f, data_bytes, 4);
    std::fwrite(samples.data(), 4, samples.size(), f);  // little-endian host
    // Writes are buffered and their results are not tested one by one; the flush brings out a late
    // failure such as a full disk, and ferror reports an earlier one.
    if (std::fflush(f) != 0 || std::ferror(f)) throw std::runtime_error("cannot write " + path);
}

// The encoder's sample format closest to float.
AVSampleFormat pick_sample_format(const AVCodec* codec) {
    if (!codec->sample_fmts) return AV_SAMPLE_FMT_FLTP;
    static const AVSampleFormat kPreferred[] = {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S32P,
                                                AV_SAMPLE_FMT_S32,  AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_S16};
    // The outer loop runs over the preferences, so their order wins over the codec's own. An
    // encoder offering S16 and S32 gets S32.
    for (AVSampleFormat want : kPreferred) {
        for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
            if (*f == want) return want;
        }
    }
    return codec->sample_fmts[0];
}

}  // namespace

bool is_audio_file_name(const std::string& path) { return usual_encoder(lower_extension(path)) != nullptr; }

void write_audio_file(const std::string& destination, const std::string& temp_path, const std::vector<float>& samples,
                      const std::string& codec_name, long long bitrate) {
    // Standard output has no extension, so "-" means WAV.
    const std::string ext = destination == "-" ? "wav" : lower_extension(destination);
    const char* usual = usual_encoder(ext);
    if (!usual) throw std::runtime_error("cannot write sound as '." + ext + "': use .wav, .flac, .m4a, .mp3 or .opus");
    // A WAV with a named codec, such as pcm_s16le, skips this shortcut and is encoded below.
    if (ext == "wav" && codec_name.empty()) {
        write_float_wav(temp_path, samples);
        return;
    }
    const std::string name = codec_name.empty() ? usual : codec_name;
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec || codec->type != AVMEDIA_TYPE_AUDIO) throw std::runtime_error("no audio encoder named " + name);

    const AVOutputFormat* format = av_guess_format(nullptr, ("x." + ext).c_str(), nullptr);
    AVFormatContext* raw = nullptr;
    check_av(avformat_alloc_output_context2(&raw, format, nullptr, temp_path.c_str()), "output format");
    OutputPtr out(raw);
    CodecPtr enc(avcodec_alloc_context3(codec));
    if (!enc) throw std::bad_alloc();
    enc->sample_rate = kRate;
    if (codec->supported_samplerates) {
        bool ok = false;
        // The list ends with 0. A null list states no restriction, so the check is skipped.
        for (const int* r = codec->supported_samplerates; *r; ++r) ok = ok || *r == kRate;
        if (!ok) throw std::runtime_error(name + " cannot encode 48000 Hz sound");
    }
    enc->sample_fmt = pick_sample_format(codec);
    enc->time_base = AVRational{1, kRate};
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    check_av(av_channel_layout_copy(&enc->ch_layout, &stereo), "audio layout");
    if (bitrate > 0) {
        enc->bit_rate = bitrate;
    } else if (!(codec->capabilities & AV_CODEC_CAP_LOSSLESS) && std::strncmp(name.c_str(), "pcm_", 4) != 0 &&
               name != "flac") {
        enc->bit_rate = 192000;
    }
    // FFmpeg carries 24-bit sound in 32-bit samples; this tells the encoder how many of the bits
    // count.
    if (enc->sample_fmt == AV_SAMPLE_FMT_S32 || enc->sample_fmt == AV_SAMPLE_FMT_S32P) enc->bits_per_raw_sample = 24;
    // Must be set before avcodec_open2, because some containers keep the codec's setup data in
    // their header instead of in the packets.
    if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check_av(avcodec_open2(enc.get(), codec, nullptr), "audio encoder open");
    AVStream* stream = avformat_new_stream(out.get(), nullptr);
    if (!stream) throw std::bad_alloc();
    check_av(avcodec_parameters_from_context(stream->codecpar, enc.get()), "audio stream parameters");
    stream->time_base = enc->time_base;
    check_av(avio_open(&out->pb, temp_path.c_str(), AVIO_FLAG_WRITE), "open output");
    check_av(avformat_write_header(out.get(), nullptr), "write header");

    SwrContext* swr_raw = nullptr;
    AVChannelLayout in_layout = AV_CHANNEL_LAYOUT_STEREO;
    check_av(swr_alloc_set_opts2(&swr_raw, &enc->ch_layout, enc->sample_fmt, kRate, &in_layout, AV_SAMPLE_FMT_FLT, kRate, 0,
                              nullptr),
          "audio converter");
    ResamplerPtr swr(swr_raw);
    check_av(swr_init(swr.get()), "audio converter");
    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    if (!frame || !packet) throw std::bad_alloc();
    // A frame_size of 0 means the encoder takes blocks of any length.
    const int frame_size = enc->frame_size > 0 ? enc->frame_size : 1024;

    auto drain = [&] {
        for (;;) {
            const int r = avcodec_receive_packet(enc.get(), packet.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            check_av(r, "encode audio");
            // The muxer may change the stream's time base when it writes the header, so timestamps
            // are converted from the encoder's.
            av_packet_rescale_ts(packet.get(), enc->time_base, stream->time_base);
            packet->stream_index = stream->index;
            check_av(av_interleaved_write_frame(out.get(), packet.get()), "write audio");
        }
    };
    const std::size_t total = samples.size() / 2;
    // Counts sample pairs, not floats. With 1024 per frame, 5000 pairs give four full frames and a
    // last one of 904.
    for (std::size_t done = 0; done < total;) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(frame_size), total - done));
        // The encoder may still hold the previous buffer, so each pass drops its reference and
        // allocates a new one.
        av_frame_unref(frame.get());
        frame->nb_samples = n;
        frame->format = enc->sample_fmt;
        frame->sample_rate = kRate;
        check_av(av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout), "audio frame layout");
        check_av(av_frame_get_buffer(frame.get(), 0), "audio frame buffer");
        const std::uint8_t* in[1] = {reinterpret_cast<const std::uint8_t*>(samples.data() + done * 2)};
        // Input and output rates are equal, so n pairs in give n pairs out and nothing has to be
        // flushed from the converter.
        check_av(swr_convert(swr.get(), frame->data, n, in, n), "audio conversion");
        frame->pts = static_cast<std::int64_t>(done);
        check_av(avcodec_send_frame(enc.get(), frame.get()), "encode audio");
        drain();
        done += static_cast<std::size_t>(n);
    }
    // A null frame ends the input; the encoder then releases the packets it was holding back, and
    // they must be written before the trailer.
    check_av(avcodec_send_frame(enc.get(), nullptr), "flush audio");
    drain();
    check_av(av_write_trailer(out.get()), "write trailer");
}

}  // namespace vantrel::cli
