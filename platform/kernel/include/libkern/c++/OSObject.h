// The reference-counted root object and the metaclass runtime of the kernel side: one
// metaclass per class, known by name, with its superclass for safe casts.
#pragma once

#include <atomic>
#include <libkern/OSTypes.h>

class OSObject;

class OSMetaClass
{
public:
    typedef OSObject* (*Allocator)();

    OSMetaClass(const char* className, const OSMetaClass* superClass, Allocator allocator);
    OSMetaClass(const OSMetaClass&) = delete;
    OSMetaClass& operator=(const OSMetaClass&) = delete;

    const char* getClassName() const { return className_; }
    const OSMetaClass* getSuperClass() const { return superClass_; }
    // A new instance with one reference, or null for a class without an allocator.
    OSObject* alloc() const;
    bool isSubclassOf(const OSMetaClass* other) const;

    static const OSMetaClass* getMetaClassWithName(const char* className);
    static OSObject* allocClassWithName(const char* className);
    // The object when it is an instance of the class or of a subclass, else null.
    static OSObject* safeMetaCast(const OSObject* object, const OSMetaClass* toMeta);

private:
    const char* className_;
    const OSMetaClass* superClass_;
    Allocator allocator_;
};

class OSObject
{
public:
    static OSMetaClass gMetaClass;
    static const OSMetaClass* const metaClass;

    virtual const OSMetaClass* getMetaClass() const;
    // Not virtual: registry entries initialise with a property table instead.
    bool init();
    virtual void retain() const;
    // The release that drops the last reference calls free().
    virtual void release() const;
    int getRetainCount() const;

    OSObject(const OSObject&) = delete;
    OSObject& operator=(const OSObject&) = delete;

protected:
    OSObject();
    virtual ~OSObject();
    // Ends the object; overrides undo their own work and then call their superclass's.
    virtual void free();

private:
    mutable std::atomic<int> retainCount_{1};
};

#define OSTypeID(type) (&type::gMetaClass)
#define OSDynamicCast(type, instance)                                                                        \
    (static_cast<type*>(OSMetaClass::safeMetaCast((instance), &type::gMetaClass)))

#define OSDeclareDefaultStructors(className)                                                                 \
public:                                                                                                      \
    static OSMetaClass gMetaClass;                                                                           \
    static const OSMetaClass* const metaClass;                                                               \
    const OSMetaClass* getMetaClass() const override;                                                        \
    className();                                                                                             \
                                                                                                             \
protected:                                                                                                   \
    ~className() override;                                                                                   \
                                                                                                             \
private:

#define OSDefineMetaClassAndStructors(className, superclassName)                                             \
    static OSObject* className##Allocate()                                                                   \
    {                                                                                                        \
        return new className;                                                                                \
    }                                                                                                        \
    OSMetaClass className::gMetaClass(#className, &superclassName::gMetaClass, &className##Allocate);        \
    const OSMetaClass* const className::metaClass = &className::gMetaClass;                                  \
    const OSMetaClass* className::getMetaClass() const                                                       \
    {                                                                                                        \
        return &className::gMetaClass;                                                                       \
    }                                                                                                        \
    className::className() : superclassName() {}                                                             \
    className::~className() {}

// Reserved virtual slots keep room in the vtable for later versions of a class.
#define OSMetaClassDeclareReservedUnused(className, index)                                                   \
private:                                                                                                     \
    virtual void _RESERVED##className##index()

#define OSMetaClassDefineReservedUnused(className, index)                                                    \
    void className::_RESERVED##className##index() {}
