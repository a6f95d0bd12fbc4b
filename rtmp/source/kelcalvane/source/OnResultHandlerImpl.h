#pragma once
// Adapts a plain result handler to the observer the interpreter delivers answers to.

#include "rtmp/ResultObserver.h"

class OnResultHandlerImpl final : public IResultObserver {
public:
    explicit OnResultHandlerImpl(IOnResultHandler* handler) : m_handler(handler) {}

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId) override { result.reset(); }
    // "_result" passes the block on; "_error" reads the information object's code, level and
    // description; anything else is logged.
    void onResult(ECommandResponse response, const char* data, unsigned length) override;

private:
    IOnResultHandler* m_handler;
};
