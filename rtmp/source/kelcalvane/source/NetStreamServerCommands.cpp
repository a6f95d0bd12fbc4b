// The server side of a stream: the peer's stream commands become calls on the stream's sink.

#include "NetStreamImpl.h"

#include "rtmp/Amf.h"
#include "rtmp/LogText.h"
#include "rtmp/Logger.h"

#include <cstdlib>
#include <cstring>

namespace {

using NsKelCalvane::NsAmf::TAmfObjectPtr;
using TArguments = NsKelCalvane::NsAmf::TUserArguments;

// True only for a non-null value of TypeBool. Callers use it to detect the boolean form of publish
// and play, and to skip non-boolean members of a flag object.
bool isBoolean(const std::shared_ptr<IPropertyValue>& value)
{
    return value && value->getType() == TypeBool;
}

// The warning of a command that needs arguments, or null for one that reads none.
const char* missingArgumentsWarning(const std::string& name)
{
    // Only the names listed here are handled with arguments by onServerCommand. Any other name
    // makes that method return false, so the command is forwarded as data.
    static const std::pair<const char*, const char*> warnings[] = {
        {"publish", "[NetStream]: Publish command received with no arguments. Ignoring the command."},
        {"play", "[NetStream]: play command received with no arguments. Ignoring the command."},
        {"pause", "[NetStream]: pause command received with no arguments. Ignoring the command."},
        {"pauseRaw",
         "[NetStream]: client-pause/client-unpause command received with no arguments. Ignoring the command."},
        {"seek", "[NetStream]: seek command received with no arguments. Ignoring the command."},
        {"seekRaw", "[NetStream]: client-seek command received with no arguments. Ignoring the command."},
        {"receiveAudio", "[NetStream]: receiveAudio command received with no arguments. Ignoring the command."},
        {"receiveVideo", "[NetStream]: receiveVideo command received with no arguments. Ignoring the command."},
    };
    for (const auto& [command, warning] : warnings) {
        if (name == command) {
            return warning;
        }
    }
    return nullptr;
}

// The fourth "play" argument: how the reset and ignoreTimestamp flags are given.
void readPlayFlags(const std::shared_ptr<IPropertyValue>& value, bool& reset, bool& ignoreTimestamp)
{
    // A boolean sets reset only. A string sets reset unless it equals "false" in any case. A
    // number sets both flags: 0 clears both, 1 sets reset, 2 sets ignoreTimestamp, 3 sets both,
    // and any other number clears both.
    switch (value->getType()) {
    case TypeBool: reset = getValue<bool>(value); return;
    case TypeString: reset = compareNoCase(getValue<std::string>(value), "false") != 0; return;
    case TypeDouble: {
        const double flags = getValue<double>(value);
        reset = flags == 1 || flags == 3;
        ignoreTimestamp = flags == 2 || flags == 3;
        return;
    }
    default: break;
    }
    // Any other type is read as an AMF object whose boolean members "reset" and "ignoretimestamp"
    // (exact keys) set the flags. Other members are skipped, and a later member with the same key
    // overrides an earlier one. A value that is not an object leaves both flags unchanged.
    auto object = std::dynamic_pointer_cast<PropertyValue<TAmfObjectPtr>>(value);
    if (!object || !object->value()) {
        return;
    }
    for (const auto& [key, member] : *object->value()) {
        if (!isBoolean(member)) {
            continue;
        }
        if (key == "reset") {
            reset = getValue<bool>(member);
        } else if (key == "ignoretimestamp") {
            ignoreTimestamp = getValue<bool>(member);
        }
    }
}

} // namespace

// Returns true when the command is consumed here. closeStream calls onStop and deleteStream calls
// onClose, and neither reads arguments. A listed command whose arguments cannot be decoded, or are
// empty, is logged as an assertion and still consumed.
bool NetStream::onServerCommand(const std::string& name, const std::shared_ptr<IByteBuffer>& arguments)
{
    auto sink = m_sink.lock();
    if (name == "closeStream" || name == "deleteStream") {
        if (sink) {
            name == "closeStream" ? sink->onStop() : sink->onClose();
        }
        return true;
    }
    const char* warning = missingArgumentsWarning(name);
    if (!warning) {
        return false;
    }
    auto list = NsKelCalvane::NsAmf::getDeserializedUserArguments(arguments);
    if (!list || list->empty()) {
        SDK_ASSERT_FAILED();
        SDK_LOG(NsCommon::LogAssert, "%s", warning);
        return true;
    }
    const TArguments& values = *list;
    if (name == "publish") {
        onPublishCommand(sink, values);
    } else if (name == "play") {
        onPlayCommand(sink, values);
    } else if (name == "pause") {
        // The sink receives the new pause state and m_clientPaused as it stood. An unpause then
        // clears m_clientPaused, so the next pause reports false unless pauseRaw has set it again.
        const bool paused = getValue<bool>(values[0]);
        if (sink) {
            sink->onPause(paused, m_clientPaused);
            if (!paused) {
                m_clientPaused = false;
            }
        }
    } else if (name == "pauseRaw") {
        // pauseRaw only records the state and logs it; the next pause passes this value to the
        // sink.
        m_clientPaused = getValue<bool>(values[0]);
        // A missing time reads as 0.
        const int time = values.size() > 1 ? getIntValue(values[1]) : 0;
        if (m_clientPaused) {
            SDK_LOG(NsCommon::LogTrace, "[NetStream]: Received client-pause command with pause time as %d", time);
        } else {
            SDK_LOG(NsCommon::LogTrace, "[NetStream]: Received client-unpause command with unpause time as %d", time);
        }
    } else if (name == "seek") {
        if (sink) {
            sink->onSeek(getValue<double>(values[0]));
        }
    } else if (name == "seekRaw") {
        // seekRaw is only logged and never reaches the sink.
        SDK_LOG(NsCommon::LogTrace, "[NetStream]: Received client-seek command with seek time as %f",
                getValue<double>(values[0]));
    } else if (sink) { // receiveAudio, receiveVideo
        // Because the table limits the names, only receiveAudio and receiveVideo reach this
        // branch.
        sink->onReceive(name == "receiveAudio" ? Audio : Video, getValue<bool>(values[0]));
    }
    return true;
}

void NetStream::onPublishCommand(const std::shared_ptr<INetStreamSink>& sink, const TArguments& arguments)
{
    // A boolean first argument is the unpublish form: false calls onUnpublish and true does
    // nothing.
    if (isBoolean(arguments[0])) {
        if (!getValue<bool>(arguments[0]) && sink) {
            sink->onUnpublish();
        }
        return;
    }
    const std::string name = getValue<std::string>(arguments[0]);
    // A publish with only a name is a live one.
    std::string type = arguments.size() > 1 ? getValue<std::string>(arguments[1]) : "live";
    // The check ignores case, so "LIVE" reaches the sink unchanged, while "record" is logged and
    // replaced with "live".
    if (compareNoCase(type, "live") != 0) {
        SDK_LOG(NsCommon::LogAssert,
                "[NetStream]: publish command received with the unsupported stream type <%s>. Switching to <live> "
                "type.",
                NsCommon::logText(type).c_str());
        type = "live";
    }
    if (sink) {
        sink->onPublish(name.c_str(), type.c_str());
    }
}

void NetStream::onPlayCommand(const std::shared_ptr<INetStreamSink>& sink, const TArguments& arguments)
{
    // A boolean first argument is the stop form: false calls onStop and true does nothing.
    if (isBoolean(arguments[0])) {
        if (!getValue<bool>(arguments[0]) && sink) {
            sink->onStop();
        }
        return;
    }
    const std::string name = getValue<std::string>(arguments[0]);
    // A play with an empty name never reaches the sink; the peer is answered with a
    // NetStream.Play.Failed status instead.
    if (name.empty()) {
        answerNamelessPlay();
        return;
    }
    // Defaults are used for arguments that are missing. For example, play("clip", 5) gives start
    // 5, length -1000, reset true and ignoreTimestamp false.
    double start = -2;
    double length = -1000;
    bool reset = true;
    bool ignoreTimestamp = false;
    if (arguments.size() > 1) {
        start = getValue<double>(arguments[1]);
    }
    if (arguments.size() > 2) {
        length = getValue<double>(arguments[2]);
    }
    if (arguments.size() > 3) {
        readPlayFlags(arguments[3], reset, ignoreTimestamp);
    }
    if (sink) {
        sink->onPlay(name.c_str(), start, length, reset, ignoreTimestamp);
    }
}

void NetStream::answerNamelessPlay()
{
    auto information = std::make_shared<NsKelCalvane::NsAmf::TAmfObject>();
    information->emplace_back("level", makePropertyValue<std::string>("error"));
    information->emplace_back("code", makePropertyValue<std::string>("NetStream.Play.Failed"));
    // The description ends with the current m_streamId, for example "(stream ID: 3)".
    information->emplace_back("description", makePropertyValue<std::string>("Invalid vardle object name (stream ID: " +
                                                                          std::to_string(m_streamId.load()) + ")"));
    auto values = std::make_shared<TArguments>();
    values->push_back(makePropertyValue<TAmfObjectPtr>(information));
    auto encoded = NsKelCalvane::NsAmf::getSerializedUserArguments(values);
    // The size is taken before detach, and send receives the detached bytes together with that
    // size.
    const unsigned length = encoded->getSize();
    send("onStatus", encoded->detach(), static_cast<int>(length));
}
