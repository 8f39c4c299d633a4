/*
 * Starts the engine as a child process, writes JSON requests to it one per line and compares the
 * lines that come back, some as exact text and some parsed. The tests run from framing and number
 * rules, through closing and broken encodings, to the registry that info reports, random input and
 * clip sources. Every test starts its own engine, so a loaded timeline does not carry over from
 * one to another. Within a test requests and answers are paired only by their order: an answer
 * left unread would be taken for that of the next request.
 */
#include "support/engine_process.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <random>
#include <string>

namespace vantrel::test {
namespace {

using nlohmann::json;

struct LineCase {
    // Held without a line feed, which the test adds when sending; a carriage return in a case is
    // part of the line itself.
    std::string line;
    std::string expected;  // the whole answer line
};

TEST(RequestLoop, AnswersEachLineWithItsFraming) {
    // Answers are compared as text, so the alphabetical key order counts too. An id appears only
    // once both op and id have been read: {"id":4} fails on op and its answer has no id, while the
    // unknown "Info" still gets its 2 back. Fractions are cut (7.9 gives 7). 18446744073709551616
    // is one above the unsigned 64-bit maximum, so it is parsed as a floating-point number and
    // ends at the signed maximum, 9223372036854775807, as 1.5e19 does. The nesting limit is tried
    // on both sides, with 1000 and 1001 brackets.
    const std::vector<LineCase> cases = {
        {R"({"op":"frame","id":7.9})", R"({"bytes":0,"error":"load a supported timeline first","id":7,"ok":false})"},
        {R"({"op":"frame"})", R"({"bytes":0,"error":"load a supported timeline first","id":0,"ok":false})"},
        {R"({"op":"frame","id":-3})", R"({"bytes":0,"error":"load a supported timeline first","id":-3,"ok":false})"},
        // Ids are echoed as they came up to the top of the unsigned 64-bit range; fractions and
        // numbers beyond it still follow the integer rule.
        {R"({"op":"frame","id":18446744073709551615})", R"({"bytes":0,"error":"load a supported timeline first","id":18446744073709551615,"ok":false})"},
        {R"({"op":"frame","id":9223372036854775808})", R"({"bytes":0,"error":"load a supported timeline first","id":9223372036854775808,"ok":false})"},
        {R"({"op":"frame","id":-9223372036854775808})", R"({"bytes":0,"error":"load a supported timeline first","id":-9223372036854775808,"ok":false})"},
        {R"({"op":"frame","id":18446744073709551616})", R"({"bytes":0,"error":"load a supported timeline first","id":9223372036854775807,"ok":false})"},
        {R"({"op":"frame","id":1.5e19})", R"({"bytes":0,"error":"load a supported timeline first","id":9223372036854775807,"ok":false})"},
        {R"({"op":"Info","id":2})", R"({"bytes":0,"error":"unknown native engine operation","id":2,"ok":false})"},
        {R"({"id":4})", R"({"bytes":0,"error":"[json.exception.out_of_range.403] key 'op' not found","ok":false})"},
        {R"({"op":5,"id":4})", R"({"bytes":0,"error":"[json.exception.type_error.302] type must be string, but is number","ok":false})"},
        {R"({"op":"info","id":true})", R"({"bytes":0,"error":"[json.exception.type_error.302] type must be number, but is boolean","ok":false})"},
        {R"({"op":"info","id":"7"})", R"({"bytes":0,"error":"[json.exception.type_error.302] type must be number, but is string","ok":false})"},
        {R"({"op":"info","id":null})", R"({"bytes":0,"error":"[json.exception.type_error.302] type must be number, but is null","ok":false})"},
        {R"([1,2])", R"({"bytes":0,"error":"[json.exception.type_error.304] cannot use at() with array","ok":false})"},
        {"", R"({"bytes":0,"error":"[json.exception.parse_error.101] parse error at line 1, column 1: attempting to parse an empty input; check that your input string or stream contains the expected JSON","ok":false})"},
        {"   ", R"({"bytes":0,"error":"[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal","ok":false})"},
        {"{} x", R"({"bytes":0,"error":"[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - invalid literal; last read: '{} x'; expected end of input","ok":false})"},
        {"1 2", R"({"bytes":0,"error":"[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while parsing value - unexpected number literal; expected end of input","ok":false})"},
        {"{} // c", R"({"bytes":0,"error":"[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - invalid literal; last read: '{} /'; expected end of input","ok":false})"},
        {R"({"op":"frame","id":1e400})", R"({"bytes":0,"error":"[json.exception.out_of_range.406] number overflow parsing '1e400'","ok":false})"},
        {"{\"op\":\"pause\",\"id\":5}\r", R"({"bytes":0,"error":"load a supported timeline first","id":5,"ok":false})"},
        {std::string(1000, '[') + std::string(1000, ']'), R"({"bytes":0,"error":"[json.exception.type_error.304] cannot use at() with array","ok":false})"},
        {std::string(1001, '[') + std::string(1001, ']'), R"({"bytes":0,"error":"request nests deeper than 1000 levels","ok":false})"},
        {"{\"op\":\"info\",\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}", R"({"bytes":0,"error":"request nests deeper than 1000 levels","ok":false})"},
    };
    // One engine takes all the cases, so a rejected line must leave it able to answer the next. No
    // case loads a timeline, which is why frame and pause keep getting the guard's text.
    EngineProcess engine;
    for (const auto& c : cases) {
        engine.send_raw(c.line + "\n");
        EXPECT_EQ(engine.read_line(), c.expected) << "line: " << c.line;
    }
    EXPECT_EQ(engine.close_and_wait(), 0);
}

// The requests carry nothing but op and id, and the guard's text is still expected, not a
// complaint about some other field.
TEST(RequestLoop, GuardsNeedALoadedTimeline) {
    EngineProcess engine;
    for (const char* op : {"frame", "audio", "export", "play", "pause", "playback_state", "playback_frame"}) {
        const Reply reply = engine.request({{"op", op}, {"id", 11}});
        EXPECT_FALSE(reply.ok()) << op;
        EXPECT_EQ(reply.error(), "load a supported timeline first") << op;
        EXPECT_EQ(reply.answer.at("id"), 11) << op;
        EXPECT_EQ(reply.answer.at("bytes"), 0) << op;
    }
    // Info is the counterexample: it works with no timeline loaded.
    EXPECT_TRUE(engine.request({{"op", "info"}}).ok());
}

TEST(RequestLoop, CloseAndEndOfInputWriteNothingAndExitZero) {
    {
        EngineProcess engine;
        // Both lines go out in one write, so info is already queued behind close. The empty output
        // below shows that it is dropped without an answer.
        engine.send_raw("{\"op\":\"close\",\"id\":1}\n{\"op\":\"info\"}\n");
        EXPECT_EQ(engine.read_to_end(), "");
        EXPECT_EQ(engine.close_and_wait(), 0);
    }
    {
        EngineProcess engine;
        EXPECT_EQ(engine.close_and_wait(), 0);
    }
    {
        // The last line needs no line feed; the loop ends at the next read.
        EngineProcess engine;
        engine.send_raw("{\"op\":\"pause\",\"id\":9}");
        // The input has to end before the answer is read: with no line feed, the engine cannot
        // know that the line is complete until then. The answer stays in the pipe after the exit
        // and is collected below.
        EXPECT_EQ(engine.close_and_wait(), 0);
        EXPECT_EQ(engine.read_to_end(), "{\"bytes\":0,\"error\":\"load a supported timeline first\",\"id\":9,\"ok\":false}\n");
    }
}

TEST(RequestLoop, ErrorTextsWithInvalidUtf8StayWellFormed) {
    EngineProcess engine;
    // One line has a bad byte inside a string, the other consists of bad bytes only. The parser's
    // message quotes what it read last, so those bytes could end up in the answer, where they
    // would make it ill-formed too.
    engine.send_raw("{\"op\":\"a\xFF\"}\n\xFF\xFE\n");
    for (int i = 0; i < 2; ++i) {
        const std::string line = engine.read_line();
        const json answer = json::parse(line);  // throws on ill-formed UTF-8
        EXPECT_FALSE(answer.at("ok").get<bool>());
        // Neither line could be parsed, so there was no id to echo.
        EXPECT_EQ(answer.find("id"), answer.end());
        EXPECT_NE(answer.at("error").get<std::string>().find("[json.exception.parse_error.101]"), std::string::npos);
    }
    // Valid non-ASCII text is written unescaped.
    engine.send_raw("{\"op\":\"h\xC3\xA9\",\"id\":1}\n");
    // The two-byte character gets through the parser, so this is an unknown operation with its id
    // kept, not a parse error.
    EXPECT_EQ(engine.read_line(), R"({"bytes":0,"error":"unknown native engine operation","id":1,"ok":false})");
}

TEST(RequestLoop, NulBytesMakeALineInvalid) {
    EngineProcess engine;
    // The explicit length is needed because construction from a plain literal would stop at the
    // NUL: 13 bytes of object, the NUL, a space and the line feed make 16. A reader that stopped
    // at the NUL would see a valid info request, so the error shows that the NUL counts as part of
    // the line.
    engine.send_raw(std::string("{\"op\":\"info\"}\0 \n", 16));
    const json answer = json::parse(engine.read_line());
    EXPECT_FALSE(answer.at("ok").get<bool>());
    EXPECT_NE(answer.at("error").get<std::string>().find("expected end of input"), std::string::npos);
    // Here the NUL is inside a string, where JSON allows no unescaped control characters.
    engine.send_raw(std::string("{\"op\":\"in\0fo\"}\n", 16));
    EXPECT_FALSE(json::parse(engine.read_line()).at("ok").get<bool>());
}

// The expected values come from the media library linked into this test, so test and engine must
// be built against the same one.
TEST(EngineInfo, ReportsTheLinkedRegistryInOrder) {
    EngineProcess engine;
    const Reply reply = engine.request({{"op", "info"}, {"id", 1}});
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.answer.at("bytes"), 0);
    const json& r = reply.result();
    // An exact count, so a new key in the answer has to be entered here: eleven are checked in
    // this test and the other four in the next.
    EXPECT_EQ(r.size(), 15u);
    EXPECT_EQ(r.at("audioRate"), 48000);
    EXPECT_EQ(r.at("clock"), "integer-timeline-frames/48000Hz");
    EXPECT_EQ(r.at("engine"), "vantrel-cpp");
    EXPECT_EQ(r.at("version"), "0.1.0");
    EXPECT_EQ(r.at("ffmpeg"), av_version_info());
    EXPECT_EQ(r.at("license"), avcodec_license());
    EXPECT_EQ(r.at("configuration"), avcodec_configuration());

    json decoders = json::array(), encoders = json::array(), demuxers = json::array(), muxers = json::array();
    void* it = nullptr;
    // The iterator must be null to start from the first entry. One pass fills both lists, and
    // since JSON arrays compare element by element, the engine has to report the registry's own
    // order.
    while (const AVCodec* c = av_codec_iterate(&it)) {
        if (av_codec_is_decoder(c)) decoders.push_back(c->name);
        if (av_codec_is_encoder(c)) encoders.push_back(c->name);
    }
    // The pointer holds the position of the walk that just ended, so it is cleared before another
    // registry is walked.
    it = nullptr;
    while (const AVInputFormat* f = av_demuxer_iterate(&it)) demuxers.push_back(f->name);
    it = nullptr;
    while (const AVOutputFormat* f = av_muxer_iterate(&it)) muxers.push_back(f->name);
    EXPECT_EQ(r.at("decoders"), decoders);
    EXPECT_EQ(r.at("encoders"), encoders);
    EXPECT_EQ(r.at("demuxers"), demuxers);
    EXPECT_EQ(r.at("muxers"), muxers);
    for (const auto& name : r.at("decoders")) {
        EXPECT_NE(avcodec_find_decoder_by_name(name.get<std::string>().c_str()), nullptr) << name;
    }
}

// The additions for front ends: protocol version, operations, clip kinds, encoder types.
TEST(EngineInfo, ReportsProtocolOperationsKindsAndEncoderTypes) {
    EngineProcess engine;
    // Kept by value, because the reply is a temporary that is gone after this statement.
    const json r = engine.request({{"op", "info"}}).result();
    EXPECT_EQ(r.at("protocol"), 1);

    // Every listed operation is one the loop knows (a guard or a result, never "unknown").
    const json operations = r.at("operations");
    EXPECT_EQ(operations, json({"info", "load", "frame", "audio", "export", "play", "pause", "playback_state",
                                "playback_frame", "close"}));
    for (const auto& op : operations) {
        // Close writes no answer, so a request for it would have nothing to read, and it would end
        // the engine needed below.
        if (op == "close") continue;
        EXPECT_NE(engine.request({{"op", op}}).error(), "unknown native engine operation") << op;
    }

    // Every listed kind loads without a reason; any other kind gives one.
    const json kinds = r.at("clipKinds");
    EXPECT_EQ(kinds, json({"video", "image", "gif", "text", "title", "audio"}));
    // Loads a one-frame document with a single clip of the given kind. The source path does not
    // exist and the load is still expected to succeed, so the verdict rests on the kind and not on
    // the file.
    auto load_kind = [&](const std::string& kind) {
        json clip = {{"id", "c"}, {"kind", kind}, {"start", 0}, {"duration", 1}, {"sourcePath", "/nonexistent"}};
        if (kind == "text" || kind == "title") clip["text"] = {{"text", "a"}};
        const json document = {{"timebase", {{"num", 30}, {"den", 1}}},
                               {"duration", 1},
                               {"tracks", {{{"id", "t"}, {"clips", {clip}}}}}};
        return engine.request({{"op", "load"}, {"width", 64}, {"height", 36}, {"document", document}});
    };
    for (const auto& kind : kinds) {
        const Reply reply = load_kind(kind.get<std::string>());
        ASSERT_TRUE(reply.ok()) << kind << ": " << reply.error();
        // Checked apart from ok, since a load can be answered with a result and still list clips
        // it does not support.
        EXPECT_EQ(reply.result().at("supported"), true) << kind;
    }
    // A reason is the clip's id, a colon and the kind.
    EXPECT_EQ(load_kind("sticker").result().at("unsupported"), json({"c: sticker"}));

    // One entry per encoder, with the media library's own type.
    const json& types = r.at("encoderTypes");
    ASSERT_TRUE(types.is_object());
    for (const auto& name : r.at("encoders")) {
        const AVCodec* codec = avcodec_find_encoder_by_name(name.get<std::string>().c_str());
        ASSERT_NE(codec, nullptr) << name;
        EXPECT_EQ(types.at(name.get<std::string>()), av_get_media_type_string(codec->type)) << name;
    }
    // These fixed names also require the build to contain both encoders, which the loop above
    // would not notice.
    EXPECT_EQ(types.at("mpeg4"), "video");
    EXPECT_EQ(types.at("aac"), "audio");
}

// A stream of hostile lines: every one is answered with one well-formed line, and the
// engine still works afterwards.
TEST(RequestLoop, SurvivesHostileInput) {
    std::vector<std::string> lines = {
        std::string(100000, '[') + std::string(100000, ']'),
        std::string(100000, '['),
        "{\"op\":\"info\",\"id\":" + std::string(400, '9') + "}",
        R"({"op":"frame","id":1e308})",
        R"({"op":"frame","id":-1e308})",
        R"({"op":"frame","id":18446744073709551615})",
        R"({"op":"frame","id":[1]})",
        R"({"op":"frame","frame":1e300,"id":{}})",
        R"({"op":null})",
        R"("just a string")",
        "{\"op\":\"" + std::string(20 * 1024 * 1024, 'x') + "\"}",
        "\x01\x02\x03",
        "\xC0\xAF",
    };
    // A fixed seed and plain remainders, not the library's distributions, give the same lines on
    // every run and platform.
    std::mt19937 rng(1234);
    for (int i = 0; i < 200; ++i) {
        std::string line(rng() % 64, ' ');
        for (auto& ch : line) {
            ch = static_cast<char>(rng() % 256);
            // A line feed would split the entry into two requests with two answers, and every
            // later read would be one answer behind.
            if (ch == '\n') ch = ' ';
        }
        lines.push_back(line);
    }
    // Made of characters that JSON uses, so these lines tend to get further into the parser than
    // random bytes do.
    const std::string alphabet = "{}[]\":,0123456789.eE-+ trufalsn\\u\"op\"info";
    for (int i = 0; i < 200; ++i) {
        std::string line;
        // The length is drawn once, from 0 to 47. An empty line is a valid entry, as it too is
        // answered with an error.
        for (std::size_t n = rng() % 48; n > 0; --n) line.push_back(alphabet[rng() % alphabet.size()]);
        lines.push_back(line);
    }
    EngineProcess engine;
    for (const auto& line : lines) {
        engine.send_raw(line + "\n");
        const std::string answer_line = engine.read_line();
        json answer;
        // Reports the offending answer in place of a bare exception, cut to 200 characters because
        // some of the lines sent are huge.
        ASSERT_NO_THROW(answer = json::parse(answer_line)) << answer_line.substr(0, 200);
        ASSERT_TRUE(answer.contains("ok"));
        ASSERT_EQ(answer.at("bytes"), 0);
    }
    const Reply reply = engine.request({{"op", "info"}, {"id", 99}});
    EXPECT_TRUE(reply.ok());
    // The id shows that this is the answer to the last request and not one left over from the
    // stream.
    EXPECT_EQ(reply.answer.at("id"), 99);
    EXPECT_EQ(engine.close_and_wait(), 0);
}

}  // namespace
}  // namespace vantrel::test

namespace vantrel::test {
namespace {

// Clip sources name local files: "pipe:0" must not read the engine's own request stream, nor
// may other protocols of the media library be reached.
TEST(RequestLoop, ClipSourcesAreLocalFilesOnly) {
    EngineProcess engine;
    for (const char* path : {"pipe:0", "tcp://127.0.0.1:9/x.mp4", "fd:0"}) {
        const json clip = {{"id", "c"}, {"kind", "video"}, {"start", 0}, {"duration", 10}, {"sourcePath", path}};
        const json document = {{"timebase", {{"num", 30}, {"den", 1}}},
                               {"duration", 10},
                               {"tracks", json::array({{{"clips", json::array({clip})}}})}};
        // The load succeeds for all three paths; the source is refused only when a frame is asked
        // for.
        ASSERT_TRUE(engine.request({{"op", "load"}, {"width", 64}, {"height", 36}, {"document", document}}).ok());
        const Reply frame = engine.request({{"op", "frame"}, {"id", 3}, {"frame", 0}});
        // "Protocol not found" for names of protocols left out, "Invalid argument" for the rest.
        EXPECT_TRUE(frame.error() == "open source: Protocol not found" || frame.error() == "open source: Invalid argument")
            << path << ": " << frame.error();
        // Had the clip been opened on the engine's standard input, it could have swallowed this
        // request. An answer with id 4 shows that the request stream is intact.
        EXPECT_EQ(engine.request({{"op", "info"}, {"id", 4}}).answer.at("id"), 4) << path;
    }
}

}  // namespace
}  // namespace vantrel::test
