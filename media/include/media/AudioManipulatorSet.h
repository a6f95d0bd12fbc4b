#pragma once
// A chain of conversion steps run in order over one block of PCM; the set owns its steps.

#include "media/AudioManipulator.h"

#include <memory>
#include <vector>

namespace details {

class CAudioManipulatorSet : public IAudioManipulatorSet, public std::vector<std::unique_ptr<IAudioManipulator>> {
public:
    // A copy of the input passed through every step; empty when a step fails. Without steps
    // the result is a copy of the input.
    CBuffer<unsigned char>& Process(const DataSpan& input) override;

private:
    CBuffer<unsigned char> m_resultBuffer;
    CBuffer<unsigned char> m_stepBuffer;
};

} // namespace details

// An empty set.
std::unique_ptr<details::CAudioManipulatorSet> CreateManipulatorSet();

// The premix fallback: Int16 PCM with `channels` channels at `inputRate` to Int16 mono at
// `outputRate`. Several channels are averaged to one first, then the mono samples resampled.
std::unique_ptr<details::CAudioManipulatorSet> CreatePremixManipulatorSet(uint32_t inputRate, int32_t channels,
                                                                          uint32_t outputRate);
