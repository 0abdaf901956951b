/*
 * Checks the file that passes on the server's port: where it is written, its exact bytes, and that
 * a missing or unusable entry reads as 0.
 */
#include "SettingsFixture.h"

#include "CommunicationPortFile.h"

using CommunicationPortFileTest = SettingsFixture;

TEST_F(CommunicationPortFileTest, WrittenAsTheGeneralPortEntry)
{
    // Nothing has been written yet, so this is the answer for a missing file.
    EXPECT_EQ(CommunicationPortFile::read(), 0);
    const QString name = CommunicationPortFile::write(51234);
    EXPECT_EQ(name,
              root.path() + "/Library/Application Support/Kovix/KovixQuorvel/CommunicationPort.txt.ini");
    EXPECT_EQ(fileBytes(name), QByteArray("[General]\nPort=51234\n"));
    EXPECT_EQ(CommunicationPortFile::read(), 51234);
}

TEST_F(CommunicationPortFileTest, WrongContentReadsAsZero)
{
    // 70000 is a number but exceeds 65535, the largest port. It must give 0 and not the wrapped
    // value 4464.
    for (const char* content :
         {"[General]\n", "[General]\nPort=abc\n", "[General]\nPort=70000\n", "garbage"}) {
        writeFile(CommunicationPortFile::path(), QByteArray(content));
        EXPECT_EQ(CommunicationPortFile::read(), 0) << content;
    }
}
