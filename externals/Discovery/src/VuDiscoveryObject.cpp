/*
 * Keeps the identity of a discovery object, with comparing and merging, and guards with its own
 * lock the list of providers that reported it. Serials are upper-cased once, on construction from
 * text, then copied and compared as stored. The provider list follows its own rules: assignment
 * empties it, while an update takes over the other object's list. The serial and the type are read
 * and written outside that lock.
 */
#include "VuDiscoveryObject.h"

#include <algorithm>
#include <cctype>

namespace Kovix {

static std::string UpperCased(std::string text)
{
    // toupper needs a value that fits an unsigned char; a plain char above 0x7F can be negative,
    // hence the inner cast.
    for (char& c : text)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

VuDiscoveryObject::VuDiscoveryObject(const std::string& serial)
    : VuObject(), _providersMutex(VuMutexModeRecursive), _serial(UpperCased(serial)), _type(0)
{
}

VuDiscoveryObject::VuDiscoveryObject(const VuDiscoveryObject& other)
    : VuObject(other), _providersMutex(VuMutexModeRecursive), _serial(other._serial), _type(other._type)
{
}

VuDiscoveryObject::~VuDiscoveryObject() = default;

VuDiscoveryObject& VuDiscoveryObject::operator=(const VuDiscoveryObject& other)
{
    // Without this test, assigning an object to itself would clear its own providers.
    if (&other == this)
        return *this;
    VuObject::operator=(other);
    _serial = other._serial;
    _type = other._type;
    _providersMutex.lock();
    _providers.clear();
    _providersMutex.unlock();
    return *this;
}

bool VuDiscoveryObject::isEqual(const VuDiscoveryObject* other) const
{
    return other != nullptr && *this == *other;
}

bool VuDiscoveryObject::operator==(const VuDiscoveryObject& other) const
{
    return _serial == other._serial && _type == other._type;
}

// Objects of another type are refused untouched. Only a changed serial makes the result true; the
// provider list is replaced without counting as a change.
bool VuDiscoveryObject::updateFromObject(const VuDiscoveryObject* other)
{
    if (other == nullptr || other->_type != _type)
        return false;
    bool changed = false;
    if (other->_serial != _serial) {
        _serial = other->_serial;
        changed = true;
    }
    // The other's list is read first, so that the two provider locks are never held together.
    std::list<VuDiscoveryProvider*> providers;
    other->listProviders(providers);
    _providersMutex.lock();
    _providers.swap(providers);
    _providersMutex.unlock();
    return changed;
}

const char* VuDiscoveryObject::typeName() const
{
    return VuObject::TypeNameText;
}

void VuDiscoveryObject::addProvider(VuDiscoveryProvider* provider)
{
    if (provider == nullptr)
        return;
    _providersMutex.lock();
    if (std::find(_providers.begin(), _providers.end(), provider) == _providers.end())
        _providers.push_back(provider);
    _providersMutex.unlock();
}

unsigned VuDiscoveryObject::removeProvider(VuDiscoveryProvider* provider)
{
    if (provider == nullptr)
        return 0;
    _providersMutex.lock();
    auto found = std::find(_providers.begin(), _providers.end(), provider);
    if (found != _providers.end())
        _providers.erase(found);
    // Counted whether or not the provider was listed: with two listed, removing one answers 1, and
    // removing the same one again still answers 1.
    unsigned left = static_cast<unsigned>(_providers.size());
    _providersMutex.unlock();
    return left;
}

void VuDiscoveryObject::listProviders(std::list<VuDiscoveryProvider*>& providers) const
{
    _providersMutex.lock();
    providers = _providers;
    _providersMutex.unlock();
}

std::list<VuDiscoveryProvider*> VuDiscoveryObject::getProviders() const
{
    std::list<VuDiscoveryProvider*> providers;
    listProviders(providers);
    return providers;
}

} // namespace Kovix
