#include "bridge/ResultObserver.h"

#include <cstdlib>

namespace NsBridge {

void CResultObserver::onResult(ECommandResponse response, const char* data, unsigned length)
{
    // The block is ours from here on, whatever happens below.
    const std::unique_ptr<char, decltype(&std::free)> block(const_cast<char*>(data), &std::free);
    if (auto owner = m_owner.lock()) {
        owner->onResultObserverResponse(*this, response, data, length);
    }
}

} // namespace NsBridge
