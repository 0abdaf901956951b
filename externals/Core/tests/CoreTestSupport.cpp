/*
 * Gives the core tests ways to run functions on an event loop, hold a loop still, build the
 * expected assertion text and set up folders, files and an application. Drain() and HeldLoop both
 * queue through Push() and depend on the loop running one event at a time in arrival order. The
 * classes undo their setup in their destructors.
 */
#include "CoreTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace KovixTest {

void Push(Kovix::VuThreadEventLoop* loop, std::function<void()> function)
{
    FunctionEvent* event = new FunctionEvent(std::move(function));
    loop->pushEvent(event);
    event->release();
}

// Returns once everything queued earlier has run. Calling it on the loop's own thread would block
// forever, as would calling it while the same thread still has to release a HeldLoop.
void Drain(Kovix::VuThreadEventLoop* loop)
{
    std::promise<void> done;
    std::future<void> ran = done.get_future();
    Push(loop, [&done] { done.set_value(); });
    ran.wait();
}

HeldLoop::HeldLoop(Kovix::VuThreadEventLoop* loop) : _released(false)
{
    // std::function needs copyable captures, and a plain future can only be moved.
    std::shared_future<void> released = _release.get_future().share();
    Push(loop, [released] { released.wait(); });
}

HeldLoop::~HeldLoop()
{
    release();
}

void HeldLoop::release()
{
    // A second set_value would throw, and the destructor calls this again after an explicit
    // release.
    if (!_released)
        _release.set_value();
    _released = true;
}

std::string AssertionBlock(const char* condition, const char* file, int line, const char* message)
{
    std::ostringstream block;
    block << "\n----- Assertion -----\n"
          << "\tCondition: " << condition << "\n"
          << "\tFile: " << file << "\n"
          << "\tLine: " << line << "\n"
          << "\tMessage: " << message << "\n"
          << "---------------------\n\n";
    return block.str();
}

TemporaryFolder::TemporaryFolder()
{
    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/kovix-core-XXXXXX";
    _path = mkdtemp(pattern);
}

TemporaryFolder::~TemporaryFolder()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // A file that is missing or empty gives an empty string.
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

ScopedApplication::ScopedApplication(bool start, std::vector<std::string> arguments)
    : _application(new Kovix::VuApplication(arguments))
{
    if (start)
        _application->start();
}

ScopedApplication::~ScopedApplication()
{
    _application->stop(0);
    delete _application;
}

} // namespace KovixTest
