/*
 * Serves a file's bytes from one heap window, with base_ + pos_ as the reader's offset and base_ +
 * end_ as the place the next read continues from. The open functions each obtain a descriptor and
 * hand it to start(), which resets the state; reading and skipping then consume buffered bytes and
 * turn to fill() when these run short. Seeks inside the window move pos_ alone, while others on a
 * seekable file empty the window and leave the reading to the next fill().
 */
#include "packet/ringreader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <new>
#include <unistd.h>

#include "platform/wipe.h"

namespace vek {

namespace {

// The first read after a seek out of the window is small (a lookup reads
// one key), and each further read in sequence doubles, up to the window.
constexpr std::size_t FIRST_READ = 8 * 1024;

}  // namespace

keyring_reader::~keyring_reader() {
    close();
    delete[] window_;
}

bool keyring_reader::start(int fd) {
    if (window_ == nullptr) window_ = new (std::nothrow) std::uint8_t[WINDOW_SIZE];
    if (window_ == nullptr) {
        ::close(fd);
        errno = ENOMEM;
        return false;
    }
    fd_ = fd;
    sequential_ = false;
    failed_ = false;
    at_end_ = false;
    base_ = 0;
    pos_ = end_ = 0;
    next_read_ = FIRST_READ;
    return true;
}

bool keyring_reader::open(const char* path) {
    close();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    return fd >= 0 && start(fd);
}

bool keyring_reader::open_stream(std::FILE* stream) {
    close();
    const int fd = fcntl(fileno(stream), F_DUPFD_CLOEXEC, 0);
    return fd >= 0 && start(fd);
}

bool keyring_reader::open_like(const keyring_reader& other) {
    close();
    if (other.fd_ < 0 || other.sequential_) return false;
    const int fd = fcntl(other.fd_, F_DUPFD_CLOEXEC, 0);
    return fd >= 0 && start(fd);
}

void keyring_reader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Wipes up to the high-water mark, not end_: a seek sets end_ to 0 while earlier file bytes
    // still lie in the window.
    if (window_ != nullptr) wipe(window_, touched_);
    touched_ = 0;
    base_ = 0;
    pos_ = end_ = 0;
}

long keyring_reader::size() const {
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<long>(st.st_size);
}

int keyring_reader::seek(long position) {
    if (position < 0 || fd_ < 0) return -1;
    // The window's end counts as inside: base_ + end_ stays the same, so at_end_ remains true of
    // it.
    if (position >= base_ && position <= base_ + static_cast<long>(end_)) {
        pos_ = static_cast<std::size_t>(position - base_);
        return 0;
    }
    if (sequential_) {
        // Only forward, by reading.
        if (position < base_) return -1;
        pos_ = end_;
        (void)skip(position - tell());
        return 0;
    }
    base_ = position;
    pos_ = end_ = 0;
    at_end_ = false;
    next_read_ = FIRST_READ;
    return 0;
}

int keyring_reader::slow_get() { return fill(1) ? window_[pos_++] : EOF; }

bool keyring_reader::fill(std::size_t need) {
    if (need > MAX_TAKE) need = MAX_TAKE;
    if (end_ - pos_ >= need) return true;
    if (fd_ < 0 || failed_) return false;
    if (at_end_) return false;  // a read found the end; nothing more is there
    // With pos_ 130000, end_ 131072 and need 6000, the 1072 unread bytes move to the front and
    // base_ grows by 130000, so tell() is unchanged. Pointers from take() go stale here.
    if (pos_ + need > WINDOW_SIZE) {
        // Keep what is left from pos_ on at the start of the window.
        std::memmove(window_, window_ + pos_, end_ - pos_);
        base_ += static_cast<long>(pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    while (end_ - pos_ < need) {
        std::size_t want = WINDOW_SIZE - end_;
        const std::size_t wanted_here = pos_ + need - end_;
        // The small read applies only if it covers the request: after a seek, a need of 6000 reads
        // up to 8192 bytes, but a need of 20000 asks for all the free room.
        if (want > next_read_ && next_read_ >= wanted_here) want = next_read_;
        ssize_t got;
        if (!sequential_) {
            got = ::pread(fd_, window_ + end_, want, base_ + static_cast<long>(end_));
            // A pipe refuses pread without consuming anything, so the same bytes are asked for
            // again with read().
            if (got < 0 && errno == ESPIPE) {
                sequential_ = true;
                continue;
            }
        } else {
            got = ::read(fd_, window_ + end_, want);
        }
        if (got < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            return false;
        }
        if (got == 0) {
            at_end_ = true;
            return false;
        }
        end_ += static_cast<std::size_t>(got);
        if (end_ > touched_) touched_ = end_;
        if (next_read_ < WINDOW_SIZE) next_read_ *= 2;
    }
    return true;
}

std::size_t keyring_reader::read(void* into, std::size_t n) {
    auto* to = static_cast<std::uint8_t*>(into);
    std::size_t done = 0;
    while (done < n) {
        // Refilling only an empty window lets a copy longer than the window pass through it in
        // pieces.
        if (pos_ == end_ && !fill(1)) break;
        std::size_t step = end_ - pos_;
        if (step > n - done) step = n - done;
        std::memcpy(to + done, window_ + pos_, step);
        pos_ += step;
        done += step;
    }
    return done;
}

std::size_t keyring_reader::available(std::size_t n) {
    (void)fill(n);
    const std::size_t there = end_ - pos_;
    return there < n ? there : n;
}

bool keyring_reader::skip(long n) {
    while (n > 0) {
        if (pos_ == end_ && !fill(1)) return false;
        const std::size_t there = end_ - pos_;
        const std::size_t step = static_cast<std::size_t>(n) < there ? static_cast<std::size_t>(n) : there;
        pos_ += step;
        n -= static_cast<long>(step);
    }
    return true;
}

}  // namespace vek
