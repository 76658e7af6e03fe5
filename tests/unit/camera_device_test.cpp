// The camera's capture layer without a display: frame conversions, and the handover of frames
// between the capture thread and the GUI thread (arm, disarm, grab, take, preview, stop) hammered
// with a fake device that makes frames as fast as it can. Every frame the GUI side takes must be
// one whole frame (its band of rows one grey level), never parts of two. This file is also built
// alone under ThreadSanitizer (kel_test_camera_tsan), where the same cases check the threads'
// accesses themselves.
#include "gui/gtk/camera-device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace kel;

uint32_t channel(uint32_t px, int shift) { return (px >> shift) & 0xFF; }

void expect_near_rgb(uint32_t px, int r, int g, int b, int tolerance) {
    EXPECT_NEAR(int(channel(px, 16)), r, tolerance);
    EXPECT_NEAR(int(channel(px, 8)), g, tolerance);
    EXPECT_NEAR(int(channel(px, 0)), b, tolerance);
    EXPECT_EQ(channel(px, 24), 0xFFu);
}

TEST(CameraConvert, YuyvLimitedRange) {
    struct Case {
        uint8_t y, u, v;
        int r, g, b;
    } cases[] = {
        {16, 128, 128, 0, 0, 0},        // black
        {235, 128, 128, 255, 255, 255}, // white
        {126, 128, 128, 128, 128, 128}, // mid grey
        {81, 90, 240, 255, 0, 0},       // red
        {145, 54, 34, 0, 255, 0},       // green
        {41, 240, 110, 0, 0, 255},      // blue
    };
    for (const Case& c : cases) {
        // two pixels sharing U and V; the second one's Y is the first one's
        uint8_t src[4] = {c.y, c.u, c.y, c.v};
        uint32_t out[2];
        camera_yuyv_to_bgra(src, 4, 2, 1, out);
        expect_near_rgb(out[0], c.r, c.g, c.b, 2);
        expect_near_rgb(out[1], c.r, c.g, c.b, 2);
    }
}

TEST(CameraConvert, YuyvRowsFollowTheStride) {
    // two rows of one pixel pair, 8 bytes apart: the padding is skipped
    uint8_t src[16] = {16, 128, 235, 128, 9, 9, 9, 9, 235, 128, 16, 128, 9, 9, 9, 9};
    uint32_t out[4];
    camera_yuyv_to_bgra(src, 8, 2, 2, out);
    expect_near_rgb(out[0], 0, 0, 0, 1);
    expect_near_rgb(out[1], 255, 255, 255, 1);
    expect_near_rgb(out[2], 255, 255, 255, 1);
    expect_near_rgb(out[3], 0, 0, 0, 1);
}

TEST(CameraConvert, RgbAndBgrBytes) {
    uint8_t src[8] = {10, 20, 30, 40, 50, 60, 0, 0};   // two pixels and padding to a stride of 8
    uint32_t out[2];
    camera_rgb24_to_bgra(src, 8, 2, 1, false, out);
    EXPECT_EQ(out[0], 0xFF0A141Eu);
    EXPECT_EQ(out[1], 0xFF28323Cu);
    camera_rgb24_to_bgra(src, 8, 2, 1, true, out);
    EXPECT_EQ(out[0], 0xFF1E140Au);
}

TEST(CameraFake, PatternAndNumber) {
    std::vector<uint8_t> rgb;
    camera_fake_frame(300, rgb);
    std::vector<uint32_t> px(CAMERA_FAKE_WIDTH * CAMERA_FAKE_HEIGHT);
    camera_rgb24_to_bgra(rgb.data(), CAMERA_FAKE_WIDTH * 3, CAMERA_FAKE_WIDTH, CAMERA_FAKE_HEIGHT, false, px.data());
    EXPECT_EQ(px[0], 0xFFFFFFFFu);                          // white bar
    EXPECT_EQ(px[CAMERA_FAKE_WIDTH / 8 * 5], 0xFFFF0000u);  // red bar
    EXPECT_EQ(px[CAMERA_FAKE_WIDTH - 1], 0xFF000000u);      // black bar
    EXPECT_EQ(px.back(), 0xFF2C2C2Cu);                      // band: 300 mod 256 = 44
}

TEST(CameraDevices, FakeCountStalledAndLimit) {
    setenv("KEL_FAKE_CAMERA", "11", 1);
    setenv("KEL_FAKE_CAMERA_STALLED", "2", 1);
    std::vector<CameraInfo> found = camera_devices();
    ASSERT_EQ(found.size(), CAMERA_MAX_DEVICES);   // a ninth device is not listed
    EXPECT_EQ(found[0].name, "Fake Camera 1");
    EXPECT_FALSE(found[0].stalled);
    EXPECT_TRUE(found[1].stalled);
    setenv("KEL_FAKE_CAMERA", "0", 1);
    EXPECT_TRUE(camera_devices().empty());
    unsetenv("KEL_FAKE_CAMERA");
    unsetenv("KEL_FAKE_CAMERA_STALLED");
}

// The grey level of a frame's band, or -1 when the band is not one level (a torn frame).
int band_level(const std::vector<uint32_t>& px) {
    const uint32_t w = CAMERA_FAKE_WIDTH, h = CAMERA_FAKE_HEIGHT;
    if (px.size() != size_t(w) * h) return -2;
    uint32_t first = px[size_t(h - CAMERA_FAKE_BAND) * w];
    for (size_t i = size_t(h - CAMERA_FAKE_BAND) * w; i < px.size(); ++i)
        if (px[i] != first) return -1;
    if (px[0] != 0xFFFFFFFFu) return -1;   // the bars above are the pattern's
    return int(first & 0xFF);
}

struct Notices {
    std::atomic<int> count{0};
};
void count_notice(void* context) { static_cast<Notices*>(context)->count.fetch_add(1); }

CameraInfo fast_fake(bool stalled = false) {
    CameraInfo c;
    c.name = "fake";
    c.stalled = stalled;
    c.period_ms = 0;
    return c;
}

TEST(CameraHandover, FirstFrameIsHandedOverArmed) {
    CameraCapture c;
    Notices n;
    std::string error;
    ASSERT_TRUE(c.start(fast_fake(), count_notice, &n, &error));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<uint32_t> frame;
    while (!c.take_ready(frame) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(band_level(frame), 1);   // the first frame, numbered 1
    EXPECT_EQ(c.state.load(), CAM_IDLE);
    c.stop();
    EXPECT_FALSE(c.running());
}

TEST(CameraHandover, StalledDeviceGivesNothing) {
    CameraCapture c;
    std::string error;
    ASSERT_TRUE(c.start(fast_fake(true), nullptr, nullptr, &error));
    std::vector<uint32_t> frame;
    EXPECT_FALSE(c.grab(frame, 0.05));
    EXPECT_TRUE(frame.empty());
    EXPECT_EQ(c.state.load(), CAM_IDLE);   // disarmed
    EXPECT_EQ(c.preview(), nullptr);
}

// Rounds of start, then the GUI side's every move in turn, then stop; frames arrive without pause.
TEST(CameraHandover, StressArmDisarmGrabStop) {
    int rounds = std::getenv("KEL_CAMERA_STRESS_ROUNDS") ? std::atoi(std::getenv("KEL_CAMERA_STRESS_ROUNDS")) : 40;
    int grabbed = 0, previews = 0;
    for (int round = 0; round < rounds; ++round) {
        CameraCapture c;
        Notices n;
        std::string error;
        ASSERT_TRUE(c.start(fast_fake(), count_notice, &n, &error));
        std::vector<uint32_t> frame;
        for (int i = 0; i < 60; ++i) {
            switch (i % 4) {
            case 0:   // arm, then disarm at once (the thread may be copying: wait it out)
            {
                c.state.store(CAM_ARMED);
                uint32_t armed = CAM_ARMED;
                if (!c.state.compare_exchange_strong(armed, CAM_IDLE))
                    while (c.state.load() == CAM_BUSY) std::this_thread::yield();
                if (c.take_ready(frame)) ASSERT_GE(band_level(frame), 0);
                c.state.store(CAM_IDLE);
                break;
            }
            case 1:   // a grab
                if (c.grab(frame, 1.0)) {
                    int level = band_level(frame);
                    ASSERT_GE(level, 0) << "a torn frame";
                    ++grabbed;
                }
                break;
            case 2:   // a notice answered: a ready frame taken
                c.notice_taken();
                if (c.take_ready(frame)) ASSERT_GE(band_level(frame), 0);
                break;
            default:   // the preview
                if (const std::vector<uint32_t>* p = c.preview()) {
                    ASSERT_GE(band_level(*p), 0) << "a torn preview";
                    ++previews;
                }
                break;
            }
        }
        c.stop();   // joined: nothing is posted after this
        int after = n.count.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(n.count.load(), after);
        EXPECT_EQ(c.state.load(), CAM_IDLE);
    }
    EXPECT_GT(grabbed, 0);
    EXPECT_GT(previews, 0);
}

} // namespace
