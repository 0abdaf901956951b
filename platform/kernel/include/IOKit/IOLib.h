// Kernel allocation.
#pragma once

#include <IOKit/IOKernelTypes.h>

void* IOMalloc(std::size_t size);
// The size must be the one passed to IOMalloc.
void IOFree(void* address, std::size_t size);
