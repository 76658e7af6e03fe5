// Files and directories on the POSIX file calls: the services behind the file! actions read,
// write, delete, rename and query (registered in g_file_io by files_init).
//
// Reading takes the whole file (or the part and seek position asked for) into memory outside the
// collector, then makes one value from it: a binary! or a string! (UTF-8, a leading byte-order mark
// skipped, CR LF turned into LF). A block of line strings is made as the file is read instead, a
// piece at a time, so that only the lines and one piece are held. A file whose size the system gives as
// 0 (pipes, devices, /proc files) is read to its end. A name that is a directory by its spelling is
// listed instead: a block of file! names, directories with a trailing "/".
//
// Writing first turns the value into bytes (strings as UTF-8 with LF kept, anything else molded;
// a binary is written from its own buffer), so a value that cannot be turned into bytes (no
// memory) leaves the file untouched. A whole-file write (neither appending nor seeking) of a
// regular file, or of a name not yet taken, goes to a new file beside it, which is written whole
// and renamed over the old one: a write that fails part-way (a full disk, a size limit) removes the
// new file and leaves the old one as it was. The new file takes the old one's mode and, where the
// system lets us, its owner; a name that is a symbolic link has its target replaced. New files get
// 0666 and the umask. Written in place as before, retrying short writes: appends and seeks, special
// files (FIFOs, devices, terminals, names under /dev/ and /proc/ such as /dev/stdout), a file with
// other hard links (a rename would part them), a file we may not write (refused as before), and
// a file in a folder where no new file may be made. Every failure to open, read or write raises
// access cannot-open with the file; content beyond the read limits (FILES_TEXT_LIMIT for text)
// raises access too-large with the file, its size (none when it has none) and the limit. Delete and
// rename answer a logic instead, query a date! or none.
//
// The file! cell given is never changed. Values are made only after the system calls are done, and
// every cell kept across an allocation is rooted.
#include "services/files.h"

#include "core/errors.h"
#include "core/roots.h"
#include "core/series-memory.h"
#include "core/stack.h"
#include "core/symbol.h"
#include "core/unicode.h"
#include "datatypes/binary.h"
#include "datatypes/block.h"
#include "datatypes/date.h"
#include "datatypes/file.h"
#include "datatypes/string.h"
#include "datatypes/dispatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace kel {

namespace {

constexpr uint64_t BINARY_LIMIT = FILES_BINARY_LIMIT;
constexpr uint64_t TEXT_LIMIT = FILES_TEXT_LIMIT;
constexpr size_t CHUNK = 65536;

[[noreturn]] void cannot_open(const Cell* file) { fire_error(Err::CannotOpen, file); }

// The integer of a /part or /seek argument; anything else raises invalid-refine-arg.
int64_t refinement_integer(const Cell* value, const char* name) {
    if (value->is(T_INTEGER)) return cell_integer(value);
    Rooted arg(*value);
    Cell word = make_cell(T_WORD, 0, symbol_make(name), uint32_t(-1));
    fire_error(Err::InvalidRefineArg, &word, arg.get());
}

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { if (fd >= 0) ::close(fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes now and reports whether the close succeeded (a late write error shows here).
    bool close() {
        int f = fd;
        fd = -1;
        return ::close(f) == 0;
    }
};

// Reads up to n bytes at out; answers the count (short only at the end) or -1 on an error.
int64_t read_fully(int fd, uint8_t* out, uint64_t n) {
    uint64_t got = 0;
    while (got < n) {
        size_t ask = size_t(std::min<uint64_t>(n - got, uint64_t(1) << 30));
        ssize_t r = ::read(fd, out + got, ask);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += uint64_t(r);
    }
    return int64_t(got);
}

bool write_fully(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::write(fd, p, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

enum class ReadStatus { Ok, Failed, TooLarge };

// Takes the bytes read into one vector.
struct VectorSink {
    std::vector<uint8_t>& out;
    // Where up to want bytes go next; answers how many may go there.
    size_t room(uint64_t want, uint8_t** at) {
        size_t n = size_t(want);
        out.resize(out.size() + n);
        *at = out.data() + out.size() - n;
        return n;
    }
    // got of the bytes asked for were read (the rest of the room goes).
    void took(size_t asked, size_t got) { out.resize(out.size() - (asked - got)); }
};

// Takes the bytes read into the buffer of a binary (a cell the collector sees), grown as they come:
// the content is then held once, in the series the value is made of, rather than in a vector and
// again in its copy. A file with a size is read into a buffer of just that size.
struct SeriesSink {
    Cell* bin;
    size_t room(uint64_t want, uint8_t** at) {
        Series* s = value_series(bin);
        if (uint64_t(s->tail) + want > s->size) {
            uint64_t needed = uint64_t(s->used()) + want;
            s = expand_series_copy(s, growth_size(needed, std::max<uint64_t>(needed, uint64_t(s->size) * 2)));
        }
        *at = s->tail_ptr();
        return size_t(want);
    }
    void took(size_t, size_t got) { value_series(bin)->tail += uint32_t(got); }
};

// The bytes of the file from seek (when >= 0) on, at most part of them (when >= 0), handed to the
// sink as they are read (see VectorSink). Fails when the file cannot be opened or read; TooLarge
// when the content exceeds limit, with the size of the content asked for in *size when the file
// has one (else *size is left alone). A file with a size is read in one piece unless the sink
// takes less; one without (pipes, devices, /proc files) in CHUNK pieces to its end.
template <class Sink>
ReadStatus read_content(const std::string& path, int64_t seek, int64_t part, uint64_t limit,
                        Sink& sink, uint64_t* size_out = nullptr) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return ReadStatus::Failed;
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return ReadStatus::Failed;
    uint64_t skip = seek > 0 ? uint64_t(seek) : 0;
    uint64_t size = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    if (part == 0) return ReadStatus::Ok;
    bool sized = size != 0;
    uint64_t count;   // bytes to read at most
    if (sized) {
        if (skip >= size) return ReadStatus::Ok;   // at or past the end: nothing to read
        count = size - skip;
        if (part > 0 && uint64_t(part) < count) count = uint64_t(part);
        if (count > limit) {
            if (size_out) *size_out = count;
            return ReadStatus::TooLarge;
        }
        if (skip > 0 && ::lseek(f.fd, off_t(skip), SEEK_SET) < 0) return ReadStatus::Failed;
    } else {
        // no size known: the bytes before the seek position are read and dropped
        std::vector<uint8_t> dropped(skip ? CHUNK : 0);
        for (uint64_t done = 0; done < skip;) {
            int64_t r = read_fully(f.fd, dropped.data(), std::min<uint64_t>(CHUNK, skip - done));
            if (r < 0) return ReadStatus::Failed;
            if (r == 0) return ReadStatus::Ok;
            done += uint64_t(r);
        }
        count = part > 0 ? uint64_t(part) : UINT64_MAX;
        count = std::min(count, limit + 1);   // one byte more shows "too large"
    }
    uint64_t got = 0;
    while (got < count) {
        uint8_t* at;
        size_t n = sink.room(sized ? count - got : std::min<uint64_t>(CHUNK, count - got), &at);
        int64_t r = read_fully(f.fd, at, n);
        if (r < 0) return ReadStatus::Failed;
        sink.took(n, size_t(r));
        got += uint64_t(r);
        if (uint64_t(r) < n) break;   // the end (a file may have shrunk meanwhile)
    }
    if (got > limit) return ReadStatus::TooLarge;
    return ReadStatus::Ok;
}

// Splits text given in pieces into line strings appended to a block: at LF, a CR before the LF
// dropped, the text after the last LF a last line (finish) only when not empty. Each line is made
// as soon as its LF is seen, as a string sized to it, and counted as data in use; between pieces
// only the part of a line not yet ended is kept. The lines a piece holds whole are made together
// when they are ASCII (block_append_ascii), any other one as UTF-8 on its own. As a sink of
// read_content it reads into a buffer of CHUNK bytes.
class LineSplitter {
public:
    explicit LineSplitter(Cell* block) : block_(block) {}

    void feed(const uint8_t* p, size_t n) {
        const uint8_t* end = p + n;
        if (!partial_.empty()) {
            auto* lf = static_cast<const uint8_t*>(std::memchr(p, '\n', n));
            if (!lf) {
                partial_.insert(partial_.end(), p, end);
                return;
            }
            partial_.insert(partial_.end(), p, lf);
            line(partial_.data(), partial_.size());
            partial_.clear();
            p = lf + 1;
        }
        auto* last = static_cast<const uint8_t*>(memrchr(p, '\n', size_t(end - p)));
        if (last) {
            whole_lines(p, last + 1);
            p = last + 1;
        }
        partial_.insert(partial_.end(), p, end);
    }
    // The last line, and the block's room past it given back: the block was grown by doubling.
    void finish() {
        if (!partial_.empty()) {
            keep(string_load_in(partial_.data(), int32_t(partial_.size()), block_, TextEncoding::Utf8));
            partial_.clear();
        }
        series_trim(series_node(block_));
    }

    // The first piece asked for of a file with a size is the whole content.
    size_t room(uint64_t want, uint8_t** at) {
        if (fed_ == 0) expected_ = want;
        buffer_.resize(CHUNK);
        *at = buffer_.data();
        return size_t(std::min<uint64_t>(want, CHUNK));
    }
    void took(size_t, size_t got) {
        feed(buffer_.data(), got);
        bool first = fed_ == 0;
        fed_ += got;
        if (first && got > 0 && expected_ > fed_) reserve();
    }

private:
    // Room in the block, once the first piece is split, for the lines the rest of the content
    // would hold if their lengths were as in it, and an eighth more: the block then need not grow
    // by doubling, copying its cells and leaving its old buffers behind, as the lines come
    // (finish gives back what a big block has left over). Never more than twice the content's
    // bytes: past that (lines of under 8 bytes) the block grows by doubling.
    void reserve() {
        Series* b = value_series(block_);
        uint64_t lines = b->used() / 16;
        uint64_t estimate = lines * expected_ / fed_;
        uint64_t bytes = std::min((estimate + estimate / 8 + 16) * 16, 2 * expected_);
        if (bytes > b->size && bytes <= SERIES_MAX_BYTES) expand_series_in_use(b, bytes);
    }
    // The lines of [p, end), which ends with LF. A run of ASCII lines waits in pieces_ until a line
    // that is not ASCII or the end comes; p stays where it is meanwhile (the caller's buffer).
    void whole_lines(const uint8_t* p, const uint8_t* end) {
        bool ascii = is_ascii(p, size_t(end - p));
        pieces_.clear();
        for (const uint8_t* at = p; at < end;) {
            auto* lf = static_cast<const uint8_t*>(std::memchr(at, '\n', size_t(end - at)));
            size_t n = size_t(lf - at);
            if (n > 0 && at[n - 1] == '\r') --n;
            if (ascii || is_ascii(at, n)) {
                pieces_.push_back({uint32_t(at - p), uint32_t(n)});
            } else {
                flush(p);
                keep(string_load_in(at, int32_t(n), block_, TextEncoding::Utf8));
            }
            at = lf + 1;
        }
        flush(p);
    }
    void flush(const uint8_t* base) {
        memory_count_bytes_in_use(block_append_ascii(series_node(block_), base, pieces_.data(), uint32_t(pieces_.size())));
        pieces_.clear();
    }
    static bool is_ascii(const uint8_t* p, size_t n) {
        uint64_t high = 0;
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            high |= w;
        }
        for (; i < n; ++i) high |= p[i];
        return (high & 0x8080808080808080ull) == 0;
    }
    void line(const uint8_t* p, size_t n) {
        if (n > 0 && p[n - 1] == '\r') --n;
        keep(string_load_in(p, int32_t(n), block_, TextEncoding::Utf8));
    }
    // Every line stays in the block the read returns: its buffer is data in use, not garbage
    // that would make a collection due while the file is read.
    static void keep(const Cell* line) { memory_count_in_use(value_series(line)); }

    Cell* block_;                    // on the data stack
    std::vector<uint8_t> partial_;   // the line not yet ended
    std::vector<uint8_t> buffer_;
    std::vector<TextPiece> pieces_;  // ASCII lines of the piece not yet made
    uint64_t expected_ = 0;          // bytes the read gives, when the first piece asked for all
    uint64_t fed_ = 0;               // bytes split so far
};

ReadStatus read_bytes(const std::string& path, int64_t seek, int64_t part, uint64_t limit,
                      std::vector<uint8_t>& out, uint64_t* size_out = nullptr) {
    out.clear();
    VectorSink sink{out};
    return read_content(path, seek, part, limit, sink, size_out);
}

// Lists the directory into result as a block of file! names ("." and ".." left out, directories
// with a trailing "/"), in the order the system gives them.
void read_dir(Cell* result, const Cell* file, std::string path) {
    if (!path.empty() && path.back() == '.') path.push_back('/');
    DIR* d = ::opendir(path.c_str());
    if (!d) cannot_open(file);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            struct stat st;
            std::string full = path + (path.back() == '/' ? "" : "/") + name;
            dir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (dir) name.push_back('/');
        names.push_back(std::move(name));
    }
    ::closedir(d);
    Cell* block = block_push_only(int32_t(std::min<size_t>(names.size(), INT32_MAX / 2)));
    for (const std::string& name : names) {
        Cell* slot = string_load_in(name.data(), int32_t(name.size()), block, TextEncoding::Utf8);
        set_cell_type(slot, T_FILE);
    }
    *result = *block;
    stack_pop();
}

// Raises the error of a read that did not end well: cannot-open, or too-large with the size of
// the content asked for (a float! past the integer range; none when the source has no size).
void check_read(ReadStatus status, const Cell* file, uint64_t size, uint64_t limit) {
    if (status == ReadStatus::Ok) return;
    if (status == ReadStatus::Failed) cannot_open(file);
    Rooted size_arg(size == 0                    ? make_none()
                    : size > uint64_t(INT32_MAX) ? make_float(double(size))
                                                 : make_integer(int32_t(size)));
    Cell limit_arg = make_integer(int32_t(limit));
    fire_error(Err::TooLarge, file, size_arg.get(), &limit_arg);
}

void read_service(Cell* target, const Cell*, const PortOpts& opts) {
    Rooted file(*target);
    std::string path = file_to_os_path(file.get());
    if (files_dir_path(path)) {
        read_dir(target, file.get(), path);
        return;
    }
    int64_t seek = opts.seek ? refinement_integer(opts.seek, "seek") : -1;
    int64_t part = opts.part ? refinement_integer(opts.part, "part") : -1;
    const uint64_t limit = opts.binary ? BINARY_LIMIT : TEXT_LIMIT;
    uint64_t size = 0;
    // Lines are made as the file is read: what is held besides them is one piece of the file.
    if (opts.lines && !opts.binary) {
        Cell* block = block_push_only(16);
        LineSplitter lines(block);
        ReadStatus status = read_content(path, seek, part, limit, lines, &size);
        if (status == ReadStatus::Ok) lines.finish();
        *target = *block;
        stack_pop();
        check_read(status, file.get(), size, limit);
        return;
    }
    Cell* bin = binary_make(stack_push_slot(), 0);
    SeriesSink sink{bin};
    ReadStatus status = read_content(path, seek, part, limit, sink, &size);
    if (status == ReadStatus::Ok && !opts.binary) files_text_of_bytes(bin, bin, true);
    Cell value = *bin;
    stack_pop();
    check_read(status, file.get(), size, limit);   // allocates only when it raises
    *target = value;
}

// Appends the UTF-8 text of a string from its index, at most part characters when part >= 0.
void append_text(std::string& out, const Cell* str, int64_t part) {
    std::string s = string_utf8(str);
    if (part >= 0) {
        size_t i = 0;
        for (int64_t chars = 0; i < s.size() && chars < part; ++chars) {
            ++i;
            while (i < s.size() && (uint8_t(s[i]) & 0xC0) == 0x80) ++i;
        }
        s.resize(i);
    }
    if (out.empty()) out = std::move(s);
    else out += s;
}

// The UTF-8 of a string of 1-byte units from its index (at most part characters) when that is its
// own bytes, all below 0x80: then *n is their count. Null for any other string.
const uint8_t* ascii_text(Cell* str, int64_t part, size_t* n) {
    if (value_series(str)->unit() != 1) return nullptr;
    uint64_t length = uint64_t(string_rs_length(str));
    if (part >= 0 && uint64_t(part) < length) length = uint64_t(part);
    const uint8_t* p = string_rs_head(str);
    uint8_t high = 0;
    for (uint64_t i = 0; i < length; ++i) high |= p[i];
    if (high & 0x80) return nullptr;
    *n = size_t(length);
    return p;
}

// The bytes that writing the value produces: a string's UTF-8 (at most part characters), a
// binary's bytes (at most part), any other value molded; a part of -1 is no limit.
void value_bytes(std::string& out, const Cell* value, int64_t part) {
    if (value->is(T_STRING)) {
        append_text(out, value, part);
    } else if (value->is(T_BINARY)) {
        Cell b = *value;
        uint64_t n = uint64_t(binary_rs_length(&b));
        if (part >= 0 && uint64_t(part) < n) n = uint64_t(part);
        out.append(reinterpret_cast<const char*>(binary_rs_head(&b)), size_t(n));
    } else {
        Rooted v(*value);
        Cell* buf = string_push_new(64);
        mold_typed(v.get(), buf, false, false, false, false, INT32_MAX, 0);
        append_text(out, buf, part);
        stack_pop();
    }
}

bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

// Names the kernel makes (/dev/stdout, /proc/self/fd/1) stand for open files whose place a rename
// cannot take: they, and links that lead straight into them, are written in place.
bool kernel_name(const std::string& path) {
    auto special = [](std::string_view p) { return starts_with(p, "/dev/") || starts_with(p, "/proc/"); };
    if (special(path)) return true;
    char link[4096];
    ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    return n > 0 && special(std::string_view(link, size_t(n)));
}

enum class Replace { Done, Failed, InPlace };

// Replaces the whole content of the file at path by the n bytes at data through a new file in the
// same folder, renamed over the old one once it is written whole and closed without an error (a
// full disk shows at the write, or at the close on file systems that defer it; the data is not
// forced to the device, which would cost every small write a disk round trip). InPlace when the
// file must be written where it is (see the top of this file); Failed, with nothing changed, when
// the new file cannot be made, written, closed or renamed.
Replace replace_file(const std::string& path, const uint8_t* data, size_t n) {
    if (kernel_name(path)) return Replace::InPlace;
    std::string target = path;
    struct stat old;
    bool exists = ::lstat(path.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) return Replace::InPlace;   // let the open say what is wrong
    if (exists && S_ISLNK(old.st_mode)) {
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) return Replace::InPlace;   // a dangling link: the open makes its target
        target = real;
        std::free(real);
        if (::stat(target.c_str(), &old) != 0) return Replace::InPlace;
    }
    if (exists && (!S_ISREG(old.st_mode) || old.st_nlink > 1)) return Replace::InPlace;
    // a file we may not write stays refused, though its folder would take a new one
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return Replace::InPlace;

    size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    static unsigned serial = 0;
    std::string temp;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        temp = folder + "." + base + ".kel-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return errno == EACCES || errno == EPERM ? Replace::InPlace : Replace::Failed;
    Fd f(fd);
    bool ok = true;
    if (exists) {
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
            // only root may give a file away; anyone may keep their own group
            if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)!::fchown(fd, uid_t(-1), old.st_gid);
            ok = ok && ::fchmod(fd, old.st_mode & 07777) == 0;   // a change of owner drops set-id bits
        }
    }
    ok = ok && write_fully(fd, data, n);
    ok = f.close() && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return Replace::Failed;
    }
    return Replace::Done;
}

void write_service(Cell* target, const Cell* value, const PortOpts& opts) {
    Rooted file(*target);
    Rooted data(*value);
    std::string path = file_to_os_path(file.get());
    int64_t part = opts.part ? refinement_integer(opts.part, "part") : -1;
    int64_t seek = opts.seek ? refinement_integer(opts.seek, "seek") : -1;
    if (opts.part && part < 0) return;   // a negative part writes nothing

    // A binary, and a string whose text is plain ASCII, are written from their own buffers:
    // nothing allocates from here on, so they stay put. Anything else becomes bytes first, so
    // running out of memory there leaves the file as it was.
    std::string bytes;
    const uint8_t* out = nullptr;
    size_t out_size = 0;
    if (!opts.lines && data->is(T_BINARY)) {
        Cell b = data.value;
        uint64_t n = uint64_t(binary_rs_length(&b));
        if (part >= 0 && uint64_t(part) < n) n = uint64_t(part);
        out = binary_rs_head(&b);
        out_size = size_t(n);
    } else if (!opts.lines && data->is(T_STRING) && (out = ascii_text(data.get(), part, &out_size))) {
        // written as it lies
    } else if (opts.lines && data->is(T_BLOCK)) {
        for (uint32_t i = series_index(data.get());; ++i) {
            Series* s = value_series(data.get());
            if (i >= s->length()) break;
            Rooted item(*s->cell_at(i));
            value_bytes(bytes, item.get(), -1);
            bytes.push_back('\n');
        }
    } else {
        value_bytes(bytes, data.get(), part);
        if (opts.lines) bytes.push_back('\n');
    }
    if (!out) {
        out = reinterpret_cast<const uint8_t*>(bytes.data());
        out_size = bytes.size();
    }

    if (!opts.append && !opts.seek) {
        switch (replace_file(path, out, out_size)) {
        case Replace::Done: return;
        case Replace::Failed: cannot_open(file.get());
        case Replace::InPlace: break;
        }
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (!opts.append && !opts.seek) flags |= O_TRUNC;
    Fd f(::open(path.c_str(), flags, 0666));
    if (f.fd < 0) cannot_open(file.get());
    bool ok = true;
    if (seek > 0) ok = ::lseek(f.fd, off_t(seek), SEEK_SET) >= 0;
    if (ok && opts.append) ok = ::lseek(f.fd, 0, SEEK_END) >= 0;
    ok = ok && write_fully(f.fd, out, out_size);
    ok = f.close() && ok;
    if (!ok) cannot_open(file.get());
}

void delete_service(Cell* target, const Cell*, const PortOpts&) {
    std::string path = file_to_os_path(target);
    bool done = files_dir_path(path) ? ::rmdir(path.c_str()) == 0 : ::unlink(path.c_str()) == 0;
    *target = make_logic(done);
}

// Renames without replacing an existing file of the new name (the move fails instead).
void rename_service(Cell* target, const Cell* to, const PortOpts&) {
    if (!to->is(T_FILE) && !to->is(T_STRING)) fire_error(Err::InvalidArg, to);
    std::string from = file_to_os_path(target);
    std::string dest = file_to_os_path(to);
    int r = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // the file system cannot refuse to replace: look first
        struct stat st;
        r = ::lstat(dest.c_str(), &st) == 0 ? -1 : ::rename(from.c_str(), dest.c_str());
    }
    *target = make_logic(r == 0);
}

// The time of the last write as a date! in universal time, to the millisecond; none when the file
// is missing or a name spelled as a directory is not one.
void query_service(Cell* target, const Cell*, const PortOpts&) {
    std::string path = file_to_os_path(target);
    struct stat st;
    struct tm t;
    if (::stat(path.c_str(), &st) != 0 || (files_dir_path(path) && !S_ISDIR(st.st_mode)) ||
        !::gmtime_r(&st.st_mtim.tv_sec, &t)) {
        *target = make_none();
        return;
    }
    int64_t ms = st.st_mtim.tv_nsec / 1000000;
    date_from_utc_fields(target, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                         t.tm_sec, ms * 1000000);
}

} // namespace

void files_lines_value(Cell* result, const std::vector<uint8_t>& bytes) {
    Cell* block = block_push_only(16);
    LineSplitter lines(block);
    lines.feed(bytes.data(), bytes.size());
    lines.finish();
    *result = *block;
    stack_pop();
}

namespace {
// The bits of n bytes ORed together (below 0x80: all of them ASCII), a word at a time.
uint8_t or_of_bytes(const uint8_t* p, size_t n) {
    uint64_t a = 0, b = 0;
    size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        uint64_t x, y;
        std::memcpy(&x, p + k, 8);
        std::memcpy(&y, p + k + 8, 8);
        a |= x;
        b |= y;
    }
    a |= b;
    uint8_t high = 0;
    for (; k < n; ++k) high |= p[k];
    for (int shift = 0; shift < 64; shift += 8) high |= uint8_t(a >> shift);
    return high;
}
} // namespace

void files_text_of_bytes(Cell* result, Cell* bin, bool skip_bom) {
    Series* s = value_series(bin);
    uint8_t* data = s->head_ptr();
    size_t n = s->used();
    bool bom = skip_bom && n >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF;
    // CR LF pairs lose their CR, and a byte-order mark skipped goes: the bytes move down in runs
    size_t i = bom ? 3 : 0, w = 0;
    uint8_t high = 0;   // the bits of every byte kept: below 0x80 all, the text is ASCII
    while (i < n) {
        const void* cr = std::memchr(data + i, '\r', n - i);
        size_t run = (cr ? size_t(static_cast<const uint8_t*>(cr) - data) : n) - i;
        high |= or_of_bytes(data + i, run);
        if (w != i) std::memmove(data + w, data + i, run);
        w += run;
        i += run;
        if (i == n) break;
        if (i + 1 < n && data[i + 1] == '\n') {
            ++i;   // the LF is kept, the CR is not
            continue;
        }
        data[w++] = data[i++];
    }
    s->tail = s->head + uint32_t(w);
    if (!(high & 0x80)) {
        // ASCII: its bytes are the string's own 1-byte characters, and the buffer becomes the string
        Node node = series_node(bin);
        init_cell(result, T_STRING, 0, node, 0);
        return;
    }
    Rooted bytes(*bin);
    init_cell(result, T_UNSET);
    Node node = string_load_utf8_series(series_node(bytes.get()), 0, uint32_t(w), 0, nullptr, false);
    init_cell(result, T_STRING, 0, node, 0);
}

void files_text_value(Cell* result, std::vector<uint8_t>& bytes, bool skip_bom) {
    Cell* bin = binary_load_into(bytes.data(), bytes.size(), stack_push_slot());
    files_text_of_bytes(bin, bin, skip_bom);
    *result = *bin;
    stack_pop();
}

bool files_read_all(const std::string& path, std::vector<uint8_t>& out) {
    return read_bytes(path, -1, -1, BINARY_LIMIT, out) == ReadStatus::Ok;
}

bool files_dir_path(std::string_view p) {
    if (p.empty()) return false;
    if (p.back() == '/' || p == "." || p == "..") return true;
    auto ends = [&](std::string_view tail) {
        return p.size() >= tail.size() && p.substr(p.size() - tail.size()) == tail;
    };
    return ends("/.") || ends("/..");
}

void files_init() {
    g_file_io.read_file = read_service;
    g_file_io.write_file = write_service;
    g_file_io.delete_file = delete_service;
    g_file_io.rename_file = rename_service;
    g_file_io.query_file = query_service;
}

} // namespace kel
