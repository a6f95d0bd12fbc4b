#pragma once
// The records a shared object keeps and reports: one property (Slot) and one change notice
// for a sink (SyncInfo).

#include "ByteBuffer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// One shared-object property: its name, its value as the AMF0 encoding (may be empty), its
// version and a flags word (4 when made; bit 0 is cleared when the server confirms a change).
class Slot {
public:
    Slot(std::string name, std::shared_ptr<IByteBuffer> value, int32_t version)
        : m_name(std::move(name)), m_value(std::move(value)), m_version(version)
    {
    }

    // Replaces the value and counts one version up.
    void setValue(std::shared_ptr<IByteBuffer> value)
    {
        m_value = std::move(value);
        ++m_version;
    }

    std::string m_name;
    std::shared_ptr<IByteBuffer> m_value;
    int32_t m_version;
    uint32_t m_flags = 4;
};

// One change reported to a shared-object sink: "change", "reject", "success", "clear" or
// "delete", with the property's name and value.
class SyncInfo {
public:
    SyncInfo(std::string code, std::string name, std::shared_ptr<IByteBuffer> value)
        : m_code(std::move(code)), m_name(std::move(name)), m_value(std::move(value))
    {
    }

    std::string m_code;
    std::string m_name;
    std::shared_ptr<IByteBuffer> m_value;
};
