#pragma once
// Stand-ins for what the host hands the plug-in: the framework tools, a camera directory and an
// HTTP client whose calls the test completes. Header-only; tests that use them link the plug-in core.

#include "IBraskHTTPClient.h"
#include "ICameraInformationCollector.h"
#include "IFrameworkTools.h"
#include "IRelaySender.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QStringList>

#include <atomic>
#include <stdexcept>
#include <tuple>

// Framework tools that hand out what the test gives them (null for what it does not).
class TestTools final : public IFrameworkTools
{
public:
    explicit TestTools(IPluginManager* manager = nullptr, INovirTunnelClient* tunnel = nullptr,
                       IRelaySender* relay = nullptr)
        : m_given(manager, tunnel, relay)
    {}
    IPluginManager* GetPluginManager() override { return std::get<IPluginManager*>(m_given); }
    INovirTunnelClient* GetNovirTunnelClient() override { return std::get<INovirTunnelClient*>(m_given); }
    IRelaySender* GetRelaySender() override { return std::get<IRelaySender*>(m_given); }

private:
    std::tuple<IPluginManager*, INovirTunnelClient*, IRelaySender*> m_given;
};

// A relay whose call numbered `throwAt` (counted from 1, from any thread) throws instead of
// reaching the real one: a host fault at a chosen step. A blocking call, which would hold the
// plug-in's thread until the other server answers, is refused.
class ThrowingRelay final : public IRelaySender
{
public:
    explicit ThrowingRelay(IRelaySender& relay)
        : m_relay(relay)
    {}
    bool RelayRequest(const QString& id, const QString& command, const QVariant& params, bool block,
                      const QString& path, HDLR_RELAY_RESPONSE_CB response) override
    {
        return ++calls == throwAt
                   ? throw std::runtime_error("host fault")
                   : !block && m_relay.RelayRequest(id, command, params, block, path, std::move(response));
    }
    std::atomic<int> calls{0}, throwAt{0};

private:
    IRelaySender& m_relay;
};

// A camera directory fixed by the test (location id -> camera name, set before use), recording the
// metadata and settings handed to it. getCameraNodeID may be called from several threads.
class FakeCollector : public ICameraInformationCollector
{
public:
    void writeData(int groupID, int locationID, const QString& data) override
    {
        QMutexLocker lock(&m_mutex);
        m_writes << QStringLiteral("%1/%2 %3").arg(groupID).arg(locationID).arg(data);
    }
    void setDelvixSettings(const QVariantMap& settings) override
    {
        QMutexLocker lock(&m_mutex);
        m_settings = settings;
    }
    QString getCameraNodeID(const QString& location) override { return cameras.value(location); }
    QStringList writes() const { return copied(m_writes); } // each as "group/location data"
    QVariantMap settings() const { return copied(m_settings); }

    QHash<QString, QString> cameras; // read-only once searches run

private:
    template <typename T>
    T copied(const T& value) const // read under the lock
    {
        QMutexLocker lock(&m_mutex);
        return value;
    }
    mutable QMutex m_mutex;
    QStringList m_writes;   // guarded by m_mutex
    QVariantMap m_settings; // guarded by m_mutex
};

// An HTTP client that only records calls; the test decides when and how each one completes.
// Used from the test's thread only.
struct RecordingHttpClient : IBraskHTTPClient
{
    struct Call
    {
        QString text;          // "user:password@host:port[ ssl] path"
        Completion completion; // empty once completed
    };
    bool Get(const QString& host, const QString& path, quint16 port, bool useSSL, const QString& user,
             const QString& password, Completion completion, unsigned int, const QList<QString>&) override
    {
        const QString ssl = useSSL ? QStringLiteral(" ssl") : QString();
        paths << path;
        calls.append({QStringLiteral("%1:%2@%3:%4%5 %6").arg(user, password, host).arg(port).arg(ssl, path),
                      std::move(completion)});
        return true;
    }
    // Completes call `index`, once.
    void complete(int index, QNetworkReply::NetworkError error, const QByteArray& body)
    {
        if (Completion completion = std::exchange(calls[index].completion, nullptr)) {
            completion(error, QByteArray(), body, false);
        }
    }
    QList<Call> calls;
    QStringList paths; // of every call, in order
};
