/*
 * Tests interface queries and a few small common utilities. Several views queried from one byte
 * buffer keep the same object alive, and unanswered ids leave the result empty. Querying from a
 * constructor or destructor throws bad_weak_ptr. Exception does not derive from std::exception,
 * MemoryManager throws a C string when an allocation fails, and both the scoped and the raw mutex
 * can be released and relocked.
 */
#include "rtmp/ByteBuffer.h"
#include "rtmp/Exception.h"
#include "rtmp/Mutex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <exception>

namespace {

// Queries itself from its constructor and destructor, as a careless object might.
class SelfQuerying : public IInterface, public std::enable_shared_from_this<SelfQuerying> {
public:
    SelfQuerying(bool& threwInConstructor, bool& threwInDestructor) : m_threwInDestructor(threwInDestructor)
    {
        // No shared_ptr owns the object yet while the constructor runs, so the query throws
        // bad_weak_ptr.
        threwInConstructor = queryThrows();
    }
    // By the time the destructor runs the owner count has reached zero, so the query throws again.
    ~SelfQuerying() override { m_threwInDestructor = queryThrows(); }

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId) override
    {
        // Answers every id with itself.
        NsCommon::answerInterface<IInterface>(result, this);
    }

private:
    // True only for bad_weak_ptr; any other exception propagates to the caller.
    bool queryThrows()
    {
        try {
            std::shared_ptr<IInterface> answer;
            queryInterface(answer, IID_IPropertyValue);
        } catch (const std::bad_weak_ptr&) {
            return true;
        }
        return false;
    }
    // Held by reference so the destructor's result reaches the test's local variable, which must
    // outlive the object.
    bool& m_threwInDestructor;
};

} // namespace

TEST(Interface, ViewsOfOneBufferShareOneOwner)
{
    auto buffer = IByteBuffer::Create(4, nullptr);
    std::shared_ptr<IInterface> asBuffer;
    std::shared_ptr<IInterface> asInternal;
    buffer->queryInterface(asBuffer, IID_IByteBuffer);
    buffer->queryInterface(asInternal, IID_IByteBufferInternal);
    ASSERT_TRUE(asBuffer);
    ASSERT_TRUE(asInternal);
    EXPECT_TRUE(std::dynamic_pointer_cast<IByteBuffer>(asBuffer));
    EXPECT_TRUE(std::dynamic_pointer_cast<IByteBufferInternal>(asInternal));

    // Watches the buffer's lifetime without keeping it alive.
    std::weak_ptr<IByteBuffer> alive = buffer;
    buffer.reset();
    asBuffer.reset();
    EXPECT_FALSE(alive.expired()); // the internal view still owns it
    asInternal.reset();
    EXPECT_TRUE(alive.expired());
}

TEST(Interface, UnansweredIdsGiveEmptyResults)
{
    auto buffer = IByteBuffer::Create(1, nullptr);
    // 999 stands for an id that no interface uses.
    for (EInterfaceId id : {IID_IPropertyValue, IID_IResultObserver, IID_IFile, static_cast<EInterfaceId>(999)}) {
        std::shared_ptr<IInterface> answer = buffer; // replaced by the empty answer
        buffer->queryInterface(answer, id);
        EXPECT_FALSE(answer);
    }
}

TEST(Interface, QueriesWithoutALiveOwnerThrow)
{
    bool inConstructor = false;
    bool inDestructor = false;
    auto object = std::make_shared<SelfQuerying>(inConstructor, inDestructor);
    std::shared_ptr<IInterface> answer;
    // With a live owner the same query succeeds.
    object->queryInterface(answer, IID_IPropertyValue);
    EXPECT_TRUE(answer);
    answer.reset();
    object.reset();
    EXPECT_TRUE(inConstructor);
    EXPECT_TRUE(inDestructor);
}

TEST(Exception, CarriesItsCodeAndIsNoStdException)
{
    bool caughtAsStd = false;
    int code = -1;
    try {
        // The inner handler catches only std::exception, so Exception passes through it to the
        // outer handler.
        try {
            throw Exception(0);
        } catch (const std::exception&) {
            caughtAsStd = true;
        }
    } catch (Exception& e) {
        code = e.getCode();
    }
    EXPECT_FALSE(caughtAsStd);
    EXPECT_EQ(code, 0);
}

TEST(MemoryManager, ThrowsTheOutOfMemoryText)
{
    const char* thrown = nullptr;
    try {
        // An allocation of UINT64_MAX bytes cannot succeed, and the failure is thrown as a C
        // string rather than as an exception object.
        MemoryManager::New(UINT64_MAX);
    } catch (const char* text) {
        thrown = text;
    }
    ASSERT_NE(thrown, nullptr);
    EXPECT_STREQ(thrown, "Out of Memory");

    void* block = MemoryManager::New(16);
    std::memset(block, 0, 16);
    MemoryManager::Delete(block);
    // Deleting a null pointer must be accepted without effect.
    MemoryManager::Delete(nullptr);
}

TEST(Mutex, ScopedLockReleasesWhenLeftByAnException)
{
    auto mutex = Synchronizer::NewMutex();
    try {
        // The lock is destroyed during unwinding, which must release the mutex.
        ScopedMutexLock lock(mutex);
        throw Exception(3);
    } catch (Exception&) {
    }
    // The concrete Mutex is needed to lock and unlock directly.
    auto* raw = dynamic_cast<Mutex*>(mutex.get());
    ASSERT_NE(raw, nullptr);
    // Free again: the recursive lock can be taken and released by this thread.
    raw->lock();
    raw->unlock();

    // The caller owns this plain pointer and deletes it below. Locking it twice from one thread
    // shows that it is recursive.
    IMutex* unowned = Synchronizer::NewRawMutex();
    unowned->lock();
    unowned->lock();
    unowned->unlock();
    unowned->unlock();
    delete unowned;
}
