#pragma once
// What client and server shared objects have in common: the name, the persistence flags, the
// properties under one lock, the interpreter that builds their messages, and the reading of
// properties.

#include "SharedObjectFileImage.h"
#include "SharedObjectSending.h"

#include "rtmp/CommandInterpreter.h"
#include "rtmp/SharedObject.h"

#include <cstdint>
#include <mutex>
#include <string>

// `View` is the object's interface (IClientSideSharedObject or IServerSideSharedObject).
template <class View>
class SharedObjectCommon : public View {
public:
    unsigned getProperty(const char* name, void* buffer, unsigned length) override
    {
        return NsKelCalvane::copyValueBytes(getProperty(std::string(name ? name : "")), buffer, length);
    }

    std::shared_ptr<IByteBuffer> getProperty(const std::string& name) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto slot = m_slots.find(name);
        return slot == m_slots.end() ? nullptr : slot->second->m_value;
    }

    bool setProperty(const char* name, const void* data, unsigned length) override
    {
        try {
            return this->setProperty(std::string(name ? name : ""), NsKelCalvane::copyOfBytes(data, length));
        } catch (...) {
            return false;
        }
    }
    using View::setProperty;

protected:
    SharedObjectCommon(std::string name, bool persistent)
        : m_interpreter(Interpreter::create({})), m_name(std::move(name)), m_flags(persistent ? 2 : 0)
    {
    }

    bool persistent() const { return m_flags == 2; }

    std::mutex m_mutex;
    NsKelCalvane::TSlots m_slots;
    const std::shared_ptr<Interpreter> m_interpreter;
    const std::string m_name;
    const uint32_t m_flags;
};
