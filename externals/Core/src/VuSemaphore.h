/*
 * Declares a semaphore that keeps its platform implementation behind a pointer.
 */
#pragma once

namespace Kovix {

class VuNativeSemaphore;

// Counting semaphore, count 0 after construction.
class VuSemaphore
{
public:
    VuSemaphore();
    virtual ~VuSemaphore();
    // A copy would delete the same native semaphore a second time.
    VuSemaphore(const VuSemaphore&) = delete;
    VuSemaphore& operator=(const VuSemaphore&) = delete;

    void wait() const;
    void post() const;
    bool tryWait() const;

private:
    VuNativeSemaphore* _nativeSemaphore;
};

} // namespace Kovix
