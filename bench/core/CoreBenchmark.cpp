// Event delivery from one loop to another, and log lines through the logger to a file; beside
// each its baseline in the same run: a bare semaphore handoff and a condition-variable handoff
// of the same count of values between two threads, and the same lines written and flushed to a
// file by hand.
#include "VuApplication.h"
#include "VuAsyncCallback.h"
#include "VuLogger.h"
#include "VuThreadEventLoop.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <semaphore.h>
#include <string>
#include <sys/time.h>
#include <thread>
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

// Baseline: a producer thread queues each value under a mutex and posts a semaphore once per
// value, a consumer thread waits once per value and takes it off the queue; the iteration ends
// when the consumer has taken them all.
void BM_SemaphoreHandoff(benchmark::State& state)
{
    const long batch = state.range(0);
    sem_t start, values, done;
    sem_init(&start, 0, 0);
    sem_init(&values, 0, 0);
    sem_init(&done, 0, 0);
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::deque<long> queue;
    std::thread producer([&] {
        for (;;) {
            sem_wait(&start);
            if (stopping)
                return;
            for (long i = 0; i < batch; ++i) {
                {
                    std::lock_guard<std::mutex> guard(lock);
                    queue.push_back(i);
                }
                sem_post(&values);
            }
        }
    });
    std::thread consumer([&] {
        long sum = 0;
        for (;;) {
            for (long i = 0; i < batch; ++i) {
                sem_wait(&values);
                if (stopping)
                    return;
                std::lock_guard<std::mutex> guard(lock);
                sum += queue.front();
                queue.pop_front();
            }
            benchmark::DoNotOptimize(sum);
            sem_post(&done);
        }
    });
    for (auto _ : state) {
        sem_post(&start);
        sem_wait(&done);
    }
    stopping = true;
    sem_post(&start);
    sem_post(&values);
    producer.join();
    consumer.join();
    sem_destroy(&start);
    sem_destroy(&values);
    sem_destroy(&done);
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SemaphoreHandoff)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: values handed through a queue under a mutex, the consumer woken by a condition
// variable, both threads standing.
void BM_ConditionVariableHandoff(benchmark::State& state)
{
    const long batch = state.range(0);
    std::mutex lock;
    std::condition_variable ready, drained;
    std::deque<long> queue;
    long taken = 0;
    bool stopping = false;
    std::thread consumer([&] {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            ready.wait(guard, [&] { return stopping || !queue.empty(); });
            if (stopping)
                return;
            while (!queue.empty()) {
                queue.pop_front();
                if (++taken == batch)
                    drained.notify_all();
            }
        }
    });
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> guard(lock);
            taken = 0;
        }
        std::thread producer([&] {
            for (long i = 0; i < batch; ++i) {
                {
                    std::lock_guard<std::mutex> guard(lock);
                    queue.push_back(i);
                }
                ready.notify_one();
            }
        });
        {
            std::unique_lock<std::mutex> guard(lock);
            drained.wait(guard, [&] { return taken == batch; });
        }
        producer.join();
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    ready.notify_all();
    consumer.join();
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConditionVariableHandoff)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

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

// Baseline: the same lines, dated in the logger's format, written and flushed one by one by
// the calling thread.
void BM_LinesToFileByHand(benchmark::State& state)
{
    char folder[] = "/tmp/kovix-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = std::string(folder) + "/bench.log";
    FILE* file = std::fopen(path.c_str(), "a");
    if (file == nullptr) {
        state.SkipWithError("no log file");
        return;
    }
    const long batch = state.range(0);
    const std::string message(80, 'x');
    for (auto _ : state) {
        for (long i = 0; i < batch; ++i) {
            timeval now;
            gettimeofday(&now, nullptr);
            tm local;
            localtime_r(&now.tv_sec, &local);
            std::fprintf(file, "%02d/%02d/%d, %02d:%02d:%02d:%03d : %s INFO : %s\n", local.tm_mday,
                         local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                         int(now.tv_usec / 1000), "CoreBenchmark::logLines", message.c_str());
            std::fflush(file);
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
    std::fclose(file);
    std::remove(path.c_str());
    rmdir(folder);
}
BENCHMARK(BM_LinesToFileByHand)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
