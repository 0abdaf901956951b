/*
 * Gives framework objects a counted lifetime, a loop to receive events on and a list of the
 * signals connected to them. An object starts with one reference; retain() and release() change
 * the count under _referenceLock, and the release that takes it from 1 to 0 deletes the object.
 * Its destructor then tells each listed signal to disconnect it. sendEvent() passes events to the
 * loop in _threadAffinity.
 */
#include "VuObject.h"

#include "VuAssert.h"
#include "VuSignal.h"
#include "VuThreadEventLoop.h"

namespace Kovix {

namespace {

const char kFile[] = "externals/Core/src/VuObject";

// `this` may be null when a caller retains or releases through a null pointer; the test goes
// through a register so that the compiler cannot assume it away.
inline bool IsNull(const void* pointer)
{
    __asm__("" : "+r"(pointer));
    return pointer == nullptr;
}

} // namespace

const char VuObject::TypeNameText[] = "##vuobjectTypeName";

VuObject::VuObject() : _referenceCount(1), _threadAffinity(nullptr) {}

// A copy is a separate object: it starts with its own single reference and shares the loop, but
// takes none of the connections.
VuObject::VuObject(const VuObject& other) : _referenceCount(1), _threadAffinity(other._threadAffinity) {}

VuObject& VuObject::operator=(const VuObject& other)
{
    _threadAffinity = other._threadAffinity;
    return *this;
}

VuObject* VuObject::retain()
{
    if (IsNull(this))
        return nullptr;
    VuMutexLocker locker(_referenceLock);
    ++_referenceCount;
    return this;
}

const VuObject* VuObject::retain() const
{
    return const_cast<VuObject*>(this)->retain();
}

void VuObject::release() const
{
    if (IsNull(this))
        return;
    bool lastReference;
    {
        VuMutexLocker locker(_referenceLock);
        VU_ASSERT(_referenceCount > 0, kFile, 101,
                  "The reference is already equal to 0. You should not release the object.");
        // Compares the value before the decrement: when two threads release a count of 2, one
        // reads 2 and the other 1, and only the latter deletes.
        lastReference = _referenceCount-- == 1;
    }
    // Done after the locker's scope has ended, because the delete destroys _referenceLock too.
    if (lastReference)
        delete this;
}

unsigned long long VuObject::referenceCount() const
{
    VuMutexLocker locker(_referenceLock);
    return _referenceCount;
}

void VuObject::sendEvent(VuEvent* event)
{
    if (_threadAffinity != nullptr)
        _threadAffinity->pushEvent(event);
}

void VuObject::processEvent(VuEvent*) {}

const char* VuObject::description() const
{
    return nullptr;
}

// A count of 1 is accepted as well as 0, so an object still holding just its initial reference
// passes the check.
VuObject::~VuObject()
{
    // No other thread may hold a reference any more: the count is read without its lock.
    VU_ASSERT(_referenceCount < 2, kFile, 50,
              "The reference count should be at 0 if deleting the object. Use release method instead of "
              "deleting it directly.");
    VuMutexLocker locker(_connectionsLock);
    for (VuSignal* signal : _connections)
        signal->disconnectMe(this);
    _connections.clear();
}

const char* VuObject::typeName() const
{
    return nullptr;
}

void VuObject::registerConnection(VuSignal* signal)
{
    VuMutexLocker locker(_connectionsLock);
    // Duplicates are not filtered: a signal registered twice is listed twice and gets
    // disconnectMe() once per entry.
    _connections.push_back(signal);
}

void VuObject::removeConnection(VuSignal* signal)
{
    VuMutexLocker locker(_connectionsLock);
    _connections.remove(signal);
}

void VuObject::removeAllConnections()
{
    VuMutexLocker locker(_connectionsLock);
    for (VuSignal* signal : _connections)
        signal->disconnectMe(this);
    _connections.clear();
}

} // namespace Kovix
