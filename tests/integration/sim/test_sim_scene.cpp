// The scene stripe must carry camera, time and PTZ position through JPEG
// compression and downscaling, and must not be "found" where there is none.
#include "Jpeg.h"
#include "Scene.h"

#include <gtest/gtest.h>

namespace corvane::sim {
namespace {

// ASSERT_TRUE leaves only this helper when no stripe was decoded, so the dereferences below stay
// valid and the caller goes on with its next check. Camera and time must match exactly; pan and
// tilt may be off by a rounding to one decimal.
void expectSame(const SceneInfo &want, const std::optional<SceneInfo> &got) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->camera, want.camera);
    EXPECT_EQ(got->timeMs, want.timeMs);
    EXPECT_NEAR(got->ptz.pan, want.ptz.pan, 0.051);
    EXPECT_NEAR(got->ptz.tilt, want.ptz.tilt, 0.051);
    EXPECT_NEAR(got->ptz.zoom, want.ptz.zoom, 0.0051);
}

TEST(SimScene, StripeSurvivesJpegAtEverySizeAndAfterDownscaling) {
    // 65535 is 2^16 - 1 and 281474976710655 is 2^48 - 1.
    const SceneInfo cases[] = {
        {1, 1765768800123, {0.0, 0.0, 1.0}},
        {65535, 281474976710655, {-180.0, -90.0, 100.0}},  // extremes of every field
        {7, 1000, {179.9, 20.5, 2.25}},
        {42, 1765768801999, {-33.3, -45.0, 8.0}},
    };
    const std::pair<unsigned, unsigned> sizes[] = {{64, 48}, {320, 240}, {352, 288}, {640, 360}, {1280, 720}};
    JpegEncoder encoder;
    for (const auto &[w, h] : sizes) {
        for (const auto &info : cases) {
            // expectSame fails on the same lines for each case, so the trace tells which size and
            // camera was being checked.
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " camera " +
                         std::to_string(info.camera));
            YuvPicture picture = renderScene(w, h, info, "Lobby Entrance");
            expectSame(info, decodeStripe(picture.y.data(), w, h, w));
            expectSame(info, decodeStripeFromJpeg(encoder.encode(picture, 5)));
            // Halving 64x48 would leave a picture 32 pixels wide, so that size skips the
            // downscaling check.
            if (w >= 128) expectSame(info, decodeStripeFromJpeg(encoder.encode(downscaleHalf(picture), 5)));
        }
    }
}

TEST(SimScene, PtzPositionChangesThePictureBelowTheStripe) {
    SceneInfo a{3, 1765768800000, {0.0, 0.0, 1.0}};
    SceneInfo b = a;
    b.ptz.pan = 25.0;
    YuvPicture pa = renderScene(320, 240, a, "PTZ");
    YuvPicture pb = renderScene(320, 240, b, "PTZ");
    // Compare the lower half only: the text and stripe differ anyway.
    size_t differing = 0;
    for (size_t i = pa.y.size() / 2; i < pa.y.size(); ++i) differing += pa.y[i] != pb.y[i];
    // The sum counts changed luma samples. For 76800 samples more than 3840 must differ, a tenth
    // of the half that is compared.
    EXPECT_GT(differing, pa.y.size() / 20);
}

TEST(SimScene, NoStripeIsFoundInOtherPictures) {
    YuvPicture flat;
    flat.allocate(320, 240);
    EXPECT_FALSE(decodeStripe(flat.y.data(), 320, 240, 320).has_value());
    std::fill(flat.y.begin(), flat.y.end(), 235);
    EXPECT_FALSE(decodeStripe(flat.y.data(), 320, 240, 320).has_value());

    // One flipped block breaks the check sum.
    SceneInfo info{5, 123456789, {1.0, 2.0, 3.0}};
    YuvPicture picture = renderScene(320, 240, info, "X");
    const unsigned side = 320 / kStripeColumns;
    // Inverts the block in column 20 of the stripe. XOR with 0xFF turns a sample v into 255 - v,
    // so 16 becomes 239 and dark swaps with bright.
    for (unsigned y = 0; y < side; ++y) {
        for (unsigned x = 20 * side; x < 21 * side; ++x) picture.y[y * 320 + x] ^= 0xFF;
    }
    EXPECT_FALSE(decodeStripe(picture.y.data(), 320, 240, 320).has_value());
    EXPECT_FALSE(decodeStripeFromJpeg("not a jpeg").has_value());
}

}  // namespace
}  // namespace corvane::sim
