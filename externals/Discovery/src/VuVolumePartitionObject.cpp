/*
 * Keeps the data of one partition and folds later reports into the same object. Copying and
 * assigning both end in updateFromObject, identity rests on the BSD name, and a removal goes out
 * to the providers listed so far.
 */
#include "VuVolumePartitionObject.h"

#include "VuVolumePartitionProvider.h"

namespace Kovix {

VuVolumePartitionObject::VuVolumePartitionObject(const std::string& serial)
    : VuVolumeObject(serial), _style(0), _state(0), _fsType(0), _totalSize(0), _usedSize(0)
{
}

VuVolumePartitionObject::VuVolumePartitionObject(const VuVolumePartitionObject& other)
    : VuVolumeObject(other), _style(0), _state(0), _fsType(0), _totalSize(0), _usedSize(0)
{
    updateFromObject(&other);
}

VuVolumePartitionObject::~VuVolumePartitionObject() = default;

VuVolumePartitionObject& VuVolumePartitionObject::operator=(const VuDiscoveryObject& other)
{
    updateFromObject(&other);
    return *this;
}

bool VuVolumePartitionObject::isEqual(const VuDiscoveryObject* other) const
{
    return isSameDevice(other);
}

template <typename Field> static void MergeField(Field& field, const Field& other, bool& changed)
{
    // Assigning only on a difference lets the flag tell a real change; it is never reset here, so
    // one flag adds up over a run of fields.
    if (field != other) {
        field = other;
        changed = true;
    }
}

bool VuVolumePartitionObject::updateFromObject(const VuDiscoveryObject* other)
{
    const VuVolumePartitionObject* partition = dynamic_cast<const VuVolumePartitionObject*>(other);
    if (partition == nullptr)
        return false;
    bool changed = false;
    MergeField(_name, partition->_name, changed);
    MergeField(_style, partition->_style, changed);
    MergeField(_state, partition->_state, changed);
    MergeField(_fsType, partition->_fsType, changed);
    MergeField(_totalSize, partition->_totalSize, changed);
    MergeField(_usedSize, partition->_usedSize, changed);
    std::list<VuDiscoveryProvider*> providers;
    // The other's providers are gathered before this object's lock is taken. Added providers alone
    // do not make the result true.
    partition->listProviders(providers);
    _providersMutex.lock();
    _providers.insert(_providers.end(), providers.begin(), providers.end());
    _providersMutex.unlock();
    MergeField(_bsdName, partition->_bsdName, changed);
    return changed;
}

VuDiscoveryObject* VuVolumePartitionObject::getCopy() const
{
    return new VuVolumePartitionObject(*this);
}

bool VuVolumePartitionObject::isSameDevice(const VuDiscoveryObject* other) const
{
    const VuVolumePartitionObject* partition = dynamic_cast<const VuVolumePartitionObject*>(other);
    // The cast gives null for a null pointer as for another type, so both count as a different
    // device.
    return partition != nullptr && partition->_bsdName == _bsdName;
}

void VuVolumePartitionObject::setSizes(uint64_t totalSize, uint64_t usedSize)
{
    _totalSize = totalSize;
    _usedSize = usedSize;
}

void VuVolumePartitionObject::sendRemoveToProvider()
{
    // SendRemove takes the live providers' lock under this one, so code holding that lock must not
    // go for a partition's provider list.
    _providersMutex.lock();
    for (VuDiscoveryProvider* provider : _providers)
        VuVolumePartitionProvider::SendRemove(provider, this);
    _providersMutex.unlock();
}

} // namespace Kovix
