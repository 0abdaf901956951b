/*
 * Backs kernel allocation with the C heap and hands out one static task.
 */
#include <IOKit/IOLib.h>
#include <cstdlib>

struct task
{
};

task* current_task()
{
    static task thisProcess;
    return &thisProcess;
}

void* IOMalloc(std::size_t size)
{
    return std::malloc(size);
}

void IOFree(void* address, std::size_t)
{
    std::free(address);
}
