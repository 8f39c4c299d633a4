// Clip audio: validation, reasons, segments, protective fades at cuts and reading lanes.

#include "doc_builders.h"

#include <gtest/gtest.h>

namespace vantrel::test {
namespace {

// An audible video clip reading /m/a.mp4.
json audible(const std::string& id, const json& members = json::object()) {
    // The defaults go in first and the caller's members last, so a test can replace hasAudio,
    // sourcePath or kind. update() keeps a null as a value: {"sourcePath", nullptr} leaves a null
    // member rather than removing the key.
    json c = clip(id, {{"hasAudio", true}, {"sourcePath", "/m/a.mp4"}});
    c.update(members);
    return c;
}

// Audio Studio settings that are neutral when band0 is 0, so a test changes just the value it is
// about. Members passed in replace whole settings, and bypass can be added the same way.
json studio(double band0, const json& members = json::object()) {
    json eq = json::array({band0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    json s = {{"equalizer", eq}, {"voiceEnhance", 0}, {"noiseReduction", 0}, {"outputDb", 0}};
    s.update(members);
    return s;
}

// The result is a set of top-level document members, to be passed as the second argument of
// document().
json mix(const json& members) { return {{"nativeAudio", members}}; }

// Compares whole messages, including those the JSON library words itself, so changing how a member
// is read, for instance value() instead of at(), can break a row. Most rows put one defect into an
// otherwise loadable document, so that the check under test is the one that answers.
TEST(ClipAudio, RejectsMalformedAudioMembers) {
    const std::string type302 = "[json.exception.type_error.302] type must be ";
    const json one_band = studio(0);
    // With one band gone the array is still all numbers, so the band count alone must reject it.
    json nine_bands = one_band;
    nine_bands["equalizer"].erase(0);
    json no_voice = one_band;
    no_voice.erase("voiceEnhance");
    // The count of ten stays right here, so the failure comes from converting the band to a number
    // and has the library's wording instead of "invalid equalizer".
    json text_band = one_band;
    text_band["equalizer"][3] = "loud";
    // The default document is 300 frames at 30/1: 480000 samples.

    const std::vector<std::pair<json, std::string>> cases = {
        {one_clip(audible("a", {{"sourcePath", nullptr}})), type302 + "string, but is null"},
        {one_clip(clip("a", {{"hasAudio", true}})), "[json.exception.out_of_range.403] key 'sourcePath' not found"},
        {one_clip(audible("a", {{"hasAudio", 1}})), type302 + "boolean, but is number"},
        {one_clip(audible("a", {{"gain", "loud"}})), type302 + "number, but is string"},
        {one_clip(audible("a", {{"fadeInFrames", true}})), type302 + "number, but is boolean"},
        {one_clip(audible("a", {{"metadata", {{"audioFadeInSeconds", "1"}}}})), type302 + "number, but is string"},
        {one_clip(audible("a", {{"kind", "audio"}, {"metadata", 5}})),
         "[json.exception.type_error.306] cannot use value() with number"},
        {one_clip(audible("a", {{"kind", "audio"}, {"metadata", nullptr}})),
         "[json.exception.type_error.306] cannot use value() with null"},
        {one_clip(audible("a", {{"audioStudio", {{"bypass", true}}}})), "invalid equalizer: a"},
        {one_clip(audible("a", {{"audioStudio", nine_bands}})), "invalid equalizer: a"},
        {one_clip(audible("a", {{"audioStudio", "flat"}})), "invalid equalizer: a"},
        {one_clip(audible("a", {{"audioStudio", json::array({1})}})), "invalid equalizer: a"},
        {one_clip(audible("a", {{"audioStudio", false}})), "invalid equalizer: a"},
        {one_clip(audible("a", {{"audioStudio", studio(12.5)}})), "invalid equalizer gain: a"},
        {one_clip(audible("a", {{"audioStudio", text_band}})), type302 + "number, but is string"},
        {one_clip(audible("a", {{"audioStudio", no_voice}})),
         "[json.exception.out_of_range.403] key 'voiceEnhance' not found"},
        {one_clip(audible("a", {{"audioStudio", studio(0, {{"noiseReduction", 100.5}})}})),
         "invalid audio studio setting: a"},
        {one_clip(audible("a", {{"audioStudio", studio(0, {{"outputDb", -12.5}})}})),
         "invalid audio studio setting: a"},
        {one_clip(audible("a", {{"audioStudio", studio(0, {{"outputDb", nullptr}})}})),
         type302 + "number, but is null"},
        {one_clip(audible("a", {{"lCut", {{"sourceIn", 1}}}})),
         "[json.exception.out_of_range.403] key 'sourceOut' not found"},
        {one_clip(audible("a", {{"lCut", json::array({1})}})),
         "[json.exception.type_error.304] cannot use at() with array"},
        {one_clip(audible("a", {{"lCut", {{"sourceIn", 0}, {"sourceOut", 1e300}}}})),
         "timeline frame exceeds the sample clock range"},
        {document(json::array({track(json::array({audible("a", {{"start", 192153584101141LL}, {"duration", 1}})}))}),
                  {{"timebase", {{"num", 1}, {"den", 1}}}}),
         "timeline frame exceeds the sample clock range"},
        {document(json::array(), mix(5)), "invalid prepared audio mix"},
        {document(json::array(), mix({{"samples", 480000}})), "invalid prepared audio mix"},
        {document(json::array(), mix({{"path", ""}, {"samples", 480000}})), "invalid prepared audio mix"},
        {document(json::array(), mix({{"path", 1}, {"samples", 480000}})), "invalid prepared audio mix"},
        {document(json::array(), mix({{"path", "/m/mix.wav"}})), "invalid prepared audio mix"},
        {document(json::array(), mix({{"path", "/m/mix.wav"}, {"samples", 480000.0}})), "invalid prepared audio mix"},
        {document(json::array(), mix({{"path", "/m/mix.wav"}, {"samples", 479999}})), "invalid prepared audio mix"},
        {document(json::array(), mix({{"path", "/m/mix.wav"}, {"samples", 18446744073709551615ULL}})),
         "invalid prepared audio mix"},
        {document(json::array(), mix({{"path", "/m/mix.wav"}, {"samples", 480000}})), ""},
        // Nothing of the audio members is read for clips that never sound.
        {one_clip(clip("a", {{"kind", "image"}, {"hasAudio", true}, {"audioStudio", 5}})), ""},
        {one_clip(audible("a", {{"muted", true}, {"audioStudio", 5}})), ""},
        {one_clip(audible("a", {{"audioDetached", true}, {"audioStudio", 5}})), ""},
        {one_clip(audible("a", {{"freeze", true}, {"lCut", 5}})), ""},
        {one_clip(audible("a", {{"audioStudio", json::object()}})), ""},
        {one_clip(audible("a", {{"audioStudio", json::array()}})), ""},
        {one_clip(audible("a", {{"audioStudio", nullptr}})), ""},
    };
    // An empty message means the document must load. The row starting at frame 192153584101141
    // probes the 64-bit sample limit at one frame per second: its start, 9223372036854768000
    // samples, still fits, but its end one frame (48000 samples) later does not. The mix rows fix
    // the required length: 479999 samples are refused, 480000 accepted, and 480000.0 refused for
    // being a float.
    for (const auto& [d, message] : cases) {
        EXPECT_EQ(load_error(d), message) << d.dump();
    }
}

// Compares the complete list for each document, so an extra reason, a missing one or a different
// order fails. With both problems present, the Audio Studio reason comes before the speed one.
TEST(ClipAudio, Reasons) {
    struct Case {
        json doc;
        std::vector<std::string> reasons;
    };
    // 480000 samples is the exact length of the default 300-frame document. Another length would
    // make the load throw before any reasons could be compared.
    const json valid_mix = mix({{"path", "/m/mix.wav"}, {"samples", 480000}});
    // A flat studio needs no processing, while one nonzero band or voiceEnhance alone does, and
    // bypass cancels that even at -3. Speed and reverse share one reason text. A valid prepared
    // mix clears both reasons, because the clips' own audio is then not used.
    const std::vector<Case> cases = {
        {one_clip(audible("a", {{"audioStudio", studio(0)}})), {}},
        {one_clip(audible("a", {{"audioStudio", studio(-3)}})), {"a: Audio Studio needs processing"}},
        {one_clip(audible("a", {{"audioStudio", studio(0, {{"voiceEnhance", 40}})}})),
         {"a: Audio Studio needs processing"}},
        {one_clip(audible("a", {{"audioStudio", studio(-3, {{"bypass", true}})}})), {}},
        {one_clip(audible("a", {{"speed", 2}})), {"a: audio speed/reverse"}},
        {one_clip(audible("a", {{"reversed", true}})), {"a: audio speed/reverse"}},
        {one_clip(audible("a", {{"speed", 2}, {"audioStudio", studio(4)}})),
         {"a: Audio Studio needs processing", "a: audio speed/reverse"}},
        {document(json::array({track(json::array({audible("a", {{"speed", 2}, {"audioStudio", studio(4)}})}))}),
                  valid_mix),
         {}},
        // Silent clips give no audio reasons.
        {one_clip(audible("a", {{"speed", 2}, {"hasAudio", false}})), {}},
        {one_clip(audible("a", {{"kind", "gif"}, {"speed", 2}})), {}},
        {document(json::array({track(json::array({audible("a", {{"speed", 2}})}), {{"muted", true}})})), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Timeline(c.doc).reasons, c.reasons) << c.doc.dump();
    }
}

// At 30/1 a frame is 48000 / 30 = 1600 samples, so frame 30 gives 48000 and the end at frame 90
// gives 144000. The source range of 2 s equals the 2 s on the timeline, which goes with a rate of
// 1.
TEST(ClipAudio, SegmentOfAClipInTheMiddleOfItsSource) {
    const Timeline t(one_clip(audible("a", {{"start", 30}, {"duration", 60}, {"sourceIn", 2}, {"sourceOut", 4}})));
    ASSERT_EQ(t.audio.size(), 1u);
    const AudioSegment& s = t.audio[0];
    EXPECT_EQ(s.id, "a");
    EXPECT_EQ(s.path, "/m/a.mp4");
    EXPECT_EQ(s.start_sample, 48000);
    EXPECT_EQ(s.end_sample, 144000);
    EXPECT_EQ(s.source_in, 2.0);
    EXPECT_EQ(s.rate, 1.0);
    EXPECT_EQ(s.gain, 1.0);
    // The document asks for no fades. These 8 ms come from the protection at cuts: the sound
    // starts in the middle of its source and no neighbour continues it on either side.
    EXPECT_EQ(s.fade_in, 0.008);
    EXPECT_EQ(s.fade_out, 0.008);
    // The part before # is the track, here its index because it has no id, and the part after it
    // is the lane number.
    EXPECT_EQ(s.lane, "0#0");
}

TEST(ClipAudio, FadesGainsAndTruncatedStart) {
    // fadeInFrames 15 at 30/1 is 0.5 s; the metadata seconds win over frames.
    const Timeline t(one_clip(audible("a", {{"start", 2.9},
                                            {"gain", 0.5},
                                            {"fadeInFrames", 15.8},
                                            {"fadeOutFrames", 3},
                                            {"metadata", {{"audioFadeOutSeconds", 0.25}}}})));
    // Fractional frames are cut off, not rounded: start 2.9 becomes frame 2, or 3200 samples, and
    // a fade of 15.8 frames counts as 15. The 3 fade-out frames would be 0.1 s, but the metadata's
    // 0.25 s replaces them.
    ASSERT_EQ(t.audio.size(), 1u);
    EXPECT_EQ(t.audio[0].start_sample, 3200);
    EXPECT_EQ(t.audio[0].end_sample, 3200 + 48000);
    EXPECT_EQ(t.audio[0].gain, 0.5);
    EXPECT_EQ(t.audio[0].fade_in, 0.5);
    EXPECT_EQ(t.audio[0].fade_out, 0.25);
}

// The range from 1 to 3.5 s is 2.5 s, or 120000 samples, although the picture lasts just 7 frames
// (11200 samples). The sound may therefore run on well past its picture.
TEST(ClipAudio, LCutTakesItsLengthFromTheAudioRange) {
    const Timeline t(one_clip(audible(
        "a", {{"duration", 7}, {"gain", 3}, {"lCut", {{"sourceIn", 1}, {"sourceOut", 3.5}, {"gain", 0.8}}}})));
    ASSERT_EQ(t.audio.size(), 1u);
    EXPECT_EQ(t.audio[0].start_sample, 0);
    EXPECT_EQ(t.audio[0].end_sample, 120000);
    EXPECT_EQ(t.audio[0].source_in, 1.0);
    // The gain inside lCut replaces the clip's gain of 3; the two are not multiplied.
    EXPECT_EQ(t.audio[0].gain, 0.8);
    // An L-cut gets 10 ms at both ends, where an ordinary cut gets 8 ms.
    EXPECT_EQ(t.audio[0].fade_in, 0.01);
    EXPECT_EQ(t.audio[0].fade_out, 0.01);

    // An empty array is no L-cut; the picture's duration decides.
    const Timeline plain(one_clip(audible("a", {{"duration", 7}, {"lCut", json::array()}})));
    EXPECT_EQ(plain.audio.at(0).end_sample, 7 * 1600);
    // The clip reads its source from the beginning, so there is no cut into running sound to
    // protect.
    EXPECT_EQ(plain.audio.at(0).fade_in, 0.0);
}

// A fade of 8 ms hides the click of cutting into running sound. It must be absent where two clips
// continue each other, since fading there would put a dip into unbroken sound.
TEST(ClipAudio, ProtectiveFadesAtCuts) {
    struct Expect {
        double fade_in;
        double fade_out;
    };
    // Loads the clips as a single track and returns their fades in seconds, in the order of
    // Timeline::audio. That order is by start, so r[0] is the earliest clip.
    const auto fades = [](const json& clips, const json& members = json::object()) {
        std::vector<Expect> out;
        for (const AudioSegment& s : Timeline(document(json::array({track(clips)}), members)).audio) {
            out.push_back({s.fade_in, s.fade_out});
        }
        return out;
    };
    // Seamless neighbours in one file on one track: no fade at their joint.
    auto r = fades(json::array({audible("a", {{"sourceOut", 1}}),
                                audible("b", {{"start", 30}, {"sourceIn", 1}, {"sourceOut", 2}})}));
    // Stops here on a wrong count, because the lines below index into r.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].fade_in, 0.0);  // starts at source time 0
    EXPECT_EQ(r[0].fade_out, 0.0);
    EXPECT_EQ(r[1].fade_in, 0.0);
    // Nothing follows b, so its end is an open cut even though its start is joined.
    EXPECT_EQ(r[1].fade_out, 0.008);

    // A jump in source time at the joint: both sides fade.
    r = fades(json::array({audible("a", {{"sourceOut", 1}}),
                           audible("b", {{"start", 30}, {"sourceIn", 5}, {"sourceOut", 6}})}));
    // The clips touch on the timeline at frame 30, but the source jumps from 1 s to 5 s. Touching
    // in time is not enough to be seamless.
    EXPECT_EQ(r[0].fade_out, 0.008);
    EXPECT_EQ(r[1].fade_in, 0.008);

    // Same times, different files or different tracks: not neighbours.
    r = fades(json::array({audible("a", {{"sourceOut", 1}}),
                           audible("b", {{"start", 30}, {"sourceIn", 1}, {"sourceOut", 2}, {"sourcePath", "/m/b.mp4"}})}));
    EXPECT_EQ(r[0].fade_out, 0.008);
    EXPECT_EQ(r[1].fade_in, 0.008);
    // Needs a document of its own, as the helper builds one track. File, source times and timeline
    // position all match here, so the track is the only difference.
    const Timeline tracks(document(json::array({track(json::array({audible("a", {{"sourceOut", 1}})})),
                                                track(json::array({audible("b", {{"start", 30},
                                                                                  {"sourceIn", 1},
                                                                                  {"sourceOut", 2}})}))})));
    // The segments of both tracks share one list: a at frame 0 comes first and b at frame 30
    // second.
    EXPECT_EQ(tracks.audio.at(0).fade_out, 0.008);
    EXPECT_EQ(tracks.audio.at(1).fade_in, 0.008);

    // Within the slack of 1.5 samples the joint is still seamless; beyond it, it is not.
    r = fades(json::array({audible("a", {{"sourceOut", 1}}),
                           audible("b", {{"start", 30}, {"sourceIn", 1.00003}, {"sourceOut", 2}}),
                           audible("c", {{"start", 60}, {"sourceIn", 2.0001}, {"sourceOut", 3}})}));
    // At 48000 samples per second the gap of 0.00003 s before b is 1.44 samples, just inside the
    // slack. The 0.0001 s between b's sourceOut and c's sourceIn is 4.8 samples, so that joint
    // fades on both sides.
    EXPECT_EQ(r[0].fade_out, 0.0);
    EXPECT_EQ(r[1].fade_in, 0.0);
    EXPECT_EQ(r[1].fade_out, 0.008);
    EXPECT_EQ(r[2].fade_in, 0.008);

    // Longer fades of the document stay; a source start within 8 ms gets no fade-in.
    r = fades(json::array({audible("a", {{"sourceIn", 0.008}, {"sourceOut", 1}, {"fadeOutFrames", 6}})}));
    // The limit is inclusive: a source start of exactly 0.008 s still counts as the beginning of
    // the file.
    EXPECT_EQ(r[0].fade_in, 0.0);
    // 6 frames at 30/1 are 0.2 s. The protective length acts as a minimum and does not shorten a
    // longer fade.
    EXPECT_EQ(r[0].fade_out, 0.2);

    // A segment of 20 samples (one frame at 2400/1) fades over a quarter of itself.
    r = fades(json::array({audible("a", {{"duration", 1}, {"sourceIn", 1}, {"sourceOut", 2}})}),
              {{"timebase", {{"num", 2400}, {"den", 1}}}});
    // The usual 8 ms would be 384 samples, far longer than the 20 there are. A quarter is 5
    // samples at each end, which leaves the middle half at full level.
    EXPECT_EQ(r[0].fade_in, 5.0 / 48000.0);
    EXPECT_EQ(r[0].fade_out, 5.0 / 48000.0);
}

// A segment takes the lowest lane that is free at its start, counted separately for each pair of
// track and file. Segments in one lane therefore do not overlap. The clips are listed out of order
// on purpose, with late first, to show that sorting comes before the lanes are given out.
TEST(ClipAudio, SortsByStartAndAssignsLanesPerFileAndTrack) {
    const Timeline t(document(json::array(
        {track(json::array({audible("late", {{"start", 100}}),
                            audible("a", {{"duration", 60}}),
                            audible("b", {{"start", 10}, {"duration", 40}}),
                            audible("other-file", {{"start", 10}, {"sourcePath", "/m/b.mp4"}}),
                            audible("c", {{"start", 60}}),
                            audible("d", {{"start", 10}, {"duration", 20}})}),
               {{"id", "V"}}),
         track(json::array({audible("snd", {{"kind", "audio"}, {"start", 10}})}))})));
    // Collects ids in list order, so the comparison checks the sorting and the lanes together. The
    // four segments starting at frame 10 keep their document order, with the second track after
    // the first. Lane 0 is free for c because a ends at 60, exactly where c starts.
    std::vector<std::pair<std::string, std::string>> got;
    for (const AudioSegment& s : t.audio) got.emplace_back(s.id, s.lane);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a", "V#0"},           // 0..60
        {"b", "V#1"},           // 10..50 overlaps a
        {"other-file", "V#0"},  // a different file has lanes of its own
        {"d", "V#2"},           // 10..30 overlaps a and b
        {"snd", "1#0"},         // another track
        {"c", "V#0"},           // 60..90: lane 0 is free again
        {"late", "V#0"},        // 100..130
    };
    EXPECT_EQ(got, expected);
    // The audio clip has no clip record.
    EXPECT_EQ(t.clips.size(), 6u);
}

// The mix must fit the shortened document: 90 frames at 30/1 are 3 s, or 144000 samples. Three
// audible clips, one of them of kind audio, collapse into a single segment over the whole
// timeline.
TEST(ClipAudio, PreparedMixReplacesClipAudio) {
    const Timeline t(document(
        json::array({track(json::array({audible("a", {{"speed", 2}}), audible("b"),
                                        audible("c", {{"kind", "audio"}})}))}),
        {{"duration", 90}, {"nativeAudio", {{"path", "/m/mix.wav"}, {"samples", 144000}}}}));
    // Clip a at speed 2 would give a speed reason on its own, as the Reasons test shows, but with
    // a mix its audio needs no processing.
    EXPECT_TRUE(t.reasons.empty());
    ASSERT_EQ(t.audio.size(), 1u);
    const AudioSegment& s = t.audio[0];
    EXPECT_EQ(s.id, "processed-mix");
    EXPECT_EQ(s.path, "/m/mix.wav");
    EXPECT_EQ(s.start_sample, 0);
    EXPECT_EQ(s.end_sample, 144000);
    // The mix is played as it is, without protective fades at either end, and its gain stays at 1.
    EXPECT_EQ(s.fade_in, 0.0);
    EXPECT_EQ(s.fade_out, 0.0);
    EXPECT_EQ(s.gain, 1.0);
    // The segment belongs to no track, so its own id takes the place of the track name in the
    // lane.
    EXPECT_EQ(s.lane, "processed-mix#0");
}

}  // namespace
}  // namespace vantrel::test
