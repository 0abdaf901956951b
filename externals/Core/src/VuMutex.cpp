/*
 * Passes each call straight to the platform mutex it creates and owns, so recursion, timed waiting
 * and error handling are settled there.
 */
#include "VuMutex.h"

#include "VuAssert.h"
#include "VuNativeMutex.h"

namespace Kovix {

// Any mode other than VuMutexModeRecursive gives a non-recursive mutex.
VuMutex::VuMutex(VuMutexMode mode) : _nativeMutex(VuNativeMutex::Create(mode == VuMutexModeRecursive))
{
    VU_ASSERT(_nativeMutex != NULL, "externals/Core/src/VuMutex", 26,
              "*** Error: Cannot create native mutex");
}

VuMutex::~VuMutex()
{
    delete _nativeMutex;
}

void VuMutex::lock() const
{
    _nativeMutex->lock();
}

bool VuMutex::tryLock() const
{
    return _nativeMutex->tryLock();
}

bool VuMutex::tryLock(unsigned int milliseconds) const
{
    return _nativeMutex->tryLock(milliseconds);
}

void VuMutex::unlock() const
{
    _nativeMutex->unlock();
}

} // namespace Kovix
