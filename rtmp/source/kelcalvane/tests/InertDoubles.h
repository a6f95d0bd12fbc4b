/*
 * Base classes for test doubles that implement the stream, stream sink, shared object, shared
 * object sink and subscription host interfaces with no effect, so a test overrides only the calls
 * it watches. Queries return false, zero, null or empty, and queryInterface answers nothing. Calls
 * that hand over a buffer free it with std::free, so every block passed to these doubles must come
 * from malloc and must not be used by the caller afterwards.
 */
#pragma once
// Stand-ins that do nothing: the base of test doubles that care about only a few operations of
// a stream, a shared object, their sinks or a host.

#include "rtmp/NetStream.h"
#include "rtmp/SharedObject.h"

#include <cstdlib>

namespace NsTest {

class InertNetStream : public INetStream {
public:
    void deleteStream() override {}
    bool isConnectionClosed() override { return false; }
    bool close() override { return false; }
    bool publish(const char*, const char*) override { return false; }
    bool unpublish() override { return false; }
    bool play(const char*, double, double, bool, bool) override { return false; }
    bool seek(double) override { return false; }
    bool pause(bool) override { return false; }
    void receiveMedia(EMessageType, bool) override {}
    // The payload is freed even though the send reports failure, so a caller must not free or
    // reuse the block after either outcome.
    bool send(const char*, char* payload, unsigned, double) override
    {
        std::free(payload);
        return false;
    }
    bool sendMessage(double, EMessageType, char* data, int) override
    {
        std::free(data);
        return false;
    }
    unsigned getPendingMessageCount() override { return 0; }
    void sendUserControlEvent(EUserControlEventType) override {}
    bool send(const char*, char* arguments, int) override
    {
        std::free(arguments);
        return false;
    }
    unsigned getStreamId() override { return 0; }
};

// Takes whatever a stream hands over (freeing the blocks) and does nothing with it.
class InertNetStreamSink : public INetStreamSink {
public:
    // Resetting result means no interface id is answered, so queryAs lookups on this sink yield
    // null.
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId) override { result.reset(); }
    void onStatus(const char*, const char*, const char*, const char*) override {}
    void onPlayStatus(const char*, const char*) override {}
    // The const_cast is needed because the block arrives as const char* yet this sink is the one
    // that releases it.
    void onData(const char*, const char* data, unsigned) override { std::free(const_cast<char*>(data)); }
    void onMessage(unsigned, unsigned, const char* data, unsigned) override { std::free(const_cast<char*>(data)); }
    void onPublish(const char*, const char*) override {}
    void onUnpublish() override {}
    void onPlay(const char*, double, double, bool, bool) override {}
    void onSeek(double) override {}
    void onPause(bool, bool) override {}
    void onReceive(unsigned, bool) override {}
    void onClose() override {}
    void onStop() override {}
};

// The operations of ISharedObject, for a double deriving from `Base` (ISharedObject or one of
// its views).
template <class Base>
class InertSharedObject : public Base {
public:
    // Base must declare every one of these as virtual, since override fails to compile otherwise;
    // a view of ISharedObject lacking any of them cannot serve as Base.
    bool connect() override { return false; }
    unsigned getProperty(const char*, void*, unsigned) override { return 0; }
    std::shared_ptr<IByteBuffer> getProperty(const std::string&) override { return nullptr; }
    bool setProperty(const char*, const void*, unsigned) override { return false; }
    bool setProperty(const std::string&, std::shared_ptr<IByteBuffer>) override { return false; }
    bool send(const char*, const void*, unsigned) override { return false; }
    void close() override {}
    void closeAndClear() override {}
    void setSink(std::weak_ptr<ISharedObjectSink>) override {}
    unsigned getPropertyCount() override { return 0; }
    std::string getPropertyName(unsigned) override { return {}; }
};

class InertSharedObjectSink : public ISharedObjectSink {
public:
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId) override { result.reset(); }
    void onStatus(const char*, const char*, const char*, const char*) override {}
    // Of these callbacks only onData frees anything; the sync records passed to onSync are left
    // untouched.
    void onData(const char*, char* data, unsigned) override { std::free(data); }
    void onSync(const SyncRecord*) override {}
    void onSync(std::shared_ptr<TSyncList>) override {}
};

// The subscription lists of ISharedObjectHost, kept nowhere.
class InertSubscriptions : public ISharedObjectHost {
public:
    // Subscriptions are never stored, so getSubscriptions returns an empty list whatever
    // addSubscription was called with.
    std::vector<std::shared_ptr<IInterface>> getSubscriptions(std::shared_ptr<IInterface>) override { return {}; }
    void addSubscription(std::shared_ptr<IInterface>, std::shared_ptr<IInterface>) override {}
    void removeSubscriptions(std::shared_ptr<IInterface>) override {}
};

} // namespace NsTest
