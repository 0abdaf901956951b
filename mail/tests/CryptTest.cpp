/*
 * Checks Crypt against the other end of the exchange: ServiceKey holds the private key that
 * belongs to the certificate Crypt loads, so it can decrypt what cypherRSA produced and sign what
 * verify has to accept. The fixture gives each test a new Crypt without a key, set to SHA-512. The
 * tests cover the random strings, the loading and keeping of the key, the form of the ciphertext
 * and the release of the key after a verification.
 */
#include "MailTestService.h"

#include <KovixMail/Crypt.h>

#include <QDateTime>
#include <QFile>
#include <QSet>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

using KovixMail::Crypt;

namespace {

struct PkeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The service's side of the exchange, with its private key.
class ServiceKey
{
public:
    // A missing or unreadable key file leaves _key null; valid() has to be asked before decrypt or
    // sign, which both use the key unchecked.
    ServiceKey()
    {
        QFile file(mailTestPki(QStringLiteral("service.key")));
        if (!file.open(QIODevice::ReadOnly))
            return;
        const QByteArray pem = file.readAll();
        BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
        _key.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
    }

    bool valid() const { return _key != nullptr; }

    QByteArray decrypt(const QByteArray& cipher) const
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(_key.get(), nullptr);
        // The buffer starts at the key size, the most a decryption can yield, and is then cut to
        // the length the library reports. A failure gives an empty array.
        QByteArray plain(EVP_PKEY_get_size(_key.get()), '\0');
        size_t length = size_t(plain.size());
        const bool ok = EVP_PKEY_decrypt_init(ctx) > 0 &&
                        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                        EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(plain.data()), &length,
                                         reinterpret_cast<const unsigned char*>(cipher.constData()),
                                         size_t(cipher.size())) > 0;
        EVP_PKEY_CTX_free(ctx);
        return ok ? plain.left(qsizetype(length)) : QByteArray();
    }

    // Signs with SHA-512, the digest Crypt uses when _useSha512 is set.
    QByteArray sign(const QByteArray& data) const
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        QByteArray signature(EVP_PKEY_get_size(_key.get()), '\0');
        size_t length = size_t(signature.size());
        const bool ok =
            EVP_DigestSignInit(ctx, nullptr, EVP_sha512(), nullptr, _key.get()) > 0 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size())) > 0;
        EVP_MD_CTX_free(ctx);
        return ok ? signature.left(qsizetype(length)) : QByteArray();
    }

private:
    Pkey _key;
};

class CryptTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on the
        // key.
        ASSERT_TRUE(service.valid()) << "no service key pair";
        crypt._useSha512 = 1;
    }

    bool loadServiceCertificate() { return crypt.loadPublicKey(mailTestPki(QStringLiteral("service.pem"))); }

    ServiceKey service;
    Crypt crypt;
};

// Laid out like the sender's token: 12 random characters, a 12-character device id and 14 random
// characters, 38 bytes in all.
const QByteArray Token = QByteArrayLiteral("aB3dE6gH9jK1") + "0000000ABCDE" + "aB3dE6gH9jK1mN";

} // namespace

TEST_F(CryptTest, RandomStringsAreLettersAndDigits)
{
    // The old content shows that out is cleared even when no character is asked for.
    QString out = QStringLiteral("left over");
    crypt.generateRandomStringWithSize(0, out);
    EXPECT_TRUE(out.isEmpty());
    out = QStringLiteral("left over");
    crypt.generateRandomStringWithSize(-3, out);
    EXPECT_TRUE(out.isEmpty());

    // With 2000 draws each of the 62 characters is expected about 32 times, so one missing by
    // chance is practically ruled out.
    crypt.generateRandomStringWithSize(2000, out);
    ASSERT_EQ(out.size(), 2000);
    QSet<QChar> seen;
    for (QChar c : out) {
        ASSERT_TRUE((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))
            << c.unicode();
        seen.insert(c);
    }
    // Every index of the 62-character alphabet is reachable.
    EXPECT_EQ(seen.size(), 62);
}

TEST_F(CryptTest, TwoDrawsWithinOneSecondShareTheirBeginning)
{
    // A second may end between the two draws; then try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The generator is seeded with the current second, so two draws within it run through the
        // same sequence and the longer string begins with the shorter one.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        QString random12, random14;
        crypt.generateRandomStringWithSize(12, random12);
        crypt.generateRandomStringWithSize(14, random14);
        // The clock is read again after both draws; if it moved on, the seeds may differ and the
        // attempt proves nothing.
        if (QDateTime::currentSecsSinceEpoch() != before)
            continue;
        EXPECT_EQ(random12.size(), 12);
        EXPECT_EQ(random14.size(), 14);
        EXPECT_TRUE(random14.startsWith(random12)) << qPrintable(random12) << " " << qPrintable(random14);
        return;
    }
    FAIL() << "every attempt crossed a second";
}

TEST_F(CryptTest, LoadPublicKeyNeedsACertificate)
{
    EXPECT_FALSE(crypt.loadPublicKey(QStringLiteral("/nonexistent/nosmtp.pem")));
    EXPECT_EQ(crypt._key, nullptr);

    ASSERT_TRUE(loadServiceCertificate());
    EVP_PKEY* loaded = crypt._key;
    ASSERT_NE(loaded, nullptr);
    // A file without a certificate (here: the private key alone) leaves the loaded key.
    EXPECT_FALSE(crypt.loadPublicKey(mailTestPki(QStringLiteral("service.key"))));
    // The same pointer shows that the key was neither freed nor replaced.
    EXPECT_EQ(crypt._key, loaded);
}

TEST_F(CryptTest, CipherHasNoZeroByteAndDecryptsToTheTokenAndItsTerminator)
{
    ASSERT_TRUE(loadServiceCertificate());
    // Most ciphertexts of a 4096-bit key hold a zero byte: enough rounds to take the retry path.
    for (int round = 0; round < 20; ++round) {
        // The four bytes already in out have to survive, as cypherRSA appends.
        QByteArray out("kept");
        ASSERT_TRUE(crypt.cypherRSA(Token, out));
        // 4096 bits are 512 bytes, added to the 4 that were there.
        ASSERT_EQ(out.size(), 4 + 512);
        EXPECT_TRUE(out.startsWith("kept"));
        const QByteArray cipher = out.mid(4);
        EXPECT_FALSE(cipher.contains('\0'));
        // The decrypted text is 39 bytes long: the 38 of the token and the zero byte encrypted
        // with it.
        EXPECT_EQ(service.decrypt(cipher), Token + '\0');
    }
}

TEST_F(CryptTest, CypherWithoutKeyFails)
{
    QByteArray out("kept");
    EXPECT_FALSE(crypt.cypherRSA(Token, out));
    EXPECT_EQ(out, QByteArray("kept"));
    // Longer than PKCS#1 v1.5 can carry in one block: the library refuses, once.
    ASSERT_TRUE(loadServiceCertificate());
    // With the terminator this is 601 bytes, while a 512-byte block carries at most 501 after the
    // 11 bytes of minimum padding. The call has to return instead of retrying, and leave out as it
    // was.
    EXPECT_FALSE(crypt.cypherRSA(QByteArray(600, 'x'), out));
    EXPECT_EQ(out, QByteArray("kept"));
}

TEST_F(CryptTest, VerifyChecksTheSignatureAndReleasesTheKey)
{
    const QByteArray data = QByteArrayLiteral("KOVIX-part0") + Token;
    const QByteArray signature = service.sign(data);
    ASSERT_EQ(signature.size(), 512);
    QByteArray changedData = data;
    // Byte 3 is the 'I' of "KOVIX"; flipping 0x20 turns it into 'i'.
    changedData[3] = char(changedData[3] ^ 0x20);
    QByteArray changedSignature = signature;
    changedSignature[100] = char(changedSignature[100] ^ 0x01);

    // One call of verify: the data, the signature block as received and the expected answer.
    struct Case
    {
        const char* name;
        QByteArray data;
        QByteArray signature;
        bool valid;
    };
    // The padded block is what the sender passes on, with 512 bytes of signature and 3584 zeros.
    // At 511 bytes the signature is shorter than the key size and is refused before the library
    // sees it.
    const Case cases[] = {
        {"signature block padded to 4096 bytes", data, signature + QByteArray(4096 - 512, '\0'), true},
        {"signature alone", data, signature, true},
        {"one byte of the data changed", changedData, signature + QByteArray(4096 - 512, '\0'), false},
        {"one byte of the signature changed", data, changedSignature, false},
        {"signature one byte short", data, signature.left(511), false},
        {"empty reply", data, QByteArray(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Loaded for each case, because verify releases the key whatever its answer; the failing
        // encryption below confirms that.
        ASSERT_TRUE(loadServiceCertificate());
        EXPECT_EQ(crypt.verify(c.data, c.signature), c.valid);
        EXPECT_EQ(crypt._key, nullptr);
        QByteArray out;
        EXPECT_FALSE(crypt.cypherRSA(Token, out)) << "the key must be loaded again";
    }
    // The last case left no key behind, so even a matching signature is refused.
    EXPECT_FALSE(crypt.verify(data, signature)) << "no key, no valid signature";
}
