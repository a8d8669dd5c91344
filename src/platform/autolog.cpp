// Runtime library: logging. The thread that started the log (the service's loop) formats a
// record, stamps it and copies it into a byte ring with no lock and no system call; one writer
// thread takes the records out, lays them out and writes them to a rotating file (spdlog's sink).
// The writer is woken only when it sleeps for want of records, when the ring is half full and for
// an error record. A full ring makes the caller wait for room, so no record is dropped. Records of
// any other thread take a slower path under a lock.
#include "autolog.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cl_event.h"
#include "str_util.h"

thread_local int s_log_level = 3;

static const size_t AUTOLOG_DEFAULT_FILE_SIZE = 10u * 1024 * 1024;
static const int AUTOLOG_DEFAULT_FILES = 5;
static const mode_t AUTOLOG_FILE_MODE = 0640;
static const mode_t AUTOLOG_DIR_MODE = 0750;     // the log directory
static const mode_t AUTOLOG_PARENT_MODE = 0755;  // parents it had to create
static const char* AUTOLOG_PATTERN = "%Y-%m-%d %H:%M:%S.%e [%l] %v";

// Over 10,000 records: several milliseconds of the busiest intake, so the writer can be scheduled
// late without holding the loop up.
static const size_t RING_SIZE = 1u << 20;
static const size_t RING_MASK = RING_SIZE - 1;
// A longer record is cut (on a character boundary); no line of the service comes near it.
static const size_t RING_MAX_TEXT = RING_SIZE / 4;
// While records keep coming, the writer collects them for this long between two writes.
static const auto WRITER_PERIOD = std::chrono::milliseconds(50);
// Longest a record waits when the producer missed the writer falling asleep.
static const auto WRITER_IDLE_LIMIT = std::chrono::milliseconds(1000);
// Records of other threads waiting for the writer.
static const size_t OTHERS_MAX = 4096;
static const uint32_t REC_PAD = 0xFFFFFFFFu;  // rest of the ring unused, the next record is at 0

// A record in the ring: this head, then `len` bytes of text, padded to 16 bytes (so a head always
// fits before the end of the ring).
struct rec_head {
    uint32_t len;
    int32_t level;
    int64_t time_ns;  // wall clock when the record was produced
};

static size_t rec_space(size_t len)
{
    static_assert(sizeof(rec_head) == 16, "record head is 16 bytes");
    return (sizeof(rec_head) + len + 15) & ~static_cast<size_t>(15);
}

// Positions are byte counts since the start; their offset in the ring is pos & RING_MASK. The
// ring has one producer, the thread that called autolog_init, which publishes with a plain
// release store: a locked instruction there would wait for the writer's core to give up the line
// on every record. Fields written by one side sit on their own cache lines, so the other side's
// reads do not take the line away on every record.
struct log_writer {
    // Producer's line.
    alignas(64) std::atomic<uint64_t> head{0};  // published by the producer
    uint64_t head_mine = 0;                     // the producer's own copy of head
    uint64_t tail_seen = 0;                     // the producer's last look at tail
    char* ring = nullptr;
    // Writer's lines.
    alignas(64) std::atomic<uint64_t> tail{0};  // consumed by the writer
    alignas(64) std::atomic<bool> idle{false};  // the writer sleeps until woken
    std::atomic<bool> space_wanted{false};      // the producer waits for room
    alignas(64) std::mutex mu;                  // the flags below, `others` and the two condition variables
    std::condition_variable wake_cv;
    std::condition_variable space_cv;
    bool wake = false;
    bool stop = false;
    std::vector<std::pair<rec_head, std::string>> others;  // records of other threads
    std::unique_ptr<char[]> ring_block;
    std::shared_ptr<spdlog::sinks::sink> sink;
    std::thread thread;
};

static log_writer* s_writer = nullptr;
// The producing thread is the one whose t_log_owner equals s_log_generation.
static std::atomic<uint64_t> s_log_generation{0};
static thread_local uint64_t t_log_owner = 0;
static std::shared_ptr<spdlog::logger> s_stderr;
static bool s_stderr_on = false;
static autolog_hook_fn s_hook = nullptr;
static void* s_hook_data = nullptr;
static size_t s_file_size = 0;  // 0: default
static int s_files = 0;         // 0: autolog_init's argument

static spdlog::level::level_enum level_map(int level)
{
    switch (level) {
    case ET_ERROR: return spdlog::level::err;
    case ET_WARN: return spdlog::level::warn;
    case ET_INFO: return spdlog::level::info;
    default: return spdlog::level::debug;
    }
}

// ---- writer thread ----

// "2026-05-01 12:00:00.123 [info] unit.cpp:LINE message" (the AUTOLOG_PATTERN of the stderr copy),
// laid out by hand with the date and time of day kept for the second: spdlog's general pattern
// costs the writer more per record than the whole record costs the loop.
class record_formatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override
    {
        auto secs = std::chrono::time_point_cast<std::chrono::seconds>(msg.time);
        if (secs != second_ || !stamp_len_) {
            time_t t = spdlog::log_clock::to_time_t(secs);
            struct tm tm;
            localtime_r(&t, &tm);
            stamp_len_ = strftime(stamp_, sizeof(stamp_), "%Y-%m-%d %H:%M:%S", &tm);
            second_ = secs;
        }
        long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(msg.time - secs).count());
        if (ms < 0 || ms > 999) ms = 0;
        // Everything before the text in one piece, then the text and the line end.
        char head[64];
        memcpy(head, stamp_, stamp_len_);
        size_t at = stamp_len_;
        head[at++] = '.';
        head[at++] = static_cast<char>('0' + ms / 100);
        head[at++] = static_cast<char>('0' + ms / 10 % 10);
        head[at++] = static_cast<char>('0' + ms % 10);
        head[at++] = ' ';
        head[at++] = '[';
        spdlog::string_view_t lv = spdlog::level::to_string_view(msg.level);
        memcpy(head + at, lv.data(), lv.size());
        at += lv.size();
        head[at++] = ']';
        head[at++] = ' ';
        dest.reserve(dest.size() + at + msg.payload.size() + 1);
        dest.append(head, head + at);
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<record_formatter>(); }

private:
    spdlog::log_clock::time_point second_{};
    char stamp_[32] = {0};
    size_t stamp_len_ = 0;
};

static void writer_wake(log_writer* w)
{
    std::lock_guard<std::mutex> lk(w->mu);
    w->wake = true;
    w->wake_cv.notify_one();
}

static void writer_release_space(log_writer* w, uint64_t tail)
{
    w->tail.store(tail, std::memory_order_seq_cst);
    if (w->space_wanted.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> lk(w->mu);
        w->space_wanted.store(false);
        w->space_cv.notify_all();
    }
}

static void writer_log(log_writer* w, const rec_head& rh, const char* text)
{
    auto when = spdlog::log_clock::time_point(
        std::chrono::duration_cast<spdlog::log_clock::duration>(std::chrono::nanoseconds(rh.time_ns)));
    // Filled by hand: the full constructor looks up the thread id for every record.
    spdlog::details::log_msg msg;
    msg.time = when;
    msg.level = level_map(rh.level);
    msg.payload = spdlog::string_view_t(text, rh.len);
    try {
        w->sink->log(msg);
    } catch (const spdlog::spdlog_ex& e) {
        // A failed write (disk full) loses this record only; the writer goes on.
        fprintf(stderr, "autolog: %s\n", e.what());
    }
}

// Writes every record published so far. True when there was any.
static bool writer_drain(log_writer* w)
{
    std::vector<std::pair<rec_head, std::string>> others;
    {
        std::lock_guard<std::mutex> lk(w->mu);
        others.swap(w->others);
        if (!others.empty() && w->space_wanted.load()) {
            w->space_wanted.store(false);
            w->space_cv.notify_all();
        }
    }
    for (const auto& r : others) writer_log(w, r.first, r.second.data());

    uint64_t t = w->tail.load(std::memory_order_relaxed);
    uint64_t h = w->head.load(std::memory_order_acquire);
    if (t == h) return !others.empty();
    unsigned n = 0;
    while (t != h) {
        size_t off = static_cast<size_t>(t & RING_MASK);
        rec_head rh;
        memcpy(&rh, w->ring + off, sizeof(rh));
        if (rh.len == REC_PAD) {
            t += RING_SIZE - off;
            continue;
        }
        writer_log(w, rh, w->ring + off + sizeof(rh));
        t += rec_space(rh.len);
        if (++n % 512 == 0) writer_release_space(w, t);
        if (t == h) h = w->head.load(std::memory_order_acquire);
    }
    writer_release_space(w, t);
    return true;
}

static void writer_flush(log_writer* w)
{
    try {
        w->sink->flush();
    } catch (const spdlog::spdlog_ex& e) {
        fprintf(stderr, "autolog: %s\n", e.what());
    }
}

static bool writer_has_work(log_writer* w)
{
    return w->head.load(std::memory_order_seq_cst) != w->tail.load(std::memory_order_relaxed) || !w->others.empty();
}

static void writer_run(log_writer* w)
{
    for (;;) {
        bool wrote = writer_drain(w);
        if (wrote) writer_flush(w);
        std::unique_lock<std::mutex> lk(w->mu);
        if (w->stop) {
            if (!writer_has_work(w)) break;
            continue;
        }
        if (w->wake) {
            w->wake = false;
            continue;
        }
        if (wrote) {
            // More is likely on its way: take it in one write after the period.
            w->wake_cv.wait_for(lk, WRITER_PERIOD, [w] { return w->wake || w->stop; });
            w->wake = false;
            continue;
        }
        // Nothing came during a whole period: sleep until the producer wakes us. It looks at the
        // flag after publishing without a fence (that would cost every record), so in a rare
        // race it misses the flag; the time limit bounds how late such a record is written.
        w->idle.store(true, std::memory_order_seq_cst);
        if (writer_has_work(w)) {
            w->idle.store(false);
            continue;
        }
        w->wake_cv.wait_for(lk, WRITER_IDLE_LIMIT, [w] { return w->wake || w->stop; });
        w->idle.store(false);
        w->wake = false;
    }
    writer_flush(w);
}

// ---- producer side ----

// Copies one record into the ring, waiting for room when it is full (producer thread only).
static void ring_push(log_writer* w, int level, int64_t time_ns, const char* text, size_t len)
{
    if (len > RING_MAX_TEXT) len = str_utf8_prefix(text, len, RING_MAX_TEXT);
    size_t space = rec_space(len);
    uint64_t h = w->head_mine;
    size_t off = static_cast<size_t>(h & RING_MASK);
    size_t pad = off + space > RING_SIZE ? RING_SIZE - off : 0;
    size_t need = pad + space;
    if (RING_SIZE - (h - w->tail_seen) < need) {
        w->tail_seen = w->tail.load(std::memory_order_acquire);
        if (RING_SIZE - (h - w->tail_seen) < need) {
            writer_wake(w);
            std::unique_lock<std::mutex> lk(w->mu);
            for (;;) {
                w->space_wanted.store(true, std::memory_order_seq_cst);
                w->tail_seen = w->tail.load(std::memory_order_seq_cst);
                if (RING_SIZE - (h - w->tail_seen) >= need) break;
                w->space_cv.wait_for(lk, std::chrono::milliseconds(10));
            }
        }
    }
    uint64_t used_before = h - w->tail_seen;
    if (pad) {
        rec_head ph{REC_PAD, 0, 0};
        memcpy(w->ring + off, &ph, sizeof(ph));
        h += pad;
        off = 0;
    }
    rec_head rh{static_cast<uint32_t>(len), level, time_ns};
    memcpy(w->ring + off, &rh, sizeof(rh));
    memcpy(w->ring + off + sizeof(rh), text, len);
    w->head_mine = h + space;
    w->head.store(w->head_mine, std::memory_order_release);
    bool half = used_before < RING_SIZE / 2 && used_before + need >= RING_SIZE / 2;
    if (level <= ET_ERROR || half || w->idle.load(std::memory_order_relaxed)) writer_wake(w);
}

// A record of a thread other than the producer: queued under the lock, written on the next pass.
static void others_push(log_writer* w, int level, int64_t time_ns, const char* text, size_t len)
{
    if (len > RING_MAX_TEXT) len = str_utf8_prefix(text, len, RING_MAX_TEXT);
    std::unique_lock<std::mutex> lk(w->mu);
    // Bounded like the ring: wait while the writer has not taken the earlier ones.
    while (w->others.size() >= OTHERS_MAX && !w->stop) {
        w->wake = true;
        w->wake_cv.notify_one();
        w->space_wanted.store(true, std::memory_order_seq_cst);
        w->space_cv.wait_for(lk, std::chrono::milliseconds(10));
    }
    w->others.emplace_back(rec_head{static_cast<uint32_t>(len), level, time_ns}, std::string(text, len));
    w->wake = true;
    w->wake_cv.notify_one();
}

// ---- file ----

// The log may hold what other local users must not read: every file (the current one and each
// one started by a rotation) is created 0640 before the sink opens it, an older wider file is
// narrowed, and no child process inherits the descriptor. Nor is the log made to write anywhere
// but in its own file: the service opens it without following a link (one planted there, or
// anything else that is not a regular file, is reported and replaced, as the dump file is) and the
// sink writes through that descriptor, whatever its own open found at the path.
static int s_log_fd = -1;  // opened by before_open, handed to the sink's FILE by after_open

static int log_file_open(const char* path, int excl)
{
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | excl, AUTOLOG_FILE_MODE);
}

static void log_file_before_open(const spdlog::filename_t& path)
{
    if (s_log_fd >= 0) close(s_log_fd);
    int fd = log_file_open(path.c_str(), 0);
    struct stat st;
    bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular && lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        if (fd >= 0) close(fd);
        fprintf(stderr, "autolog: %s is %s, not a log file; replaced by a new one\n", path.c_str(),
                S_ISLNK(st.st_mode) ? "a symbolic link" : "a special file");
        fd = unlink(path.c_str()) == 0 ? log_file_open(path.c_str(), O_EXCL) : -1;
    }
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    s_log_fd = fd;
}

static void log_file_after_open(const spdlog::filename_t& path, std::FILE* f)
{
    int fd = fileno(f);
    int own = s_log_fd;
    s_log_fd = -1;
    if (own < 0) {
        // The path could not be opened safely: the sink must not write where its own open led.
        int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0) {
            dup2(null_fd, fd);
            close(null_fd);
        }
        throw spdlog::spdlog_ex("cannot open " + path + " without following a link");
    }
    dup2(own, fd);
    close(own);
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~AUTOLOG_FILE_MODE)) fchmod(fd, st.st_mode & AUTOLOG_FILE_MODE);
    int fl = fcntl(fd, F_GETFD);
    if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
}

// The log directory and each missing parent, created with their modes whatever the umask: no
// other user may add, rename or replace anything in them. A log directory of ours that an older
// start left writable to every user is narrowed. 0, or -1 with errno.
static int log_dir_make(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
            std::string parent = dir.substr(0, at);
            if (mkdir(parent.c_str(), AUTOLOG_PARENT_MODE) == 0) chmod(parent.c_str(), AUTOLOG_PARENT_MODE);
            else if (errno != EEXIST) return -1;
        }
        if (mkdir(dir.c_str(), AUTOLOG_DIR_MODE) == 0) chmod(dir.c_str(), AUTOLOG_DIR_MODE);
        else if (errno != EEXIST) return -1;
        if (stat(dir.c_str(), &st) != 0) return -1;
    } else if (S_ISDIR(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH)) {
        fprintf(stderr, "autolog: %s was writable by every user; narrowed\n", dir.c_str());
        chmod(dir.c_str(), st.st_mode & 07777 & ~S_IWOTH);
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

// Writes what is queued, ends the writer thread and closes the file.
static void file_close(void)
{
    log_writer* w = s_writer;
    if (!w) return;
    s_writer = nullptr;
    {
        std::lock_guard<std::mutex> lk(w->mu);
        w->stop = true;
        w->wake_cv.notify_one();
    }
    if (w->thread.joinable()) w->thread.join();
    delete w;
}

// A child of fork has no writer thread: its records would fill the ring and then wait forever.
// It writes none (exec follows in every child the service starts).
static void child_after_fork(void)
{
    s_writer = nullptr;  // the parent's object, left as it is
}

// Returning from main or calling exit with the log open still writes every queued record.
static void log_at_exit(void)
{
    file_close();
}

void autolog_set_rotation(size_t file_size, int files)
{
    s_file_size = file_size;
    s_files = files > 0 ? files : 0;
}

const char* autolog_file_name(void)
{
    static std::string name;
    const char* prog = program_invocation_short_name;
    name = std::string(prog && *prog ? prog : "autolog") + ".log";
    return name.c_str();
}

int autolog_init(const char* dir, int files)
{
    if (!dir || !*dir) return -1;
    if (log_dir_make(dir) != 0) {
        fprintf(stderr, "autolog: cannot create %s: %s\n", dir, strerror(errno));
        return -1;
    }
    file_close();
    if (s_files > 0) files = s_files;
    if (files < 1) files = AUTOLOG_DEFAULT_FILES;
    size_t size = s_file_size ? s_file_size : AUTOLOG_DEFAULT_FILE_SIZE;
    // `files` counts the current file too; spdlog counts only the rotated ones.
    size_t rotated = static_cast<size_t>(files - 1);
    std::string path = std::string(dir) + "/" + autolog_file_name();
    spdlog::file_event_handlers events;
    events.before_open = log_file_before_open;
    events.after_open = log_file_after_open;
    std::unique_ptr<log_writer> w(new log_writer);
    try {
        w->sink = std::make_shared<spdlog::sinks::rotating_file_sink_st>(path, size, rotated, false, events);
    } catch (const spdlog::spdlog_ex& e) {
        // spdlog reports open failures by exception; this is the boundary where it becomes a result.
        fprintf(stderr, "autolog: cannot open %s: %s\n", path.c_str(), e.what());
        return -1;
    }
    w->sink->set_formatter(std::make_unique<record_formatter>());
    w->ring_block.reset(new char[RING_SIZE]);  // left uninitialised: pages are touched as records come
    w->ring = w->ring_block.get();
    // The writer takes no signal: they stay with the loop thread that handles them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    log_writer* raw = w.get();
    w->thread = std::thread(writer_run, raw);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    t_log_owner = s_log_generation.fetch_add(1) + 1;
    s_writer = w.release();
    static bool s_hooks_set = false;
    if (!s_hooks_set) {
        s_hooks_set = true;
        pthread_atfork(nullptr, nullptr, child_after_fork);
        atexit(log_at_exit);
    }
    return 0;
}

void autolog_set_stderr(bool on)
{
    s_stderr_on = on;
    if (on && !s_stderr) {
        s_stderr =
            std::make_shared<spdlog::logger>("autolog_stderr", std::make_shared<spdlog::sinks::stderr_sink_st>());
        s_stderr->set_pattern(AUTOLOG_PATTERN);
        s_stderr->set_level(spdlog::level::trace);
    }
}

void autolog_uninit(void)
{
    file_close();
    s_stderr.reset();
    s_stderr_on = false;
}

void autolog_set_hook(autolog_hook_fn hook, void* data)
{
    s_hook = hook;
    s_hook_data = data;
}

// "unit:line " into buf (at most `room` bytes, no terminator); its length. Written by hand: this
// runs for every record, and printf would cost as much as the whole rest of the record.
static size_t record_prefix(char* buf, size_t room, const char* unit, int line)
{
    char digits[12];
    size_t nd = 0;
    unsigned v = line < 0 ? 0u : static_cast<unsigned>(line);
    do {
        digits[nd++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && nd < sizeof(digits));
    size_t nu = strnlen(unit, room);
    if (nu + 1 + nd + 1 > room) return 0;
    memcpy(buf, unit, nu);
    size_t at = nu;
    buf[at++] = ':';
    while (nd) buf[at++] = digits[--nd];
    buf[at++] = ' ';
    return at;
}

// True when every conversion in `fmt` is one fast_vformat writes: %%, s, c, or d, i, u, x after an
// optional length (hh, h, l, ll, z, j, t), with no flag, width or precision.
static bool fast_format_ok(const char* fmt)
{
    for (const char* p = strchr(fmt, '%'); p; p = strchr(p, '%')) {
        p++;
        if (*p == '%') {
            p++;
            continue;
        }
        const char* len_at = p;
        while (*p == 'h' || *p == 'l' || *p == 'z' || *p == 'j' || *p == 't') p++;
        if (!*p || !strchr("scdiux", *p)) return false;
        if (p - len_at > 2 || (p != len_at && (*p == 's' || *p == 'c'))) return false;  // %ls, %lc: wide
        p++;
    }
    return true;
}

// The conversions fast_format_ok admits, written as printf writes them: vsnprintf's set-up alone
// costs more than a whole short record. The length written, or -1 when it does not fit.
static int fast_vformat(char* buf, size_t cap, const char* fmt, va_list ap)
{
    size_t at = 0;
    auto put = [&](const char* s, size_t n) {
        if (at + n >= cap) return false;
        memcpy(buf + at, s, n);
        at += n;
        return true;
    };
    const char* p = fmt;
    for (;;) {
        const char* pc = strchr(p, '%');
        size_t lit = pc ? static_cast<size_t>(pc - p) : strlen(p);
        if (!put(p, lit)) return -1;
        if (!pc) break;
        p = pc + 1;
        if (*p == '%') {
            if (!put("%", 1)) return -1;
            p++;
            continue;
        }
        int longs = 0;  // -2 hh, -1 h, 1 l, 2 ll, 3 z/j/t
        for (; *p == 'h' || *p == 'l' || *p == 'z' || *p == 'j' || *p == 't'; p++)
            longs = *p == 'h' ? longs - 1 : *p == 'l' ? longs + 1 : 3;
        char conv = *p++;
        if (conv == 's') {
            const char* str = va_arg(ap, const char*);
            if (!str) str = "(null)";
            if (!put(str, strlen(str))) return -1;
            continue;
        }
        if (conv == 'c') {
            char c = static_cast<char>(va_arg(ap, int));
            if (!put(&c, 1)) return -1;
            continue;
        }
        bool is_signed = conv == 'd' || conv == 'i';
        unsigned long long v;
        bool neg = false;
        if (is_signed) {
            long long sv = longs >= 2
                               ? (longs == 3 ? static_cast<long long>(va_arg(ap, ssize_t)) : va_arg(ap, long long))
                           : longs == 1 ? va_arg(ap, long)
                                        : va_arg(ap, int);
            if (longs == -1) sv = static_cast<short>(sv);
            if (longs <= -2) sv = static_cast<signed char>(sv);
            neg = sv < 0;
            v = neg ? 0ull - static_cast<unsigned long long>(sv) : static_cast<unsigned long long>(sv);
        } else {
            v = longs >= 2   ? (longs == 3 ? static_cast<unsigned long long>(va_arg(ap, size_t))
                                           : va_arg(ap, unsigned long long))
                : longs == 1 ? va_arg(ap, unsigned long)
                             : va_arg(ap, unsigned);
            if (longs == -1) v = static_cast<unsigned short>(v);
            if (longs <= -2) v = static_cast<unsigned char>(v);
        }
        char digits[24];
        size_t nd = 0;
        // Constant divisors: the compiler turns them into multiplications (a 64-bit division by
        // a variable costs more than the rest of the record).
        if (conv == 'x') {
            do {
                digits[nd++] = "0123456789abcdef"[v & 15];
                v >>= 4;
            } while (v);
        } else {
            do {
                digits[nd++] = static_cast<char>('0' + v % 10);
                v /= 10;
            } while (v);
        }
        if (neg) digits[nd++] = '-';
        if (at + nd >= cap) return -1;
        while (nd) buf[at++] = digits[--nd];
    }
    buf[at] = '\0';
    return static_cast<int>(at);
}

void error_voutput(int level, const char* unit, int line, const char* fmt, va_list ap)
{
    if (level > s_log_level || !fmt) return;
    if (!unit) unit = "?";
    // The record is "unit:line text"; the hook gets the text alone.
    char small[1024];
    std::string big;
    size_t h = record_prefix(small, sizeof(small) / 2, unit, line);
    char* record = small;
    size_t len = h;
    va_list ap2;
    va_copy(ap2, ap);
    int n = -1;
    if (fast_format_ok(fmt)) {
        va_list ap_fast;
        va_copy(ap_fast, ap);
        n = fast_vformat(small + h, sizeof(small) - h, fmt, ap_fast);
        va_end(ap_fast);
    }
    if (n < 0) n = vsnprintf(small + h, sizeof(small) - h, fmt, ap);
    if (n < 0) {
        small[h] = '\0';
    } else if (static_cast<size_t>(n) >= sizeof(small) - h) {
        big.assign(small, h);
        big.resize(h + static_cast<size_t>(n) + 1);
        vsnprintf(big.data() + h, static_cast<size_t>(n) + 1, fmt, ap2);
        big.resize(h + static_cast<size_t>(n));
        record = big.data();
        len = big.size();
    } else {
        len = h + static_cast<size_t>(n);
    }
    va_end(ap2);

    if (s_hook) s_hook(level, unit, line, record + h, s_hook_data);
    if (s_writer) {
        int64_t now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        if (t_log_owner == s_log_generation.load(std::memory_order_relaxed))
            ring_push(s_writer, level, now, record, len);
        else others_push(s_writer, level, now, record, len);
    }
    if (s_stderr_on && s_stderr) s_stderr->log(level_map(level), spdlog::string_view_t(record, len));
}

void error_output(int level, const char* unit, int line, const char* fmt, ...)
{
    if (level > s_log_level) return;
    va_list ap;
    va_start(ap, fmt);
    error_voutput(level, unit, line, fmt, ap);
    va_end(ap);
}

// ---- records that repeat ----

static uint64_t s_limit_epoch = 1;  // a limit of an older generation starts afresh
static std::atomic<uint64_t> s_suppressed{0};

bool autolog_limit_pass(autolog_limit* limit, uint32_t* held)
{
    uint32_t now = timer_ticks2ms(timer_get_ticks());
    if (limit->epoch == s_limit_epoch && static_cast<uint32_t>(now - limit->stamp) < AUTOLOG_LIMIT_PERIOD_MS) {
        limit->held++;
        s_suppressed.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (held) *held = limit->epoch == s_limit_epoch ? limit->held : 0;
    *limit = autolog_limit{s_limit_epoch, now, 0};
    return true;
}

void error_output_limited(autolog_limit* limit, int level, const char* unit, int line, const char* fmt, ...)
{
    if (level > s_log_level || !limit || !fmt) return;
    int saved_errno = errno;  // for a %m in the record
    uint32_t held = 0;
    if (!autolog_limit_pass(limit, &held)) return;
    va_list ap;
    va_start(ap, fmt);
    errno = saved_errno;
    if (held == 0) {
        error_voutput(level, unit, line, fmt, ap);
    } else {
        char small[1024];
        std::string text;
        va_list ap2;
        va_copy(ap2, ap);
        int n = vsnprintf(small, sizeof(small), fmt, ap);
        if (n >= 0 && static_cast<size_t>(n) >= sizeof(small)) {
            text.resize(static_cast<size_t>(n) + 1);
            errno = saved_errno;
            vsnprintf(text.data(), text.size(), fmt, ap2);
            text.resize(static_cast<size_t>(n));
        } else {
            text = n >= 0 ? small : "";
        }
        va_end(ap2);
        error_output(level, unit, line, "%s (%u more like it held back)", text.c_str(), held);
    }
    va_end(ap);
}

uint64_t autolog_suppressed_total(void)
{
    return s_suppressed.load(std::memory_order_relaxed);
}

void autolog_limits_reset(void)
{
    s_limit_epoch++;
}
