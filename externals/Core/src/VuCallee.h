#pragma once

#include "VuObject.h"

namespace Kovix {

// The member function of one connection or callback, called on the object it is bound to.
template <typename... Args> class VuMemberBindingBase
{
public:
    virtual ~VuMemberBindingBase() = default;
    virtual void call(const Args&... arguments) const = 0;
};

template <class C, typename... Args> class VuMemberBinding final : public VuMemberBindingBase<Args...>
{
public:
    typedef void (C::*Member)(Args...);

    VuMemberBinding(C* bindingObject, Member bindingMember) : object(bindingObject), member(bindingMember) {}
    void call(const Args&... arguments) const override { (object->*member)(arguments...); }

    C* object;
    Member member;
};

// Receiver side of a connection: the receiving object (not retained) and its binding.
class VuCalleeBase : public VuObject
{
public:
    explicit VuCalleeBase(VuObject* receiver) : _receiver(receiver) {}
    ~VuCalleeBase() override;
    VuCalleeBase(const VuCalleeBase&) = delete;
    VuCalleeBase& operator=(const VuCalleeBase&) = delete;

    const char* typeName() const override;
    VuObject* receiver() const { return _receiver; }

    static const char TypeName[];

protected:
    VuObject* _receiver;
};

// One callee template serves every arity; VuCallee0<void>, VuCallee1 and VuCallee2 name it.
template <typename... Args> class VuCallee : public VuCalleeBase
{
public:
    template <class C>
    VuCallee(VuObject* receiver, C* object, void (C::*member)(Args...))
        : VuCalleeBase(receiver), _binding(new VuMemberBinding<C, Args...>(object, member))
    {
    }
    ~VuCallee() override { delete _binding; }

    void call(const Args&... arguments) const { _binding->call(arguments...); }

    // Whether this callee calls `member` on `object`.
    template <class C> bool isBoundTo(const C* object, void (C::*member)(Args...)) const
    {
        auto binding = dynamic_cast<const VuMemberBinding<C, Args...>*>(_binding);
        return binding != nullptr && binding->object == object && binding->member == member;
    }

private:
    VuMemberBindingBase<Args...>* _binding;
};

template <typename R> using VuCallee0 = VuCallee<>;
template <typename T> using VuCallee1 = VuCallee<T>;
template <typename T1, typename T2> using VuCallee2 = VuCallee<T1, T2>;

} // namespace Kovix
