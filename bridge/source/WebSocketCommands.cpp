// The "WSFunc" family: echo tests, the heartbeat, the connection's counters and its media
// options. None of them is answered "Method not found".

#include "bridge/BrowserJson.h"
#include "bridge/ConnectionHandler.h"
#include "bridge/SteadyClock.h"

#include <boost/log/trivial.hpp>

#include <chrono>

namespace NsBridge {

// Picks the action by the "method" member; an unknown or missing method is ignored and gets no
// answer.
void CConnectionHandler::handleWebSocketFunc(const Json::Value& message)
{
    const std::string method = MemberText(message, "method");
    if (method == "echo") {
        sendJson(message);
    } else if (method == "startHeartbeat") {
        // If "value" is missing, the heartbeat is turned on.
        m_heartbeat.store(MemberBoolOr(message, "value", true));
    } else if (method == "echoThreaded") {
        startEchoThread(message);
    } else if (method == "info") {
        sendJson(getInfo());
    } else if (method == "allowPacketDrop") {
        m_sender->allowPacketDrop(m_clientId, MemberBoolOr(message, "value", true));
    } else if (method == "fragmentVideoPacket") {
        // Unlike the other switches, fragmentation is off when "value" is missing.
        m_videoFragmentation.exchange(MemberBoolOr(message, "value", false));
    } else if (method == "WantPremixedAudio") {
        answerPremixedAudio(message);
    }
}

void CConnectionHandler::startEchoThread(const Json::Value& message)
{
    // A missing, zero or negative echoCount starts nothing.
    const int32_t requested = MemberInt(message, "echoCount");
    if (requested <= 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_echoMutex);
    // Only one echo thread runs at a time. A request made while one runs is refused, and its
    // warning is logged only as often as m_refusedEchoes allows.
    if (m_echo->running.load()) {
        if (m_refusedEchoes.refuse()) {
            BOOST_LOG_TRIVIAL(warning) << "ConnectionId=" << m_connectionId
                                       << " echoThreaded refused: an echo thread is still running";
        }
        return;
    }
    if (m_echoThread.joinable()) {
        // A finished thread must be joined before m_echoThread is assigned again, because
        // assigning to a joinable std::thread terminates the program.
        m_echoThread.join(); // it has finished
    }
    const int32_t count = std::min(requested, kMaxEchoCount);
    m_echo->running.store(true);
    // The thread captures the shared echo state, the sender and a copy of the message, but not
    // this. It sends one copy per millisecond and stops early once echo->stop is set; the last
    // copy carries "end": true.
    m_echoThread = std::thread([echo = m_echo, sender = m_sender, clientId = m_clientId, count,
                                copy = message]() mutable {
        for (int32_t i = 0; i < count && !echo->stop.load(); ++i) {
            if (i == count - 1) {
                copy["end"] = true;
            }
            sender->sendJsonMessage(clientId, copy, NowNanoseconds());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        echo->running.store(false);
    });
}

void CConnectionHandler::answerPremixedAudio(const Json::Value& message)
{
    Json::Value answer;
    answer["type"] = "WSFunc";
    answer["method"] = "WantPremixedAudio";
    if (m_rtmp.connection()) {
        answer["status"] = "Not Allowed";
        answer["description"] = "Premix audio settings can only be changed before creating RTMP connection";
        sendJson(answer);
        return;
    }
    const bool wanted = MemberBoolOr(message, "value", true);
    // If the requested state is already the current one, the answer has only type and method, with
    // no status.
    if (wanted == m_premixedAudio.load()) {
        sendJson(answer);
        return;
    }
    if (wanted) {
        // Any PremixCodec other than "Opus" selects Nellymoser.
        m_premixCodec = MemberText(message, "PremixCodec") == "Opus" ? EPremixCodec::kOpus : EPremixCodec::kNellymoser;
        answer["PremixCodec"] = m_premixCodec == EPremixCodec::kOpus ? "Opus" : "Nelly";
    }
    if (wanted) {
        // If startPremix fails, m_premixedAudio stays false, although m_premixCodec has already
        // been changed.
        if (!m_premix.startPremix(m_premixCodec == EPremixCodec::kOpus ? AudioCodec::Opus : AudioCodec::Nelly,
                                  getClientHostName())) {
            // The streams keep sending their own audio.
            answer["status"] = "Failed";
            answer["description"] = "The premix audio encoder could not be set up";
            sendJson(answer);
            return;
        }
        m_premixedAudio.store(true);
    } else {
        m_premixedAudio.store(false);
        m_premix.stopPremix();
    }
    answer["status"] = "Success";
    sendJson(answer);
}

} // namespace NsBridge
