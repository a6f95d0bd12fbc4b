/*
 * Three URL identifiers share one implementation and differ only in the Constants record each
 * passes to UrlProtocolIdentifier. The record is held by value and fixed for the object's life.
 * The default-port list is the only state that can change, and m_mutex guards it.
 */
#pragma once
// The URL identifiers of rtmp, rtmpt and rtmps: one code, three sets of constants.

#include "rtmp/Mutex.h"
#include "rtmp/ProtocolIdentifier.h"

#include <memory>
#include <string>
#include <vector>

class UrlProtocolIdentifier : public IProtocolIdentifier, public std::enable_shared_from_this<UrlProtocolIdentifier> {
public:
    // Per-scheme settings: the scheme text, the default port, the log line prefix and the answers
    // of needsTunnelOrTls and setOptions.
    struct Constants {
        const char* scheme;
        int defaultPort;
        const char* logPrefix;
        bool needsTunnelOrTls;
        bool acceptsOptions; // false: setOptions is an assertion failure
    };

    explicit UrlProtocolIdentifier(const Constants& constants);

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;
    bool identify(const std::string& url, std::string& host, int& port) override;
    std::shared_ptr<std::vector<int>> getDefaultPorts() override;
    bool isSupported() override { return true; }
    bool needsTunnelOrTls() override { return m_constants.needsTunnelOrTls; }
    bool setOptions(std::shared_ptr<IInterface> options) override;
    void setDefaultPorts(std::shared_ptr<std::vector<int>> ports) override;

private:
    const Constants m_constants;
    std::shared_ptr<IMutex> m_mutex; // guards the default-port list
    std::shared_ptr<std::vector<int>> m_pDefaultPorts;
};

class RtmpIdentifier final : public UrlProtocolIdentifier {
public:
    // Plain rtmp uses port 1935, needs no tunnel or TLS, and accepts options. Of the three
    // identifiers, only this one accepts options.
    RtmpIdentifier() : UrlProtocolIdentifier({"rtmp", 1935, "[RTMP Identifier]: ", false, true}) {}
};

class RtmptIdentifier final : public UrlProtocolIdentifier {
public:
    // rtmpt and rtmps both report needsTunnelOrTls as true, and both refuse options.
    RtmptIdentifier() : UrlProtocolIdentifier({"rtmpt", 80, "[RTMPT Identifier]: ", true, false}) {}
};

class RtmpsIdentifier final : public UrlProtocolIdentifier {
public:
    RtmpsIdentifier() : UrlProtocolIdentifier({"rtmps", 443, "[RTMPS Identifier]: ", true, false}) {}
};
