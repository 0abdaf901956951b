#pragma once

#include "VuMutex.h"
#include "VuRecycledMemory.h"

#include <cstddef>
#include <list>
#include <string>

namespace Kovix {

class VuEvent;
class VuSignal;
class VuThreadEventLoop;

// Base of the framework's shared objects: an intrusive reference count (1 after construction,
// held by the creator), the signals it is connected to as a receiver, and the event loop that
// whatever is sent to it runs on (none by default: events sent to it are dropped).
class VuObject
{
public:
    VuObject();
    // A new object (count 1, own locks, no connections) on the source's loop.
    VuObject(const VuObject& other);
    // Copies the thread affinity only.
    VuObject& operator=(const VuObject& other);

    // Framework objects are made and freed per delivery on different threads: their memory is
    // recycled rather than handed back to the system allocator.
    static void* operator new(std::size_t size) { return VuRecycledMemory::take(size); }
    static void operator delete(void* block, std::size_t size) { VuRecycledMemory::give(block, size); }
    // Construction in place (containers, meta-types) stays as it is.
    static void* operator new(std::size_t, void* place) noexcept { return place; }
    static void operator delete(void*, void*) noexcept {}

    // Both are safe on a null pointer and return it.
    VuObject* retain();
    const VuObject* retain() const;
    // The release that takes the count from 1 to 0 destroys the object.
    void release() const;

    unsigned long long referenceCount() const;
    VuThreadEventLoop* threadAffinity() const { return _threadAffinity; }
    void setThreadAffinity(VuThreadEventLoop* loop) { _threadAffinity = loop; }

    // Queues the event on the affinity loop; without one the event is dropped. The caller
    // keeps its own reference.
    virtual void sendEvent(VuEvent* event);
    virtual void processEvent(VuEvent* event);
    virtual const char* description() const;
    // Destroy directly only while the creator's reference is the only one.
    virtual ~VuObject();
    virtual const char* typeName() const;

    void registerConnection(VuSignal* signal);
    void removeConnection(VuSignal* signal);
    void removeAllConnections();

    // Which arguments of signals and callbacks are objects to keep alive while in flight.
    static const VuObject* AsAVuObject(const VuObject* object) { return object; }
    static const VuObject* AsAVuObject(int) { return nullptr; }
    static const VuObject* AsAVuObject(const std::string&) { return nullptr; }
    static const VuObject* AsAVuObject(const void*) { return nullptr; }

    // The text every class's type name holds.
    static const char TypeNameText[];

private:
    mutable unsigned long long _referenceCount;
    VuMutex _referenceLock;
    VuMutex _connectionsLock;
    std::list<VuSignal*> _connections;
    VuThreadEventLoop* _threadAffinity;
};

} // namespace Kovix
