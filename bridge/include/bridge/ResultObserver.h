#pragma once
// The receiver of one browser "call" result: it passes the answer to the connection handler
// under the browser's responder id. The handler's responder map keeps it alive; the RTMP
// connection holds it only weakly.

#include "rtmp/ResultObserver.h"

#include <memory>
#include <string>

namespace NsBridge {

class CResultObserver;

class IResultObserverResponseHandler {
public:
    virtual ~IResultObserverResponseHandler() = default;
    // On the RTMP connection's thread; `data` stays the observer's.
    virtual void onResultObserverResponse(const CResultObserver& observer, ECommandResponse response,
                                          const char* data, unsigned length) = 0;
};

class CResultObserver final : public IResultObserver {
public:
    CResultObserver(std::string responderId, std::weak_ptr<IResultObserverResponseHandler> owner)
        : m_responderId(std::move(responderId)), m_owner(std::move(owner))
    {
    }

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId) override { result.reset(); }

    // Hands the answer to the owner when it still exists; frees `data` in any case.
    void onResult(ECommandResponse response, const char* data, unsigned length) override;

    const std::string& responderId() const { return m_responderId; }

private:
    const std::string m_responderId;
    const std::weak_ptr<IResultObserverResponseHandler> m_owner;
};

} // namespace NsBridge
