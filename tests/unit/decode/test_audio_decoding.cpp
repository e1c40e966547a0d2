// The audio stage with FAAD2 on AAC encoded by the test: set-up from the
// configuration bytes, PCM frames, the channel-count rules, the in-band
// header inside a data element, pass-through of other codecs and pausing.
#include <gtest/gtest.h>

#include <neaacdec.h>

#include <cstring>
#include <memory>

#include "DecodeTestSupport.h"
#include "decode/AudioFrameConsumer.h"

namespace corvane::media::test {
namespace {

// Drives the audio stage from the compressed payload to what the owner receives, and checks the
// PCM, times, stream description and log text. Each test gets its description from the helper
// below and passes it to an AudioStage, which creates the consumer and registers it as the
// controller's audio sink. Payloads then go in through add() and come out in the fixture's
// RecordingOwner. Delivery happens inside the add() call, so the tests read the results straight
// away without waiting. The fixture has to be declared before the stage, because the stage keeps a
// reference to it and uses it again on destruction.
StreamInfo *audioInfo(const std::string &codec, const Bytes &config, uint32_t rate, uint32_t channels) {
    auto *info = new StreamInfo;
    info->mediaType = 0;
    info->codecName = codec;
    info->config = config;
    info->sampleRate = rate;
    info->channels = channels;
    info->bitsPerSample = rate == 8000 && channels == 1 ? 8 : 16;
    return info;
}

struct AudioStage {
    // A failed creation leaves consumer null and registers nothing, so a test can inspect the
    // error. With the default mode 2 AAC is decoded; mode 0 passes it through.
    AudioStage(DecodeFixture &f, StreamInfo *info, unsigned mode = 2)
        : fx(f), consumer(AudioFrameConsumer::createNew(*f.env, &f.controller, 1 << 16, mode, info)) {
        if (consumer) f.controller.addSink(consumer.get(), AudioVideoPlaybackController::AUDIO_SINK);
    }
    // The body runs before the members are destroyed, so the sink is taken off the controller
    // while the consumer still exists.
    ~AudioStage() {
        if (consumer) fx.controller.removeSink(consumer.get());
    }
    // Needs a created consumer: it is used without a null check, so tests assert it first.
    void add(const Bytes &b, Micros t) {
        consumer->addData(b.data(), static_cast<unsigned>(b.size()), fromMicros(t));
    }
    DecodeFixture &fx;
    std::unique_ptr<AudioFrameConsumer> consumer;
};

constexpr Micros kT0 = 1700000000LL * kMicrosPerSecond;

TEST(AudioInit, ConfigurationProblemsFailCreation) {
    // In the configuration the first five bits are the object type and the next four the sampling
    // index. 0x17 0x80 reads 00010 1111 0000000: type 2, then index 15, which calls for an
    // explicit 24-bit rate where only 7 bits are left.
    struct Case {
        const char *name;
        Bytes config;
        const char *message;
    } cases[] = {
        {"no configuration", {}, "Cannot initialize decoding facility (No configuration data provided)"},
        {"object type 0", {0x00, 0x00}, "Cannot initialize decoding facility"},
        {"sampling index 15 without rate", {0x17, 0x80}, "Cannot initialize decoding facility"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DecodeFixture f;
        AudioStage s(f, audioInfo("MPEG4-GENERIC", c.config, 44100, 2));
        EXPECT_EQ(s.consumer, nullptr);
        // The whole message is compared: only the empty configuration adds a reason in brackets.
        EXPECT_EQ(std::string(f.env->getResultMsg()), c.message);
        // A stage that could not be created must not have announced a stream.
        EXPECT_TRUE(f.owner.streams().empty());
    }
}

TEST(AudioDecoding, AacIsAnnouncedAndDeliveredAs16BitPcm) {
    struct Case {
        int rate;
        int encoded;   // channels in the stream
        int channels;  // channels the decoder gives
    } cases[] = {
        {44100, 2, 2},
        {48000, 6, 6},
        // Mono may carry parametric stereo without saying so; the decoder
        // gives two channels and announces them, so the PCM still matches.
        {16000, 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.encoded) + " channels");
        EncodedAudio a = encodeAac({c.rate, c.encoded, 6, false});
        DecodeFixture f;
        // The description announces what the network carries; the decoder's
        // figures replace it.
        AudioStage s(f, audioInfo("MPEG4-GENERIC", a.config, 90000, 0));
        ASSERT_NE(s.consumer, nullptr) << f.env->getResultMsg();
        auto streams = f.owner.streams();
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams[0].bitsPerSample, 16u);
        EXPECT_EQ(streams[0].sampleRate, static_cast<uint32_t>(c.rate));
        EXPECT_EQ(streams[0].channels, static_cast<uint32_t>(c.channels));
        EXPECT_EQ(countOf(f.owner.logText(), "Audio decoder has inited (rate:" + std::to_string(c.rate) +
                                                 ", channels:" + std::to_string(c.channels) + ")\n"),
                  1u);

        // 23 ms is about one block of 1024 samples at 44100 Hz (23.2 ms). The other rates get the
        // same spacing, which does no harm as this test checks no times.
        for (size_t n = 0; n < a.payloads.size(); ++n)
            s.add(a.payloads[n], kT0 + static_cast<Micros>(n) * 23000);
        auto frames = f.owner.frames();
        ASSERT_GE(frames.size(), a.payloads.size() - 1);  // the decoder may hold back the first block
        // Two bytes per sample and channel, so 12 for six channels; a stereo block of 1024 samples
        // is then 4096 bytes.
        const size_t bytesPerPeriod = 2 * static_cast<size_t>(c.channels);
        double energy = 0;
        for (const Delivered &d : frames) {
            EXPECT_EQ(d.linesize[0], static_cast<uint32_t>(a.frameSamples) * bytesPerPeriod);
            EXPECT_EQ(d.plane0.size(), d.linesize[0]);
            // Interleaved PCM fills plane 0 alone, and width 0 marks the frame as not being a
            // picture.
            EXPECT_EQ(d.data[1], nullptr);
            EXPECT_EQ(d.width, 0u);
            EXPECT_EQ(d.info.bitsPerSample, 16u);
            for (size_t k = 0; k + 1 < d.plane0.size(); k += 2) {
                int16_t v = 0;
                std::memcpy(&v, &d.plane0[k], 2);
                energy += static_cast<double>(v) * v;
            }
        }
        // A half-scale tone, not silence.
        double rms = std::sqrt(energy / (frames.size() * a.frameSamples * c.channels));
        // A half-scale sine has an RMS near 11585 (16384 / sqrt 2), so 3000 leaves a wide margin
        // for a quiet start and coding loss.
        EXPECT_GT(rms, 3000.0);
    }
}

// Each frame holds its own copy of what the decoder gave for its payload,
// still intact after later payloads were decoded (the decoder reuses its
// output buffer).
TEST(AudioDecoding, EachFrameKeepsItsOwnSamples) {
    EncodedAudio a = encodeAac({44100, 2, 6, false});
    std::vector<Bytes> expected;
    {
        // A second decoder, used directly with the same configuration and output format, gives the
        // reference blocks.
        NeAACDecHandle h = NeAACDecOpen();
        ASSERT_NE(h, nullptr);
        Bytes config = a.config;
        unsigned long rate = 0;
        unsigned char channels = 0;
        ASSERT_GE(
            NeAACDecInit2(h, config.data(), static_cast<unsigned long>(config.size()), &rate, &channels), 0);
        NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(h);
        cfg->outputFormat = FAAD_FMT_16BIT;
        NeAACDecSetConfiguration(h, cfg);
        // Taken by value because the decoder wants a pointer to non-const bytes.
        for (Bytes p : a.payloads) {
            NeAACDecFrameInfo info{};
            auto *out = static_cast<uint8_t *>(
                NeAACDecDecode(h, &info, p.data(), static_cast<unsigned long>(p.size())));
            // A call that yields no samples adds no block, so the list lines up with the delivered
            // frames. `samples` already counts all channels, hence only the factor 2 for bytes.
            if (info.error == 0 && info.samples > 0 && out != nullptr)
                expected.emplace_back(out, out + info.samples * 2);
        }
        NeAACDecClose(h);
    }
    DecodeFixture f;
    AudioStage s(f, audioInfo("MPEG4-GENERIC", a.config, 44100, 2));
    ASSERT_NE(s.consumer, nullptr);
    for (size_t n = 0; n < a.payloads.size(); ++n) s.add(a.payloads[n], kT0 + static_cast<Micros>(n) * 23000);
    auto frames = f.owner.frames();
    ASSERT_EQ(frames.size(), expected.size());
    // Also guarantees that frames 1 and 2, compared at the end, exist.
    ASSERT_GE(frames.size(), 4u);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].plane0, expected[i]);  // as delivered
        // The frames are still held by the frame cache: their memory still
        // holds their own samples.
        ASSERT_EQ(frames[i].linesize[0], expected[i].size());
        // plane0 was copied on delivery, whereas data[0] points to the frame's own memory and is
        // read only now, after all payloads were decoded.
        EXPECT_EQ(Bytes(frames[i].data[0], frames[i].data[0] + frames[i].linesize[0]), expected[i]);
    }
    EXPECT_NE(frames[1].plane0, frames[2].plane0);  // a tone, not the same block over and over
}

TEST(AudioDecoding, SevenChannelsAreRefused) {
    // The program config element is needed because AAC's channel configuration 7 means eight
    // channels; seven have no number of their own.
    EncodedAudio a = encodeAac({48000, 7, 4, true});
    DecodeFixture f;
    AudioStage s(f, audioInfo("MPEG4-GENERIC", a.config, 48000, 7));
    // Creation succeeds with seven channels; the refusal comes with the decoded blocks.
    ASSERT_NE(s.consumer, nullptr) << f.env->getResultMsg();
    for (const Bytes &p : a.payloads) s.add(p, kT0);
    EXPECT_TRUE(f.owner.frames().empty());
    // One message fewer than payloads is accepted, as the first block may yield no output.
    EXPECT_GE(countOf(f.owner.logText(), "Invalid channels count: 7\n"), a.payloads.size() - 1);
}

TEST(AudioDecoding, HeaderInADataElementTimesTheFrame) {
    EncodedAudio a = encodeAac({44100, 2, 4, false});
    DecodeFixture f(/*serverVersion=*/310);
    AudioStage s(f, audioInfo("MPEG4-GENERIC", a.config, 44100, 2));
    ASSERT_NE(s.consumer, nullptr);
    auto text = [](const std::string &t) { return Bytes(t.begin(), t.end() + 1); };  // with its NUL
    // All four payloads arrive at kT0, so any other time on a frame must come from its header.
    s.add(prependDataElement(a.payloads[0], text("QNTime: 1700000200.500000")), kT0);
    s.add(prependDataElement(a.payloads[1], text("QNTime: 1700000200.523000;Size: 9;ObjsSize: 0")), kT0);
    s.add(prependDataElement(a.payloads[2], text("QNTime: garbled")), kT0);
    s.add(a.payloads[3], kT0);  // the server sends headers, this one has none
    std::string log = f.owner.logText();
    EXPECT_EQ(countOf(log, "Unexpected extra headers (QNTime: garbled) Skiping..\n"), 1u);
    EXPECT_EQ(countOf(log, "Frame does not have extra headers. Skiping..\n"), 1u);
    auto frames = f.owner.frames();
    ASSERT_GE(frames.size(), 1u);
    // The first block may be held back by the decoder; whatever comes out
    // carries its own header's time.
    Micros last = toMicros(frames.back().time);
    // This is the second payload's header time. Had the third or fourth been delivered with its
    // arrival time, the last frame would be 200.523 s earlier.
    EXPECT_EQ(last, 1700000200LL * kMicrosPerSecond + 523000);
    for (const Delivered &d : frames) EXPECT_EQ(d.linesize[0], static_cast<uint32_t>(a.frameSamples) * 4);
}

TEST(AudioDecoding, DamagedAacIsDroppedAndTheStreamGoesOn) {
    EncodedAudio a = encodeAac({44100, 2, 8, false});
    DecodeFixture f;
    AudioStage s(f, audioInfo("MPEG4-GENERIC", a.config, 44100, 2));
    ASSERT_NE(s.consumer, nullptr);
    for (size_t n = 0; n < 4; ++n) s.add(a.payloads[n], kT0 + static_cast<Micros>(n));
    // Counted after four good payloads, so a held-back first block does not upset the comparisons
    // below.
    size_t before = f.owner.frames().size();
    // Takes the place of payload 4 at the same length, so only the content is wrong.
    Bytes garbage(a.payloads[4].size(), 0xFF);
    s.add(garbage, kT0 + 4);
    EXPECT_EQ(f.owner.frames().size(), before);
    EXPECT_NE(f.owner.logText().find("Decode error: "), std::string::npos);
    for (size_t n = 5; n < a.payloads.size(); ++n) s.add(a.payloads[n], kT0 + static_cast<Micros>(n));
    // One frame for each payload from index 5 on: the first one after the damage already has to
    // decode.
    EXPECT_EQ(f.owner.frames().size(), before + a.payloads.size() - 5);
}

TEST(AudioDecoding, OtherCodecsPassThroughUndecoded) {
    // No case has configuration bytes. For AAC that works only because mode 0 creates no decoder;
    // in mode 2 an empty configuration fails creation.
    struct Case {
        const char *codec;
        unsigned mode;
        uint32_t rate, channels, bits;
    } cases[] = {
        {"PCMU", 2, 8000, 1, 8},
        {"PCMA", 3, 8000, 1, 8},
        {"MPEG4-GENERIC", 0, 44100, 2, 16},  // decoding off: AAC stays compressed
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.codec);
        DecodeFixture f;
        AudioStage s(f, audioInfo(c.codec, {}, c.rate, c.channels), c.mode);
        ASSERT_NE(s.consumer, nullptr);
        EXPECT_FALSE(s.consumer->decoding());
        ASSERT_EQ(f.owner.streams().size(), 1u);
        EXPECT_EQ(f.owner.streams()[0].bitsPerSample, c.bits);
        Bytes payload(160);
        // 7 is odd, so the 160 values are all different modulo 256 (i = 37 gives 259, stored as
        // 3), and a shifted or shortened copy would show.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
        s.add(payload, kT0 + 20000);
        auto frames = f.owner.frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].plane0, payload);
        EXPECT_EQ(frames[0].linesize[0], 160u);
        EXPECT_EQ(toMicros(frames[0].time), kT0 + 20000);
        EXPECT_EQ(frames[0].info.bitsPerSample, c.bits);
    }
}

TEST(AudioDecoding, PausedStreamsDeliverNothing) {
    DecodeFixture f;
    AudioStage s(f, audioInfo("PCMU", {}, 8000, 1));
    ASSERT_NE(s.consumer, nullptr);
    Bytes payload(160, 0x55);
    s.add(payload, kT0);
    f.controller.setPaused(true);
    // Cached but not delivered: the cache ends up with two frames while the owner has one.
    s.add(payload, kT0 + 20000);
    // Played again from the cache while paused: still silent.
    Cache::CACHE_STATUS st = Cache::NO_FRAME;
    MediaFramePtr cached = f.controller.cache().tail(&st);
    ASSERT_TRUE(cached);
    // Handed straight to the consumer with delivery requested, yet the pause still holds it back.
    s.consumer->playFrame(cached, true);
    EXPECT_EQ(f.owner.frames().size(), 1u);
    EXPECT_EQ(f.controller.cache().frameCount(), 2u);
    f.controller.setPaused(false);
    s.consumer->playFrame(cached, true);
    s.consumer->playFrame(cached, false);  // kept, not delivered
    // The one from before the pause plus the one replayed with `true` after it.
    EXPECT_EQ(f.owner.frames().size(), 2u);
}

}  // namespace
}  // namespace corvane::media::test
