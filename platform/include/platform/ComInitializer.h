#pragma once
// Held for the life of a thread that would need a component apartment on other systems. On
// this system there is nothing to initialise, so it does nothing.

class ComInitializer {
public:
    ComInitializer() = default;
    ComInitializer(const ComInitializer&) = delete;
    ComInitializer& operator=(const ComInitializer&) = delete;
};
