/*
 * Forwards each semaphore operation to a native semaphore, which the constructor creates and the
 * destructor deletes; the object is its sole owner and adds no state or locking of its own.
 */
#include "VuSemaphore.h"

#include "VuAssert.h"
#include "VuNativeSemaphore.h"

namespace Kovix {

VuSemaphore::VuSemaphore() : _nativeSemaphore(VuNativeSemaphore::Create())
{
    VU_ASSERT(_nativeSemaphore != NULL, "externals/Core/src/VuSemaphore", 26,
              "*** Error: Cannot create native semaphore");
}

VuSemaphore::~VuSemaphore()
{
    delete _nativeSemaphore;
}

void VuSemaphore::wait() const
{
    _nativeSemaphore->wait();
}

void VuSemaphore::post() const
{
    _nativeSemaphore->post();
}

bool VuSemaphore::tryWait() const
{
    return _nativeSemaphore->tryWait();
}

} // namespace Kovix
