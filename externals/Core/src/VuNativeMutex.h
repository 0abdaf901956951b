#pragma once

namespace Kovix {

// Platform mutex behind VuMutex.
class VuNativeMutex
{
public:
    virtual ~VuNativeMutex();
    virtual void lock() = 0;
    virtual bool tryLock() = 0;
    virtual bool tryLock(unsigned int milliseconds) = 0;
    virtual void unlock() = 0;

    // A new VuNativeMutexPosix; recursive when `recursive` is true.
    static VuNativeMutex* Create(bool recursive);
};

} // namespace Kovix
