#pragma once
// Runs a piece of a transport thread so that nothing it throws leaves the thread.

#include "rtmp/Exception.h"

#include <exception>
#include <optional>
#include <string>

struct CaughtException {
    bool sdk = false; // an SDK Exception; `code` holds its code
    int code = 0;
    std::string text;
};

// Runs `body`; describes whatever it throws, or gives nothing when it returned normally.
template <class Body>
std::optional<CaughtException> runCatching(Body&& body)
{
    try {
        body();
        return std::nullopt;
    } catch (Exception& e) {
        return CaughtException{true, e.getCode(), "exception " + std::to_string(e.getCode())};
    } catch (const char* text) {
        return CaughtException{false, 0, std::string("exception ") + text};
    } catch (std::exception& e) {
        return CaughtException{false, 0, std::string("exception ") + e.what()};
    } catch (...) {
        return CaughtException{false, 0, "an unknown exception"};
    }
}
