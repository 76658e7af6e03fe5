// Video capture devices and the capture thread of a camera face.
//
// Devices are the V4L2 nodes /dev/video0, /dev/video1 ... that offer video capture, in number
// order, named by their card name, at most 8. With KEL_FAKE_CAMERA=n set, n fake devices stand in
// for them ("Fake Camera 1" ...): each makes numbered frames of a fixed pattern, or none at all
// when its number is the one KEL_FAKE_CAMERA_STALLED names, and goes through the same thread,
// conversion and handover as a real device.
//
// A CameraCapture runs one device on a thread of its own: a real device by mmap streaming, each
// buffer converted from YUYV, RGB24, BGR24 or MJPEG to 32-bit BGRA pixels, rows top down. Each
// frame goes two ways:
//  - the preview: a triple buffer (the thread fills its back buffer and swaps it with the middle
//    one; the GUI thread swaps the middle one with its front one when it is newer), so the
//    camera's view shows the latest frame without either side waiting;
//  - the handover of one frame to the GUI thread, through the state word alone: idle 0, armed 1,
//    busy 3, ready 2. The thread moves 1 to 3 by compare-exchange, copies the frame, stores 2 and
//    fences; the GUI thread arms (store 1), disarms (compare-exchange 1 to 0, then waits while the
//    word is 3) and resets it to 0 after taking a frame. The frame buffer is written only while the
//    word is 3 and read only while it is 2.
// After each frame the thread calls the notify function (on its own thread), at most once until
// the GUI side has answered the previous notice (notice_taken), so notices do not pile up.
//
// stop() ends the thread and joins it before anything it uses is freed; a notice posted before
// the stop must then be dropped by its receiver (the session number tells).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kel {

constexpr size_t CAMERA_MAX_DEVICES = 8;

struct CameraInfo {
    std::string name;
    std::string path;      // the device node; empty for a fake device
    bool stalled = false;  // a fake device that makes no frames
    int period_ms = 33;    // a fake device's time between frames
};

// The devices now present (fakes when KEL_FAKE_CAMERA is set), at most 8.
std::vector<CameraInfo> camera_devices();

// The fake pattern: eight vertical bars (white, yellow, cyan, green, magenta, red, blue, black)
// over a band of 8 rows at the bottom whose grey level is the frame number modulo 256.
constexpr uint32_t CAMERA_FAKE_WIDTH = 160, CAMERA_FAKE_HEIGHT = 120, CAMERA_FAKE_BAND = 8;
// The fake frame n as RGB24 bytes (width × height × 3).
void camera_fake_frame(uint32_t n, std::vector<uint8_t>& rgb);

// Conversions to BGRA words, top down. YUYV uses BT.601 with limited range.
void camera_yuyv_to_bgra(const uint8_t* src, size_t stride, uint32_t width, uint32_t height, uint32_t* out);
void camera_rgb24_to_bgra(const uint8_t* src, size_t stride, uint32_t width, uint32_t height, bool bgr, uint32_t* out);
// The decoder of MJPEG frames (a JPEG picture of width × height into out; false when it cannot
// be decoded at that size). Set by the camera face's layer; while it is null, devices that offer
// only MJPEG are not used. This layer itself needs no more than the C++ library and the kernel.
extern bool (*g_camera_mjpeg_decode)(const uint8_t* src, size_t length, uint32_t width, uint32_t height, uint32_t* out);

enum : uint32_t { CAM_IDLE = 0, CAM_ARMED = 1, CAM_READY = 2, CAM_BUSY = 3 };

class CameraCapture {
public:
    using Notify = void (*)(void* context);

    CameraCapture() = default;
    CameraCapture(const CameraCapture&) = delete;
    CameraCapture& operator=(const CameraCapture&) = delete;
    ~CameraCapture() { stop(); }

    // Opens the device and starts its thread, the handover armed; false with a reason when the
    // device cannot be opened or streamed.
    bool start(const CameraInfo& device, Notify notify, void* context, std::string* error);
    // Ends the thread, joins it, closes the device.
    void stop();
    bool running() const { return thread_.joinable(); }

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

    // GUI thread: waits for a frame as the handover allows (armed, then steps of 10 ms up to
    // `timeout` seconds) and copies it to out; false when none came.
    bool grab(std::vector<uint32_t>& out, double timeout = 3.0);
    // GUI thread, on a notice: the frame handed over, when one is ready (the word then goes back
    // to 0); false when none is.
    bool take_ready(std::vector<uint32_t>& out);
    // GUI thread: the latest preview frame when it is newer than the last one taken.
    const std::vector<uint32_t>* preview();
    // GUI thread: the notice was seen; the thread may post another.
    void notice_taken() { notice_pending_.store(false); }

    std::atomic<uint32_t> state{CAM_IDLE};

private:
    void run_fake(CameraInfo device);
    void run_device();
    // The thread's work for one converted frame (in back_).
    void deliver();
    bool open_device(const std::string& path, std::string* error);
    void close_device();

    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex wake_lock_;               // only for a fake device's sleep between frames
    std::condition_variable wake_;
    Notify notify_ = nullptr;
    void* context_ = nullptr;
    std::atomic<bool> notice_pending_{false};

    uint32_t width_ = 0, height_ = 0;
    std::vector<uint32_t> frame_;        // the handover's frame
    // preview triple buffer: back (thread), middle (exchanged), front (GUI); bit 2 of middle_
    // marks it newer than the front
    std::vector<uint32_t> buffers_[3];
    uint32_t back_ = 0, front_ = 2;
    std::atomic<uint32_t> middle_{1};

    // a real device
    int fd_ = -1;
    uint32_t format_ = 0;
    size_t stride_ = 0;
    struct Mapped {
        void* start;
        size_t length;
    };
    std::vector<Mapped> mapped_;
};

} // namespace kel
