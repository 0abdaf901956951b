/*
 * A signal event retains its receiver when built and releases it when destroyed, which balances
 * the count.
 */
#include "VuEvent.h"

namespace Kovix {

const char VuEvent::TypeName[] = "##vuobjectTypeName";

const char* VuEvent::typeName() const
{
    return TypeName;
}

VuSignalEventBase::VuSignalEventBase(VuObject* receiver) : _receiver(receiver)
{
    _receiver->retain();
}

VuSignalEventBase::~VuSignalEventBase()
{
    _receiver->release();
    _receiver = nullptr;
}

} // namespace Kovix
