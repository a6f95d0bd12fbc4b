#pragma once
// The SDK's RTMP client connection: connects with the AMF0 "connect" command, reports its
// status to a sink, calls remote methods, answers the server's calls, and makes the streams
// and shared objects of the connection.

#include "Exception.h"
#include "Interface.h"
#include "Logger.h"
#include "NetStream.h"
#include "ResultObserver.h"
#include "SharedObject.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// 0 is AMF0; every other value asks for AMF3 (the connect command carries objectEncoding 3).
enum EAmfEncodingType : int32_t {
    kAmfEncoding0 = 0,
    kAmfEncoding3 = 1,
};

// One status report of a connection.
struct NetStatusInfo {
    std::string code;               // "NetConnection.Connect.Success", ".Closed", ".Failed", ...
    std::string level;              // "status" or "error"
    std::string description;
    std::string details;            // the server's fmsVer; host and port of a failed connect
    int32_t objectEncoding = 0;
    std::string applicationError;   // "error" of the server's "application" object
    std::string applicationMessage; // "message" of the server's "application" object
    int32_t exCode = 0;             // "code" of the connect reply's "ex" object
    std::string exRedirect;         // "redirect" of the connect reply's "ex" object
};

// What the owner of a connection implements. Calls come on the SDK's threads.
class INetConnectionSink : public IInterface {
public:
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId) override { result.reset(); }

    // Every status report (API version 1).
    virtual void onStatus(NetStatusInfo info) = 0;
    // Every status report (API version 0).
    virtual void onStatus(const char* code, const char* level, const char* description, const char* details,
                          const char* redirect);
    // A call from the server (API version 0); `answer` is null when the server wants none and is
    // destroyed by the connection after this returns. `data` is a malloc block the sink frees.
    virtual void onCommand(const char* name, const char* data, unsigned length, IRetValue* answer);
    // A call from the server (API version 1); `answer` is empty when the server wants none.
    // `data` is a malloc block (null when `length` is 0) the sink frees.
    virtual void onCommand(std::string name, const char* data, unsigned length,
                           std::shared_ptr<IResultObserver> answer) = 0;
    virtual void onReserved(std::shared_ptr<IInterface> reserved);
    // The connection took the connect command for sending (a refused one is reported as a failed
    // connect instead); its answer comes as a status report. Does nothing unless implemented.
    virtual void onConnectCommandSent();
};

class INetConnection : public IInterface {
public:
    // Sends `name` with the AMF0 argument bytes (kept by the caller); the handler hears the
    // answer once. False when the call could not be sent.
    virtual bool call(const char* name, const char* data, unsigned length, IOnResultHandler* handler) = 0;
    // The same with a shared observer (held weakly until its answer), or none. A call refused
    // because kMaxUnsentBytes wait unsent on the connection, or the process-wide bound on all
    // connections, or because the connection is closed (dropped or closing, while this object
    // has not yet let it go), is answered at once with "_error" (NetConnection.Call.Failed, its
    // description telling which) on the calling thread; false for any call not sent.
    virtual bool call(std::string name, const char* data, unsigned length,
                      std::shared_ptr<IResultObserver> observer) = 0;
    // Closes the connection; `discardMsgs` drops what is still queued for sending. A connection
    // closed before its first connect began stays closed: its owner has given it up, perhaps
    // while a connect was on its way on another thread, and connect refuses from then on.
    virtual void close(bool discardMsgs) = 0;
    // Starts connecting to an rtmp, rtmps or rtmpt URL with optional AMF0 connect arguments
    // (kept by the caller). The outcome reaches the sink as a status report. False, with no
    // report, when no connect starts (no URL, a connect under way, closed before its first).
    virtual bool connect(const char* url, const char* data, unsigned length) = 0;
    // Always throws Exception(28).
    virtual void notImplemented() = 0;
    // Adds a member to the connect command object ("flashVer" gets the SDK's suffix).
    virtual bool addHeader(const char* name, const char* value) = 0;
    virtual std::string getUrl() = 0;
    // Copies the URL with its terminating zero; false (and the length needed) when too small.
    virtual bool getUrl(char* buffer, unsigned* length) = 0;
    virtual void setAudioCodecs(int codecs) = 0;
    virtual void setVideoCodecs(int codecs) = 0;
    virtual void setSwfUrl(std::string swfUrl) = 0;
    virtual bool isConnected() = 0;
    virtual std::shared_ptr<INetStream> createNetStream(std::weak_ptr<INetStreamSink> sink) = 0;
    virtual void removeNetStream(std::shared_ptr<INetStream> stream) = 0;
    virtual std::shared_ptr<ISharedObject> createSharedObject(std::string name, bool persistent,
                                                              std::weak_ptr<ISharedObjectSink> sink) = 0;
    virtual bool removeSharedObject(std::shared_ptr<ISharedObject> object) = 0;
    virtual bool setObjectEncoding(EAmfEncodingType encoding) = 0;
    EAmfEncodingType getObjectEncoding() { return m_objectEncoding.load(); }
    // Type 0: the transport's output size; type 1: the socket send buffer. Connected only.
    virtual void setBufferSize(unsigned value, int type) = 0;
    virtual unsigned getBufferSize(int type) = 0;
    virtual void setEqualMediaPriority() = 0;
    virtual bool setSendTimeout(unsigned timeout) = 0;
    virtual bool setKeepAliveTimeout(unsigned seconds) = 0;
    // The local address and port to bind before connecting (an empty address binds nothing).
    virtual bool setNetworkInterface(const char* address, const char* port) = 0;

protected:
    std::atomic<EAmfEncodingType> m_objectEncoding{kAmfEncoding0};
};

// A new, unconnected connection reporting to `sink`. Registers the RTMP protocols once.
std::shared_ptr<INetConnection> createNetConnection(std::weak_ptr<INetConnectionSink> sink,
                                                    EAmfEncodingType encoding);
