/*
 * Decides whether a URL belongs to the one protocol described by a Constants record, and extracts
 * its host and port. The default-port list starts as the single default port and can be swapped
 * under a mutex. The three factories each return a new instance of a named identifier type.
 */
#include "RtmpIdentifier.h"

#include "rtmp/Logger.h"

#include <cctype>

UrlProtocolIdentifier::UrlProtocolIdentifier(const Constants& constants)
    : m_constants(constants),
      m_mutex(Synchronizer::NewMutex()),
      m_pDefaultPorts(std::make_shared<std::vector<int>>(1, constants.defaultPort))
{
}

void UrlProtocolIdentifier::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    NsCommon::answerQuery<NsCommon::Offer<IProtocolIdentifier, IID_IProtocolIdentifier>>(result, id, this);
}

// The scheme is lowercased first, so it only matches a lowercase m_constants.scheme. A scheme
// mismatch returns false silently; a missing scheme or host, or an invalid port, also logs. Host
// is already written when an invalid port makes it return false.
bool UrlProtocolIdentifier::identify(const std::string& url, std::string& host, int& port)
{
    std::string scheme = getUrlScheme(url);
    if (scheme.empty()) {
        SDK_ASSERT_FAILED();
        SDK_LOG(NsCommon::LogAssert, "%sProtocol not specified", m_constants.logPrefix);
        return false;
    }
    for (char& c : scheme) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (scheme != m_constants.scheme) {
        return false;
    }
    host = getUrlHost(url);
    if (host.empty()) {
        SDK_ASSERT_FAILED();
        SDK_LOG(NsCommon::LogAssert, "%sHost not specified", m_constants.logPrefix);
        return false;
    }
    const int urlPort = getUrlPort(url);
    if (urlPort == kUrlInvalidPort) {
        SDK_LOG(NsCommon::LogAssert, "%sInvalid port", m_constants.logPrefix);
        return false;
    }
    port = urlPort == kUrlNoPort ? m_constants.defaultPort : urlPort;
    return true;
}

std::shared_ptr<std::vector<int>> UrlProtocolIdentifier::getDefaultPorts()
{
    ScopedMutexLock lock(m_mutex);
    return m_pDefaultPorts;
}

// Callers holding the previously returned pointer keep the old list.
void UrlProtocolIdentifier::setDefaultPorts(std::shared_ptr<std::vector<int>> ports)
{
    ScopedMutexLock lock(m_mutex);
    m_pDefaultPorts = std::move(ports);
}

bool UrlProtocolIdentifier::setOptions(std::shared_ptr<IInterface>)
{
    // Returns false on every call, and asserts when the constants do not accept options.
    if (!m_constants.acceptsOptions) {
        SDK_ASSERT_FAILED();
    }
    return false;
}

std::shared_ptr<IProtocolIdentifier> createRtmpIdentifier()
{
    return std::make_shared<RtmpIdentifier>();
}

std::shared_ptr<IProtocolIdentifier> createRtmptIdentifier()
{
    return std::make_shared<RtmptIdentifier>();
}

std::shared_ptr<IProtocolIdentifier> createRtmpsIdentifier()
{
    return std::make_shared<RtmpsIdentifier>();
}
