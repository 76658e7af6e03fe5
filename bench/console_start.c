/* Start-up of the window console to its painted prompt: runs the command (kel, or kel under a
 * profiler) N times and times each run from its start until its "Kel Console" window is on screen,
 * and until the prompt is painted in it: the first dark pixel (text) in the window's top left
 * 300x60 pixels, whose background is light and which holds no menu bar (the configuration says
 * so). The window and its pixels are polled every half millisecond; each run is then ended with
 * SIGTERM. Prints "window W ms, prompt P ms" (medians) and "runs N".
 * Usage: console_start runs command [arguments]   (on the display DISPLAY names) */
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static int ignore_errors(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    return 0;
}

/* The viewable window named "Kel Console" among the root's children (no window manager runs), or 0. */
static Window console_window(Display* d) {
    Window root, parent, *children = NULL, found = 0;
    unsigned int n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return 0;
    for (unsigned int i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        XTextProperty p;
        if (XGetWMName(d, children[i], &p) && p.value) {
            if (strcmp((const char*)p.value, "Kel Console") == 0) found = children[i];
            XFree(p.value);
        }
    }
    if (children) XFree(children);
    return found;
}

/* Whether the window's top left corner holds a dark pixel. */
static int prompt_painted(Display* d, Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) return 0;
    int width = a.width < 300 ? a.width : 300, height = a.height < 60 ? a.height : 60;
    XImage* image = XGetImage(d, w, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image) return 0;
    int dark = 0;
    for (int y = 0; y < height && !dark; ++y)
        for (int x = 0; x < width && !dark; ++x) {
            unsigned long p = XGetPixel(image, x, y);
            unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            dark = r + g + b < 3 * 77;
        }
    XDestroyImage(image);
    return dark;
}

static int compare(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: console_start runs command [arguments]\n");
        return 2;
    }
    int runs = atoi(argv[1]);
    if (runs < 1) runs = 1;
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    double* shown = calloc(runs, sizeof(double));
    double* painted = calloc(runs, sizeof(double));
    for (int i = 0; i < runs; ++i) {
        double t0 = now();
        pid_t pid = fork();
        if (pid == 0) {
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            execvp(argv[2], argv + 2);
            _exit(127);
        }
        Window w = 0;
        while (!w && now() - t0 < 600) {
            w = console_window(d);
            if (!w) usleep(500);
        }
        shown[i] = now() - t0;
        while (w && !prompt_painted(d, w) && now() - t0 < 600) usleep(500);
        painted[i] = now() - t0;
        kill(pid, SIGTERM);
        waitpid(pid, NULL, 0);
        if (!w) {
            fprintf(stderr, "no Kel Console window\n");
            return 1;
        }
    }
    qsort(shown, runs, sizeof(double), compare);
    qsort(painted, runs, sizeof(double), compare);
    printf("window %.1f ms, prompt %.1f ms\nruns %d\n", shown[runs / 2] * 1000, painted[runs / 2] * 1000, runs);
    XCloseDisplay(d);
    return 0;
}
