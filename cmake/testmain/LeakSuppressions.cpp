// Leak checks of the address build: the framework application's notification port lives as
// long as the process, by design. Given to the leak checker in code, since the test runner's
// environment list keeps only one variable per test.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:IONotificationPortCreate\n";
}
