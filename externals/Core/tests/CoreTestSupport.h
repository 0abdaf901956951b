// Helpers shared by the framework core's tests.
#pragma once

#include "VuApplication.h"
#include "VuEvent.h"
#include "VuThreadEventLoop.h"

#include <functional>
#include <future>
#include <string>

namespace KovixTest {

// An event that runs a function on the loop it is pushed to.
class FunctionEvent : public Kovix::VuEvent
{
public:
    explicit FunctionEvent(std::function<void()> function) : _function(std::move(function)) {}
    void execute() override { _function(); }
    int eventType() override { return 0; }

private:
    std::function<void()> _function;
};

// Queues `function` on the loop (the caller's reference is given back at once).
void Push(Kovix::VuThreadEventLoop* loop, std::function<void()> function);

// Returns once everything queued on the running loop before the call has run.
void Drain(Kovix::VuThreadEventLoop* loop);

// Keeps a running loop busy until released, so that what is queued meanwhile waits.
class HeldLoop
{
public:
    explicit HeldLoop(Kovix::VuThreadEventLoop* loop);
    ~HeldLoop();
    void release();

private:
    std::promise<void> _release;
    bool _released;
};

// The assertion block the framework prints for a broken invariant.
std::string AssertionBlock(const char* condition, const char* file, int line, const char* message);

// A fresh folder under /tmp, removed with its content at the end of the scope.
class TemporaryFolder
{
public:
    TemporaryFolder();
    ~TemporaryFolder();
    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

// Reads a whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// A started framework application for the length of a scope.
class ScopedApplication
{
public:
    explicit ScopedApplication(bool start = true,
                               std::vector<std::string> arguments = {"/opt/kovix/bin/daemon"});
    ~ScopedApplication();
    Kovix::VuApplication* operator->() const { return _application; }
    Kovix::VuApplication* get() const { return _application; }

private:
    Kovix::VuApplication* _application;
};

} // namespace KovixTest
