// Event delivery from one loop to another, and log lines through the logger to a file.
#include "VuApplication.h"
#include "VuAsyncCallback.h"
#include "VuLogger.h"
#include "VuThreadEventLoop.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <unistd.h>

using namespace Kovix;

namespace {

class Counter : public VuObject
{
public:
    void onValue(int) { ++count; }
    std::atomic<long> count{0};
};

class SignalEvent : public VuEvent
{
public:
    explicit SignalEvent(std::promise<void>* done) : _done(done) {}
    void execute() override { _done->set_value(); }
    int eventType() override { return 0; }

private:
    std::promise<void>* _done;
};

// Waits until everything queued on the loop before the call has run.
void Drain(VuThreadEventLoop* loop)
{
    std::promise<void> done;
    SignalEvent* event = new SignalEvent(&done);
    loop->pushEvent(event);
    event->release();
    done.get_future().wait();
}

// A producer loop invokes a callback whose receiver lives on a consumer loop.
void BM_EventDeliveryAcrossTwoLoops(benchmark::State& state)
{
    VuApplication application({"bench"});
    application.logger()->setType(static_cast<VuLoggerType>(0), "");
    application.start();
    VuThreadEventLoop producer("producer");
    VuThreadEventLoop consumer("consumer");
    producer.start();
    consumer.start();
    Counter* counter = new Counter();
    counter->setThreadAffinity(&consumer);
    VuAsyncCallback1<int> callback(counter, &Counter::onValue, false);
    const long batch = state.range(0);
    for (auto _ : state) {
        std::promise<void> produced;
        struct Produce : VuEvent
        {
            Produce(const VuAsyncCallback1<int>& c, long n, std::promise<void>& p)
                : callback(c), count(n), done(p)
            {
            }
            void execute() override
            {
                for (long i = 0; i < count; ++i)
                    callback.invoke(static_cast<int>(i));
                done.set_value();
            }
            int eventType() override { return 0; }
            const VuAsyncCallback1<int>& callback;
            long count;
            std::promise<void>& done;
        };
        Produce* produce = new Produce(callback, batch, produced);
        producer.pushEvent(produce);
        produce->release();
        produced.get_future().wait();
        Drain(&consumer);
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
    counter->release();
    application.stop(0);
}
BENCHMARK(BM_EventDeliveryAcrossTwoLoops)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Lines formatted on the benchmark thread and written by the main loop to a log file.
void BM_LogLinesToFile(benchmark::State& state)
{
    char folder[] = "/tmp/kovix-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = std::string(folder) + "/bench.log";
    VuApplication application({"bench"});
    application.start();
    VuLogger* logger = application.logger();
    logger->setType(VuLoggerTypeFile, path);
    const long batch = state.range(0);
    const std::string message(80, 'x');
    for (auto _ : state) {
        for (long i = 0; i < batch; ++i)
            logger->info(message, "CoreBenchmark::logLines");
        Drain(application.mainThread());
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
    logger->setType(static_cast<VuLoggerType>(0), "");
    application.stop(0);
    std::remove(path.c_str());
    rmdir(folder);
}
BENCHMARK(BM_LogLinesToFile)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
