/*
 * Follows the reference count of an object from creation at 1 to destruction, and what goes with
 * it: copying, thread affinity, type names and recognising objects among other values. Destruction
 * is observed through a counter that Tracked raises, and the count itself is read between steps.
 * Misuse of the count aborts, so those cases run in death-test children and are matched by the
 * message they print.
 */
#include "VuObject.h"
#include "CoreTestSupport.h"
#include "VuCallee.h"
#include "VuLogger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace Kovix;

namespace {

// Counts destructions through the virtual destructor.
class Tracked : public VuObject
{
public:
    explicit Tracked(int* destroyed) : _destroyed(destroyed) {}
    ~Tracked() override { ++*_destroyed; }

private:
    int* _destroyed;
};

TEST(VuObjectTest, LastReleaseDestroysThroughTheVirtualDestructor)
{
    int destroyed = 0;
    // Held through the base type, so the counter rises only if release() reaches the derived
    // destructor virtually.
    VuObject* object = new Tracked(&destroyed);
    EXPECT_EQ(object->referenceCount(), 1u);
    EXPECT_EQ(object->retain(), object);
    EXPECT_EQ(object->referenceCount(), 2u);
    object->release();
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(object->referenceCount(), 1u);
    object->release();
    EXPECT_EQ(destroyed, 1);
}

// A member call through a null pointer is what callers of a null-safe retain do; the
// sanitizers' pointer checks trap it before the member runs, so it is left out there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(VuObjectTest, NullRetainAndReleaseDoNothing)
{
    // As a caller holding a pointer that may be null at run time.
    VuObject* volatile none = nullptr;
    const VuObject* volatile constNone = nullptr;
    EXPECT_EQ(none->retain(), nullptr);
    EXPECT_EQ(constNone->retain(), nullptr);
    none->release();
}
#endif

TEST(VuObjectTest, CopyStartsAFreshCountAndKeepsTheAffinity)
{
    // The loop is never started; its address alone serves as the affinity. Declared first, it
    // outlives the objects that point to it.
    VuThreadEventLoop loop("copy-affinity");
    VuObject source;
    source.setThreadAffinity(&loop);
    source.retain();
    VuObject copy(source);
    // The source stands at 2 here, one from creation and one from retain(), yet its copy begins at
    // 1.
    EXPECT_EQ(copy.referenceCount(), 1u);
    EXPECT_EQ(copy.threadAffinity(), &loop);

    VuObject assigned;
    assigned.retain();
    assigned = source;
    EXPECT_EQ(assigned.referenceCount(), 2u); // its own count stays
    EXPECT_EQ(assigned.threadAffinity(), &loop);
    // Both objects are automatic and stand at 2. Each has to come back to 1 before its scope ends,
    // because the destructor asserts a count below 2.
    assigned.release();
    source.release();
}

TEST(VuObjectTest, EventWithoutAffinityIsDroppedUnrun)
{
    bool ran = false;
    VuObject receiver;
    KovixTest::FunctionEvent* event = new KovixTest::FunctionEvent([&ran] { ran = true; });
    event->retain(); // keep it observable after the drop
    receiver.sendEvent(event);
    EXPECT_EQ(event->referenceCount(), 2u); // nobody else took a reference
    // One release for the creation and one for the retain() above: sending without an affinity
    // left both references with the caller.
    event->release();
    event->release();
    EXPECT_FALSE(ran);
}

TEST(VuObjectTest, TypeNames)
{
    KovixTest::ScopedApplication application(false);
    VuObject object;
    KovixTest::FunctionEvent event([] {});
    VuCalleeBase callee(nullptr);
    // A plain object answers null rather than an empty string, so a caller has to check before
    // using the result as text.
    EXPECT_EQ(object.typeName(), nullptr);
    EXPECT_EQ(object.description(), nullptr);
    EXPECT_STREQ(event.typeName(), "##vuobjectTypeName");
    EXPECT_STREQ(callee.typeName(), "##vuobjectTypeName");
    EXPECT_STREQ(application->logger()->typeName(), "##vuobjectTypeName");
}

TEST(VuObjectTest, AsAVuObjectKeepsOnlyFrameworkObjects)
{
    VuObject object;
    EXPECT_EQ(VuObject::AsAVuObject(&object), &object);
    EXPECT_EQ(VuObject::AsAVuObject(7), nullptr);
    EXPECT_EQ(VuObject::AsAVuObject(true), nullptr);
    EXPECT_EQ(VuObject::AsAVuObject(std::string("text")), nullptr);
    // The static type decides: the same address is recognised as VuObject* and refused as void*.
    EXPECT_EQ(VuObject::AsAVuObject(static_cast<void*>(&object)), nullptr);
}

// Releases itself once more while being destroyed, when its count is already 0.
class ReleasedAtZero : public VuObject
{
public:
    // The first release() takes the count from 1 to 0 and starts destruction; this one then finds
    // 0 and trips the assertion that the count is above 0.
    ~ReleasedAtZero() override { release(); }
};

class VuObjectDeathTest : public ::testing::Test
{
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(VuObjectDeathTest, ReleaseAtZeroAborts)
{
    const std::string block =
        KovixTest::AssertionBlock("_referenceCount > 0", "externals/Core/src/VuObject", 101,
                                  "The reference is already equal to 0. You should not release the object.");
    // Death tests match what the child writes to stderr, so stdout is pointed there first to have
    // text printed on either stream included.
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            (new ReleasedAtZero())->release();
        },
        ::testing::HasSubstr(block));
}

TEST_F(VuObjectDeathTest, DeleteWithTwoReferencesAborts)
{
    const std::string block =
        KovixTest::AssertionBlock("_referenceCount < 2", "externals/Core/src/VuObject", 50,
                                  "The reference count should be at 0 if deleting the object. Use release "
                                  "method instead of deleting it "
                                  "directly.");
    // Creation and retain() make 2, and the destructor's check of 2 < 2 fails.
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            VuObject* object = new VuObject();
            object->retain();
            delete object;
        },
        ::testing::HasSubstr(block));
}

// A count of 1 passes the destructor's check, which is also what lets the automatic objects in
// these tests go out of scope without a release().
TEST(VuObjectTest, DeleteWithOneReferenceIsAllowed)
{
    int destroyed = 0;
    delete new Tracked(&destroyed);
    EXPECT_EQ(destroyed, 1);
}

} // namespace
