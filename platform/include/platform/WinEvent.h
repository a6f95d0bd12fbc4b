#pragma once
// An auto-reset event, initially not signalled: a wait takes the signal, several sets before
// a wait give one wake-up. Events with the same non-empty name in one process are one event.
// Another process reaches a program's event through the termination signal
// (TerminationSignal.h).

#include "platform/UniqueFd.h"
#include "platform/Waitable.h"

#include <memory>
#include <string>

class CWinEvent : public IEvent {
public:
    explicit CWinEvent(const std::string& name);

    bool IsValid() const override;
    bool Wait(uint32_t milliseconds) override;
    int GetHandle() const override;
    bool Set() override;

private:
    std::shared_ptr<UniqueFd> m_event; // shared by the events of one name
};

std::shared_ptr<IEvent> CreateWinEvent(const std::string& name);
std::shared_ptr<CWinEvent> MakeSharedWinEvent(const std::string& name);
