#pragma once
// The addresses getaddrinfo found for a name, freed with the object.

#include <netdb.h>
#include <string>

class AddressList {
public:
    AddressList() = default;
    ~AddressList()
    {
        if (m_pList) {
            ::freeaddrinfo(m_pList);
        }
    }
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;

    // Resolves TCP addresses of any family for `host` and `service`; getaddrinfo's result
    // (0 on success; an empty answer counts as EAI_NONAME).
    int resolve(const std::string& host, const std::string& service)
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        const int result = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &m_pList);
        if (result == 0 && m_pList == nullptr) {
            return EAI_NONAME;
        }
        return result;
    }

    const addrinfo* first() const { return m_pList; }

private:
    addrinfo* m_pList = nullptr;
};
