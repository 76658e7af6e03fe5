// The camera face: its devices in `data`, the device `selected` names running in its view, the
// live picture painted in the view, and single frames handed to the face's `image`.
//
// Each camera view has a record here: the devices found when the view was made and the capture
// of the selected one (camera-device.h). The capture thread's notice is a call queued to the GUI
// thread (an idle source of the main context), carrying the view and the session it was posted
// for; a notice whose session is no longer the view's (the capture was stopped, another device
// selected, the view destroyed) is dropped. A notice repaints the view and, when a frame was
// handed over and the face's `image` is none, makes that frame the face's image.
//
// Setting `image` to none grabs the next frame: armed, waited for up to 3 seconds, then the image
// is that frame or stays none. Selecting device i (1-based) outside the devices found raises
// access cannot-open with i; `selected` none stops the capture.
#include "gui/gtk/camera.h"

#include "core/errors.h"
#include "core/output.h"
#include "core/roots.h"
#include "core/stack.h"
#include "datatypes/block.h"
#include "datatypes/image-store.h"
#include "datatypes/string.h"
#include "services/image-codecs.h"
#include "gui/gtk/camera-device.h"
#include "gui/gtk/loop.h"
#include "gui/gtk/view-table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace kel {

namespace {

struct CameraView {
    std::vector<CameraInfo> devices;
    std::unique_ptr<CameraCapture> capture;
    uint64_t session = 0;
    double ratio = 0;   // width / height of the running device
};
std::unordered_map<uint32_t, CameraView> g_cameras;
uint64_t g_sessions = 0;

// A notice from a capture thread, queued to the GUI thread.
struct Notice {
    uint32_t view;
    uint64_t session;
};

bool is_camera(uint32_t view) {
    View* v = view_find(view);
    return v && face_type_is(*v, "camera");
}

Cell image_of(const std::vector<uint32_t>& pixels, uint32_t w, uint32_t h) {
    Node node = platform_image_from_pixels(w, h, 0, pixels.data());
    return Cell{T_IMAGE, 0, node, image_size_word(w, h)};
}

gboolean on_notice(gpointer data) {
    std::unique_ptr<Notice> notice(static_cast<Notice*>(data));
    guarded([&] {
        auto it = g_cameras.find(notice->view);
        if (it == g_cameras.end() || it->second.session != notice->session || !it->second.capture) return;
        CameraCapture& c = *it->second.capture;
        c.notice_taken();
        if (View* v = view_find(notice->view)) gtk_widget_queue_draw(v->widget);
        Rooted face(gui_view_face(notice->view));
        std::vector<uint32_t> pixels;
        if (facet(face.get(), "image")->is(T_NONE) && c.take_ready(pixels)) {
            Rooted image(image_of(pixels, c.width(), c.height()));
            facet_set(face.get(), "image", image.value);
        } else if (c.state.load() == CAM_READY) {
            c.state.store(CAM_IDLE);   // a frame nobody waits for
            std::atomic_thread_fence(std::memory_order_seq_cst);
        }
    });
    return G_SOURCE_REMOVE;
}

// On the capture thread.
void post_notice(void* context) {
    auto* n = static_cast<Notice*>(context);
    g_idle_add(on_notice, new Notice(*n));
}

// The notice contexts live as long as their sessions' captures (the thread reads them).
std::unordered_map<uint32_t, std::unique_ptr<Notice>> g_contexts;

void stop(CameraView& c, uint32_t view) {
    if (c.capture) c.capture->stop();   // joined: no notice is posted after this
    c.capture.reset();
    c.session = ++g_sessions;           // notices already queued are dropped
    g_contexts.erase(view);
}

// Selects device index (0-based) and starts it; a device outside the list raises cannot-open.
void select(uint32_t view, CameraView& c, const Cell* face, int32_t index) {
    if (index < 0 || size_t(index) >= c.devices.size()) {
        Cell i = make_integer(index + 1);
        fire_error(Err::CannotOpen, &i);
    }
    stop(c, view);
    auto capture = std::make_unique<CameraCapture>();
    auto context = std::make_unique<Notice>(Notice{view, c.session});
    std::string error;
    if (!capture->start(c.devices[size_t(index)], post_notice, context.get(), &error)) {
        print_cstring("This device cannot preview!\n");
        return;
    }
    c.ratio = double(capture->width()) / capture->height();
    if (facet(face, "ratio")->is(T_FLOAT)) facet_set(face, "ratio", make_float(c.ratio));
    g_contexts[view] = std::move(context);
    c.capture = std::move(capture);
}

} // namespace

bool camera_mjpeg_to_bgra(const uint8_t* src, size_t length, uint32_t width, uint32_t height, uint32_t* out) {
    DecodedImage d;
    if (image_jpeg_decode(src, length, &d, uint64_t(width) * height) != ImageStatus::Ok) return false;
    bool fits = d.width == width && d.height == height;
    if (fits) std::memcpy(out, d.pixels, size_t(width) * height * 4);
    std::free(d.pixels);
    return fits;
}

void camera_setup(uint32_t view, const Cell* face_in) {
    if (!is_camera(view)) return;
    Rooted face(*face_in);
    g_camera_mjpeg_decode = camera_mjpeg_to_bgra;
    CameraView& c = g_cameras[view];
    c.devices = camera_devices();
    if (c.devices.empty()) {
        print_cstring("No video capture hardware\n");
        return;
    }
    Rooted data(*block_push_only(int32_t(c.devices.size())));
    g_stack.top -= 1;
    for (const CameraInfo& d : c.devices) {
        Rooted name(*string_load_push(d.name.data(), int32_t(d.name.size()), TextEncoding::Utf8));
        g_stack.top -= 1;
        block_append_value(data.get(), name.get());
    }
    facet_set(face.get(), "data", data.value);
    const Cell* selected = facet(face.get(), "selected");
    if (selected->is(T_INTEGER)) select(view, c, face.get(), cell_integer(selected) - 1);
}

void camera_update(uint32_t view, const Cell* face_in, uint32_t changed) {
    if (!is_camera(view)) return;
    Rooted face(*face_in);
    CameraView& c = g_cameras[view];
    if (changed & CF_SELECTED) {
        const Cell* selected = facet(face.get(), "selected");
        if (selected->is(T_INTEGER)) select(view, c, face.get(), cell_integer(selected) - 1);
        else stop(c, view);
    }
    if ((changed & CF_IMAGE) && facet(face.get(), "image")->is(T_NONE)) {
        Cell image = make_none();
        camera_grab(view, &image);
        facet_set(face.get(), "image", image);
    }
}

void camera_grab(uint32_t view, Cell* image) {
    *image = make_none();
    auto it = g_cameras.find(view);
    if (it == g_cameras.end() || !it->second.capture) return;
    CameraCapture& c = *it->second.capture;
    std::vector<uint32_t> pixels;
    if (c.grab(pixels)) *image = image_of(pixels, c.width(), c.height());
}

void camera_destroy(uint32_t view) {
    auto it = g_cameras.find(view);
    if (it == g_cameras.end()) return;
    stop(it->second, view);
    g_cameras.erase(it);
}

void camera_paint(uint32_t view, cairo_t* cr, int width, int height) {
    auto it = g_cameras.find(view);
    if (it == g_cameras.end() || !it->second.capture) return;
    CameraCapture& c = *it->second.capture;
    if (const std::vector<uint32_t>* latest = c.preview()) {
        // kept as the view's last picture until a newer one comes
        View* v = view_find(view);
        auto* kept = static_cast<std::vector<uint32_t>*>(g_object_get_data(G_OBJECT(v->widget), "kel-camera-frame"));
        if (!kept) {
            kept = new std::vector<uint32_t>;
            g_object_set_data_full(G_OBJECT(v->widget), "kel-camera-frame", kept,
                                   [](gpointer p) { delete static_cast<std::vector<uint32_t>*>(p); });
        }
        *kept = *latest;
    }
    View* v = view_find(view);
    auto* kept = static_cast<std::vector<uint32_t>*>(g_object_get_data(G_OBJECT(v->widget), "kel-camera-frame"));
    uint32_t fw = c.width(), fh = c.height();
    if (!kept || kept->size() != size_t(fw) * fh || !fw || !fh || width <= 0 || height <= 0) return;
    // the largest rectangle of the device's shape that fits, centred
    double scale = std::min(double(width) / fw, double(height) / fh);
    double w = fw * scale, h = fh * scale;
    cairo_surface_t* s = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(kept->data()),
                                                             CAIRO_FORMAT_ARGB32, int(fw), int(fh), int(fw * 4));
    cairo_save(cr);
    cairo_translate(cr, (width - w) / 2, (height - h) / 2);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(s);
}

} // namespace kel
