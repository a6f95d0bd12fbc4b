// Encoding and decoding speed of the AMF0 codec on a typical connect command and on an ECMA
// array of about 64 KiB.

#include "rtmp/Amf.h"
#include "rtmp/CommandMessageBody.h"
#include "rtmp/UserArguments.h"

#include <benchmark/benchmark.h>

using namespace NsKelCalvane;
using namespace NsKelCalvane::NsAmf;

namespace {

// Builds the command once for each benchmark. The body has an object of eight members and two user
// arguments that are serialized up front, so the encode loop times only serializeCommandFormat and
// the decode loop reads a connect body of the usual shape.
CommandFormat connectCommand()
{
    auto object = std::make_shared<TAmfObject>();
    const auto text = [](const char* value) { return makePropertyValue(std::string(value)); };
    object->emplace_back("app", text("live/room"));
    object->emplace_back("tcUrl", text("rtmp://media.example.org:1935/live/room"));
    object->emplace_back("type", text("nonprivate"));
    object->emplace_back("audioCodecs", makePropertyValue(3575.0));
    object->emplace_back("videoCodecs", makePropertyValue(252.0));
    object->emplace_back("swfUrl", text(""));
    object->emplace_back("objectEncoding", makePropertyValue(0.0));
    object->emplace_back("flashVer", text("VRMX Calvane (compatible; ZPK/1.0)"));
    auto arguments = std::make_shared<TUserArguments>();
    arguments->push_back(text("ticket-5f2c9a7e"));
    arguments->push_back(makePropertyValue(true));
    return CommandFormat("connect", 1, object, getSerializedUserArguments(arguments));
}

// Members "key00000" = Number, "text00001" = String ... until the encoding passes 64 KiB.
std::shared_ptr<TEcmaArray> ecmaArrayOf64KiB()
{
    auto array = std::make_shared<TEcmaArray>();
    // With a null buffer, amfSerialize only measures the encoding. The whole array is measured
    // again after each new member, so the loop stops at the first member that brings the size to
    // 64 KiB or more. This costs quadratic time, but only during setup.
    for (unsigned i = 0; amfSerialize(array, nullptr) < 64 * 1024; ++i) {
        // to_string(100000 + i) gives six digits, and dropping the first leaves five with leading
        // zeros. For example, i = 7 gives "100007" and then "00007", so names keep one length
        // while i is below 100000.
        const std::string index = std::to_string(100000 + i).substr(1);
        if (i % 2 == 0) {
            array->m_items->emplace_back("key" + index, makePropertyValue(i * 1.5));
        } else {
            array->m_items->emplace_back("text" + index, makePropertyValue("value number " + index));
        }
        // Keeps the array's declared count equal to its number of members after every insertion.
        array->m_count = static_cast<uint32_t>(array->m_items->size());
    }
    return array;
}

void EncodeConnect(benchmark::State& state)
{
    const CommandFormat command = connectCommand();
    // Holds the size of the last body. Every iteration encodes the same command, so any
    // iteration's size serves for the throughput figure.
    unsigned bytes = 0;
    for (auto _ : state) {
        auto body = serializeCommandFormat(command);
        bytes = body->getSize();
        benchmark::DoNotOptimize(body);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

void DecodeConnect(benchmark::State& state)
{
    const auto body = serializeCommandFormat(connectCommand());
    for (auto _ : state) {
        auto command = deserializeCommandFormat(body);
        benchmark::DoNotOptimize(command);
        // Also decodes the user arguments, so the decode side covers both parts of the body that
        // the encoder wrote.
        auto arguments = getDeserializedUserArguments(command->m_arguments);
        benchmark::DoNotOptimize(arguments);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * body->getSize());
}

void EncodeEcmaArray(benchmark::State& state)
{
    const auto array = ecmaArrayOf64KiB();
    const unsigned size = amfSerialize(array, nullptr);
    for (auto _ : state) {
        // The size is measured again inside the loop, so each timed encode includes a sizing pass
        // and the buffer allocation as well as the write.
        auto out = IByteBuffer::Create(amfSerialize(array, nullptr), nullptr);
        amfSerialize(array, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void DecodeEcmaArray(benchmark::State& state)
{
    const auto array = ecmaArrayOf64KiB();
    // The input is encoded once, outside the timed loop, and each iteration calls amfDeserialize
    // on this same buffer object.
    auto in = IByteBuffer::Create(amfSerialize(array, nullptr), nullptr);
    amfSerialize(array, in);
    for (auto _ : state) {
        std::shared_ptr<IPropertyValue> value;
        benchmark::DoNotOptimize(amfDeserialize(in, value));
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in->getSize());
}

} // namespace

BENCHMARK(EncodeConnect);
BENCHMARK(DecodeConnect);
BENCHMARK(EncodeEcmaArray);
BENCHMARK(DecodeEcmaArray);
