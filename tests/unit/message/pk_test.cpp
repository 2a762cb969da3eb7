// Public-key encryption and decryption against keyrings written in the test
// from OpenSSL-made keys. OpenSSL's PKCS#1 v1.5 decryption opens every
// session key block we write, and libgcrypt's IDEA-CFB opens the body with
// the key found there; OpenSSL-encrypted blocks of our own choosing test
// the checks of the decryption.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/mpi.h"
#include "message/decrypt.h"
#include "message/encrypt.h"
#include "message_env.h"
#include "packet/framing.h"
#include "packet/keys.h"
#include "unit/crypto/gcrypt_oracle.h"
#include "unit/crypto/rsa_oracle.h"
#include "unit/packet/key_fixture.h"

using vektest::read_file;
using vektest::write_file;

namespace {

namespace rt = vek::rsatest;

constexpr std::uint32_t CREATED = 1700000000;

// An OpenSSL key and its parts in our form.
struct test_key {
    rt::key_parts parts{};
    rt::pkey ossl;
    int units = 0;
    std::uint8_t id[vek::KEYFRAGSIZE] = {};
};

// Keys made once for the whole program: 1024, 768, 2048 and 1024 bits.
const test_key& key(int which) {
    static std::unique_ptr<test_key> keys[4];
    static const int bits[4] = {1024, 768, 2048, 1024};
    if (!keys[which]) {
        auto k = std::make_unique<test_key>();
        rt::openssl_key(k->parts, k->ossl, bits[which]);
        k->units = vek::precision_units;
        vek::key_id_of_modulus(k->parts.n, k->id);
        vek::select_precision(vek::MPI_MAX_UNITS);
        keys[which] = std::move(k);
    }
    return *keys[which];
}

// The text of an OpenSSL byte vector, and back.
std::string str(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

// Offsets of the packets of a message: {header start, body start, body end}.
struct packet {
    int ctb;
    std::size_t start, body, end;
};
std::vector<packet> packets_of(const std::string& m) {
    std::vector<packet> out;
    std::size_t i = 0;
    while (i < m.size()) {
        const int ctb = static_cast<unsigned char>(m[i]);
        const std::size_t width = (ctb & 3) == 0 ? 1 : (ctb & 3) == 1 ? 2 : 4;
        std::size_t length = 0;
        for (std::size_t k = 0; k < width && i + 1 + k < m.size(); ++k)
            length = length << 8 | static_cast<unsigned char>(m[i + 1 + k]);
        out.push_back({ctb, i, i + 1 + width, std::min(m.size(), i + 1 + width + length)});
        i = out.back().end;
    }
    return out;
}

std::vector<unsigned char> ossl_crypt(const test_key& k, bool decrypt, const std::string& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.ossl.k, nullptr);
    EXPECT_EQ(decrypt ? EVP_PKEY_decrypt_init(ctx) : EVP_PKEY_encrypt_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    const auto* data = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t length = 0;
    int ok = decrypt ? EVP_PKEY_decrypt(ctx, nullptr, &length, data, in.size())
                     : EVP_PKEY_encrypt(ctx, nullptr, &length, data, in.size());
    std::vector<unsigned char> out(length);
    if (ok == 1)
        ok = decrypt ? EVP_PKEY_decrypt(ctx, out.data(), &length, data, in.size())
                     : EVP_PKEY_encrypt(ctx, out.data(), &length, data, in.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok == 1 ? length : 0);
    return out;
}

// The wire form of a big-endian magnitude (leading zeros dropped).
std::string wire_of(std::string magnitude) {
    while (!magnitude.empty() && magnitude[0] == '\0') magnitude.erase(0, 1);
    unsigned bits = static_cast<unsigned>(magnitude.size()) * 8;
    if (!magnitude.empty())
        for (unsigned char top = static_cast<unsigned char>(magnitude[0]); (top & 0x80) == 0; top <<= 1) --bits;
    return std::string{static_cast<char>(bits >> 8), static_cast<char>(bits & 0xFF)} + magnitude;
}

// A session key packet for key `id` holding the wire-form integer `wire`.
std::string sesskey_packet(const std::uint8_t* id, const std::string& wire, int version = 3, int algorithm = 1) {
    std::string body{static_cast<char>(version)};
    body.append(reinterpret_cast<const char*>(id), vek::KEYFRAGSIZE);
    body += static_cast<char>(algorithm);
    body += wire;
    return std::string{'\x84', static_cast<char>(body.size())} + body;
}

struct PublicKey : vektest::message_env {
    void SetUp() override {
        message_env::SetUp();
        std::snprintf(vek::settings.PUBRING, sizeof vek::settings.PUBRING, "%s", path("pubring.vek").c_str());
        std::snprintf(vek::settings.SECRING, sizeof vek::settings.SECRING, "%s", path("secring.vek").c_str());
        vek::settings.BATCHMODE = true;  // nothing is asked unless a test says so
    }

    // The key file of `k` under `uid`: public (trust bytes 0x87 and
    // `uid_trust`) or secret (unprotected).
    std::string key_file(const test_key& k, const std::string& uid, bool secret, std::uint8_t uid_trust = 0x03) {
        const std::string file = path("key.tmp");
        vek::select_precision(k.units);
        const rt::key_parts& p = k.parts;
        EXPECT_EQ(vek::emit_key_file(file.c_str(), nullptr, CREATED, 0, uid.c_str(), p.n, p.e, secret ? p.d : nullptr,
                                     p.p, p.q, p.u),
                  0);
        vek::select_precision(vek::MPI_MAX_UNITS);
        std::string bytes = read_file(file);
        std::remove(file.c_str());
        if (!secret) bytes.back() = static_cast<char>(uid_trust);
        return bytes;
    }

    void rings(const std::string& pub, const std::string& sec) {
        write_file(path("pubring.vek"), pub);
        write_file(path("secring.vek"), sec);
    }

    int encrypt(std::vector<const char*> to, const std::string& data = "a message to some people\n") {
        write_file(path("plain"), data);
        to.push_back(nullptr);
        return vek::encryptfile(to.data(), path("plain").c_str(), path("cipher").c_str(), false, "plain");
    }

    // The key IDs of the session key packets of the message, in order.
    std::vector<std::string> recipients_of(const std::string& m) {
        std::vector<std::string> ids;
        for (const packet& p : packets_of(m))
            if (vek::ctb_type(p.ctb) == vek::CTB_RSA_SESSKEY) ids.push_back(m.substr(p.body + 1, 8));
        return ids;
    }

    int decrypt() { return vek::decryptfile(path("cipher").c_str(), path("out").c_str()); }
};

std::string id_of(const test_key& k) { return std::string(reinterpret_cast<const char*>(k.id), 8); }

// Every packet as the format has it, and every session key block read by
// OpenSSL gives the one session key that libgcrypt then opens the body with.
TEST_F(PublicKey, OpenSslOpensEveryBlockAndItsKeyOpensTheBody) {
    vektest::gcrypt_ready();
    rings(key_file(key(0), "Alice <a@x>", false) + key_file(key(1), "Bob <b@x>", false) +
              key_file(key(2), "Carol <c@x>", false),
          "");
    const std::string data = vektest::noise_bytes(3000, 4);
    ASSERT_EQ(encrypt({"alice", "bob", "carol"}, data), 0) << messages();
    const std::string m = read_file(path("cipher"));
    const std::vector<packet> ps = packets_of(m);
    ASSERT_EQ(ps.size(), 4u);

    std::string session_key;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const test_key& k = key(i);
        const packet& p = ps[static_cast<std::size_t>(i)];
        const std::size_t k_bytes = static_cast<std::size_t>((k.parts.bits + 7) / 8);
        // 12 fixed bytes and the magnitude; the smallest length field.
        EXPECT_EQ(p.ctb, k_bytes + 12 < 256 ? 0x84 : 0x85);
        // The integer is the RSA value without leading zero bytes: k bytes,
        // or fewer when the value happens to start with zeros (about one
        // block in 256).
        ASSERT_GE(p.end - p.body, 12u);
        ASSERT_LE(p.end - p.body, 12 + k_bytes);
        EXPECT_EQ(m[p.body], '\x03');
        EXPECT_EQ(m.substr(p.body + 1, 8), id_of(k));
        EXPECT_EQ(m[p.body + 9], '\x01');
        const std::string wire = m.substr(p.body + 10, p.end - p.body - 10);
        EXPECT_EQ(wire, wire_of(wire.substr(2)));  // bit count matches the magnitude
        ASSERT_FALSE(wire.size() > 2 && wire[2] == '\0') << "no leading zero byte in the magnitude";

        std::string block = str(ossl_crypt(k, true, std::string(k_bytes - (wire.size() - 2), '\0') + wire.substr(2)));
        ASSERT_EQ(block.size(), 19u);
        EXPECT_EQ(block[0], '\x01');
        const auto* b = reinterpret_cast<const std::uint8_t*>(block.data());
        EXPECT_EQ(vek::checksum16(b + 1, 16), vek::get_be16(b + 17));
        if (i == 0) session_key = block.substr(1, 16);
        EXPECT_EQ(block.substr(1, 16), session_key);
    }
    // 1024 bits: at most 128 magnitude bytes, a body of at most 140.
    EXPECT_EQ(static_cast<unsigned char>(m[0]), 0x84);
    EXPECT_EQ(static_cast<unsigned char>(m[1]), ps[0].end - ps[0].body);
    EXPECT_LE(static_cast<unsigned char>(m[1]), 0x8C);

    const packet& cke = ps[3];
    ASSERT_EQ(cke.ctb, 0xA6);
    std::vector<std::uint8_t> body(m.begin() + static_cast<long>(cke.body), m.end());
    const auto* sk = reinterpret_cast<const std::uint8_t*>(session_key.data());
    const std::uint8_t zero[8] = {};
    auto prefix = vektest::gcrypt_idea(GCRY_CIPHER_MODE_CFB, true, sk, zero,
                                       std::vector<std::uint8_t>(body.begin(), body.begin() + 10));
    EXPECT_EQ(prefix[6], prefix[8]);
    EXPECT_EQ(prefix[7], prefix[9]);
    auto payload = vektest::gcrypt_idea(GCRY_CIPHER_MODE_CFB, true, sk, body.data() + 2,
                                        std::vector<std::uint8_t>(body.begin() + 10, body.end()));
    EXPECT_TRUE(std::string(payload.begin(), payload.end()) == data);
}

// Which recipients get a packet, in which order, and what is said of the
// others.
TEST_F(PublicKey, RecipientsAreChosenDeduplicatedAndSkippedWithTheirMessages) {
    // A 248-bit modulus: only its public part is ever used.
    vek::mpi small_n{}, small_e{};
    vek::select_precision(8);
    rt::from_bytes(small_n, reinterpret_cast<const unsigned char*>(std::string(31, '\xC3').c_str()), 31);
    vek::mpi_set_small(small_e, 3);
    const std::string short_key_file = [&] {
        const std::string file = path("short.tmp");
        EXPECT_EQ(vek::emit_key_file(file.c_str(), nullptr, CREATED, 0, "Tiny <t@x>", small_n, small_e, nullptr,
                                     nullptr, nullptr, nullptr),
                  0);
        return read_file(file);
    }();
    vek::select_precision(vek::MPI_MAX_UNITS);

    const std::string alice = key_file(key(0), "Alice <a@x>", false);
    const std::string bob = key_file(key(1), "Bob <b@x>", false);
    const std::string dan_sign = key_file(key(2), "Dan (SIGN)", false);
    const std::string dan_encr = key_file(key(3), "Dan (ENCR)", false);
    const std::string old = key_file(key(2), "Old (EXPIRE:2020-01-01)", false);
    const std::string ring = alice + bob + dan_sign + dan_encr + short_key_file + old;
    const std::string key0_hex = std::string("0x") + vek::key_id_text(key(0).id);

    struct Case {
        const char* label;
        std::vector<const char*> to;
        std::vector<std::string> ids;  // packets written, in order
        std::string said;              // a message that must appear
    };
    const std::vector<Case> cases = {
        {"one", {"bob"}, {id_of(key(1))}, ""},
        {"unknown among others",
         {"alice", "nobody", "bob"},
         {id_of(key(0)), id_of(key(1))},
         "\n\aCannot find the public key matching userid 'nobody'\nThis user will not be able to decrypt this "
         "message.\n"},
        {"named twice", {"alice", "bob", "ALICE"}, {id_of(key(0)), id_of(key(1))}, ""},
        {"by key ID and by name", {key0_hex.c_str(), "alice"}, {id_of(key(0))}, ""},
        {"signing key replaced",
         {"dan"},
         {id_of(key(3))},
         "The key for the userid 'dan' is SIGN only.\nI'll try the corresponding ENCR key.\n"},
        {"too short",
         {"tiny", "bob"},
         {id_of(key(1))},
         "\n\aError: RSA key length must be at least 256 bits.\nSkipping userid tiny\n"},
        {"expired", {"old", "bob"}, {id_of(key(1))}, "The key for the userid 'old' is not valid, skipped.\n"},
        {"none usable", {"nobody", "old"}, {}, "Cannot find the public key matching userid 'nobody'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        rings(ring, "");
        const std::size_t before = messages().size();
        const int rc = encrypt(c.to);
        const std::string said = messages().substr(before);
        EXPECT_EQ(rc, c.ids.empty() ? -1 : 0) << said;
        if (!c.ids.empty()) {
            EXPECT_EQ(recipients_of(read_file(path("cipher"))), c.ids);
        }
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
}

// The user's own key comes last, once, from MYETSID or else from the first
// key of the secret keyring, which MYETSID then keeps.
TEST_F(PublicKey, EncryptToSelfAddsTheOwnKeyLast) {
    rings(key_file(key(0), "Alice <a@x>", false) + key_file(key(1), "Bob <b@x>", false),
          key_file(key(0), "Alice <a@x>", true));
    vek::settings.ENCRYPTTOSELF = true;
    struct Case {
        const char* label;
        const char* myetsid;
        std::vector<const char*> to;
        std::vector<std::string> ids;
    };
    for (const Case& c : {Case{"named", "alice", {"bob"}, {id_of(key(1)), id_of(key(0))}},
                          Case{"named already", "alice", {"alice", "bob"}, {id_of(key(0)), id_of(key(1))}},
                          Case{"default key", "", {"bob"}, {id_of(key(1)), id_of(key(0))}}}) {
        SCOPED_TRACE(c.label);
        std::snprintf(vek::settings.MYETSID, sizeof vek::settings.MYETSID, "%s", c.myetsid);
        ASSERT_EQ(encrypt(c.to), 0) << messages();
        EXPECT_EQ(recipients_of(read_file(path("cipher"))), c.ids);
    }
    EXPECT_STREQ(vek::settings.MYETSID, "Alice <a@x>");
}

// The legitimacy of a recipient's user ID: warned about, asked about when
// interactive, and the answer yes remembered in the keyring; a revoked key
// is refused.
TEST_F(PublicKey, TrustChecksWarnAskAndRemember) {
    const std::string warning = "\a\nWARNING:  Because this public key is not certified with a trusted\nsignature";
    const std::string question = "\nAre you sure you want to use this public key (y/N)? ";
    const std::string uncertified = key_file(key(0), "Alice <a@x>", false, 0x00);

    // Batch mode warns and goes ahead.
    rings(uncertified, "");
    ASSERT_EQ(encrypt({"alice"}), 0);
    EXPECT_NE(messages().find(warning), std::string::npos) << messages();
    EXPECT_EQ(messages().find(question), std::string::npos);

    // Asked: no skips the recipient, yes sets the approval bit in place.
    vek::settings.BATCHMODE = false;
    {
        keytest::typed_answers no("n\n");
        EXPECT_EQ(encrypt({"alice"}), -1);
    }
    EXPECT_NE(messages().find(question), std::string::npos);
    EXPECT_NE(messages().find("Skipping userid alice\n"), std::string::npos) << messages();
    EXPECT_EQ(read_file(path("pubring.vek")), uncertified);
    {
        keytest::typed_answers yes("y\n");
        EXPECT_EQ(encrypt({"alice"}), 0);
    }
    std::string approved = uncertified;
    approved.back() = '\x80';
    EXPECT_EQ(read_file(path("pubring.vek")), approved);
    EXPECT_FALSE(vektest::exists(path("pubring.vek.lock")));  // patched under the keyring's lock, since released
    const std::size_t before = messages().size();
    {
        keytest::typed_answers none("");
        EXPECT_EQ(encrypt({"alice"}), 0);
    }
    const std::string third = messages().substr(before);
    EXPECT_NE(third.find("But you previously approved using this public key anyway.\n"), std::string::npos) << third;
    EXPECT_EQ(third.find(question), std::string::npos) << third;

    // Marginal and untrusted legitimacy have their own warnings; complete none.
    vek::settings.BATCHMODE = true;
    for (auto [trust, text] : {std::pair<std::uint8_t, const char*>{0x01, "not trusted to actually belong to"},
                               {0x02, "not certified with enough trusted"},
                               {0x03, nullptr}}) {
        rings(key_file(key(0), "Alice <a@x>", false, trust), "");
        const std::size_t at = messages().size();
        ASSERT_EQ(encrypt({"alice"}), 0);
        const std::string said = messages().substr(at);
        if (text != nullptr) {
            EXPECT_NE(said.find(text), std::string::npos) << said;
        } else {
            EXPECT_EQ(said.find("WARNING"), std::string::npos) << said;
        }
    }

    // A compromise certificate behind the key's trust packet: refused.
    std::string revoked = key_file(key(0), "Alice <a@x>", false);
    const std::vector<std::uint8_t> cert =
        keytest::signature_packet(0x20, std::vector<std::uint8_t>(key(0).id, key(0).id + 8));
    const std::size_t after_trust = packets_of(revoked)[1].end;
    revoked.insert(after_trust, std::string(cert.begin(), cert.end()));
    rings(revoked + key_file(key(1), "Bob <b@x>", false), "");
    const std::size_t at = messages().size();
    ASSERT_EQ(encrypt({"alice", "bob"}), 0);
    const std::string said = messages().substr(at);
    EXPECT_NE(said.find("WARNING:  This key has been revoked by its owner"), std::string::npos) << said;
    EXPECT_NE(said.find("You cannot use this revoked key.\nSkipping userid alice\n"), std::string::npos) << said;
    EXPECT_EQ(recipients_of(read_file(path("cipher"))), std::vector<std::string>{id_of(key(1))});
}

// ------------------------------------------------------------------ decryption

// Each recipient of a three-recipient message reads it with only its own
// secret key, whatever the size of the keys around its packet.
TEST_F(PublicKey, EachRecipientDecryptsWithItsOwnKey) {
    const std::string pub = key_file(key(1), "Bob <b@x>", false) + key_file(key(2), "Carol <c@x>", false) +
                            key_file(key(0), "Alice <a@x>", false);
    rings(pub, "");
    const std::string data = vektest::noise_bytes(5000, 8);
    ASSERT_EQ(encrypt({"bob", "carol", "alice"}, data), 0);
    for (int i : {1, 2, 0}) {
        SCOPED_TRACE(i);
        rings(pub, key_file(key(i), "Me", true));
        const std::size_t at = messages().size();
        ASSERT_EQ(decrypt(), vek::PK_DECRYPTED) << messages().substr(at);
        EXPECT_TRUE(read_file(path("out")) == data);
        // One dot for the RSA step, one for the data.
        EXPECT_NE(messages().substr(at).find("Just a moment....."), std::string::npos) << messages().substr(at);
        EXPECT_EQ(messages().substr(at).find("This message can only be read by"), std::string::npos);
    }
    EXPECT_EQ(vek::precision_units, key(0).units);  // the chosen key's precision is restored
}

// The user ID of the secret key decides whether it may decrypt: a signing
// key protests and decrypts, a key out of its validity is not used.
TEST_F(PublicKey, SecretKeyUsageMarks) {
    rings(key_file(key(1), "Bob <b@x>", false), "");
    ASSERT_EQ(encrypt({"bob"}), 0);
    const std::string id = vek::key_id_text(key(1).id);
    struct Case {
        const char* user_id;
        int result;
        std::string said;
    };
    for (const Case& c :
         {Case{"Bob (SIGN)", vek::PK_DECRYPTED, "\a Key ID " + id + " is SIGN only. (protest against decryption)\n"},
          Case{"Bob (EXPIRE:2020-01-01)", vek::PK_FAILED, "Key ID " + id + " is not valid.\n"}}) {
        SCOPED_TRACE(c.user_id);
        rings("", key_file(key(1), c.user_id, true));
        const std::size_t at = messages().size();
        EXPECT_EQ(decrypt(), c.result);
        EXPECT_NE(messages().substr(at).find(c.said), std::string::npos) << messages().substr(at);
    }
}

// Without a key of its own the user learns whom the message is for: user
// IDs where the public keyring knows the key, key IDs otherwise, the last
// packet first.
TEST_F(PublicKey, SomeoneElsesMessageListsItsRecipients) {
    rings(key_file(key(1), "Bob <b@x>", false) + key_file(key(2), "Carol <c@x>", false), "");
    ASSERT_EQ(encrypt({"bob", "carol"}), 0);
    rings(key_file(key(2), "Carol <c@x>", false), key_file(key(0), "Alice <a@x>", true));
    const std::size_t at = messages().size();
    EXPECT_EQ(decrypt(), vek::PK_FAILED);
    const std::string said = messages().substr(at);
    EXPECT_NE(said.find(std::string("\nThis message can only be read by:\n  Carol <c@x>\n  keyID: ") +
                        vek::key_id_text(key(1).id) + "\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("\n\aYou do not have the secret key needed to decrypt this file.\n"), std::string::npos);
    EXPECT_FALSE(vektest::exists(path("out")));

    // With diagnostics the list is shown even when a key is held.
    rings(key_file(key(2), "Carol <c@x>", false), key_file(key(2), "Carol <c@x>", true));
    vek::settings.diagnostics = true;
    const std::size_t at2 = messages().size();
    EXPECT_EQ(decrypt(), vek::PK_DECRYPTED);
    EXPECT_NE(messages().substr(at2).find("\nRecipients:\n  Carol <c@x>\n  keyID: "), std::string::npos)
        << messages().substr(at2);
}

// Damaged and foreign messages are refused with their messages before any
// data is written.
TEST_F(PublicKey, DamagedMessagesAreRefused) {
    const test_key& k = key(1);
    rings(key_file(k, "Bob <b@x>", false), key_file(k, "Bob <b@x>", true));
    ASSERT_EQ(encrypt({"bob"}), 0);
    const std::string good = read_file(path("cipher"));
    const std::vector<packet> ps = packets_of(good);
    ASSERT_EQ(ps.size(), 2u);
    const std::string cke = good.substr(ps[1].start);
    const std::string session_packet = good.substr(0, ps[1].start);
    const std::string wire = good.substr(ps[0].body + 10, ps[0].end - ps[0].body - 10);
    // Blocks of our own making, encrypted by OpenSSL with the right padding.
    const std::string real = str(ossl_crypt(k, true, wire.substr(2)));
    ASSERT_EQ(real.size(), 19u);
    auto reencrypted = [&](std::string block) {
        return sesskey_packet(k.id, wire_of(str(ossl_crypt(k, false, block)))) + cke;
    };
    std::string bad_sum = real;
    bad_sum[18] = static_cast<char>(bad_sum[18] ^ 1);
    std::string other_cipher = real;
    other_cipher[0] = 2;
    std::string flipped_body = good;
    flipped_body[ps[1].body + 3] = static_cast<char>(flipped_body[ps[1].body + 3] ^ 0x10);
    std::string other_ctb = good;
    other_ctb[ps[1].start] = '\xA0';

    const std::string unsupported = "\n\aUnsupported packet format - you need a newer version of VEK for this file.\n";
    const std::string corrupted = "\n\aError: RSA-decrypted block is corrupted.\n";
    struct Case {
        const char* label;
        std::string message;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"version 4", sesskey_packet(k.id, wire, 4) + cke, unsupported},
        {"algorithm 2", sesskey_packet(k.id, wire, 3, 2) + cke, unsupported},
        {"cut in the key ID", good.substr(0, 6), "is not a cipher file.\n"},
        {"cut in the integer", good.substr(0, ps[0].end - 5), "is not a cipher file.\n"},
        {"no data packet", session_packet, "is not a cipher file.\n"},
        {"another cipher", reencrypted(other_cipher), unsupported},
        {"bad checksum", reencrypted(bad_sum), corrupted},
        {"short key", reencrypted(real.substr(0, 10)), corrupted},
        {"block not below n", sesskey_packet(k.id, wire_of(std::string(97, '\xFF'))) + cke,
         "\a\nUnexpected error -1 decrypting\n"},
        {"not a data packet", other_ctb, "\a\nBad or missing CTB_CKE byte.\n"},
        {"damaged body", flipped_body, "\n\aError: Decrypted plaintext is corrupted.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(path("cipher"), c.message);
        const std::size_t at = messages().size();
        EXPECT_LT(decrypt(), 0);
        EXPECT_NE(messages().substr(at).find(c.said), std::string::npos) << messages().substr(at);
        EXPECT_FALSE(vektest::exists(path("out")));
    }
    // The same block re-encrypted by OpenSSL decrypts.
    write_file(path("cipher"), reencrypted(real));
    EXPECT_EQ(decrypt(), vek::PK_DECRYPTED) << messages();
}

}  // namespace
