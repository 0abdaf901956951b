#pragma once

#include "VuObject.h"

namespace Kovix {

// Work carried to an event loop. Events are heap objects: the sender holds the first
// reference and the loop's queue another until the event has run.
class VuEvent : public VuObject
{
public:
    const char* typeName() const override;
    virtual void execute() = 0;
    virtual int eventType() = 0;

    static const char TypeName[];
};

// An event delivered to one receiver, which it keeps alive for its whole life.
class VuSignalEventBase : public VuEvent
{
public:
    explicit VuSignalEventBase(VuObject* receiver);
    ~VuSignalEventBase() override;
    VuSignalEventBase(const VuSignalEventBase&) = delete;
    VuSignalEventBase& operator=(const VuSignalEventBase&) = delete;

    VuObject* receiver() const { return _receiver; }

protected:
    VuObject* _receiver;
};

} // namespace Kovix
