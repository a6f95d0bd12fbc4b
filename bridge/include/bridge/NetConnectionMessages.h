#pragma once
// The "NCSink" messages that tell a browser what its RTMP connection did: status reports, the
// results of its calls and the server's calls; and the refusal of a URL by the access filter.

#include "rtmp/CommandRecords.h"
#include "rtmp/NetConnection.h"

#include <json/value.h>

#include <string>

namespace NsBridge {

// "error", "result", "invalid" ("_success") or "unknown".
const char* ResponseTypeText(ECommandResponse response);

// {"type":"NCSink","method":"onStatus","status":{"code","type","description","ncDetails","encoding"}}
Json::Value NetStatusMessage(const NetStatusInfo& info);

// {"type":"NCSink","method":"onResponder","responderId","responseType","params"?}. `data` holds
// the reply after its transaction id: the command object (AMF null, skipped) and the values;
// "params" only when more than that one byte came.
Json::Value ResponderMessage(const std::string& responderId, ECommandResponse response, const char* data,
                             unsigned length);

// {"type":"NCSink","method":"onCommand","command","params"?}: a call from the server, its
// arguments as "params" when it has any bytes.
Json::Value ServerCallMessage(const std::string& command, const char* data, unsigned length);

// {"type":<family>,"method":"onError","name","status":{"code","method"}}: a request of a
// browser's stream or shared object, or of its connection, that was not carried out; `code`
// says why ("Method not found", "Request not sent").
Json::Value RequestErrorMessage(const std::string& family, const std::string& name, const std::string& code,
                                const std::string& method);

// {"type":"WSFunc","method":"onError","status":"Not Allowed","description":<url>}
Json::Value NotAllowedMessage(const std::string& url);

} // namespace NsBridge
