// The key index over keyrings built by hand: lookups, the later of two
// certificates with one key ID, the reads up to the first user ID, and the
// refusals.
#include <gtest/gtest.h>

#include <string>

#include "../packet/key_fixture.h"
#include "keymgmt/keyindex.h"
#include "packet/keys.h"
#include "support/globals.h"

using keytest::bytes;
using keytest::operator+;

namespace {

// A public certificate with a 64-bit modulus whose last byte is `tag`.
bytes certificate(std::uint8_t tag) {
    bytes body{0x03, 0x65, 0x53, 0xF1, 0x00, 0x00, 0x00, 0x01, 0x00, 0x40};
    for (int i = 0; i < 7; ++i) body.push_back(static_cast<std::uint8_t>(0x80 | i));
    body.push_back(tag);
    body.insert(body.end(), {0x00, 0x05, 0x11});
    bytes b{0x99, 0x00, static_cast<std::uint8_t>(body.size())};
    return b + body;
}

class KeyIndex : public ::testing::Test {
  protected:
    keytest::scratch_dir dir;
    char path[vek::SETTING_PATH_CAPACITY] = "";
    void SetUp() override { vek::reset_settings(); }
    void TearDown() override { vek::key_index_close(); }
    void write(const bytes& ring, const char* name = "ring.vek") {
        keytest::write_file(dir.path(name), ring);
        std::snprintf(path, sizeof path, "%s", dir.path(name).c_str());
    }
    static std::array<std::uint8_t, 8> id(std::uint8_t tag) { return {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, tag}; }
};

}  // namespace

TEST_F(KeyIndex, FindsEveryReadableKeyAndTheLaterOfTwo) {
    const bytes a = certificate(1) + keytest::trust_packet(0) + keytest::user_id_packet("A") + keytest::trust_packet(0);
    const bytes b =
        certificate(2) + keytest::trust_packet(0) + keytest::comment_packet("c") + keytest::user_id_packet("B");
    const bytes no_uid = certificate(3) + keytest::trust_packet(0);
    const bytes again = certificate(1) + keytest::user_id_packet("A again");
    write(a + b + no_uid + again);
    keytest::message_capture messages;
    ASSERT_EQ(vek::gpk_open(path, sizeof path), 0);
    EXPECT_EQ(messages.take(), "Warning: duplicate key in keyring '" + std::string(path) + "'\n");
    EXPECT_EQ(vek::key_index_lookup(id(2).data()), static_cast<long>(a.size()));
    // Of two with one key ID the later one is found.
    const long again_at = static_cast<long>(a.size() + b.size() + no_uid.size());
    EXPECT_EQ(vek::key_index_lookup(id(1).data()), again_at);
    EXPECT_EQ(vek::key_index_lookup(id(9).data()), -1);

    long position = 0, length = 0;
    char uid[vek::USER_ID_BUFFER] = "";
    vek::mpi n;
    EXPECT_EQ(vek::key_index_read(id(2).data(), &position, &length, nullptr, nullptr, uid, n, nullptr), 0);
    EXPECT_EQ(position, static_cast<long>(a.size()));
    EXPECT_EQ(length, static_cast<long>(certificate(2).size()));
    EXPECT_STREQ(uid, "B");
    // No user ID before the next certificate.
    EXPECT_EQ(vek::key_index_read(id(3).data(), &position, &length, nullptr, nullptr, uid, n, nullptr), -3);
    EXPECT_EQ(vek::key_index_read(id(9).data(), &position, &length, nullptr, nullptr, uid, n, nullptr), -1);

    // One index at a time.
    EXPECT_EQ(vek::gpk_open(path, sizeof path), -1);
    EXPECT_NE(messages.take().find("gpk_open: already open\n"), std::string::npos);
    vek::key_index_close();
    EXPECT_EQ(vek::key_index_lookup(id(2).data()), -1);
}

TEST_F(KeyIndex, NamesAndDamagedKeyrings) {
    write(certificate(4) + keytest::user_id_packet("D"), "plain.vek");
    // ".vek" is added to a name without extension that does not exist.
    std::snprintf(path, sizeof path, "%s", dir.path("plain").c_str());
    ASSERT_EQ(vek::gpk_open(path, sizeof path), 0);
    EXPECT_EQ(std::string(path), dir.path("plain.vek"));
    EXPECT_NE(vek::key_index_lookup(id(4).data()), -1);
    vek::key_index_close();

    // A packet that is no keyring packet fails the whole index.
    write(certificate(5) + bytes{0x01, 0x02});
    keytest::message_capture messages;
    EXPECT_EQ(vek::gpk_open(path, sizeof path), -1);
    EXPECT_NE(messages.take().find("Could not read key from file"), std::string::npos);
    EXPECT_EQ(vek::key_index_file(), nullptr);
}
