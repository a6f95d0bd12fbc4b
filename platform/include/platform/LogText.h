#pragma once
// Text from outside (a request, a peer, a file) made fit for one log line: control characters,
// backslashes and bytes outside printable ASCII are written as escapes, so such text can never
// start a line of its own or forge one; text longer than `maxBytes` is cut there and marked
// with "...". Every log line of the programs that shows text from outside shows it through
// this (the worker's SDK escapes the same way).
//
// Threads: any.

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr size_t kLogTextBytes = 200;

std::string LogText(std::string_view text, size_t maxBytes = kLogTextBytes);
