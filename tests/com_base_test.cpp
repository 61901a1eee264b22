// Reference counting, the live-object count, aggregation and the basic interface query of
// the object base every object of the module is built on.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "com/unknown.h"

namespace {

// An object of the module, as small as one can be, that reports its destruction.
class Probe : public CUnknown {
public:
    // A null outer makes the object its own owner; a non-null outer becomes the owner that AddRef
    // and Release through owner reach.
    explicit Probe(IUnknown* outer) : CUnknown(outer) {}
    ~Probe() override {
        ++destroyed;
        // The first test expects 1 here although the last InnerRelease returned 0. The count
        // therefore stays above zero while the destructor runs, which lets whileDestroying take a
        // reference pair without reaching zero a second time.
        countAtDestruction = refCount;
        if (whileDestroying)
            whileDestroying(this);
    }
    INonDelegatingUnknown* face() { return this; }

    static inline std::atomic<int> destroyed{0};
    static inline std::atomic<LONG> countAtDestruction{-1};
    static inline std::function<void(Probe*)> whileDestroying;
};

// The controlling unknown of an aggregate: counts what reaches it.
struct Outer : IUnknown {
    // Answers nothing and counts every query, so a test can show that the inner object never
    // forwards a query to its owner.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        ++queries;
        if (out)
            *out = nullptr;
        return E_NOINTERFACE;
    }
    // Both only count upward, so Release never reports zero and an outer on the stack is never
    // deleted through it.
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++addRefs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(++releases); }
    int queries = 0, addRefs = 0, releases = 0;
};

const IID kSomeOtherInterface = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

class ComBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        Probe::destroyed = 0;
        Probe::countAtDestruction = -1;
        Probe::whileDestroying = nullptr;
        // g_activeObjects counts every object in the process, so tests compare against this
        // snapshot rather than against zero.
        activeBefore = g_activeObjects;
    }
    LONG activeBefore = 0;
};

// Construction alone adds one live object at count 0. The count then goes 1, 2, 1, and only the
// step to 0 destroys the object and removes it from g_activeObjects.
TEST_F(ComBaseTest, AnObjectIsCountedForItsLifeAndDestroyedOnceWhenItsCountReachesZero) {
    auto* p = new Probe(nullptr);
    EXPECT_EQ(g_activeObjects, activeBefore + 1);
    EXPECT_EQ(p->refCount, 0);

    EXPECT_EQ(p->InnerAddRef(), 1u);
    EXPECT_EQ(p->InnerAddRef(), 2u);
    EXPECT_EQ(p->InnerRelease(), 1u);
    EXPECT_EQ(Probe::destroyed, 0);
    EXPECT_EQ(p->InnerRelease(), 0u);

    EXPECT_EQ(Probe::destroyed, 1);
    EXPECT_EQ(Probe::countAtDestruction, 1);
    EXPECT_EQ(g_activeObjects, activeBefore);
}

TEST_F(ComBaseTest, AReferencePairTakenDuringDestructionDoesNotDestroyTheObjectAgain) {
    // The pair taken inside the destructor moves the count from 1 to 2 and back to 1. Had it
    // fallen to 0, the object would be destroyed again and destroyed would read 2.
    Probe::whileDestroying = [](Probe* p) {
        p->InnerAddRef();
        p->InnerRelease();
    };
    auto* p = new Probe(nullptr);
    p->InnerAddRef();
    EXPECT_EQ(p->InnerRelease(), 0u);
    EXPECT_EQ(Probe::destroyed, 1);
    EXPECT_EQ(g_activeObjects, activeBefore);
}

TEST_F(ComBaseTest, TheOwnerIsTheOuterUnknownWhenAggregatedElseTheObjectsOwnFace) {
    Outer outer;
    auto* aggregated = new Probe(&outer);
    auto* alone = new Probe(nullptr);
    EXPECT_EQ(aggregated->owner, &outer);
    EXPECT_EQ(static_cast<void*>(alone->owner), static_cast<void*>(alone->face()));

    // Through the owner a stand-alone object counts itself; an aggregated one its outer.
    EXPECT_EQ(alone->owner->AddRef(), 1u);
    EXPECT_EQ(alone->refCount, 1);
    // An aggregated object's owner is the outer, so this AddRef lands on outer.addRefs and leaves
    // the object's own count at 0.
    aggregated->owner->AddRef();
    EXPECT_EQ(outer.addRefs, 1);
    EXPECT_EQ(aggregated->refCount, 0);

    EXPECT_EQ(alone->owner->Release(), 0u);
    // The outer never deletes anything, so the aggregated object is freed through its inner face:
    // 0, then 1, then 0 destroys it.
    aggregated->InnerAddRef();
    aggregated->InnerRelease();
    EXPECT_EQ(Probe::destroyed, 2);
    EXPECT_EQ(g_activeObjects, activeBefore);
}

TEST_F(ComBaseTest, TheQueryAnswersIUnknownWithTheNonDelegatingFaceAndNothingElse) {
    struct Case {
        const char* name;
        bool aggregated;
        const IID* iid;
        bool nullOut;
        HRESULT expected;
    };
    const Case cases[] = {
        {"IUnknown, stand-alone", false, &IID_IUnknown, false, S_OK},
        {"IUnknown, aggregated", true, &IID_IUnknown, false, S_OK},
        {"class factory interface", false, &IID_IClassFactory, false, E_NOINTERFACE},
        {"unknown id, aggregated", true, &kSomeOtherInterface, false, E_NOINTERFACE},
        {"IUnknown, no out location", false, &IID_IUnknown, true, E_POINTER},
        {"unknown id, no out location", true, &kSomeOtherInterface, true, E_POINTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outer outer;
        auto* p = new Probe(c.aggregated ? &outer : nullptr);
        p->InnerAddRef();
        // out starts at the marker's address so each case can tell whether the query wrote to it.
        // A refusal with a location must set it to null, while a null location leaves the marker
        // as it was.
        int marker = 0;
        void* out = &marker;

        EXPECT_EQ(p->InnerQueryInterface(*c.iid, c.nullOut ? nullptr : &out), c.expected);

        if (c.expected == S_OK) {
            EXPECT_EQ(out, static_cast<void*>(p->face()));
            EXPECT_EQ(p->refCount, 2);  // the object's own count, aggregated or not
            static_cast<IUnknown*>(out)->Release();
        } else {
            EXPECT_EQ(out, c.nullOut ? static_cast<void*>(&marker) : nullptr);
            EXPECT_EQ(p->refCount, 1);
        }
        EXPECT_EQ(outer.addRefs, 0);
        EXPECT_EQ(outer.queries, 0);  // never passed on to the owner
        EXPECT_EQ(p->InnerRelease(), 0u);
    }
    EXPECT_EQ(g_activeObjects, activeBefore);
}

TEST_F(ComBaseTest, HandingOutAnInterfaceAddsTheReferenceThroughThatInterface) {
    Outer face;
    void* out = nullptr;
    // Stores the given face and adds one reference through it; with no out location it answers
    // E_POINTER and adds none.
    EXPECT_EQ(HandOutInterface(&face, &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(&face));
    EXPECT_EQ(face.addRefs, 1);
    EXPECT_EQ(HandOutInterface(&face, nullptr), E_POINTER);
    EXPECT_EQ(face.addRefs, 1);
}

TEST_F(ComBaseTest, CountsStayExactUnderReferencesFromManyThreads) {
    auto* p = new Probe(nullptr);
    // This first reference keeps the count at 1 or more during every pair, so no thread can bring
    // it to zero and destroy p.
    p->InnerAddRef();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([p] {
            for (int i = 0; i < 20000; ++i) {
                p->InnerAddRef();
                p->InnerRelease();
                // Each round creates and deletes a probe, so g_activeObjects and destroyed change
                // from four threads at once; the totals below hold only if each change is atomic.
                delete new Probe(nullptr);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(p->refCount, 1);
    EXPECT_EQ(Probe::destroyed, 4 * 20000);
    EXPECT_EQ(p->InnerRelease(), 0u);
    EXPECT_EQ(g_activeObjects, activeBefore);
}

}  // namespace
