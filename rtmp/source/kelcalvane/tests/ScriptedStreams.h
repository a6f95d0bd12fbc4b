#pragma once
// A connection to a server scripted with the SDK's own server side that accepts the connect
// and answers createStream as a test decides.

#include "ScriptedRtmpServer.h"
#include "StreamTesting.h"

namespace NsTest {

// A connection to a scripted server; `answerCreateStream` decides what each createStream gets.
struct ScriptedStreams {
    using Answer = std::function<void(ScriptedRtmpServer&, const CommandFormat&)>;

    // Every createStream gets `id`, and the server hears what the client sends on that stream.
    static Answer alwaysId(int32_t id)
    {
        return [id](ScriptedRtmpServer& server, const CommandFormat& command) {
            server.hearStream(id);
            server.answer(command.m_transactionId, kCommandResponseResult, encode(static_cast<double>(id)));
        };
    }

    explicit ScriptedStreams(Answer answerCreateStream)
        : server(ScriptedRtmpServer::start([answer = std::move(answerCreateStream)](ScriptedRtmpServer& server,
                                                                                   const CommandFormat& command) {
              if (command.m_name == "connect") {
                  server.answerConnect(0);
              } else if (command.m_name == "createStream") {
                  answer(server, command);
              }
          }))
    {
    }
    ~ScriptedStreams() { connection->close(true); }

    bool connect()
    {
        return connection->connect(server->url().c_str(), nullptr, 0) &&
               eventually([&] { return connection->isConnected(); });
    }
    // A stream whose createStream answer has been handled (its sink heard of it).
    std::shared_ptr<INetStream> answeredStream(const std::shared_ptr<RecordingStreamSink>& sink)
    {
        auto stream = connection->createNetStream(sink);
        if (!stream || !eventually([&] { return !sink->calls().empty(); })) {
            return nullptr;
        }
        return stream;
    }
    size_t heardByServer(const std::string& name)
    {
        const auto received = server->received();
        return static_cast<size_t>(std::count(received.begin(), received.end(), name));
    }

    std::shared_ptr<ScriptedRtmpServer> server;
    std::shared_ptr<RecordingSink> connectionSink = std::make_shared<RecordingSink>();
    std::shared_ptr<INetConnection> connection = createNetConnection(connectionSink, kAmfEncoding0);
};

} // namespace NsTest
