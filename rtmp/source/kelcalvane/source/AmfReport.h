#pragma once
// How the codec reports a broken expectation: an assertion failure under the name "amf".

#include "rtmp/Logger.h"

#define AMF_ASSERT_FAILED() ::NsCommon::assertFailed("amf", __LINE__)
