/*
 * Holds one public key taken from a PEM certificate and uses it both to encrypt a token and to
 * verify a signed reply. loadPublicKey has to come first; cypherRSA can then run repeatedly, and
 * verify ends the cycle by releasing the key, so the next encryption needs a new load. The object
 * owns the key through a raw pointer, while the short-lived OpenSSL handles sit in unique_ptr with
 * the small deleters below.
 */
#include <KovixMail/Crypt.h>

#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace KovixMail {

namespace {

const QString& charset()
{
    static const QString chars = QStringLiteral("abcdefghijklmnopqrstuvwxyz"
                                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                "0123456789");
    return chars;
}

struct BioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free
{
    void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree
{
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

const int WorkBufferSize = 4096;

} // namespace

Crypt::Crypt() = default;

Crypt::~Crypt()
{
    releaseKey();
}

void Crypt::releaseKey()
{
    EVP_PKEY_free(_key);
    _key = nullptr;
}

bool Crypt::loadPublicKey(const QString& path)
{
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    QByteArray pem;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        pem = file.readAll();

    // A file that cannot be opened leaves pem empty; the PEM reader then finds no certificate and
    // the load fails below.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio)
        return false;
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        // A missing certificate is an answer, not an error to report later.
        ERR_clear_error();
        return false;
    }
    EVP_PKEY* key = X509_get_pubkey(cert.get());
    if (!key)
        return false;
    // The old key is freed here, once its replacement is in hand, so a failed load leaves it
    // usable. X509_get_pubkey hands over a reference of our own, which releaseKey has to free
    // later.
    releaseKey();
    _key = key;
    return true;
}

void Crypt::generateRandomStringWithSize(int size, QString& out)
{
    const QString& chars = charset();
    QRandomGenerator generator{quint32(QDateTime::currentSecsSinceEpoch())};
    out.clear();
    if (size <= 0)
        return;
    out.reserve(size);
    for (int i = 0; i < size; ++i)
        out.append(chars.at(int(generator.generate() % quint32(chars.size()))));
}

bool Crypt::cypherRSA(const QByteArray& in, QByteArray& out)
{
    if (!_key)
        return false;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(_key, nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        return false;

    // The text and its terminating zero byte.
    const auto* plain = reinterpret_cast<const unsigned char*>(in.constData());
    const size_t plainSize = size_t(in.size()) + 1;
    unsigned char buffer[WorkBufferSize + 1];
    // A 4096-bit key gives 512 bytes, free of zeros in roughly (255/256)^512 = 13% of attempts, so
    // expect seven or eight rounds. An error from the library ends the loop at once.
    for (;;) {
        std::memset(buffer, 0, sizeof buffer);
        // The call reads length as the capacity and overwrites it with the result, so it is set
        // again for each attempt. The extra byte of the buffer stays zero and stops strlen.
        size_t length = WorkBufferSize;
        if (EVP_PKEY_encrypt(ctx.get(), buffer, &length, plain, plainSize) <= 0)
            return false;
        // The receiver reads the ciphertext as zero-terminated text; the padding is random,
        // so a new attempt soon gives one without a zero byte.
        if (std::strlen(reinterpret_cast<const char*>(buffer)) >= length) {
            // Appending keeps what the caller already had in out.
            out.append(reinterpret_cast<const char*>(buffer), qsizetype(length));
            return true;
        }
    }
}

bool Crypt::verify(const QByteArray& data, const QByteArray& signature)
{
    // What is printed on failure belongs to this check alone.
    ERR_clear_error();
    bool valid = false;
    if (_key) {
        // This is 512 for a 4096-bit RSA key. The signature may arrive in a longer padded block,
        // of which the first keySize bytes are checked; a shorter one fails before reaching the
        // library.
        const int keySize = EVP_PKEY_get_size(_key);
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        const EVP_MD* digest = _useSha512 ? EVP_sha512() : EVP_md5();
        if (keySize > 0 && signature.size() >= keySize && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, digest, nullptr, _key) > 0 &&
            EVP_DigestVerifyUpdate(ctx.get(), data.constData(), size_t(data.size())) > 0) {
            valid = EVP_DigestVerifyFinal(ctx.get(),
                                          reinterpret_cast<const unsigned char*>(signature.constData()),
                                          size_t(keySize)) == 1;
        }
    }
    releaseKey();
    if (!valid)
        ERR_print_errors_fp(stderr);
    return valid;
}

} // namespace KovixMail
