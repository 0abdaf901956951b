// The service life cycle: probe, start, stop, registration, open and close by clients,
// termination, and user clients.
#pragma once

#include <IOKit/IORegistryEntry.h>
#include <mutex>

class IOUserClient;

class IOService : public IORegistryEntry
{
    OSDeclareDefaultStructors(IOService)

public:
    bool init(OSDictionary* dictionary = nullptr) override;
    virtual IOService* probe(IOService* provider, SInt32* score);
    virtual bool start(IOService* provider);
    virtual void stop(IOService* provider);
    // Makes the service visible to user space by its class chain.
    virtual void registerService(IOOptionBits options = 0);
    bool isRegistered() const;

    // One client at a time holds a service open; the same client opening again is accepted.
    virtual bool open(IOService* forClient, IOOptionBits options = 0, void* arg = nullptr);
    virtual void close(IOService* forClient, IOOptionBits options = 0);
    virtual bool isOpen(const IOService* forClient = nullptr) const;

    // Ends the service: stop on its provider, finalize, detach. Inactive afterwards.
    virtual bool terminate(IOOptionBits options = 0);
    virtual bool finalize(IOOptionBits options);
    // Told to a client when its provider is going away.
    virtual bool didTerminate(IOService* provider, IOOptionBits options, bool* defer);
    virtual IOReturn message(UInt32 type, IOService* provider, void* argument = nullptr);
    bool isInactive() const;

    IOService* getProvider() const;

    // The user client named by the "IOUserClientClass" property, started on this service.
    virtual IOReturn newUserClient(task* owningTask, void* securityID, UInt32 type, IOUserClient** handler);

protected:
    virtual bool handleOpen(IOService* forClient, IOOptionBits options, void* arg);
    virtual void handleClose(IOService* forClient, IOOptionBits options);
    virtual bool handleIsOpen(const IOService* forClient) const;

private:
    mutable std::recursive_mutex openLock_;
    IOService* openClient_ = nullptr;
    std::atomic<bool> registered_{false};
    std::atomic<bool> inactive_{false};
};
