#pragma once
// The local HTTP API of `delvix-host serve`: one request per HTTP POST, its replies streamed
// back as JSON lines.
//
//   POST /request   body {"command": NAME, "params": VALUE, "client": NAME, "wait": SECONDS}
//   POST /NAME      body VALUE (the parameter), client from ?client=NAME or the X-Client header
//   GET  /          the explorer page (explorer/ beside this file, built in as Qt resources);
//                   GET /explorer/FILE its script and style
//   GET  /health    {"ok": true}
//   GET  /host/cameras   {"cameras": [...], "notInDirectory": [...], "vocabulary": {...}}: the
//                   camera directory the plug-in learned, the site's cameras it left out and why,
//                   and the words for the site's attribute codes
//   GET  /host/memory   {"rssAnonKb": N, "heapBytes": N, "openAnswers": N}: the server's anonymous
//                   resident memory, what its live allocations take (the load test follows both)
//                   and the answers whose final reply has not come yet
//   GET  /host/exports/NAME   a case package from the exports folder beside the case vault
//                   (ExportDownload: plain names inside that folder only)
//   POST /host/databasePath   body {"path": FOLDER}: FOLDER (relative ones taken from the data
//                   folder) must resolve inside the data folder; makes it and moves the server
//                   database path (and with it the case vault) there, the way the management
//                   server does; answers {"path": FOLDER}
//
// The answer is 200 with Content-Type application/x-ndjson in chunked transfer encoding: one
// line {"final", "code", "message", "payload"} per reply, as it arrives; the body ends with the
// final reply. A command that sends no reply at all (the stops, "retrieveDelvixData", an add with
// an empty item list) ends after "wait" seconds (default 2, at most 30); any other waits for its
// final reply, ten minutes at most, however long it was queued behind other searches. A client
// name maps to one sender handle while the client has an answer open, so a client's
// "stopSearch" stops that client's own search; a request without a name gets a handle of its own.
//
// Who may ask: the API is on loopback, which every local user and every web page in a browser can
// reach, so every request but GET /health and the page's own files must carry the server's token
// as "Authorization: Bearer TOKEN" (401 otherwise). A Host other than the server's own address or
// localhost, or an Origin other than the server's own, gets 403 (a rebound name or another site);
// a POST must be Content-Type application/json (415 otherwise), which no form can send.
//
// Limits, each answered at once: a body above 1 MiB gets 413 and headers above 16 KiB get 431,
// before either is held; beyond the connection caps (in total and per peer address) 503; a
// client's search beyond four still open in the host 429. A connection that sends nothing for 10 s
// before its request is whole is closed, and so is one that reads nothing of its answer for as
// long while much is unsent. Closing a connection stops the search it asked for. While much of an
// answer is unsent, the thread that delivers its replies waits, so a client that does not read
// slows its own search.
//
// Threads: lives on the host's main thread; replies arriving on other threads are handed to it.
// Listens on loopback addresses only. One request per connection (the answer closes it).

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <memory>

#include "NovirSite.h"

class PluginHost;
class QTcpServer;
class QTcpSocket;

class HostHttpApi : public QObject
{
    Q_OBJECT
public:
    struct Limits
    {
        qint64 maxBodyBytes = 1024 * 1024;
        qint64 maxHeadBytes = 16 * 1024;
        int maxConnections = 256;
        int maxConnectionsPerPeer = 128;
        int idleMs = 10000;
        double maxWaitSeconds = 30.0;
        int maxSearchesPerClient = 4;
        qint64 maxUnsentBytes = 1024 * 1024;
    };

    // token: what clients must send; empty lets every request in (the tests of other parts).
    HostHttpApi(PluginHost* host, const QByteArray& token, QObject* parent = nullptr);
    // Before listenOn: the limits that serve's options change (idle time, longest wait).
    void setLimits(const Limits& limits) { m_limits = limits; }
    const Limits& limits() const { return m_limits; }
    ~HostHttpApi() override;

    // A fresh token from the system's random source: 32 bytes as URL-safe base64.
    static QByteArray makeToken();

    // False with a reason when the address is not a loopback one or the port is taken.
    bool listenOn(const QHostAddress& address, quint16 port, QString* error);
    quint16 port() const { return m_port; }
    // The site whose cameras and vocabulary /host/cameras tells (the built-in site until set).
    void setSite(const NovirSite& site) { m_site = site; }
    int requestsServed() const { return m_requestsServed; }
    // Closes every connection and lets go of every waiting reply; before the host unloads.
    void closeAll();

private:
    struct Request;
    struct Stream;
    struct Connection;

    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void onDisconnected(QTcpSocket* socket);
    bool admitted(const Request& request, QTcpSocket* socket);
    void handle(const Request& request, QTcpSocket* socket);
    void dispatch(QTcpSocket* socket, const QString& command, const QVariant& params, const QString& client,
                  double waitSeconds);
    void changeDatabasePath(const QByteArray& body, QTcpSocket* socket);
    QByteArray camerasReport() const;
    QByteArray memoryReport() const;
    static bool serveExplorer(const QString& path, QTcpSocket* socket);
    std::shared_ptr<int> senderHandle(const QString& client);
    static void writeSimple(QTcpSocket* socket, int status, const QByteArray& contentType,
                            const QByteArray& body);

    PluginHost* m_host; // borrowed; outlives this server
    QByteArray m_token;
    Limits m_limits;
    QTcpServer* m_server = nullptr; // child
    QHostAddress m_address;
    NovirSite m_site = NovirSite::defaultSite();
    quint16 m_port = 0;
    int m_requestsServed = 0;
    QHash<QTcpSocket*, std::shared_ptr<Connection>> m_connections;
    QHash<QString, int> m_connectionsPerPeer;
    // Searches still open in the host per client name (until their final reply).
    QHash<QString, int> m_openSearches;
    int m_openAnswers = 0;
    // One address per client name while the client has a request open (its answers hold it), so
    // that its stop finds its search; the address is the client's sender handle. Entries of
    // clients with nothing open are dropped as the table doubles, so it follows the open clients.
    QHash<QString, std::weak_ptr<int>> m_clients;
    qsizetype m_clientsPruneAt = 64;
};
