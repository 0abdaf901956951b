// Leak checks of the address build: the framework application's notification port lives as
// long as the process, by design. Given in code, so that it holds for the daemon program and
// every test whatever their environment.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:IONotificationPortCreate\n";
}
