// veksort's keyring reader on arbitrary keyrings: the first input byte picks
// the sort order, the direction and whether the removal questions are asked
// (all answered yes, or all no); the rest is the keyring, which is then
// sorted and rewritten beside its backup.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_scratch.h"
#include "keyring.h"

namespace {

using fuzzenv::scratch;

int answers_file(bool yes) {
    const std::string name = scratch() + (yes ? "yes" : "no");
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    const std::string lines(4096, yes ? 'y' : 'n');
    std::string text;
    for (char c : lines) (text += c) += '\n';
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::FILE* sink = std::fopen("/dev/null", "w");
    static const int yes = answers_file(true);
    static const int no = answers_file(false);
    if (size < 1) return 0;
    const std::uint8_t pick = data[0];
    const std::string ring = scratch() + "ring.vek";
    fuzzenv::write_file(ring, data + 1, size - 1);
    veksort::sort_run run;
    const veksort::sort_mode modes[] = {veksort::SORT_NONE, veksort::SORT_USERID, veksort::SORT_KEYID,
                                        veksort::SORT_SIZE, veksort::SORT_DATE};
    run.mode = modes[pick % 5];
    run.descending = (pick & 0x08) != 0;
    run.remove_bad = (pick & 0x10) != 0;
    run.answers.fd = (pick & 0x20) != 0 ? yes : no;
    if (lseek(run.answers.fd, 0, SEEK_SET) != 0) std::abort();
    run.out = sink;
    run.err = sink;
    (void)veksort::process_keyring(ring, run);
    unlink(ring.c_str());
    unlink(veksort::backup_name_of(ring).c_str());
    return 0;
}
