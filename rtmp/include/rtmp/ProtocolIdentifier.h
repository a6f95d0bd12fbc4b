#pragma once
// URL identifiers: does a URL belong to a protocol, and which host and port does it name.

#include "Interface.h"

#include <memory>
#include <string>
#include <vector>

class IProtocolIdentifier : public IInterface {
public:
    // True when `url` has this identifier's scheme, names a host and carries no invalid port;
    // then `host` and `port` are set (`host` is written whenever the scheme matches).
    virtual bool identify(const std::string& url, std::string& host, int& port) = 0;
    // The default-port list itself, shared.
    virtual std::shared_ptr<std::vector<int>> getDefaultPorts() = 0;
    virtual bool isSupported() = 0;
    virtual bool needsTunnelOrTls() = 0;
    virtual bool setOptions(std::shared_ptr<IInterface> options) = 0;
    virtual void setDefaultPorts(std::shared_ptr<std::vector<int>> ports) = 0;
};

std::shared_ptr<IProtocolIdentifier> createRtmpIdentifier();   // "rtmp", port 1935
std::shared_ptr<IProtocolIdentifier> createRtmptIdentifier();  // "rtmpt", port 80
std::shared_ptr<IProtocolIdentifier> createRtmpsIdentifier();  // "rtmps", port 443

// The URL forms understood: scheme "://" authority ["/" path], where the authority is
// host [":" port] or "[" IPv6 address "]" [":" port]; and scheme ":/" path for this machine.
inline constexpr int kUrlNoPort = -1;      // the URL names no port
inline constexpr int kUrlInvalidPort = 0;  // the port text is not a number from 1 to 65535

// The text before the first "://" (or else ":/") when no "/" comes before it; else empty.
std::string getUrlScheme(const std::string& url);
// The host of the authority; this machine's name for scheme ":/" path; else empty.
std::string getUrlHost(const std::string& url);
// The port of the authority, kUrlNoPort or kUrlInvalidPort.
int getUrlPort(const std::string& url);
