// The texts of a control request read by our own code: the target (endpoint name, query),
// form bodies, numbers, Basic credentials, Host headers and repackager inputs.

#include "supervisor/ControlAccess.h"
#include "supervisor/ControlQuery.h"
#include "supervisor/ControlServer.h"
#include "supervisor/Repackager.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace NsSupervisor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The same input serves at once as request target, form body, header text and credentials.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string name = EndpointName(text);
    // An endpoint name longer than the whole request traps, which the fuzzer reports as a crash.
    if (name.size() > text.size()) {
        __builtin_trap();
    }
    const QueryParameters query = ParseQueryW(QueryOf(text));
    const QueryParameters form = ParseQuery(text);
    for (const auto& [key, value] : form) {
        // Each parsed form pair must stay within twice the input's length; every value is also
        // read as a leading number.
        if (key.size() + value.size() > text.size() * 2) {
            __builtin_trap();
        }
        ReadLeadingUnsigned(value);
    }
    for (const auto& entry : query) {
        IsRepackagerUrl(entry.second);
        IsRepackagerTicket(entry.second);
    }
    if (const auto credentials = ReadBasicCredentials(text)) {
        if (credentials->first.size() + credentials->second.size() > text.size()) {
            __builtin_trap();
        }
    }
    // A configured pair is set so both authorization checks have credentials to compare against.
    MasterConfig config;
    config.szUserName = "ops";
    config.szPassword = "secret";
    IsAuthorizedBasic(text, config);
    IsAuthorizedRequest(form, config);
    IsServedHost(text, {"localhost", "127.0.0.1", "box.example"}, 8080);
    return 0;
}
