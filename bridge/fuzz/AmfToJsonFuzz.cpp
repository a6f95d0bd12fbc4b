// Server bytes as call arguments: the conversion never fails, and what it gives is JSON that
// the browser protocol can write and read back.

#include "bridge/AmfToJson.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdint>
#include <cstdlib>

using namespace NsBridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Json::Value out;
    if (!deserializeNCCallParams(reinterpret_cast<const char*>(data), static_cast<unsigned>(size), out)) {
        std::abort();
    }
    if (!out.isNull() && !out.isObject()) {
        std::abort();
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const std::string text = Json::writeString(builder, out);
    Json::Value again;
    Json::Reader reader;
    if (!reader.parse(text, again)) {
        std::abort();
    }
    return 0;
}
