/*
 * Checks CC_MD5 against fixed digests, compared as hex text, and that it returns the buffer it was
 * given.
 */
#include "CommonCrypto/CommonDigest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string hex(const unsigned char* digest)
{
    std::string text;
    // Two hex digits and the terminating zero that snprintf writes.
    char byte[3];
    for (int i = 0; i < CC_MD5_DIGEST_LENGTH; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        text += byte;
    }
    return text;
}

TEST(CommonDigestTest, KnownDigests)
{
    // The input with a zero byte needs its explicit length of 3, or the string would end after
    // "a"; it shows that the digest goes by len.
    const struct
    {
        std::string input;
        std::string digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
        {std::string(1000, 'x'), "398533d48111e9f664b1f64cb10c4b63"},
    };
    for (const auto& c : cases) {
        unsigned char digest[CC_MD5_DIGEST_LENGTH] = {};
        EXPECT_EQ(CC_MD5(c.input.data(), static_cast<CC_LONG>(c.input.size()), digest), digest);
        EXPECT_EQ(hex(digest), c.digest) << c.input.size() << " bytes";
    }
}

} // namespace
