#pragma once
// One RTMP message stream of a connection, as the connection makes and removes it.

#include "Channel.h"
#include "Interface.h"

#include <memory>

// The receiver of a stream's media, data and status.
class INetStreamSink : public IInterface {
};

class INetStream : public IInterface {
public:
    // Closes the stream and tells the server to delete it; nothing for a stream without id.
    virtual void deleteStream() = 0;
};

// A new stream on `subChannel` reporting to `sink`; the stream answers IID_IResultObserver for
// the answer to its "createStream" call. Empty when no stream can be made.
std::shared_ptr<INetStream> createNetStream(std::shared_ptr<ISubChannel> subChannel, std::weak_ptr<INetStreamSink> sink,
                                            bool equalMediaPriority);
