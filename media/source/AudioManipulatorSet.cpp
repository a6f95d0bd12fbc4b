/*
 * Runs audio through an ordered chain of processing steps and builds the usual premix chain.
 * Process copies the input into a result buffer; each step then reads that buffer and writes into
 * a scratch buffer, whose contents are copied back, so the result always holds the latest stage. A
 * failing step empties the result and stops the chain.
 */
#include "media/AudioManipulatorSet.h"

#include "media/AudioReformatter.h"
#include "media/Resampler.h"

#include <cstring>

namespace details {

namespace {

void ReplaceContents(CBuffer<unsigned char>& buffer, const DataSpan& bytes)
{
    buffer.SetSize(bytes.length);
    if (bytes.length > 0) {
        std::memmove(buffer.data, bytes.data, static_cast<size_t>(bytes.length));
    }
}

} // namespace

CBuffer<unsigned char>& CAudioManipulatorSet::Process(const DataSpan& input)
{
    ReplaceContents(m_resultBuffer, input);
    for (const auto& step : *this) {
        if (!step->Process(UnreadSpan(m_resultBuffer), m_stepBuffer)) {
            m_resultBuffer.SetSize(0);
            break;
        }
        ReplaceContents(m_resultBuffer, UnreadSpan(m_stepBuffer));
    }
    return m_resultBuffer;
}

} // namespace details

std::unique_ptr<details::CAudioManipulatorSet> CreateManipulatorSet()
{
    return std::make_unique<details::CAudioManipulatorSet>();
}

std::unique_ptr<details::CAudioManipulatorSet> CreatePremixManipulatorSet(uint32_t inputRate, int32_t channels,
                                                                          uint32_t outputRate)
{
    auto set = CreateManipulatorSet();
    if (channels > 1) {
        set->push_back(CreateMonoReformatter(channels));
    }
    // The resampler is always built for one channel, so with more than one input channel it relies
    // on the mono step pushed just above.
    set->push_back(CreateResampler(SampleFormat::Int16, 1, inputRate, outputRate));
    return set;
}
