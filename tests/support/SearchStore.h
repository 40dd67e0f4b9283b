#pragma once
// The plug-in's store wrapper over a real store folder, able to fail, slow down or hold calls, and
// counting them: the stops and failures a store alone never stages. Header-only.

#include "TamsaWrapper.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class SearchStore : public TamsaWrapper
{
public:
    explicit SearchStore(const std::string& folder)
        : m_folder(QString::fromStdString(folder))
    {}
    QString getStoragesDBPath() override { return m_folder; }

    // Set before a search starts. initDatabase reports initStatus when not 0 (the store is opened
    // anyway); First fails with firstStatus when not 0, opening nothing.
    long initStatus = 0, firstStatus = 0;
    // Next of a search fails with TAMSA_E_IO after failNextAfter records (never when negative); each
    // Next first takes nextDelayMs.
    int failNextAfter = -1, nextDelayMs = 0;
    // holdUntilAbort: each Next waits until its search is aborted. unscored: Next leaves the scores
    // at 0, as a store that does not score.
    bool holdUntilAbort = false, unscored = false;

    // staleAborts: aborts of searches that were closed or never opened.
    std::atomic<int> firsts{0}, opens{0}, closes{0}, releases{0}, aborts{0}, held{0}, staleAborts{0};
    std::string counts() const
    {
        return "firsts " + std::to_string(firsts) + " opens " + std::to_string(opens) + " closes " +
               std::to_string(closes) + " releases " + std::to_string(releases) + " aborts " +
               std::to_string(aborts) + " stale " + std::to_string(staleAborts);
    }

    long initDatabase(void** db) override
    {
        const long status = TamsaWrapper::initDatabase(db);
        return initStatus != 0 ? initStatus : status;
    }
    long releaseDatabase(void** db) override { return ++releases, TamsaWrapper::releaseDatabase(db); }
    long GetObjectMetaInfoFirst(void* db, const TTAMSA_OBJECTMETAINFO_QUERY* query, void** search) override
    {
        ++firsts;
        const long status =
            firstStatus ? firstStatus : TamsaWrapper::GetObjectMetaInfoFirst(db, query, search);
        std::lock_guard<std::mutex> lock(m_mutex);
        opens += status == 0 && m_open.emplace(*search, State{}).second;
        return status;
    }
    long GetObjectMetaInfoNext(void* search, TTAMSA_OBJECTMETAINFO_RESULT* result) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(nextDelayMs));
        std::unique_lock<std::mutex> lock(m_mutex);
        State& state = m_open[search];
        ++held;
        m_changed.wait(lock, [&] { return state.aborted || !holdUntilAbort; });
        --held;
        if (failNextAfter >= 0 && state.delivered++ >= failNextAfter) {
            return TAMSA_E_IO;
        }
        lock.unlock();
        const long status = TamsaWrapper::GetObjectMetaInfoNext(search, result);
        unscored ? void(result->fScore = result->fFaceScore = 0) : void();
        return status;
    }
    void GetObjectMetaInfoClose(void* search) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_open.erase(search), ++closes;
        lock.unlock();
        TamsaWrapper::GetObjectMetaInfoClose(search);
    }
    void GetObjectMetaInfoAbort(void* search) override
    {
        ++aborts;
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto state = m_open.find(search);
        staleAborts += state == m_open.end(); // forwarding it would hand the store a freed handle
        if (state != m_open.end()) {
            state->second.aborted = true, m_changed.notify_all();
            TamsaWrapper::GetObjectMetaInfoAbort(search);
        }
    }

private:
    struct State
    {
        int delivered = 0;
        bool aborted = false;
    };
    QString m_folder;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<void*, State> m_open; // guarded by m_mutex
};
