#pragma once
// Waiting in tests. Every limit is scaled for instrumented builds, which run several times slower,
// so that a slow build is never mistaken for a hang; waits keep the calling thread's event loop
// turning, so queued replies and timers of the main thread are delivered while they wait.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#ifndef DELVIX_TEST_TIME_SCALE
#define DELVIX_TEST_TIME_SCALE 1
#endif

constexpr int kTimeScale = DELVIX_TEST_TIME_SCALE;

// A limit in milliseconds for this build.
constexpr int scaledMs(int ms)
{
    return ms * kTimeScale;
}

// Waits until `condition` holds or `limitMs` (scaled) has passed; says whether it holds.
inline bool waitFor(const std::function<bool()>& condition, int limitMs = 10000)
{
    const QDeadlineTimer deadline(scaledMs(limitMs));
    while (!condition()) {
        if (deadline.hasExpired()) {
            return condition();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5), QThread::msleep(1);
    }
    return true;
}

// Threads running body(index) at once, each a QThread of its own (so that objects made in it, a
// network connection say, belong to it); wait(), or the group going, waits for them all.
// Their stacks pass through QtCore, whose races the thread sanitizer's suppressions hide: tests of
// our own locking run std::thread instead.
struct ThreadGroup
{
    ThreadGroup(int count, const std::function<void(int)>& body)
    {
        for (int i = 0; i < count; ++i) {
            threads.emplace_back(QThread::create(body, i))->start();
        }
    }
    ~ThreadGroup() { wait(); }
    void wait()
    {
        std::for_each(threads.begin(), threads.end(), [](auto& thread) { thread->wait(); });
    }
    std::vector<std::unique_ptr<QThread>> threads;
};
