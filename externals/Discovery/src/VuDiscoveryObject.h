// Base of everything discovery finds: an identity (serial and object type) and the providers
// that reported it.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "VuMutex.h"
#include "VuObject.h"

namespace Kovix {

class VuDiscoveryProvider;

class VuDiscoveryObject : public VuObject
{
public:
    // The serial is stored upper-cased.
    explicit VuDiscoveryObject(const std::string& serial);
    // A copy starts without providers; the concrete classes give it the source's.
    VuDiscoveryObject(const VuDiscoveryObject& other);
    ~VuDiscoveryObject() override;

    virtual VuDiscoveryObject& operator=(const VuDiscoveryObject& other);
    // Serial and object type.
    virtual bool isEqual(const VuDiscoveryObject* other) const;
    // True when something that counts changed.
    virtual bool updateFromObject(const VuDiscoveryObject* other);
    // A new object of the same class, holding one reference.
    virtual VuDiscoveryObject* getCopy() const = 0;
    const char* typeName() const override;

    bool operator==(const VuDiscoveryObject& other) const;

    const std::string& serial() const { return _serial; }
    uint32_t type() const { return _type; }

    void addProvider(VuDiscoveryProvider* provider);
    // Answers the number of providers left.
    unsigned removeProvider(VuDiscoveryProvider* provider);
    void listProviders(std::list<VuDiscoveryProvider*>& providers) const;
    std::list<VuDiscoveryProvider*> getProviders() const;

protected:
    // Providers are not retained.
    std::list<VuDiscoveryProvider*> _providers;
    VuMutex _providersMutex;
    std::string _serial;
    uint32_t _type;
};

} // namespace Kovix
