#pragma once
// The receivers of call answers: the shared observer the command interpreter delivers to, the
// plain handler a program may pass instead, and the older answer handle for server calls.

#include "CommandRecords.h"
#include "Interface.h"

// The answer to one call. `data` is a malloc block holding the reply's bytes after its
// transaction id (command object first, then the values, AMF as received); the observer owns it.
class IResultObserver : public IInterface {
public:
    virtual void onResult(ECommandResponse response, const char* data, unsigned length) = 0;
};

// A plain result handler, kept by the program until its answer has come.
class IOnResultHandler {
public:
    // "_result": the reply's bytes as for IResultObserver; the handler frees the block.
    virtual void onResult(const char* data, unsigned length) = 0;
    // "_error": the information object's "code", "level" and "description", valid for the call.
    virtual void onError(const char* code, const char* level, const char* description) = 0;

protected:
    ~IOnResultHandler() = default;
};

// The older style's answer to a call from the server; each operation sends one reply.
class IRetValue {
public:
    // "_result" with the AMF0 bytes of a malloc block, which the reply takes over.
    virtual void sendResult(char* data, int length) = 0;
    // "_error" with one object {code, level, description, details}.
    virtual void sendError(const char* code, const char* level, const char* description, const char* details) = 0;
    virtual ~IRetValue() = default;
};
