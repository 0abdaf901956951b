#include "VuSignal.h"
#include "CoreTestSupport.h"
#include "VuAsyncCallback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace Kovix;
using KovixTest::Drain;

namespace {

// A receiver living on a loop: records what reaches it and on which thread.
class Receiver : public VuObject
{
public:
    explicit Receiver(VuThreadEventLoop* loop) { setThreadAffinity(loop); }

    void onValue(int value)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        values.push_back(value);
        onOwnLoop = onOwnLoop && threadAffinity()->isCurrentThread();
    }
    void onOther(int value) { onValue(-value); }
    void onObject(const VuObject* object)
    {
        // Still alive here, whoever released it meanwhile.
        referenceAtCall = object->referenceCount();
    }
    void onPair(const VuObject* object, bool flag)
    {
        pairFlag = flag;
        referenceAtCall = object->referenceCount();
    }
    void onText(std::string text) { this->text = text; }

    std::vector<int> recorded()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return values;
    }

    std::mutex _mutex;
    std::vector<int> values;
    bool onOwnLoop = true;
    unsigned long long referenceAtCall = 0;
    bool pairFlag = false;
    std::string text;
};

class Watched : public VuObject
{
public:
    explicit Watched(std::atomic<int>* destroyed) : _destroyed(destroyed) {}
    ~Watched() override { ++*_destroyed; }

private:
    std::atomic<int>* _destroyed;
};

// Loops started for a test and stopped at its end.
struct Loops
{
    explicit Loops(int count)
    {
        for (int i = 0; i < count; ++i) {
            loops.emplace_back(new VuThreadEventLoop("signal-loop-" + std::to_string(i)));
            loops.back()->start();
        }
    }
    VuThreadEventLoop* operator[](int i) { return loops[i].get(); }
    std::vector<std::unique_ptr<VuThreadEventLoop>> loops;
};

TEST(VuSignalTest, EachReceiverHearsOnItsOwnLoopInConnectionOrder)
{
    Loops loops(3);
    Receiver first(loops[0]), second(loops[1]), third(loops[2]);
    VuSignal1<int> signal;
    signal.connect(&first, &Receiver::onValue);
    signal.connect(&second, &Receiver::onValue);
    signal.connect(&third, &Receiver::onValue);
    signal.sendVuSignal(1);
    signal.sendVuSignal(2);
    for (int i = 0; i < 3; ++i)
        Drain(loops[i]);
    for (Receiver* receiver : {&first, &second, &third}) {
        EXPECT_EQ(receiver->recorded(), (std::vector<int>{1, 2}));
        EXPECT_TRUE(receiver->onOwnLoop);
    }
}

TEST(VuSignalTest, ReceiverOnTheSendersOwnLoopIsCalledLater)
{
    Loops loops(1);
    Receiver receiver(loops[0]);
    VuSignal1<int> signal;
    signal.connect(&receiver, &Receiver::onValue);
    std::vector<int> seenInsideSend;
    KovixTest::Push(loops[0], [&] {
        signal.sendVuSignal(5);
        seenInsideSend = receiver.values; // same thread: no lock needed
    });
    Drain(loops[0]);
    Drain(loops[0]); // the delivery queued behind the first drain
    EXPECT_TRUE(seenInsideSend.empty());
    EXPECT_EQ(receiver.recorded(), std::vector<int>{5});
}

TEST(VuSignalTest, DisconnectTakesOutOnlyTheMatchingMember)
{
    Loops loops(1);
    Receiver receiver(loops[0]);
    VuSignal1<int> signal;
    signal.connect(&receiver, &Receiver::onValue);
    signal.disconnect(&receiver, &Receiver::onOther); // never connected
    signal.sendVuSignal(1);
    signal.connect(&receiver, &Receiver::onOther);
    signal.disconnect(&receiver, &Receiver::onValue);
    signal.sendVuSignal(2);
    Drain(loops[0]);
    EXPECT_EQ(receiver.recorded(), (std::vector<int>{1, -2}));
}

TEST(VuSignalTest, QueuedDeliveryStillRunsAfterDisconnect)
{
    Loops loops(1);
    Receiver receiver(loops[0]);
    VuSignal1<int> signal;
    signal.connect(&receiver, &Receiver::onValue);
    KovixTest::HeldLoop held(loops[0]);
    signal.sendVuSignal(7);
    signal.disconnect(&receiver, &Receiver::onValue);
    signal.sendVuSignal(8);
    held.release();
    Drain(loops[0]);
    EXPECT_EQ(receiver.recorded(), std::vector<int>{7});
}

// A receiver whose owner lets it go while a delivery to it is still queued.
class Released : public VuObject
{
public:
    Released(VuThreadEventLoop* loop, std::vector<int>* heard, std::atomic<int>* destroyed)
        : _heard(heard), _destroyed(destroyed)
    {
        setThreadAffinity(loop);
    }
    ~Released() override { ++*_destroyed; }
    void onValue(int value) { _heard->push_back(*_destroyed == 0 ? value : -1); }

private:
    std::vector<int>* _heard;
    std::atomic<int>* _destroyed;
};

TEST(VuSignalTest, QueuedDeliveryKeepsItsReceiverAlive)
{
    Loops loops(1);
    std::vector<int> heard; // written on the loop, read after the drain
    std::atomic<int> destroyed{0};
    Released* receiver = new Released(loops[0], &heard, &destroyed);
    VuSignal1<int> signal;
    signal.connect(receiver, &Released::onValue);
    KovixTest::HeldLoop held(loops[0]);
    signal.sendVuSignal(7);
    signal.disconnect(receiver, &Released::onValue);
    receiver->release(); // the owner's only reference: the queued event holds another
    EXPECT_EQ(destroyed, 0);
    held.release();
    Drain(loops[0]);
    EXPECT_EQ(heard, std::vector<int>{7});
    EXPECT_EQ(destroyed, 1); // with the event, once the handler had run
}

TEST(VuSignalTest, DestroyedReceiverLeavesEverySignal)
{
    Loops loops(1);
    Receiver kept(loops[0]);
    VuSignal1<int> first, second;
    {
        Receiver gone(loops[0]);
        first.connect(&gone, &Receiver::onValue);
        second.connect(&gone, &Receiver::onValue);
        first.connect(&kept, &Receiver::onValue);
    }
    first.sendVuSignal(1); // would touch the destroyed receiver if it were still listed
    second.sendVuSignal(2);
    Drain(loops[0]);
    EXPECT_EQ(kept.recorded(), std::vector<int>{1});
}

TEST(VuSignalTest, DestroyedSignalLeavesItsReceivers)
{
    Loops loops(1);
    Receiver* receiver = new Receiver(loops[0]);
    VuSignal1<int> kept;
    kept.connect(receiver, &Receiver::onValue);
    {
        VuSignal1<int> gone;
        gone.connect(receiver, &Receiver::onValue);
    }
    // The receiver's destruction walks its connections: only `kept` may be left there.
    receiver->release();
    kept.sendVuSignal(1);
}

TEST(VuSignalTest, SignalWithoutCalleesQueuesNothing)
{
    VuSignal0<void> signal;
    signal.sendVuSignal(); // nothing connected, nothing to queue
    VuSignal1<int> withArgument;
    withArgument.sendVuSignal(3);
}

TEST(VuAsyncCallbackTest, ArgumentObjectLivesUntilTheHandlerHasReturned)
{
    Loops loops(1);
    Receiver receiver(loops[0]);
    VuAsyncCallback1<const VuObject*> callback(&receiver, &Receiver::onObject, false);
    std::atomic<int> destroyed{0};
    KovixTest::HeldLoop held(loops[0]);

    Watched* object = new Watched(&destroyed);
    callback.invoke(object);
    object->release(); // the caller's last reference
    EXPECT_EQ(destroyed, 0);
    held.release();
    Drain(loops[0]);
    EXPECT_EQ(receiver.referenceAtCall, 1u); // the event's reference only
    EXPECT_EQ(destroyed, 1);                 // given back once the handler returned
}

TEST(VuAsyncCallbackTest, TwoArgumentsAndPlainValuesAreCopied)
{
    Loops loops(1);
    Receiver receiver(loops[0]);
    VuAsyncCallback2<const VuObject*, bool> pair(&receiver, &Receiver::onPair, false);
    VuAsyncCallback1<std::string> text(&receiver, &Receiver::onText, false);
    VuObject object;
    KovixTest::HeldLoop held(loops[0]); // runs nothing before invoke returns
    pair.invoke(&object, true);
    held.release();
    {
        std::string line = "copied";
        text.invoke(line);
        line = "changed";
    }
    Drain(loops[0]);
    EXPECT_TRUE(receiver.pairFlag);
    EXPECT_EQ(receiver.referenceAtCall, 2u);
    EXPECT_EQ(receiver.text, "copied");
    EXPECT_EQ(object.referenceCount(), 1u);
}

TEST(VuAsyncCallbackTest, DroppedEventGivesItsArgumentBack)
{
    VuObject homeless; // no affinity: every delivery is dropped
    Receiver receiver(nullptr);
    VuAsyncCallback1<const VuObject*> callback(&receiver, &Receiver::onObject, false);
    std::atomic<int> destroyed{0};
    Watched* object = new Watched(&destroyed);
    callback.invoke(object);
    EXPECT_EQ(object->referenceCount(), 1u);
    object->release();
    EXPECT_EQ(destroyed, 1);
}

// An argument that carries its own value, to tell it from whatever else might sit in its memory.
class Stamped : public VuObject
{
public:
    Stamped(int value, std::atomic<int>* destroyed) : value(value), _destroyed(destroyed) {}
    ~Stamped() override { ++*_destroyed; }
    const int value;

private:
    std::atomic<int>* _destroyed;
};

class Tally : public VuObject
{
public:
    explicit Tally(VuThreadEventLoop* loop) { setThreadAffinity(loop); }
    void onDelivery(const VuObject* argument, int value)
    {
        const int producer = value / kPerProducer;
        const int sequence = value % kPerProducer;
        if (static_cast<const Stamped*>(argument)->value != value || argument->referenceCount() == 0)
            ++damaged;
        if (sequence != next[producer])
            ++outOfOrder;
        next[producer] = sequence + 1;
        ++delivered;
    }
    static const int kPerProducer = 20000;
    int next[2] = {0, 0};
    int delivered = 0, damaged = 0, outOfOrder = 0;
};

// Events, their locks and the objects they carry are made on the sending loop and freed on the
// receiving one, their memory recycled between the threads: from two loops at once to a third,
// every delivery must arrive once, each sender's in its order, its argument intact and alive,
// and every argument must be freed after its handler.
TEST(VuAsyncCallbackTest, DeliveriesFromTwoLoopsToAThirdKeepOrderAndLoseNothing)
{
    Loops loops(3);
    Tally tally(loops[2]);
    VuAsyncCallback2<const VuObject*, int> callback(&tally, &Tally::onDelivery, false);
    std::atomic<int> destroyed{0};
    for (int producer = 0; producer < 2; ++producer) {
        KovixTest::Push(loops[producer], [&, producer] {
            for (int i = 0; i < Tally::kPerProducer; ++i) {
                const int value = producer * Tally::kPerProducer + i;
                Stamped* argument = new Stamped(value, &destroyed);
                callback.invoke(argument, value);
                argument->release();
            }
        });
    }
    Drain(loops[0]);
    Drain(loops[1]);
    Drain(loops[2]);
    EXPECT_EQ(tally.delivered, 2 * Tally::kPerProducer);
    EXPECT_EQ(tally.outOfOrder, 0);
    EXPECT_EQ(tally.damaged, 0);
    EXPECT_EQ(destroyed, 2 * Tally::kPerProducer);
}

TEST(VuAsyncCallbackTest, RetainedReceiverIsHeldForTheCallbacksLife)
{
    Receiver receiver(nullptr);
    {
        VuAsyncCallback1<int> callback(&receiver, &Receiver::onValue, true);
        EXPECT_EQ(receiver.referenceCount(), 2u);
    }
    EXPECT_EQ(receiver.referenceCount(), 1u);
}

} // namespace
