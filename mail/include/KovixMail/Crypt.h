#ifndef KOVIXMAIL_CRYPT_H
#define KOVIXMAIL_CRYPT_H

#include <QByteArray>
#include <QString>

typedef struct evp_pkey_st EVP_PKEY;

namespace KovixMail {

// Protection of the mail service exchange: the service key from its certificate, the random
// strings that tie a first request to its reply, the request's encryption and the reply's
// signature check. Used on one thread only.
class Crypt
{
public:
    Crypt();
    ~Crypt();
    Crypt(const Crypt&) = delete;
    Crypt& operator=(const Crypt&) = delete;

    // Reads the first PEM certificate of the file (Qt resource paths work too) and keeps its
    // public key. False, with the key left as it was, when the file holds no certificate.
    bool loadPublicKey(const QString& path);

    // size letters and digits. The generator is seeded with the time in whole seconds at each
    // call, so two calls within one second draw the same sequence.
    void generateRandomStringWithSize(int size, QString& out);

    // Appends the RSA PKCS#1 v1.5 ciphertext of in and its terminating zero byte; the
    // ciphertext never holds a zero byte.
    bool cypherRSA(const QByteArray& in, QByteArray& out);

    // Checks the first key-size bytes of signature against data; releases the key whatever
    // the outcome.
    bool verify(const QByteArray& data, const QByteArray& signature);

    EVP_PKEY* _key = nullptr;
    int _useSha512 = 0;

private:
    void releaseKey();
};

} // namespace KovixMail

#endif
