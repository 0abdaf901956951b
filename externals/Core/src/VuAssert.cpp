#include "VuAssert.h"

#include <cstdio>
#include <string>

namespace Kovix {

bool VuCheck(bool condition, const char* conditionText, const char* file, int line, const char* message)
{
    if (condition)
        return true;
    // One write, so that a block is never split by output of other threads.
    std::string block = "\n----- Assertion -----\n";
    block += "\tCondition: ";
    block += conditionText;
    block += "\n\tFile: ";
    block += file;
    block += "\n\tLine: ";
    block += std::to_string(line);
    block += "\n\tMessage: ";
    block += message;
    block += "\n---------------------\n\n";
    std::fwrite(block.data(), 1, block.size(), stdout);
    std::fflush(stdout);
    return false;
}

} // namespace Kovix
