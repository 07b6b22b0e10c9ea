// The administration tool's heap: once prepared, large blocks and other
// threads' allocations come from the one heap, whose top asks for huge pages.
// A process of its own: the preparation holds for the whole process.
#include "heap.h"

#include <QFile>
#include <QtTest>

#include <cstdint>
#include <cstdlib>
#include <thread>

namespace {

struct Area {
    uintptr_t begin = 0, end = 0;
    QByteArray flags; // VmFlags from smaps
};

// The mapping of this process that holds address, with its name and flags.
Area areaOf(const void* address, QByteArray* name)
{
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return {};
    const auto at = reinterpret_cast<uintptr_t>(address);
    Area found;
    bool inside = false;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        const int dash = line.indexOf('-');
        const int space = line.indexOf(' ');
        bool begins = false, ends = false;
        const uintptr_t begin = dash > 0 && dash < space ? line.left(dash).toULongLong(&begins, 16) : 0;
        const uintptr_t end = begins ? line.mid(dash + 1, space - dash - 1).toULongLong(&ends, 16) : 0;
        if (begins && ends) {
            inside = begin <= at && at < end;
            if (inside) {
                found = {begin, end, {}};
                *name = line.split(' ').last().trimmed();
            }
        } else if (inside && line.startsWith("VmFlags:")) {
            found.flags = line.mid(8).trimmed();
        }
    }
    return found;
}

bool hugePagesOffered()
{
    QFile mode(QStringLiteral("/sys/kernel/mm/transparent_hugepage/enabled"));
    return mode.open(QIODevice::ReadOnly) && !mode.readAll().contains("[never]");
}

} // namespace

class TestHeap : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void largeBlocksAndThreadsShareTheAdvisedHeap();
};

void TestHeap::initTestCase()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    QSKIP("the sanitizers' allocator is their own: the heap is left as it is");
#endif
    Heap::PrepareForLargeReads();
}

void TestHeap::largeBlocksAndThreadsShareTheAdvisedHeap()
{
    // 4 MiB: glibc would map a block this size apart, and unmap it when freed.
    void* large = std::malloc(size_t(4) << 20);
    QVERIFY(large);
    void* fromThread = nullptr;
    std::thread([&] { fromThread = std::malloc(size_t(4) << 20); }).join();
    QVERIFY(fromThread);

    // Past the first huge-page boundary of each block: the advice covers
    // whole huge pages only.
    const auto past = [](void* block) { return static_cast<const char*>(block) + (size_t(3) << 20); };
    QByteArray largeName, threadName;
    const Area largeArea = areaOf(past(large), &largeName);
    const Area threadArea = areaOf(past(fromThread), &threadName);
    QCOMPARE(largeName, QByteArray("[heap]"));
    QCOMPARE(threadName, QByteArray("[heap]")); // not an arena of the thread's own
    if (hugePagesOffered()) {
        QVERIFY2(largeArea.flags.split(' ').contains("hg"), largeArea.flags.constData());
        QVERIFY2(threadArea.flags.split(' ').contains("hg"), threadArea.flags.constData());
    }
    std::free(fromThread);
    std::free(large);
}

QTEST_GUILESS_MAIN(TestHeap)
#include "test_heap.moc"
