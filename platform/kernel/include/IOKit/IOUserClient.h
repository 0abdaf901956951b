// The kernel end of a user-space connection and its external method table.
#pragma once

#include <IOKit/IOService.h>
#include <cstring>
#include <type_traits>

typedef IOReturn (IOService::*IOMethod)(void* p1, void* p2, void* p3, void* p4, void* p5, void* p6);

// A table holds every method under the one IOMethod type; the dispatcher calls each with the
// arguments its kind gives (pointers and 64-bit sizes, passed alike on this ABI).
template <class Class, class... Arguments>
inline IOMethod IOMethodCast(IOReturn (Class::*method)(Arguments...))
{
    static_assert(std::is_base_of<IOService, Class>::value, "a method of a service");
    static_assert(sizeof method == sizeof(IOMethod), "member function pointers of one size");
    IOMethod erased;
    std::memcpy(&erased, &method, sizeof erased);
    return erased;
}

// Method kinds of a table entry.
enum
{
    kIOUCScalarIScalarO = 0,
    kIOUCScalarIStructO = 2,
    kIOUCStructIStructO = 3,
    kIOUCScalarIStructI = 4,
};

static const IOByteCount kIOUCVariableStructureSize = 0xFFFFFFFF;

struct IOExternalMethod
{
    IOService* object;
    IOMethod func;
    IOOptionBits flags;
    IOByteCount count0;
    IOByteCount count1;
};

class IOUserClient : public IOService
{
    OSDeclareDefaultStructors(IOUserClient)

public:
    virtual bool initWithTask(task* owningTask, void* securityID, UInt32 type);
    virtual IOReturn clientClose();
    // The owning process died; the default closes the client as clientClose does.
    virtual IOReturn clientDied();
    virtual IOExternalMethod* getTargetAndMethodForIndex(IOService** targetP, UInt32 index);

    // Runs method `selector` of the table with structure arguments, checking the sizes the
    // table gives: the path of IOConnectCallStructMethod.
    IOReturn callStructMethod(UInt32 selector, const void* input, IOByteCount inputSize, void* output,
                              IOByteCount* outputSize);
};
