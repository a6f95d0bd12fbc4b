#pragma once
// The SDK's operating-system services: clock, events, threads, files and host facts.

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class IFile;

class Platform {
public:
    // A thread or event handle with a validity flag, passed by value. Operations on an
    // invalid handle do nothing.
    class Handle {
    public:
        Handle() = default;
        Handle(void* handle, bool valid) : m_pHandle(handle), m_bValid(valid) {}
        operator void*() const { return m_pHandle; }
        explicit operator bool() const { return m_bValid; }

    private:
        void* m_pHandle = nullptr;
        bool m_bValid = false;
    };

    class SystemUtils {
    public:
        // Full path of a module (shared object or, for an empty name, the program) that is
        // loaded in this process; throws Exception(22) when none matches.
        static std::string GetModulePath(const std::string& moduleName);
    };

    class Atomic {
    public:
        static void AtomicIncrement(int* value);
        static void AtomicDecrement(int* value);
    };

    // Unnamed auto-reset events: several sets before one wait give one wake-up.
    class Event {
    public:
        static Handle CreateEvt();
        static void SetEvent(Handle event);
        static void ResetEvent(Handle event);
        static void Close(Handle event);
        // Waits until the event is set or `milliseconds` pass (0xFFFFFFFF: no limit).
        static void WaitForEvent(Handle event, unsigned milliseconds);
        // The same wait, telling whether the event was set.
        static bool WaitForEventSignalled(Handle event, unsigned milliseconds);
    };

    class Threading {
    public:
        // Starts `start(argument)` on a new thread. Exceptions that leave `start` are logged
        // and end only that thread.
        static Handle CreateThread(unsigned (*start)(void*), void* argument);
        // Waits for the thread to end. Joining from the thread itself does not wait.
        static void JoinThread(Handle thread);
        // Releases the handle; a thread that was not joined runs on detached.
        static void Close(Handle thread);
    };

    class FileSystem {
    public:
        // Turns every "\\" into the platform separator "/".
        static std::string NormalizeDirectorySeparator(const std::string& path);
        // The part before the last separator; a path without one comes back unchanged.
        static std::string StripFileNameFromPath(const std::string& path);
        static bool CheckDirExists(const std::string& path);
        static bool CheckFileExists(const std::string& path);
        // Creates the directory and every missing parent.
        static void CreateDir(const std::string& path);
        // A new, closed file object.
        static std::shared_ptr<IFile> CreateFileInstance();
    };

    static int GetProcPID();
    // Formats into `buffer`, cutting what does not fit; returns the characters written or -1.
    static int VsPrintf(char* buffer, unsigned long long size, const char* format, va_list args);
    static int VsPrintf(char* buffer, unsigned long long size, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    // Characters the formatted text needs, without the terminator, or -1.
    static int VscPrintf(const char* format, va_list args);
    // Bounded copy of at most `count` characters; returns 0, or an error number when the
    // destination is missing or too small (it then holds an empty string).
    static int StrNCpy(char* destination, unsigned long long destinationSize, const char* source,
                       unsigned long long count);
    static std::string DirectorySeparator();
    static std::vector<std::string> GetSubDirs(std::string path);
    static std::string GetCurrentWorkingDirectory();
    static std::vector<std::string> GetIPs();
    static std::string GetHostName();
    static int IsNAN(double value);
    static void Sleep(unsigned milliseconds);
    static std::string GetTimeString();
    // Milliseconds of a monotonic clock, cut to 32 bits (wraps about every 49.7 days).
    static unsigned GetTime();
};
