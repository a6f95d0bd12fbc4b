// Which accept failures leave the listener accepting.

#include "connectionlistener/posix/ListeningSocket.h"

#include <gtest/gtest.h>

#include <cerrno>

// Covers three groups. Passing failures are not a shortage. Shortages of descriptors or memory
// still count as passing. Failures of the call itself stop the listener; for that last group only
// isTransientAcceptError is checked.
TEST(AcceptErrors, PassingFailuresKeepTheListenerAccepting)
{
    for (int error : {EINTR, ECONNABORTED, EPROTO, EPERM, ENETDOWN, EHOSTUNREACH, EAGAIN}) {
        EXPECT_TRUE(isTransientAcceptError(error)) << error;
        EXPECT_FALSE(isResourceShortage(error)) << error;
    }
    for (int error : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
        EXPECT_TRUE(isTransientAcceptError(error)) << error;
        EXPECT_TRUE(isResourceShortage(error)) << error;
    }
    for (int error : {EBADF, EINVAL, ENOTSOCK, EFAULT}) {
        EXPECT_FALSE(isTransientAcceptError(error)) << error;
    }
}
