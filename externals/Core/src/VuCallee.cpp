/*
 * The callee base drops its receiver pointer on destruction without releasing it, having taken no
 * reference.
 */
#include "VuCallee.h"

namespace Kovix {

const char VuCalleeBase::TypeName[] = "##vuobjectTypeName";

VuCalleeBase::~VuCalleeBase()
{
    _receiver = nullptr;
}

const char* VuCalleeBase::typeName() const
{
    return TypeName;
}

} // namespace Kovix
