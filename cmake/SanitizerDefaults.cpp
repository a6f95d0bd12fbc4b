// Default sanitizer options for the test binaries. Allocation failure is part of what the
// tests check, so AddressSanitizer lets malloc return null instead of aborting.

extern "C" {

__attribute__((used)) const char* __asan_default_options()
{
    return "allocator_may_return_null=1:detect_leaks=1:strict_string_checks=1";
}

__attribute__((used)) const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

__attribute__((used)) const char* __tsan_default_options()
{
    return "halt_on_error=1:second_deadlock_stack=1";
}
}
