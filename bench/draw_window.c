/* The reference for a base face's frame rate: the 10^4-primitive scene of draw_bench.cpp drawn
 * with Cairo directly onto a 1024x768 X window, as the toolkit paints a window (the scene into a
 * buffer like the window, then the buffer onto the window), each frame waited for by a round trip
 * to the server. Prints "frames N seconds S fps F".
 * Usage: draw_window [frames]   (on the display DISPLAY names) */
#include <cairo-xlib.h>
#include <cairo.h>
#include <X11/Xlib.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { PRIMITIVES = 10000, WIDTH = 1024, HEIGHT = 768 };

static void scene(cairo_t* cr) {
    double pen[3] = {0, 0, 0}, fill[3] = {0, 0, 0};
    int filled = 0;
    cairo_set_line_width(cr, 1);
    for (int i = 0; i < PRIMITIVES; ++i) {
        int kind = i % 3, x = (i * 37) % 1000, y = (i * 53) % 740, s = 4 + (i * 7) % 24;
        double r = (i * 11) % 256 / 255.0, g = (i * 29) % 256 / 255.0, b = (i * 3) % 256 / 255.0;
        if (kind == 0) {
            fill[0] = r, fill[1] = g, fill[2] = b;
            filled = 1;
            cairo_rectangle(cr, x, y, s, s);
        } else if (kind == 1) {
            pen[0] = r, pen[1] = g, pen[2] = b;
            cairo_move_to(cr, x, y);
            cairo_line_to(cr, x + s, y + s / 2);
            cairo_set_source_rgb(cr, pen[0], pen[1], pen[2]);
            cairo_stroke(cr);
            continue;
        } else {
            cairo_new_sub_path(cr);
            cairo_arc(cr, x, y, s / 2, 0, 6.283185307179586);
        }
        if (filled) {
            cairo_set_source_rgb(cr, fill[0], fill[1], fill[2]);
            cairo_fill_preserve(cr);
        }
        cairo_set_source_rgb(cr, pen[0], pen[1], pen[2]);
        cairo_stroke(cr);
    }
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    int frames = argc > 1 ? atoi(argv[1]) : 20;
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    int screen = DefaultScreen(d);
    Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, WIDTH, HEIGHT, 0, 0, WhitePixel(d, screen));
    XSelectInput(d, w, ExposureMask);
    XMapWindow(d, w);
    XEvent e;
    do XNextEvent(d, &e);
    while (e.type != Expose);
    cairo_surface_t* window = cairo_xlib_surface_create(d, w, DefaultVisual(d, screen), WIDTH, HEIGHT);
    double start = now();
    for (int f = 0; f < frames; ++f) {
        cairo_surface_t* buffer = cairo_surface_create_similar(window, CAIRO_CONTENT_COLOR, WIDTH, HEIGHT);
        cairo_t* cr = cairo_create(buffer);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        scene(cr);
        cairo_destroy(cr);
        cr = cairo_create(window);
        cairo_set_source_surface(cr, buffer, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_destroy(buffer);
        cairo_surface_flush(window);
        XSync(d, False);
    }
    double seconds = now() - start;
    printf("frames %d seconds %.3f fps %.2f\n", frames, seconds, frames / seconds);
    cairo_surface_destroy(window);
    XCloseDisplay(d);
    return 0;
}
