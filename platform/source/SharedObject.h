#pragma once
// A POSIX shared-memory object of this user, created new (0600, exclusive) or opened after
// checking its owner, permissions and size, and mapped whole.

#include "platform/UniqueFd.h"

#include <cstddef>
#include <string>

class SharedObjectMapping {
public:
    // Creates "/<name>" of `size` zero bytes, or opens the existing one. Empty name: a mapping
    // private to this process. Invalid when the name is not acceptable or a check fails.
    SharedObjectMapping(const std::string& name, size_t size);
    SharedObjectMapping(const SharedObjectMapping&) = delete;
    SharedObjectMapping& operator=(const SharedObjectMapping&) = delete;
    // Unmaps; the creator also removes the name.
    ~SharedObjectMapping();

    void* View() const { return m_view; }
    size_t Size() const { return m_view != nullptr ? m_size : 0; }
    bool IsCreatedNew() const { return m_createdNew; }
    // The creator removes the name now; the object lives on while anyone has it mapped.
    void RemoveName();

private:
    bool Create(const std::string& path);
    bool Open(const std::string& path);
    bool Map(int descriptor);

    std::string m_path;
    size_t m_size;
    void* m_view = nullptr;
    bool m_createdNew = false;
};
