/*
 * Computes an MD5 digest into the caller's buffer through OpenSSL, returning null on failure.
 */
#include "CommonCrypto/CommonDigest.h"

#include <openssl/evp.h>

unsigned char* CC_MD5(const void* data, CC_LONG len, unsigned char* md)
{
    unsigned int written = 0;
    if (EVP_Digest(data, len, md, &written, EVP_md5(), nullptr) != 1)
        return nullptr;
    return md;
}
