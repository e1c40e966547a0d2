// Synthetic camera pictures. Each picture shows the camera's name, the
// time and the PTZ position in readable digits over a view of a virtual
// world that moves with the PTZ head, plus a stripe of black and white
// blocks across the top that encodes the same facts for machines. The
// stripe survives JPEG and H.264 compression and scaling, so a test can
// decode any received frame and check what it got.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::sim {

struct PtzPosition {
    double pan = 0.0;   // degrees, -180 to 180, carried in tenths
    double tilt = 0.0;  // degrees, -90 to 90, carried in tenths
    double zoom = 1.0;  // 1 = widest view, carried in hundredths
};

struct SceneInfo {
    uint16_t camera = 0;  // camera number of the scenario
    int64_t timeMs = 0;   // milliseconds since the epoch, 48 bits carried
    PtzPosition ptz;
};

// Planar YUV 4:2:0 with tight strides (width, width / 2).
struct YuvPicture {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<uint8_t> y, u, v;
    void allocate(unsigned w, unsigned h);
};

// Width and height must be even and at least 64 x 48.
YuvPicture renderScene(unsigned width, unsigned height, const SceneInfo &info, const std::string &name);

// Halves both dimensions (box filter), keeping them even.
YuvPicture downscaleHalf(const YuvPicture &picture);

// The stripe geometry: 32 columns by 4 rows of square blocks whose side is
// width / 32, starting at the top-left corner.
constexpr unsigned kStripeColumns = 32;
constexpr unsigned kStripeRows = 4;

// Reads the stripe from a luma plane; nullopt when no valid stripe is there.
std::optional<SceneInfo> decodeStripe(const uint8_t *luma, unsigned width, unsigned height,
                                      std::size_t stride);

}  // namespace corvane::sim
