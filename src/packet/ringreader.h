// Reading keyrings and key files through a window of our own.
//
// A walk over a keyring reads every packet once, looks back at packets it
// has passed (a key's certificate when its user IDs have been seen), and
// asks for the offset of each packet. Through stdio each of those steps is
// a call or a system call; here the reader keeps a large window of the file
// in memory, hands out packet bodies in place, and answers offsets and
// seeks within the window without asking the system. The window is read
// with pread, so the reader never moves the offset of the descriptor it
// reads (which may be shared with a stdio stream of the caller); a file
// that cannot be read at an offset (a pipe) is read in sequence instead, and
// can then be looked back at only as far as the window reaches.
//
// A secret keyring passes through the window: it is wiped when the reader
// is closed or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace vek {

class keyring_reader {
  public:
    // Bytes the window holds. Every keyring packet (at most 6223 bytes of
    // body and 5 of header) fits whole in it.
    static constexpr std::size_t WINDOW_SIZE = 128 * 1024;
    // Longest run take() hands out in place.
    static constexpr std::size_t MAX_TAKE = WINDOW_SIZE / 2;

    keyring_reader() = default;
    ~keyring_reader();
    keyring_reader(const keyring_reader&) = delete;
    keyring_reader& operator=(const keyring_reader&) = delete;

    // Opens the file `path` for reading at offset 0 (close-on-exec). false,
    // with errno set, when it cannot be opened or no window can be had.
    [[nodiscard]] bool open(const char* path);

    // Reads the file under the stdio stream `stream` from offset 0, through
    // a descriptor of its own; the stream's offset and buffer are left alone.
    // false when that descriptor or the window cannot be had.
    [[nodiscard]] bool open_stream(std::FILE* stream);

    // Opens the file that `other` reads (the same open file, through a
    // descriptor of its own) at offset 0: one reader for each thread that
    // reads a file side by side with the others. false when `other` is not
    // open or reads in sequence, or no descriptor or window can be had.
    [[nodiscard]] bool open_like(const keyring_reader& other);

    // Closes the file and wipes the window. The reader may be opened again.
    void close();

    [[nodiscard]] bool is_open() const { return fd_ >= 0; }

    // The size of the file now, or -1 when it is not known (a pipe).
    [[nodiscard]] long size() const;

    // The offset of the next byte.
    [[nodiscard]] long tell() const { return base_ + static_cast<long>(pos_); }

    // Moves to the offset `position` (0 or more; beyond the end is allowed,
    // and reads there find the end). 0, or -1 for a negative offset or one
    // before the window of a file read in sequence.
    [[nodiscard]] int seek(long position);

    // The next byte, taken; EOF at the end of the file or on a read error.
    [[nodiscard]] int get() {
        if (pos_ < end_) return window_[pos_++];
        return slow_get();
    }

    // The next byte, not taken; EOF as get().
    [[nodiscard]] int peek() {
        if (pos_ < end_) return window_[pos_];
        return fill(1) ? window_[pos_] : EOF;
    }

    // Copies up to `n` bytes to `into` and takes them. The count copied,
    // short only at the end of the file or on a read error.
    [[nodiscard]] std::size_t read(void* into, std::size_t n);

    // The next `n` bytes (at most MAX_TAKE), taken and left in place in the
    // window until the next call that reads or seeks. nullptr when fewer
    // remain (or `n` is above MAX_TAKE): the reader then stands where it
    // stood, and available() tells how many there are.
    [[nodiscard]] const std::uint8_t* take(std::size_t n) {
        if (end_ - pos_ < n && (n > MAX_TAKE || !fill(n))) return nullptr;
        const std::uint8_t* at = window_ + pos_;
        pos_ += n;
        return at;
    }

    // The next `n` bytes in place, not taken, when the window holds them
    // now; nullptr otherwise (nothing is read to find out).
    [[nodiscard]] const std::uint8_t* in_window(std::size_t n) const {
        return end_ - pos_ >= n ? window_ + pos_ : nullptr;
    }

    // How many bytes the window holds from the offset on (nothing is read).
    [[nodiscard]] std::size_t held() const { return end_ - pos_; }

    // Takes `n` bytes that in_window() has shown.
    void advance(std::size_t n) { pos_ += n; }

    // The bytes the window holds from the offset on, reading more first
    // when it holds none: 0 only at the end of the file (or after a read
    // error). A copy takes them as they come, without moving the window.
    [[nodiscard]] std::size_t window_run() {
        if (pos_ == end_) (void)fill(1);
        return end_ - pos_;
    }

    // How many bytes can still be read, up to `n` (at most MAX_TAKE).
    [[nodiscard]] std::size_t available(std::size_t n);

    // Moves forward `n` bytes, reading them through the window (the steps
    // of a walk are short). true when they were all there; false at the end
    // of the file (the reader then stands at the end).
    [[nodiscard]] bool skip(long n);

    // True when a read failed (besides reaching the end).
    [[nodiscard]] bool failed() const { return failed_; }

  private:
    int slow_get();
    // Makes at least `need` bytes (at most MAX_TAKE) lie in the window from
    // pos_ on; false when the file ends (or a read fails) first, with what
    // there is in the window.
    bool fill(std::size_t need);
    bool start(int fd);

    int fd_ = -1;
    bool sequential_ = false;  // not readable at an offset: read in order
    bool failed_ = false;
    bool at_end_ = false;  // the file ends at base_ + end_ (known from a short read)
    std::uint8_t* window_ = nullptr;
    long base_ = 0;              // file offset of window_[0]
    std::size_t pos_ = 0;        // next byte, within the window
    std::size_t end_ = 0;        // bytes of the window that hold file data
    std::size_t touched_ = 0;    // high-water mark of end_, for the wipe
    std::size_t next_read_ = 0;  // bytes the next read asks for
};

}  // namespace vek
