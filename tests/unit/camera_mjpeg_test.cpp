// MJPEG frames of a camera decoded to BGRA: a picture the JPEG encoder made comes back close to
// its colours; a frame of another size, or bytes that are no JPEG, are refused.
#include "gui/gtk/camera.h"
#include "services/image-codecs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

using namespace kel;

TEST(CameraMjpeg, DecodesAtItsSizeOnly) {
    const uint32_t w = 16, h = 8;
    std::vector<uint32_t> picture(w * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) picture[y * w + x] = x < w / 2 ? 0xFFFF0000u : 0xFF0000FFu;
    EncodedBytes jpeg;
    ASSERT_EQ(image_jpeg_encode(picture.data(), w, h, &jpeg), ImageStatus::Ok);
    std::vector<uint32_t> out(w * h, 0);
    ASSERT_TRUE(camera_mjpeg_to_bgra(jpeg.data, jpeg.length, w, h, out.data()));
    auto near = [](uint32_t px, int r, int g, int b) {
        return std::abs(int((px >> 16) & 255) - r) < 24 && std::abs(int((px >> 8) & 255) - g) < 24 &&
               std::abs(int(px & 255) - b) < 24;
    };
    EXPECT_TRUE(near(out[0], 255, 0, 0)) << std::hex << out[0];
    EXPECT_TRUE(near(out[w - 1], 0, 0, 255)) << std::hex << out[w - 1];
    std::vector<uint32_t> other(32 * 8, 7);
    EXPECT_FALSE(camera_mjpeg_to_bgra(jpeg.data, jpeg.length, 32, 8, other.data()));
    EXPECT_EQ(other[0], 7u);   // untouched
    const uint8_t junk[] = {0xFF, 0xD8, 0xFF, 0x00, 1, 2, 3};
    EXPECT_FALSE(camera_mjpeg_to_bgra(junk, sizeof junk, w, h, out.data()));
    encoded_free(&jpeg);
}

} // namespace
