// Linked into the test binaries of sanitizer builds: the first report ends
// the run with a failure, however the binary is started. Options set in the
// environment still override these.

extern "C" const char* __asan_default_options()
{
    return "halt_on_error=1:detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1";
}

extern "C" const char* __ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}

extern "C" const char* __tsan_default_options()
{
    return "halt_on_error=1:second_deadlock_stack=1";
}
