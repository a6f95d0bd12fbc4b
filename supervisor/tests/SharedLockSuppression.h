#pragma once
// ThreadSanitizer does not intercept pthread_mutex_clocklock, with which the report area's
// lock is taken in time, so it reports each release of that lock as the release of a lock
// never taken. Those reports say nothing about this code; only they are left out.

extern "C" __attribute__((used)) inline const char* __tsan_default_suppressions()
{
    return "mutex:CWinMutex::Release\n";
}
