/*
 * Creates shared or caller-owned raw Mutex instances.
 */
#include "rtmp/Mutex.h"

std::shared_ptr<IMutex> Synchronizer::NewMutex()
{
    return std::make_shared<Mutex>();
}

IMutex* Synchronizer::NewRawMutex()
{
    // The caller owns the raw mutex and must delete it.
    return new Mutex();
}
