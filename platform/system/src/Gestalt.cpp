/*
 * Answers two selectors with fixed values; a null response, another selector or the architecture
 * on a non-Intel build gets gestaltUndefSelectorErr and writes nothing.
 */
#include <CoreServices/CoreServices.h>

OSErr Gestalt(OSType selector, SInt32* response)
{
    if (response == nullptr)
        return gestaltUndefSelectorErr;
    switch (selector) {
    case gestaltSystemVersion:
        *response = 0x1085;
        return noErr;
    case gestaltSysArchitecture:
#if defined(__x86_64__) || defined(__i386__)
        *response = gestaltIntel;
        return noErr;
#else
        return gestaltUndefSelectorErr;
#endif
    default:
        return gestaltUndefSelectorErr;
    }
}
