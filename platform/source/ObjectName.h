#pragma once
// Names of the objects that two processes share (shared memory, locks), made from a core id.

#include <string>

// 1 to 200 characters of letters, digits, '-', '_', '.', '{' and '}', not starting with '.':
// nothing that could reach outside the shared-memory folder.
bool IsValidObjectName(const std::string& name);
