// Choosing a codec by signature, the encoders' output buffer, and the platform image entries that
// decode and encode (datatypes/image-store.h): the only place where codec results become records,
// binaries and errors.
#include "services/image-codecs.h"

#include "core/errors.h"
#include "core/output.h"
#include "datatypes/binary.h"
#include "datatypes/file.h"
#include "datatypes/image.h"
#include "services/files.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kel {

// Grows the buffer only when the n bytes do not fit, starting from 4096 bytes or the current
// capacity and doubling until it covers length + n. For example, capacity 0 with n 5000 gives
// 4096, then 8192. When doubling would overflow, it takes exactly length + n instead.
bool encoded_append(EncodedBytes* out, const void* bytes, size_t n) {
    // length never exceeds capacity, so this subtraction cannot wrap.
    if (n > out->capacity - out->length) {
        size_t want = out->length + n;
        // length + n wrapped past SIZE_MAX; nothing is changed.
        if (want < out->length) return false;
        size_t cap = out->capacity ? out->capacity : 4096;
        while (cap < want) {
            if (cap > SIZE_MAX / 2) {
                cap = want;
                break;
            }
            cap *= 2;
        }
        auto* grown = static_cast<uint8_t*>(std::realloc(out->data, cap));
        // realloc leaves the old block in place on failure, so the bytes appended so far and
        // length stay valid.
        if (!grown) return false;
        out->data = grown;
        out->capacity = cap;
    }
    // Skipped for n 0 because data may still be null.
    if (n) std::memcpy(out->data + out->length, bytes, n);
    out->length += n;
    return true;
}

// The record is reset to empty, so a second call, or a later append that starts a fresh buffer, is
// harmless.
void encoded_free(EncodedBytes* out) {
    std::free(out->data);
    *out = EncodedBytes{};
}

int32_t image_codec_format(const uint8_t* b, size_t len) {
    // The length check comes first, so input shorter than a signature never matches. memcmp
    // compares exactly n bytes, so the NUL bytes inside the TIFF signatures are compared too.
    auto starts = [&](const char* sig, size_t n) { return len >= n && std::memcmp(b, sig, n) == 0; };
    if (starts("\x89PNG", 4)) return IMAGE_PNG;
    if (starts("\xFF\xD8\xFF", 3)) return IMAGE_JPEG;
    if (starts("BM", 2)) return IMAGE_BMP;
    if (starts("GIF87a", 6) || starts("GIF89a", 6)) return IMAGE_GIF;
    if (starts("II*\0", 4) || starts("MM\0*", 4)) return IMAGE_TIFF;
    return -1;
}

// out is emptied first, so an unknown signature leaves it empty with BadData. Whatever a failing
// codec left in out->pixels is freed here, so callers free nothing on a non-Ok status.
ImageStatus image_codec_decode(const uint8_t* data, size_t length, DecodedImage* out, uint64_t max_pixels) {
    *out = DecodedImage{};
    ImageStatus s = ImageStatus::BadData;
    switch (image_codec_format(data, length)) {
        case IMAGE_PNG: s = image_png_decode(data, length, out, max_pixels); break;
        case IMAGE_JPEG: s = image_jpeg_decode(data, length, out, max_pixels); break;
        case IMAGE_BMP: s = image_bmp_decode(data, length, out, max_pixels); break;
        case IMAGE_GIF: s = image_gif_decode(data, length, out, max_pixels); break;
        case IMAGE_TIFF: s = image_tiff_decode(data, length, out, max_pixels); break;
        default: break;
    }
    if (s != ImageStatus::Ok) {
        std::free(out->pixels);
        *out = DecodedImage{};
    }
    return s;
}

ImageStatus image_codec_encode(const uint32_t* pixels, uint32_t width, uint32_t height, int32_t format,
                               EncodedBytes* out) {
    *out = EncodedBytes{};
    ImageStatus s = ImageStatus::BadData;
    // A zero side is refused before any codec runs.
    if (width == 0 || height == 0) return s;
    switch (format) {
        case IMAGE_BMP: s = image_bmp_encode(pixels, width, height, out); break;
        case IMAGE_PNG: s = image_png_encode(pixels, width, height, out); break;
        case IMAGE_GIF: s = image_gif_encode(pixels, width, height, out); break;
        case IMAGE_JPEG: s = image_jpeg_encode(pixels, width, height, out); break;
        case IMAGE_TIFF: s = image_tiff_encode(pixels, width, height, out); break;
        default: break;
    }
    if (s != ImageStatus::Ok) encoded_free(out);
    return s;
}

// ---- The platform image entries ------------------------------------------------------------------

namespace {

// NoMemory raises the no-memory error. Any other non-Ok status gives node 0, which each caller
// turns into its own error.
Node record_from(ImageStatus s, DecodedImage& img) {
    if (s == ImageStatus::NoMemory) fire_error(Err::NoMemory);
    if (s != ImageStatus::Ok) return 0;
    // platform_image_new takes the pixels over (and frees them when the record cannot be made)
    return platform_image_new(img.pixels, IMG_PIXELS_VALID | IMG_PIXELS_CHANGED, img.width, img.height);
}

} // namespace

Node platform_image_from_bytes(const uint8_t* data, size_t length) {
    DecodedImage img;
    // The default pixel cap applies.
    ImageStatus s = image_codec_decode(data, length, &img);
    return record_from(s, img);
}

Node platform_image_load_file(const char* path) {
    DecodedImage img;
    ImageStatus s;
    {
        std::vector<uint8_t> bytes;
        if (!files_read_all(path, bytes)) return 0;
        s = image_codec_decode(bytes.data(), bytes.size(), &img);
    }
    return record_from(s, img);
}

bool platform_image_encode(const Cell* image, Cell* result, int32_t format) {
    // An unknown format writes this line and answers false, leaving result unchanged.
    if (format < IMAGE_BMP || format > IMAGE_TIFF) {
        static const char line[] = "Cannot find image encoder";
        output_write_text(line, sizeof line - 1, 1, true);
        return false;
    }
    Node store = image_record_node(image);
    uint32_t w = store ? platform_image_width(store) : 0;
    uint32_t h = store ? platform_image_height(store) : 0;
    // A missing store or a zero side gives the empty binary made by binary_make(result, 1), and
    // still counts as success.
    if (w == 0 || h == 0) {
        binary_make(result, 1);
        return true;
    }
    // the store is malloc'd: it stays where it is while the encoder runs and the binary is made
    const uint32_t* px = platform_image_pixels(store);
    EncodedBytes bytes;
    ImageStatus s = image_codec_encode(px, w, h, format, &bytes);
    if (s == ImageStatus::NoMemory) fire_error(Err::NoMemory);
    // The cap keeps the length within uint32_t for the cast below. The buffer is freed before
    // fire_error is called.
    if (s != ImageStatus::Ok || bytes.length > uint64_t(INT32_MAX) - 64) {
        encoded_free(&bytes);
        fire_error(Err::BadMedia);
    }
    // The guard frees the encoded buffer when the function leaves, after binary_load_into has
    // copied it.
    struct Release {
        EncodedBytes* b;
        ~Release() { encoded_free(b); }
    } release{&bytes};
    binary_load_into(bytes.data, uint32_t(bytes.length), result);
    return true;
}

// ---- Codec entry points ----------------------------------------------------------------------------

bool image_signature_q(const Cell* binary) {
    // A copy is taken because the binary readers take a non-const cell.
    Cell bin = *binary;
    return image_codec_format(binary_rs_head(&bin), size_t(binary_rs_length(&bin))) >= 0;
}

void image_decode(const Cell* binary, Cell* result) {
    Cell bin = *binary;
    const uint8_t* bytes = binary_rs_head(&bin);
    size_t length = size_t(binary_rs_length(&bin));
    // An unknown signature is answered with none, not an error. A known signature that fails to
    // decode raises bad-media, unless record_from has already raised no-memory.
    if (image_codec_format(bytes, length) < 0) {
        *result = make_none();
        return;
    }
    // the bytes are read where they lie: nothing is allocated from the memory manager until the
    // pixels are decoded
    Node node = platform_image_from_bytes(bytes, length);
    if (!node) fire_error(Err::BadMedia);
    image_set(result, node);
}

void image_load_file(Cell* result, const Cell* file) {
    std::string path = file_to_os_path(file);
    Node node = platform_image_load_file(path.c_str());
    // Every failure, whether an unreadable file or undecodable bytes, raises cannot-open with the
    // file.
    if (!node) fire_error(Err::CannotOpen, file);
    image_set(result, node);
}

bool image_encode(const Cell* image, Cell* result, int32_t format) {
    // The error is raised only when both sides are 0. An image with a single zero side reaches
    // platform_image_encode, which answers an empty binary. This check runs before the format
    // check, so a zero-size image raises even with an unknown format.
    if (image_width(image) == 0 && image_height(image) == 0) fire_error(Err::BadMedia);
    return platform_image_encode(image, result, format);
}

} // namespace kel
