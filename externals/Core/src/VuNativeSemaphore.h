#pragma once

namespace Kovix {

// Platform counting semaphore behind VuSemaphore; its count starts at 0.
class VuNativeSemaphore
{
public:
    virtual ~VuNativeSemaphore();
    virtual void wait() = 0;
    virtual void post() = 0;
    virtual bool tryWait() = 0;

    // A new VuNativeSemaphorePosix.
    static VuNativeSemaphore* Create();
};

} // namespace Kovix
