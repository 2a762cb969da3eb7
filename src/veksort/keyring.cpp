#include "keyring.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>

#include "sortname.h"

namespace veksort {

namespace {

// Tag byte of a packet: bit 7 set, the type in bits 2 to 5, the size of the
// length field in bits 0 and 1.
constexpr unsigned char PACKET_BIT = 0x80;
constexpr unsigned char TYPE_MASK = 0x3C;
constexpr unsigned char TYPE_SIGNATURE = 0x08;
constexpr unsigned char TYPE_SECRET_KEY = 0x14;
constexpr unsigned char TYPE_PUBLIC_KEY = 0x18;
constexpr unsigned char TYPE_TRUST = 0x30;
constexpr unsigned char TYPE_USER_ID = 0x34;

// A Ctrl-Z where a packet should begin ends the keyring (DOS padding).
constexpr unsigned char END_OF_FILE_MARK = 0x1A;

// Key packet body: version (1), creation time (4), validity (2), algorithm
// (1), modulus bit count (2), then the modulus bytes.
constexpr size_t KEY_CREATED_AT = 1;
constexpr size_t KEY_BITS_AT = 8;
constexpr size_t KEY_MODULUS_AT = 10;
constexpr size_t KEY_ID32_BYTES = 4;

constexpr int MAX_TEMP_NAMES = 100;

constexpr const char* HEAD_NO_USER_ID = "The following key has no attached userID:\n";
constexpr const char* HEAD_BOGUS = "The following key seems to have a bogus user ID:\n";
constexpr const char* HEAD_SECRET = "The keyring contains a secret key:\n";

// Memory for the whole keyring file, mapped in one go: faulting the pages
// in while read() fills them costs more than reading the file.
struct image_buffer {
    image_buffer() = default;
    image_buffer(const image_buffer&) = delete;
    image_buffer& operator=(const image_buffer&) = delete;
    ~image_buffer() {
        if (data != nullptr) munmap(data, capacity);
    }
    // Maps `n` bytes (at least one); false when there is no memory for them.
    bool allocate(size_t n) {
        capacity = n > 0 ? n : 1;
        int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_POPULATE
        flags |= MAP_POPULATE;
#endif
        void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, flags, -1, 0);
        data = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
        return data != nullptr;
    }
    unsigned char* get() const { return data; }

    unsigned char* data = nullptr;
    size_t capacity = 0;
};

struct keyring_image {
    image_buffer bytes;
    size_t size = 0;
    mode_t mode = 0600;  // permission bits of the keyring file
    uid_t owner = 0;
    gid_t group = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};

struct key_table {
    std::unique_ptr<key_entry[]> records;
    std::unique_ptr<key_entry*[]> order;  // the records in output order
    int count = 0;
};

uint32_t get_be(const unsigned char* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

bool is_key_type(unsigned char tag) {
    return (tag & TYPE_MASK) == TYPE_PUBLIC_KEY || (tag & TYPE_MASK) == TYPE_SECRET_KEY;
}

// Text of `name` with the extension of its last path component replaced.
std::string replace_extension(const std::string& name, const char* extension) {
    const size_t slash = name.rfind('/');
    const size_t from = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = name.rfind('.');
    std::string result = name;
    if (dot != std::string::npos && dot >= from) result.resize(dot);
    return result + extension;
}

std::string directory_of(const std::string& name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return name.substr(0, slash);
}

int cannot_open(const std::string& name, const sort_run& run) {
    std::fprintf(run.err, "Could not open keyring file '%s'.\n", name.c_str());
    return ERR_CANNOT_OPEN;
}

int not_keyring(const std::string& name, const sort_run& run) {
    std::fprintf(run.err, "File '%s' is not a VEK 2.x keyring.\n", name.c_str());
    return ERR_NOT_KEYRING;
}

int corrupt(const std::string& name, const sort_run& run) {
    std::fprintf(run.err, "Keyring '%s' is corrupt, cannot sort it.\n", name.c_str());
    return ERR_CORRUPT;
}

int too_big(const std::string& name, const sort_run& run) {
    std::fprintf(run.err, "Out of memory: keyring '%s' is too big to sort.\n", name.c_str());
    return ERR_TOO_BIG;
}

int no_backup(const sort_run& run) {
    std::fputs("Could not create backup file, keyring not sorted.\n", run.err);
    return ERR_BACKUP;
}

int not_written(const std::string& name, int error, const sort_run& run) {
    std::fprintf(run.err, "Could not write keyring file '%s' (%s), keyring left unchanged.\n", name.c_str(),
                 std::strerror(error));
    return ERR_BACKUP;
}

// A descriptor that closes itself.
struct unique_fd {
    explicit unique_fd(int descriptor) : fd(descriptor) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() {
        if (fd >= 0) close(fd);
    }
    int fd;
};

// Reads the whole keyring into memory after checking that it starts with a
// key packet.
int load_keyring(const std::string& name, const sort_run& run, keyring_image& img) {
    if (name.size() >= PATH_MAX) return cannot_open(name, run);
    // Opened without blocking, so that a FIFO put in the keyring's place is
    // refused like any other file that is not a plain file instead of waiting
    // for a writer; the flag goes again before the keyring is read.
    const unique_fd file(open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return cannot_open(name, run);
    const int flags = fcntl(file.fd, F_GETFL);
    if (flags < 0 || fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return cannot_open(name, run);
    img.mode = st.st_mode & 07777;
    img.owner = st.st_uid;
    img.group = st.st_gid;
    img.dev = st.st_dev;
    img.ino = st.st_ino;

    unsigned char first = 0;
    const ssize_t got = pread(file.fd, &first, 1, 0);
    if (got < 0) return cannot_open(name, run);
    if (got == 0 || !(first & PACKET_BIT) || !is_key_type(first)) return not_keyring(name, run);
    if (static_cast<uintmax_t>(st.st_size) > UINT32_MAX) return too_big(name, run);
    const auto capacity = static_cast<size_t>(st.st_size);
    if (!img.bytes.allocate(capacity)) return too_big(name, run);

    // A file that shrinks meanwhile is taken as far as it goes; bytes that grow
    // onto it after the size was taken are not part of this run.
    size_t have = 0;
    while (have < capacity) {
        const ssize_t n = read(file.fd, img.bytes.get() + have, capacity - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return cannot_open(name, run);
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    img.size = have;
    if (have == 0) return not_keyring(name, run);
    return SORT_OK;
}

// The user ID as shown in a question: cut to MAX_USER_ID bytes, with control
// characters (which could drive the terminal) shown as '?'.
std::string shown_user_id(std::string_view text) {
    std::string shown(text.substr(0, MAX_USER_ID));
    for (char& c : shown) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return shown;
}

void ask_about(const char* heading, key_entry& key, std::string_view user_id, const sort_run& run) {
    char date[32] = "";
    const time_t t = key.created;
    struct tm tm;
    if (gmtime_r(&t, &tm) != nullptr) std::strftime(date, sizeof date, "%Y/%m/%d", &tm);
    std::fputs(heading, run.out);
    std::fputs(key.secret ? "sec  " : "pub  ", run.out);
    std::fprintf(run.out, "%4d/%8lX %s %s\n", static_cast<int>(key.bits), static_cast<unsigned long>(key.key_id32),
                 date, shown_user_id(user_id).c_str());
    if (ask_remove(run.answers, run.out)) key.remove = true;
}

// Lists the keys of the keyring in `t`, asking the removal questions that
// run.remove_bad calls for. Sets `cut` when the last packet runs past the end
// of the file.
int scan_keyring(const std::string& name, const keyring_image& img, const sort_run& run, key_table& t, bool& cut) {
    const unsigned char* b = img.bytes.get();
    const size_t size = img.size;
    const bool public_ring = (b[0] & TYPE_MASK) == TYPE_PUBLIC_KEY;
    key_entry* key = nullptr;
    bool awaiting_user_id = false;
    size_t pos = 0;
    size_t last_end = 0;

    cut = false;
    while (pos < size) {
        const unsigned char tag = b[pos];
        if (tag == END_OF_FILE_MARK) break;
        if (!(tag & PACKET_BIT)) return corrupt(name, run);

        static constexpr size_t length_bytes[] = {1, 2, 4, 0};
        const size_t n = length_bytes[tag & 3];
        size_t body = pos + 1 + n;
        uint64_t length = 0;
        if (body > size) {
            cut = true;
            body = size;
        } else {
            length = get_be(b + pos + 1, n);
        }
        const uint64_t end = body + length;
        if (end > size) cut = true;
        const size_t present = static_cast<size_t>((end > size ? size : end) - body);

        switch (tag & TYPE_MASK) {
            case TYPE_PUBLIC_KEY:
            case TYPE_SECRET_KEY: {
                if (key != nullptr && awaiting_user_id && run.remove_bad && !key->remove) {
                    ask_about(HEAD_NO_USER_ID, *key, "", run);
                }
                if (t.count == MAX_KEYS) return too_big(name, run);
                if (key != nullptr) key->length = static_cast<uint32_t>(pos - key->start);

                // The fields the sorter needs must lie inside the packet and the file.
                if (length < KEY_MODULUS_AT || present < KEY_MODULUS_AT) return corrupt(name, run);
                const uint32_t bits = get_be(b + body + KEY_BITS_AT, 2);
                const size_t modulus_bytes = (bits + 7) / 8;
                if (KEY_MODULUS_AT + modulus_bytes > present) return corrupt(name, run);
                const size_t id_bytes = modulus_bytes < KEY_ID32_BYTES ? modulus_bytes : KEY_ID32_BYTES;

                key = &t.records[t.count];
                *key = key_entry{};
                key->start = static_cast<uint32_t>(pos);
                key->created = get_be(b + body + KEY_CREATED_AT, 4);
                key->bits = static_cast<uint16_t>(bits);
                key->key_id32 = get_be(b + body + KEY_MODULUS_AT + modulus_bytes - id_bytes, id_bytes);
                key->secret = (tag & TYPE_MASK) == TYPE_SECRET_KEY;
                t.order[t.count++] = key;
                awaiting_user_id = true;
                break;
            }
            case TYPE_USER_ID: {
                // The first packet is a key, so there always is a key here.
                const std::string_view text(reinterpret_cast<const char*>(b + body), present);
                if (run.remove_bad && !key->remove && is_bogus_user_id(text)) {
                    ask_about(HEAD_BOGUS, *key, text, run);
                }
                if (awaiting_user_id) {
                    awaiting_user_id = false;
                    if (run.remove_bad && key->secret && !key->remove && public_ring) {
                        ask_about(HEAD_SECRET, *key, text, run);
                    }
                    // Only the user ID order looks at the name.
                    if (run.mode == SORT_USERID) {
                        const std::string sorted = sort_name_of(text.substr(0, MAX_USER_ID));
                        std::strncpy(key->sort_name, sorted.c_str(), SORT_NAME_LEN);
                        key->sort_name[SORT_NAME_LEN] = '\0';
                    }
                }
                break;
            }
            case TYPE_SIGNATURE:
            case TYPE_TRUST:
                break;
            default:
                return not_keyring(name, run);
        }
        last_end = end > size ? size : static_cast<size_t>(end);
        pos = last_end;
    }

    if (key != nullptr) {
        if (awaiting_user_id && run.remove_bad && !key->remove) {
            ask_about(HEAD_NO_USER_ID, *key, "", run);
        }
        key->length = static_cast<uint32_t>(last_end - key->start);
    }
    return SORT_OK;
}

// Writes `n` bytes in full, retrying short writes; 0 or an errno value.
int write_all(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        if (w == 0) return EIO;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// Kept keys are gathered into a buffer and written a buffer at a time: a
// sorted keyring is thousands of short pieces from all over the image, which
// the kernel copies far more slowly one by one than as a few long writes.
// Runs at least this long go out straight from the image.
constexpr size_t STAGE_SIZE = size_t{256} << 10;
constexpr size_t DIRECT_RUN = size_t{64} << 10;

struct stage_writer {
    int fd;
    unsigned char* buffer;  // STAGE_SIZE bytes, or null: every run goes out straight
    size_t used = 0;

    int flush() {
        const int e = write_all(fd, buffer, used);
        used = 0;
        return e;
    }
    // Writes `n` bytes from `p`, through the buffer when the run is short.
    int add(const unsigned char* p, size_t n) {
        if (buffer == nullptr || n >= DIRECT_RUN) {
            if (used > 0) {
                if (const int e = flush()) return e;
            }
            return write_all(fd, p, n);
        }
        if (used + n > STAGE_SIZE) {
            if (const int e = flush()) return e;
        }
        std::memcpy(buffer + used, p, n);
        used += n;
        return 0;
    }
};

// Writes the kept keys from the image in table order, keys that follow each
// other in the file as one run; 0 or an errno value.
int write_keys(int fd, const keyring_image& img, const key_table& t) {
    const std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[STAGE_SIZE]);
    stage_writer out{fd, buffer.get()};
    const unsigned char* run = nullptr;
    size_t run_length = 0;
    for (int i = 0; i < t.count; ++i) {
        const key_entry& key = *t.order[i];
        if (key.remove || key.length == 0) continue;
        const unsigned char* from = img.bytes.get() + key.start;
        if (run != nullptr && run + run_length == from) {
            run_length += key.length;
            continue;
        }
        if (run != nullptr) {
            if (const int e = out.add(run, run_length)) return e;
        }
        run = from;
        run_length = key.length;
    }
    if (run != nullptr) {
        if (const int e = out.add(run, run_length)) return e;
    }
    return out.used > 0 ? out.flush() : 0;
}

// Creates a fresh temporary file beside the keyring, never opening a name
// that exists already; -1 with errno set when none can be made.
int create_temp(const std::string& name, std::string& temp) {
    for (int i = 0; i < MAX_TEMP_NAMES; ++i) {
        char extension[8];
        std::snprintf(extension, sizeof extension, ".$%02d", i);
        temp = replace_extension(name, extension);
        if (temp.size() >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

void sync_directory(const std::string& name) {
    const int fd = open(directory_of(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

// Writes the new keyring into a temporary file, makes it durable, then puts
// it in the keyring's place with the old keyring as the backup. The keyring
// name never stands empty or half written: the old file is linked to the
// backup name before the new one is renamed over it.
int replace_keyring(const std::string& name, const keyring_image& img, const key_table& t, const sort_run& run) {
    const std::string backup = backup_name_of(name);
    if (backup.size() >= PATH_MAX) return no_backup(run);
    struct stat st;
    if (lstat(backup.c_str(), &st) == 0 && st.st_dev == img.dev && st.st_ino == img.ino) {
        return no_backup(run);  // the backup name is the keyring itself
    }

    std::string temp;
    const int fd = create_temp(name, temp);
    if (fd < 0) return no_backup(run);
    // The new file takes the keyring's owner where that is allowed (a run as
    // root on someone else's keyring) and its mode; on failure it keeps the
    // safe mode 0600. The mode goes last, as a change of owner clears set-ID bits.
    if (img.owner != geteuid() || img.group != getegid()) (void)fchown(fd, img.owner, img.group);
    (void)fchmod(fd, img.mode);
    int error = write_keys(fd, img, t);
    if (error == 0 && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        unlink(temp.c_str());
        return not_written(name, error, run);
    }

    if (unlink(backup.c_str()) != 0 && errno != ENOENT) {
        unlink(temp.c_str());
        return no_backup(run);
    }
    bool moved = false;
    if (link(name.c_str(), backup.c_str()) != 0) {
        // Without hard links the keyring is moved aside instead.
        if (errno == EEXIST || rename(name.c_str(), backup.c_str()) != 0) {
            unlink(temp.c_str());
            return no_backup(run);
        }
        moved = true;
    }
    if (rename(temp.c_str(), name.c_str()) != 0) {
        error = errno;
        if (moved) (void)rename(backup.c_str(), name.c_str());
        unlink(temp.c_str());
        sync_directory(name);
        return not_written(name, error, run);
    }
    sync_directory(name);
    return SORT_OK;
}

const char* result_text(sort_mode mode) {
    switch (mode) {
        case SORT_USERID:
            return "sorted on user ID.\n";
        case SORT_KEYID:
            return "sorted on key ID.\n";
        case SORT_SIZE:
            return "sorted on key size.\n";
        case SORT_DATE:
            return "sorted on date.\n";
        case SORT_NONE:
            break;
    }
    return "processed.\n";
}

}  // namespace

std::string backup_name_of(const std::string& keyring) { return replace_extension(keyring, ".bak"); }

int process_keyring(const std::string& keyring, const sort_run& run) {
    keyring_image img;
    int rc = load_keyring(keyring, run, img);
    if (rc != SORT_OK) return rc;

    key_table t;
    t.records.reset(new (std::nothrow) key_entry[MAX_KEYS]);
    t.order.reset(new (std::nothrow) key_entry*[MAX_KEYS]);
    if (!t.records || !t.order) return too_big(keyring, run);

    bool cut = false;
    rc = scan_keyring(keyring, img, run, t, cut);
    if (rc != SORT_OK) return rc;
    // The keys of a cut keyring can only keep their places: moved before
    // others, the cut key would swallow the keys after it.
    if (cut && run.mode != SORT_NONE) return corrupt(keyring, run);
    if (sort_keys(t.order.get(), t.count, run.mode, run.descending) != 0) return too_big(keyring, run);

    // The replacement runs to its end once begun: interrupting it would only
    // leave a temporary file behind.
    sigset_t block, previous;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &previous);
    rc = replace_keyring(keyring, img, t, run);
    if (rc == SORT_OK) {
        std::fprintf(run.out, "Keyring '%s' %s", keyring.c_str(), result_text(run.mode));
        std::fflush(run.out);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return rc;
}

}  // namespace veksort
