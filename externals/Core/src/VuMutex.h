#pragma once

namespace Kovix {

class VuNativeMutex;

enum VuMutexMode
{
    VuMutexModeRecursive = 0,
    VuMutexModeNormal = 1
};

// The framework's lock. Normal unless a recursive one is asked for.
class VuMutex
{
public:
    explicit VuMutex(VuMutexMode mode = VuMutexModeNormal);
    virtual ~VuMutex();
    VuMutex(const VuMutex&) = delete;
    VuMutex& operator=(const VuMutex&) = delete;

    void lock() const;
    bool tryLock() const;
    bool tryLock(unsigned int milliseconds) const;
    void unlock() const;

private:
    VuNativeMutex* _nativeMutex;
};

// Holds a VuMutex for one scope; a thread cancelled inside the scope lets it go as well.
class VuMutexLocker
{
public:
    explicit VuMutexLocker(const VuMutex& mutex) : _mutex(mutex) { _mutex.lock(); }
    ~VuMutexLocker() { _mutex.unlock(); }
    VuMutexLocker(const VuMutexLocker&) = delete;
    VuMutexLocker& operator=(const VuMutexLocker&) = delete;

private:
    const VuMutex& _mutex;
};

} // namespace Kovix
