/*
 * Holds the process-wide API version, kApiVersion1 until it is set. It is a relaxed atomic that
 * any thread may set or read.
 */
#include "rtmp/MessageHelpers.h"

#include <atomic>

namespace {
std::atomic<EApiVersion> g_apiVersion{kApiVersion1};
} // namespace

void setApiVersion(EApiVersion version)
{
    g_apiVersion.store(version, std::memory_order_relaxed);
}

EApiVersion getApiVersion()
{
    return g_apiVersion.load(std::memory_order_relaxed);
}
