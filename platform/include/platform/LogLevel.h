#pragma once
// The run-time severity filter of the process log. Severities: 0 trace, 1 debug, 2 info,
// 3 warning, 4 error, 5 fatal.

// Lets records of `level` and above pass (records without a severity never do). False, and
// no change, for a level outside 0 to 5. Safe from any thread.
bool SetLogLevel(int level);

// True when records of `level` pass the filter SetLogLevel set last (all pass before the
// first call): a check without building a record, for lines on busy paths. Safe from any
// thread.
bool LogLevelPasses(int level);
