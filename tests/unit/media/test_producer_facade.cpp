// The producer facade: choice of implementation by URL text, forwarding, and
// the behaviour without an implementation.
#include <gtest/gtest.h>

#include "MediaTestSupport.h"
#include "media/MediaStreamProducer.h"

namespace corvane::media::test {
namespace {

// Pins how the text of a stream URL becomes a producer kind, and what the facade does with that
// kind. The table goes through producerKindForUrl alone; the later tests hand MediaStreamProducer
// a factory lambda, so that the constructor's choice and arguments can be captured and the object
// it built examined through impl(). With a known scheme, calls travel from the facade to that
// implementation. With an unknown one there is no implementation, and the handler gets one STOPPED
// state. The last test covers the hex form of the stream configuration and needs no facade.
TEST(ProducerFacade, TheSchemeAtTheStartDecides) {
    struct Case {
        const char *url;
        ProducerKind kind;
    };
    const std::vector<Case> cases = {
        {"rtsp://127.0.0.1:554/live?cam=1", ProducerKind::Rtsp},
        {"rtsps://127.0.0.1/live", ProducerKind::Rtsp},
        {"http://127.0.0.1/mjpeg", ProducerKind::Http},
        {"file:///tmp/clip.mp4", ProducerKind::File},
        // Another URL further on picks nothing: not inside a query, not
        // after leading text.
        {"rtsp://127.0.0.1/live?next=http://127.0.0.2/x", ProducerKind::Rtsp},
        {"rtsp://127.0.0.1/live?f=file:///etc/passwd", ProducerKind::Rtsp},
        {"see rtsp://127.0.0.1/a", ProducerKind::None},
        {"x-file:///tmp/clip.mp4", ProducerKind::None},
        {" rtsp://127.0.0.1/a", ProducerKind::None},
        {"javascript:alert(1)//rtsp://127.0.0.1/a", ProducerKind::None},
        // The motion-JPEG producer speaks no TLS.
        {"https://127.0.0.1/mjpeg", ProducerKind::None},
        {"RTSP://127.0.0.1/live", ProducerKind::None},
        {"rtsp:/127.0.0.1/live", ProducerKind::None},
        {"udp://127.0.0.1:5000", ProducerKind::None},
        {"", ProducerKind::None},
    };
    for (const auto &c : cases) EXPECT_EQ(producerKindForUrl(c.url), c.kind) << c.url;
}

// Records what the facade forwards.
class RecordingProducer : public NullProducer {
  public:
    using NullProducer::NullProducer;
    // The overrides note their name and argument without calling NullProducer, so calls holds the
    // exact order in which the facade passed them on.
    void open() override { calls.push_back("open"); }
    void play() override { calls.push_back("play"); }
    void pause() override { calls.push_back("pause"); }
    void teardown() override { calls.push_back("teardown"); }
    void setPlayDirection(int d) override { calls.push_back("direction " + std::to_string(d)); }
    void setStepMode(bool on) override { calls.push_back(std::string("step ") + (on ? "1" : "0")); }
    // std::to_string prints a float with six decimals, so 2.0f is recorded as "speed 2.000000".
    void setSpeed(float s) override { calls.push_back("speed " + std::to_string(s)); }
    void setJitterBufferLen(unsigned ms) override { calls.push_back("jitter " + std::to_string(ms)); }
    std::vector<std::string> calls;
};

TEST(ProducerFacade, BuildsTheChosenKindWithItsParametersAndForwards) {
    RecordingHandler handler;
    ProducerKind madeKind = ProducerKind::None;
    ProducerParams made;
    // The lambda runs inside the facade's constructor and writes through references, so both
    // variables can be checked as soon as the constructor returns.
    ProducerFactory factory = [&](ProducerKind kind, const ProducerParams &p) {
        madeKind = kind;
        made = p;
        return std::make_unique<RecordingProducer>(p.handler);
    };
    // After the URL come cache size, stream tag, TCP flag and jitter buffer length; 64u << 20 is
    // 67108864.
    MediaStreamProducer producer(&handler, "rtsp://127.0.0.1/live", 64u << 20, 7, true, 2000, factory);
    EXPECT_EQ(madeKind, ProducerKind::Rtsp);
    EXPECT_EQ(made.handler, &handler);
    EXPECT_EQ(made.url, "rtsp://127.0.0.1/live");
    EXPECT_EQ(made.cacheSize, 64u << 20);
    EXPECT_EQ(made.streamTag, 7u);
    EXPECT_TRUE(made.streamOverTCP);
    EXPECT_EQ(made.jitterBufferLen, 2000u);

    producer.open();
    producer.play();
    producer.setPlayDirection(-1);
    producer.setStepMode(true);
    producer.setSpeed(2.0f);
    producer.setJitterBufferLen(500);
    // RecordingProducer does not override this call or moveToTimestamp, so neither adds to calls;
    // their effect is read below from decoderMode(), pixelFormat() and jumps.
    producer.enableDecoding(2, PIXEL_FORMAT_RGBA);
    producer.moveToTimestamp(1700000000);
    producer.pause();
    producer.teardown();
    // The downcast holds because the factory above returns nothing but a RecordingProducer.
    auto *impl = static_cast<RecordingProducer *>(producer.impl());
    EXPECT_EQ(impl->calls, (std::vector<std::string>{"open", "play", "direction -1", "step 1",
                                                     "speed 2.000000", "jitter 500", "pause", "teardown"}));
    EXPECT_EQ(impl->decoderMode(), 2u);
    EXPECT_EQ(impl->pixelFormat(), PIXEL_FORMAT_RGBA);
    ASSERT_EQ(impl->jumps.size(), 1u);
    // The test passed only the time, so the true in the pair was supplied on the way to the
    // implementation.
    EXPECT_EQ(impl->jumps[0], std::make_pair(1700000000, true));
    EXPECT_TRUE(handler.states().empty());
}

TEST(ProducerFacade, UnknownSchemeReportsStoppedOnceAndDoesNothing) {
    RecordingHandler handler;
    int factoryCalls = 0;
    ProducerFactory factory = [&](ProducerKind, const ProducerParams &) {
        ++factoryCalls;
        return std::unique_ptr<MediaStreamProducerImpl>();
    };
    MediaStreamProducer producer(&handler, "RTSP://127.0.0.1/live", 0, 0, false, 0, factory);
    // The upper-case scheme maps to ProducerKind::None, as in the table above, and for that kind
    // the factory is not even asked.
    EXPECT_EQ(factoryCalls, 0);
    EXPECT_EQ(producer.impl(), nullptr);
    producer.open();
    producer.play();
    producer.setSpeed(2.0f);
    producer.teardown();
    auto st = handler.states();
    // Construction and four calls yield a single report; the check comes after all of them, so it
    // does not fix which one sends it.
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].state, STOPPED);
    EXPECT_EQ(st[0].code, 10003);
}

TEST(ProducerFacade, StreamInfoConfigFromHex) {
    StreamInfo info;
    // Two digits make one byte and their case does not matter: 12, 10, aB.
    EXPECT_TRUE(info.setConfigFromHex("1210aB"));
    EXPECT_EQ(info.config, (std::vector<uint8_t>{0x12, 0x10, 0xAB}));
    // Three digits leave half a byte over. The failure also empties config, so the bytes of the
    // previous call do not survive.
    EXPECT_FALSE(info.setConfigFromHex("123"));
    EXPECT_TRUE(info.config.empty());
    EXPECT_FALSE(info.setConfigFromHex("zz"));
}

}  // namespace
}  // namespace corvane::media::test
