// Video capture devices and the capture thread (see camera-device.h).
#include "gui/gtk/camera-device.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kel {

namespace {

// Repeats the ioctl while a signal interrupts it (EINTR), so callers see only real failures;
// answers what the last ioctl answered.
int xioctl(int fd, unsigned long request, void* arg) {
    int r;
    do r = ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

uint8_t clamp8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Packs one pixel as 0xAARRGGBB with alpha always full, clamping each channel first: bgra(300, -5,
// 128) gives 0xFFFF0080.
uint32_t bgra(int r, int g, int b) { return 0xFF000000u | uint32_t(clamp8(r)) << 16 | uint32_t(clamp8(g)) << 8 | clamp8(b); }

// The /dev/videoN nodes, N ascending.
std::vector<int> video_numbers() {
    std::vector<int> numbers;
    if (DIR* d = opendir("/dev")) {
        while (dirent* e = readdir(d)) {
            // Only names made of "video" followed by a number pass: "video3" gives 3, while
            // "video" alone (nothing parsed), "video3a" (text left over) and numbers from 1 << 20
            // up are skipped.
            if (std::strncmp(e->d_name, "video", 5) != 0) continue;
            char* end;
            long n = std::strtol(e->d_name + 5, &end, 10);
            if (end != e->d_name + 5 && !*end && n >= 0 && n < 1 << 20) numbers.push_back(int(n));
        }
        closedir(d);
    }
    // readdir returns entries in no set order, so sorting is what makes the list ascending.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

} // namespace

std::vector<CameraInfo> camera_devices() {
    std::vector<CameraInfo> found;
    // Fake cameras: KEL_FAKE_CAMERA gives their count (text that is no number gives none), capped
    // at CAMERA_MAX_DEVICES, and KEL_FAKE_CAMERA_STALLED names the 1-based one marked stalled; no
    // path is set, and start takes an empty path as the fake source.
    if (const char* fake = std::getenv("KEL_FAKE_CAMERA"); fake && *fake) {
        long n = std::strtol(fake, nullptr, 10);
        const char* stalled_text = std::getenv("KEL_FAKE_CAMERA_STALLED");
        long stalled = stalled_text ? std::strtol(stalled_text, nullptr, 10) : 0;
        for (long i = 1; i <= n && found.size() < CAMERA_MAX_DEVICES; ++i) {
            CameraInfo c;
            c.name = "Fake Camera " + std::to_string(i);
            c.stalled = i == stalled;
            found.push_back(c);
        }
        return found;
    }
    for (int n : video_numbers()) {
        if (found.size() == CAMERA_MAX_DEVICES) break;
        std::string path = "/dev/video" + std::to_string(n);
        // Each node is opened only for the query; nodes that cannot be opened or queried are
        // skipped without a report.
        int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability cap{};
        if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
            // When V4L2_CAP_DEVICE_CAPS is set, device_caps describes this node rather than the
            // whole device.
            uint32_t caps = cap.capabilities & V4L2_CAP_DEVICE_CAPS ? cap.device_caps : cap.capabilities;
            if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING)) {
                CameraInfo c;
                // card is a fixed array that need not end in NUL, so strnlen bounds the name to
                // its size.
                c.name = std::string(reinterpret_cast<const char*>(cap.card),
                                     strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
                c.path = path;
                found.push_back(c);
            }
        }
        close(fd);
    }
    return found;
}

// Eight vertical colour bars, with a bottom band of CAMERA_FAKE_BAND rows whose grey is the frame
// number's low byte, so consecutive frames differ; x * 8 / w picks the bar, e.g. x 100 of 640
// gives bar 1.
void camera_fake_frame(uint32_t n, std::vector<uint8_t>& rgb) {
    static const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    const uint32_t w = CAMERA_FAKE_WIDTH, h = CAMERA_FAKE_HEIGHT;
    rgb.resize(size_t(w) * h * 3);
    uint8_t grey = uint8_t(n & 0xFF);
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = rgb.data() + size_t(y) * w * 3;
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* c = bars[x * 8 / w];
            bool band = y >= h - CAMERA_FAKE_BAND;
            row[x * 3] = band ? grey : c[0];
            row[x * 3 + 1] = band ? grey : c[1];
            row[x * 3 + 2] = band ? grey : c[2];
        }
    }
}

void camera_yuyv_to_bgra(const uint8_t* src, size_t stride, uint32_t width, uint32_t height, uint32_t* out) {
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* p = src + stride * y;
        uint32_t* o = out + size_t(y) * width;
        for (uint32_t x = 0; x < width; ++x) {
            // Y0 U Y1 V: two pixels share one U and one V
            int yy = p[(x & ~1u) * 2 + (x & 1) * 2] - 16;
            int u = p[(x & ~1u) * 2 + 1] - 128;
            int v = p[(x & ~1u) * 2 + 3] - 128;
            // Fixed point with 8 fraction bits, +128 rounding before the shift: Y 235 with U and V
            // 128 gives c 65262 and (65262 + 128) >> 8 = 255 on every channel, and Y 16 gives 0.
            int c = 298 * yy;
            o[x] = bgra((c + 409 * v + 128) >> 8, (c - 100 * u - 208 * v + 128) >> 8, (c + 516 * u + 128) >> 8);
        }
    }
}

// Rows start stride bytes apart, so rows with padding are read correctly; bgr swaps the first and
// third bytes of each pixel.
void camera_rgb24_to_bgra(const uint8_t* src, size_t stride, uint32_t width, uint32_t height, bool bgr, uint32_t* out) {
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* p = src + stride * y;
        uint32_t* o = out + size_t(y) * width;
        for (uint32_t x = 0; x < width; ++x, p += 3)
            o[x] = bgr ? bgra(p[2], p[1], p[0]) : bgra(p[0], p[1], p[2]);
    }
}

// While null, open_device never chooses MJPEG; a false answer from it drops the frame.
bool (*g_camera_mjpeg_decode)(const uint8_t*, size_t, uint32_t, uint32_t, uint32_t*) = nullptr;

// ---- the capture ----------------------------------------------------------------------------------

bool CameraCapture::start(const CameraInfo& device, Notify notify, void* context, std::string* error) {
    // Stopping first joins any running thread and closes its device before the fields are reused.
    stop();
    notify_ = notify;
    context_ = context;
    if (device.path.empty()) {
        width_ = CAMERA_FAKE_WIDTH;
        height_ = CAMERA_FAKE_HEIGHT;
    } else if (!open_device(device.path, error)) {
        return false;
    }
    size_t pixels = size_t(width_) * height_;
    frame_.assign(pixels, 0);
    for (auto& b : buffers_) b.assign(pixels, 0);
    // Three distinct buffer indexes: back_ is written by the capture thread, front_ is read
    // through preview, and middle_ is swapped between them, its bit 4 marking a frame not yet
    // previewed.
    back_ = 0;
    middle_.store(1);
    front_ = 2;
    notice_pending_.store(false);
    stopping_.store(false);
    // Starting armed makes the first delivered frame land in frame_ as well.
    state.store(CAM_ARMED);   // the first frame is wanted
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (device.path.empty()) thread_ = std::thread(&CameraCapture::run_fake, this, device);
    else thread_ = std::thread(&CameraCapture::run_device, this);
    return true;
}

void CameraCapture::stop() {
    if (thread_.joinable()) {
        {
            // stopping_ is set under wake_lock_ so run_fake cannot test its predicate, miss the
            // notify and then sleep a whole period.
            std::lock_guard<std::mutex> hold(wake_lock_);
            stopping_.store(true);
        }
        wake_.notify_all();
        thread_.join();
    }
    close_device();
    state.store(CAM_IDLE);
}

void CameraCapture::deliver() {
    std::vector<uint32_t>& converted = buffers_[back_];
    // the handover: armed 1 → busy 3 → ready 2
    uint32_t armed = CAM_ARMED;
    // The copy into frame_ happens only while a reader has armed the state; the exchange to busy
    // makes it exclusive, and grab waits out busy before reading.
    if (state.compare_exchange_strong(armed, CAM_BUSY)) {
        std::memcpy(frame_.data(), converted.data(), frame_.size() * 4);
        state.store(CAM_READY);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    // the preview: the back buffer becomes the middle one, marked newer
    back_ = middle_.exchange(back_ | 4) & 3;
    // notify_ runs only when notice_pending_ was false, so frames arriving before something clears
    // it give a single notification.
    if (notify_ && !notice_pending_.exchange(true)) notify_(context_);
}

bool CameraCapture::grab(std::vector<uint32_t>& out, double timeout) {
    if (!running()) return false;
    state.store(CAM_ARMED);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Polls every 10 ms for up to timeout seconds; a timeout of 0 still sleeps once when no frame
    // is ready.
    for (double waited = 0; state.load() != CAM_READY && waited <= timeout; waited += 0.01)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    uint32_t armed = CAM_ARMED;
    // If the state is still armed it is set to idle so a later deliver will not copy; if that
    // exchange fails a copy is in progress or done, so busy is waited out until ready.
    if (!state.compare_exchange_strong(armed, CAM_IDLE))   // no frame came: disarmed
        while (state.load() == CAM_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool got = state.load() == CAM_READY;
    if (got) out = frame_;
    state.store(CAM_IDLE);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return got;
}

// The non-blocking form: takes a frame that deliver left ready and sets the state back to idle.
bool CameraCapture::take_ready(std::vector<uint32_t>& out) {
    if (state.load() != CAM_READY) return false;
    out = frame_;
    state.store(CAM_IDLE);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return true;
}

const std::vector<uint32_t>* CameraCapture::preview() {
    // Null while stopped or when no frame has arrived since the last call (bit 4 clear).
    if (!running() || !(middle_.load() & 4)) return nullptr;
    // front_ carries no bit 4, so swapping it in clears the mark; the returned buffer stays
    // untouched by the capture thread until the next call, as deliver only swaps back_ with
    // middle_.
    front_ = middle_.exchange(front_) & 3;
    return &buffers_[front_];
}

void CameraCapture::run_fake(CameraInfo device) {
    std::vector<uint8_t> rgb;
    for (uint32_t n = 1;; ++n) {
        if (!device.stalled) {
            camera_fake_frame(n, rgb);
            camera_rgb24_to_bgra(rgb.data(), size_t(width_) * 3, width_, height_, false, buffers_[back_].data());
            deliver();
        }
        std::unique_lock<std::mutex> hold(wake_lock_);
        // A stalled fake delivers nothing but still waits each period, so stop ends it; the
        // predicate answers true once stopping_ is set.
        if (wake_.wait_for(hold, std::chrono::milliseconds(device.period_ms), [&] { return stopping_.load(); }))
            return;
    }
}

bool CameraCapture::open_device(const std::string& path, std::string* error) {
    // Records the message for errno, closes whatever was opened so far and answers false.
    auto fail = [&](const char* what) {
        if (error) *error = std::string(what) + ": " + std::strerror(errno);
        close_device();
        return false;
    };
    fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return fail("cannot open the device");
    // the first of our formats the device offers, in the order it lists them
    static const uint32_t ours[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_BGR24, V4L2_PIX_FMT_MJPEG};
    format_ = 0;
    v4l2_fmtdesc desc{};
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The !format_ test ends the scan at the first match, so the device's listing order decides,
    // not the order of ours.
    for (desc.index = 0; !format_ && xioctl(fd_, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index)
        for (uint32_t f : ours)
            if (desc.pixelformat == f && (f != V4L2_PIX_FMT_MJPEG || g_camera_mjpeg_decode)) format_ = f;
    if (!format_) {
        errno = EINVAL;
        return fail("no format this system reads");
    }
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = 640;
    fmt.fmt.pix.height = 480;
    fmt.fmt.pix.pixelformat = format_;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    if (xioctl(fd_, VIDIOC_S_FMT, &fmt) < 0) return fail("cannot set the format");
    // The driver may adjust the 640x480 request and the format; the values it returns are the ones
    // used.
    format_ = fmt.fmt.pix.pixelformat;
    width_ = fmt.fmt.pix.width;
    height_ = fmt.fmt.pix.height;
    size_t least = format_ == V4L2_PIX_FMT_YUYV ? size_t(width_) * 2 : size_t(width_) * 3;
    // The stride is at least one packed row, in case the driver reports fewer bytes per line.
    stride_ = std::max<size_t>(fmt.fmt.pix.bytesperline, least);
    if (!width_ || !height_ || width_ > 8192 || height_ > 8192) {
        errno = EINVAL;
        return fail("no usable frame size");
    }
    v4l2_requestbuffers req{};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // The driver may grant fewer than the four buffers asked for; none at all fails.
    if (xioctl(fd_, VIDIOC_REQBUFS, &req) < 0 || req.count < 1) return fail("cannot stream");
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (xioctl(fd_, VIDIOC_QUERYBUF, &b) < 0) return fail("cannot stream");
        void* p = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
        if (p == MAP_FAILED) return fail("cannot map a buffer");
        // Each mapping is recorded before queuing so close_device unmaps it even if VIDIOC_QBUF
        // fails.
        mapped_.push_back({p, b.length});
        if (xioctl(fd_, VIDIOC_QBUF, &b) < 0) return fail("cannot stream");
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) return fail("cannot stream");
    return true;
}

void CameraCapture::close_device() {
    // Returns at once when no device is open, so repeated calls are harmless.
    if (fd_ < 0) return;
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(fd_, VIDIOC_STREAMOFF, &type);
    for (const Mapped& m : mapped_) munmap(m.start, m.length);
    mapped_.clear();
    close(fd_);
    fd_ = -1;
}

void CameraCapture::run_device() {
    while (!stopping_.load()) {
        pollfd p{fd_, POLLIN, 0};
        // The 100 ms timeout means stopping_ is checked at least that often; EINTR just retries.
        int r = poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_DQBUF, &b) < 0) {
            if (errno == EAGAIN) continue;
            return;
        }
        const uint8_t* data = static_cast<const uint8_t*>(mapped_[b.index].start);
        size_t used = std::min<size_t>(b.bytesused, mapped_[b.index].length);
        uint32_t* out = buffers_[back_].data();
        bool ok = true;
        if (format_ == V4L2_PIX_FMT_MJPEG) ok = g_camera_mjpeg_decode(data, used, width_, height_, out);
        else if (used < stride_ * (height_ - 1) + (format_ == V4L2_PIX_FMT_YUYV ? width_ * 2 : width_ * 3)) ok = false;
        else if (format_ == V4L2_PIX_FMT_YUYV) camera_yuyv_to_bgra(data, stride_, width_, height_, out);
        else camera_rgb24_to_bgra(data, stride_, width_, height_, format_ == V4L2_PIX_FMT_BGR24, out);
        // Frames that failed to decode or carry the error flag are not delivered, but their buffer
        // is still queued again; a failed requeue ends the thread.
        if (ok && !(b.flags & V4L2_BUF_FLAG_ERROR)) deliver();
        if (xioctl(fd_, VIDIOC_QBUF, &b) < 0) return;
    }
}

} // namespace kel
