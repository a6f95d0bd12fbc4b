#pragma once
// One RTMP message stream of a connection: plays and publishes, steers playback, sends media,
// data and calls on the stream, and hands what arrives on it to the stream's sink. On the
// server side of a connection the same stream turns the peer's stream commands into sink calls.

#include "Channel.h"
#include "Interface.h"
#include "MessageInterpreter.h"
#include "RtmpMessage.h"

#include <memory>

// The receiver of a stream's media, data and status. Called on the connection's reading thread;
// C strings are valid for the call only; data blocks are malloc blocks the sink frees.
class INetStreamSink : public IInterface {
public:
    // The createStream answer, "onStatus" and "_error" data messages, "onStatus" commands.
    virtual void onStatus(const char* code, const char* level, const char* description, const char* details) = 0;
    // "onPlayStatus" data messages (API version 1 only).
    virtual void onPlayStatus(const char* code, const char* level) = 0;
    // Other data messages and commands the stream does not handle; `data` may be null.
    virtual void onData(const char* name, const char* data, unsigned length) = 0;
    // Audio, video and other media messages.
    virtual void onMessage(unsigned timestamp, unsigned type, const char* data, unsigned length) = 0;

    // Server side: the peer's stream commands.
    virtual void onPublish(const char* name, const char* type) = 0;
    virtual void onUnpublish() = 0;
    virtual void onPlay(const char* name, double start, double length, bool reset, bool ignoreTimestamp) = 0;
    virtual void onSeek(double position) = 0;
    virtual void onPause(bool pause, bool clientPaused) = 0;
    virtual void onReceive(unsigned type, bool flag) = 0;
    virtual void onClose() = 0; // "deleteStream"
    virtual void onStop() = 0;  // "closeStream", and a play of Boolean false
};

// Byte blocks handed to a stream are malloc blocks that the stream takes over, whatever the
// outcome. Operations answer false (after a log line) when the stream has no id yet or any
// more, and when the connection refused the command (too much waits unsent for its server, or
// the connection is closed: isConnectionClosed tells which; a closed one logs only at debug
// level); close answers false without one (nothing to close is no error); receiveMedia,
// getPendingMessageCount and sendUserControlEvent throw Exception(19) then.
class INetStream : public IInterface {
public:
    // Drops the stream's queued messages, tells the server (closeStream, deleteStream) and
    // gives the stream's id up; nothing for a stream without id.
    virtual void deleteStream() = 0;
    virtual bool close() = 0;
    virtual bool publish(const char* name, const char* type) = 0;
    virtual bool unpublish() = 0;
    // `start` and `length` in seconds.
    virtual bool play(const char* name, double start, double length, bool reset, bool ignoreTimestamp) = 0;
    // `position` in milliseconds.
    virtual bool seek(double position) = 0;
    virtual bool pause(bool pause) = 0;
    // Audio (8), video (9) or data (18) reception on or off.
    virtual void receiveMedia(EMessageType type, bool flag) = 0;
    // A data message: `method` as an AMF0 string, then `payload` (may be null).
    virtual bool send(const char* method, char* payload, unsigned length, double timestamp) = 0;
    // An audio (8), video (9) or data (18) message holding `data` unchanged.
    virtual bool sendMessage(double timestamp, EMessageType type, char* data, int length) = 0;
    virtual unsigned getPendingMessageCount() = 0;
    // StreamBegin, StreamEnd, StreamIsRecorded or StreamIsLive; other events do nothing.
    virtual void sendUserControlEvent(EUserControlEventType event) = 0;
    // A call of `method` on the stream with AMF0 `arguments` (may be null); no answer is awaited.
    virtual bool send(const char* method, char* arguments, int length) = 0;
    // The message stream id from the createStream answer; 0 before it.
    virtual unsigned getStreamId() = 0;
    // The stream's connection takes nothing more (it ended, or its close was asked), or the
    // stream was deleted.
    virtual bool isConnectionClosed() = 0;
};

// A new stream on `subChannel` reporting to `sink`; the stream answers IID_IResultObserver for
// the answer to its "createStream" call. Throws "Out of Memory".
std::shared_ptr<INetStream> createNetStream(std::shared_ptr<ISubChannel> subChannel, std::weak_ptr<INetStreamSink> sink,
                                            bool equalMediaPriority);
