/*
 * Builds the JSON messages the bridge sends to the browser: "NCSink" reports (connection statuses,
 * call results and server-initiated calls), request errors for a given message family, and the
 * "WSFunc" notice for a refused URL. Each message carries a "type" and a "method". Parameters that
 * arrive as AMF bytes are turned into JSON through deserializeNCCallParams.
 */
#include "bridge/NetConnectionMessages.h"

#include "bridge/AmfToJson.h"

namespace NsBridge {

namespace {

constexpr char kAmf0NullMarker = 0x05;

// Builds the common shape of every "NCSink" message; each caller then adds its own members.
Json::Value sinkMessage(const char* method)
{
    Json::Value message(Json::objectValue);
    message["type"] = "NCSink";
    message["method"] = method;
    return message;
}

} // namespace

// Maps a result kind to the "responseType" text; any value outside the three cases gives
// "unknown".
const char* ResponseTypeText(ECommandResponse response)
{
    switch (response) {
    case kCommandResponseError: return "error";
    case kCommandResponseResult: return "result";
    case kCommandResponseSuccess: return "invalid";
    }
    return "unknown";
}

Json::Value NetStatusMessage(const NetStatusInfo& info)
{
    Json::Value message = sinkMessage("onStatus");
    Json::Value& status = message["status"];
    status["code"] = info.code;
    status["type"] = info.level;
    status["description"] = info.description;
    // The SDK's level is sent under "type", and its details under "ncDetails".
    status["ncDetails"] = info.details;
    status["encoding"] = info.objectEncoding;
    return message;
}

Json::Value ResponderMessage(const std::string& responderId, ECommandResponse response, const char* data,
                             unsigned length)
{
    Json::Value message = sinkMessage("onResponder");
    message["responderId"] = responderId;
    message["responseType"] = ResponseTypeText(response);
    // A result of one byte or less carries no "params". Otherwise, one leading AMF0 null byte is
    // skipped before the remaining bytes are deserialized.
    if (data != nullptr && length > 1) {
        const unsigned skip = data[0] == kAmf0NullMarker ? 1 : 0;
        Json::Value params;
        deserializeNCCallParams(data + skip, length - skip, params);
        message["params"] = std::move(params);
    }
    return message;
}

Json::Value ServerCallMessage(const std::string& command, const char* data, unsigned length)
{
    Json::Value message = sinkMessage("onCommand");
    message["command"] = command;
    // Unlike a result, a server call is deserialized from its first byte, and any nonzero length
    // is enough.
    if (data != nullptr && length > 0) {
        Json::Value params;
        deserializeNCCallParams(data, length, params);
        message["params"] = std::move(params);
    }
    return message;
}

Json::Value RequestErrorMessage(const std::string& family, const std::string& name, const std::string& code,
                                const std::string& method)
{
    // The null value becomes an object on the first member assignment. "status" is nested and
    // holds both the code and the refused method.
    Json::Value reply;
    reply["type"] = family;
    reply["method"] = "onError";
    reply["name"] = name;
    reply["status"]["code"] = code;
    reply["status"]["method"] = method;
    return reply;
}

Json::Value NotAllowedMessage(const std::string& url)
{
    // "description" carries the URL exactly as the browser sent it, not the form with credentials
    // removed that the log uses.
    Json::Value message(Json::objectValue);
    message["type"] = "WSFunc";
    message["method"] = "onError";
    message["status"] = "Not Allowed";
    message["description"] = url;
    return message;
}

} // namespace NsBridge
