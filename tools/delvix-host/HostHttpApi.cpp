#include "HostHttpApi.h"

#include "ExportDownload.h"

#include "HostCommand.h"
#include "PluginHost.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>
#include <condition_variable>
#include <mutex>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer's run-time library (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// What the process holds: its anonymous resident memory, and the bytes its live allocations take
// (a sanitizer's allocator counts its own; an allocator's free lists are not counted).
QJsonObject memoryFigures()
{
    qint64 rssAnonKb = -1;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("RssAnon:")) {
                rssAnonKb = line.mid(8).simplified().split(' ').value(0).toLongLong();
            }
        }
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const qint64 heapBytes = qint64(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    const qint64 heapBytes = qint64(info.uordblks + info.hblkhd);
#else
    const qint64 heapBytes = -1;
#endif
    return QJsonObject{{"rssAnonKb", double(rssAnonKb)}, {"heapBytes", double(heapBytes)}};
}

QByteArray reasonPhrase(int status)
{
    static const QHash<int, QByteArray> phrases{{200, "OK"},
                                                {400, "Bad Request"},
                                                {401, "Unauthorized"},
                                                {403, "Forbidden"},
                                                {404, "Not Found"},
                                                {405, "Method Not Allowed"},
                                                {411, "Length Required"},
                                                {413, "Content Too Large"},
                                                {415, "Unsupported Media Type"},
                                                {429, "Too Many Requests"},
                                                {431, "Request Header Fields Too Large"},
                                                {503, "Service Unavailable"}};
    return phrases.value(status, "Error");
}

void writeChunk(QTcpSocket* socket, const QByteArray& data)
{
    socket->write(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
}

// Ends one streamed answer: the closing chunk, then the connection.
void finishStream(QTcpSocket* socket)
{
    socket->write("0\r\n\r\n");
    socket->disconnectFromHost();
}

// How long an answer waits for the final reply of a command that does reply.
constexpr double kFinalReplyLimitSeconds = 600.0;

// The commands that never answer, and the add commands whose item list is empty (no batch).
bool sendsNoReply(const QString& command, const QVariant& params)
{
    static const QStringList silent{QStringLiteral("stopSearch"), QStringLiteral("stopReIdSearch"),
                                    QStringLiteral("retrieveDelvixData")};
    if (silent.contains(command)) {
        return true;
    }
    if (command == QLatin1String("addCaseWithRecordings") ||
        command == QLatin1String("addCaseItemFromRecordings")) {
        return params.toMap().value(QStringLiteral("caseItem")).toList().isEmpty();
    }
    return false;
}

} // namespace

namespace {

const QStringList kSearchCommands{QStringLiteral("startSearch"), QStringLiteral("startReIdSearch")};

// Equal texts in a time that does not depend on where they differ.
bool sameSecret(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

// The folder `requested` names (relative ones from root), with every link resolved, when it is
// root or inside it; empty otherwise. The deepest part that exists is resolved: what is made below
// it cannot leave it.
QString folderInside(const QString& root, const QString& requested)
{
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    QString existing = QDir::cleanPath(QDir(canonicalRoot).absoluteFilePath(requested));
    QString rest;
    while (!QFileInfo::exists(existing) && !QFileInfo(existing).isSymLink()) {
        const QFileInfo info(existing);
        rest.prepend(QLatin1Char('/') + info.fileName());
        existing = info.path();
    }
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    const QString resolved = canonical + rest;
    const bool inside = !canonicalRoot.isEmpty() && !canonical.isEmpty() && QFileInfo(canonical).isDir() &&
                        (resolved == canonicalRoot || resolved.startsWith(canonicalRoot + QLatin1Char('/')));
    return inside ? resolved : QString();
}

} // namespace

struct HostHttpApi::Request
{
    QByteArray method;
    QUrl url;
    QHash<QByteArray, QByteArray> headers; // names in lower case
    qint64 bodyLength = 0;
    QByteArray body;

    // 0 when the head is sound, else the status to answer.
    int parseHead(const QByteArray& head)
    {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        if (first.size() != 3 || !first[1].startsWith('/') || !first[2].startsWith("HTTP/1.")) {
            return 400;
        }
        method = first[0];
        url = QUrl::fromEncoded(first[1]);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (line.isEmpty()) {
                continue;
            }
            const QByteArray name = line.left(colon).trimmed().toLower();
            // A second Host, length or credential could mean one thing here and another elsewhere.
            if (colon <= 0 || (headers.contains(name) && (name == "host" || name == "content-length" ||
                                                          name == "authorization" || name == "origin"))) {
                return 400;
            }
            const QByteArray value = line.mid(colon + 1).trimmed();
            headers[name] = headers.contains(name) ? headers[name] + ", " + value : value;
        }
        if (headers.contains("transfer-encoding")) {
            return 411; // bodies come with their length, so that the limit holds before reading
        }
        bool ok = true;
        bodyLength = headers.contains("content-length") ? headers.value("content-length").toLongLong(&ok) : 0;
        return ok && bodyLength >= 0 && url.isValid() ? 0 : 400;
    }
};

// One answer: its connection and sender handle on the main thread; what is queued for the socket
// is shared with the threads that deliver the replies.
struct HostHttpApi::Stream
{
    QPointer<QTcpSocket> socket;
    std::shared_ptr<int> client;
    QString clientName;
    QString stopCommand; // for searches: what the connection's closing sends
    bool search = false;
    bool repliesExpected = false;
    bool finished = false;
    bool finalArrived = false;

    std::mutex mutex;
    std::condition_variable room;
    qint64 queued = 0;   // lines handed over and not written yet
    qint64 buffered = 0; // what the socket holds unsent
    bool closed = false;

    void close()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
        }
        room.notify_all();
    }
};

struct HostHttpApi::Connection
{
    QByteArray buffer;
    Request request;
    bool headRead = false;
    bool handled = false;
    QString peer;
    QTimer* timer = nullptr; // child of the socket: idle before the request, stalled after
    std::shared_ptr<Stream> stream;
};

HostHttpApi::HostHttpApi(PluginHost* host, const QByteArray& token, QObject* parent)
    : QObject(parent)
    , m_host(host)
    , m_token(token)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &HostHttpApi::onNewConnection);
}

HostHttpApi::~HostHttpApi()
{
    closeAll();
}

QByteArray HostHttpApi::makeToken()
{
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof words)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

bool HostHttpApi::listenOn(const QHostAddress& address, quint16 port, QString* error)
{
    if (!address.isLoopback()) {
        *error = QStringLiteral("%1 is not a loopback address; the API listens on this machine only")
                     .arg(address.toString());
        return false;
    }
    if (!m_server->listen(address, port)) {
        *error =
            QStringLiteral("cannot listen on %1:%2 (is the port in use?)").arg(address.toString()).arg(port);
        return false;
    }
    m_address = address;
    m_port = m_server->serverPort();
    return true;
}

void HostHttpApi::closeAll()
{
    m_server->close();
    for (const auto& connection : std::as_const(m_connections)) {
        if (connection->stream) {
            connection->stream->close();
        }
    }
    const QList<QTcpSocket*> sockets = m_connections.keys();
    for (QTcpSocket* socket : sockets) {
        socket->abort();
    }
}

void HostHttpApi::writeSimple(QTcpSocket* socket, int status, const QByteArray& contentType,
                              const QByteArray& body)
{
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
                  "\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    socket->disconnectFromHost();
}

void HostHttpApi::onNewConnection()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        const QString peer = socket->peerAddress().toString();
        if (m_connections.size() >= m_limits.maxConnections ||
            m_connectionsPerPeer.value(peer) >= m_limits.maxConnectionsPerPeer) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            writeSimple(socket, 503, "text/plain", "too many connections; try again later\n");
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->peer = peer;
        connection->timer = new QTimer(socket);
        connection->timer->setSingleShot(true);
        connect(connection->timer, &QTimer::timeout, socket, &QTcpSocket::abort);
        connection->timer->start(m_limits.idleMs);
        m_connections.insert(socket, connection);
        ++m_connectionsPerPeer[peer];
        // Qt stops reading from the system when this much waits unread, so a sender is held there.
        socket->setReadBufferSize(64 * 1024);
        // A small system send buffer: what a client leaves unread then waits where the limit on
        // unsent bytes sees it, instead of megabytes of it in the system's buffer.
        socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 64 * 1024);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket]() { onDisconnected(socket); });
        onReadyRead(socket);
    }
}

void HostHttpApi::onReadyRead(QTcpSocket* socket)
{
    const std::shared_ptr<Connection> connection = m_connections.value(socket);
    if (!connection || connection->handled) {
        socket->readAll(); // one request per connection; the rest is not read into memory
        return;
    }
    connection->timer->start(m_limits.idleMs);
    connection->buffer += socket->readAll();
    const auto refuse = [&](int status, const QByteArray& text) {
        connection->handled = true;
        connection->buffer.clear();
        writeSimple(socket, status, "text/plain", text + '\n');
    };
    if (!connection->headRead) {
        const qsizetype end = connection->buffer.indexOf("\r\n\r\n");
        if ((end < 0 ? connection->buffer.size() : end) > m_limits.maxHeadBytes) {
            return refuse(431, "the request's headers are longer than 16 KiB");
        }
        if (end < 0) {
            return;
        }
        const int status = connection->request.parseHead(connection->buffer.left(end));
        connection->buffer.remove(0, end + 4);
        connection->headRead = true;
        if (status != 0) {
            return refuse(status,
                          status == 411 ? "send the body with a Content-Length" : "malformed request");
        }
        if (connection->request.bodyLength > m_limits.maxBodyBytes) {
            return refuse(413, "the body is larger than 1 MiB");
        }
        if (!admitted(connection->request, socket)) {
            connection->handled = true;
            return;
        }
    }
    if (connection->buffer.size() < connection->request.bodyLength) {
        return;
    }
    connection->handled = true;
    connection->timer->stop();
    connection->request.body = connection->buffer.left(connection->request.bodyLength);
    connection->buffer.clear();
    handle(connection->request, socket);
}

bool HostHttpApi::admitted(const Request& request, QTcpSocket* socket)
{
    const QString port = QString::number(m_port);
    const QString own = (m_address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + m_address.toString() + QLatin1Char(']')
                             : m_address.toString()) +
                        QLatin1Char(':') + port;
    const QStringList hosts{own, QStringLiteral("localhost"), QStringLiteral("localhost:") + port};
    const QString host = QString::fromLatin1(request.headers.value("host")).toLower();
    const bool hasOrigin = request.headers.contains("origin");
    const QString origin = QString::fromLatin1(request.headers.value("origin")).toLower();
    if (!hosts.contains(host) || (hasOrigin && origin != QLatin1String("http://") + own &&
                                  origin != QLatin1String("http://localhost:") + port)) {
        writeSimple(socket, 403, "text/plain", "this server answers only its own address and page\n");
        return false;
    }
    const QString path = request.url.path();
    const bool open = request.method == "GET" &&
                      (path == QLatin1String("/health") || path == QLatin1String("/") ||
                       path == QLatin1String("/index.html") || path.startsWith(QLatin1String("/explorer/")));
    const QByteArray authorization = request.headers.value("authorization");
    if (!open && !m_token.isEmpty() &&
        !(authorization.startsWith("Bearer ") && sameSecret(authorization.mid(7).trimmed(), m_token))) {
        writeSimple(socket, 401, "text/plain",
                    "send the token that serve printed (or that is in DATA/serve-token) as "
                    "\"Authorization: Bearer TOKEN\"\n");
        return false;
    }
    const QByteArray type = request.headers.value("content-type").split(';').value(0).trimmed().toLower();
    if (request.method == "POST" && type != "application/json") {
        writeSimple(socket, 415, "text/plain", "requests that change something must be application/json\n");
        return false;
    }
    return true;
}

void HostHttpApi::onDisconnected(QTcpSocket* socket)
{
    const std::shared_ptr<Connection> connection = m_connections.take(socket);
    socket->deleteLater();
    if (!connection) {
        return;
    }
    if (--m_connectionsPerPeer[connection->peer] <= 0) {
        m_connectionsPerPeer.remove(connection->peer);
    }
    const std::shared_ptr<Stream> stream = connection->stream;
    if (!stream) {
        return;
    }
    stream->finished = true;
    stream->close(); // no reply waits for room on a connection that is gone
    if (!stream->stopCommand.isEmpty() && !stream->finalArrived) {
        // Nobody is left to read the search: it is stopped as its client would.
        RequestSenderInfo sender;
        sender.strSenderName = stream->clientName;
        sender.senderHandle = stream->client.get();
        m_host->request(stream->stopCommand, QVariantMap(), sender,
                        [stream](bool, const QString&, const QString&, const QVariant&) {});
    }
}

QByteArray HostHttpApi::memoryReport() const
{
    QJsonObject report = memoryFigures();
    report.insert(QStringLiteral("openAnswers"), m_openAnswers);
    return QJsonDocument(report).toJson(QJsonDocument::Compact) + '\n';
}

void HostHttpApi::handle(const Request& request, QTcpSocket* socket)
{
    const QString path = request.url.path();
    if (path == QLatin1String("/health")) {
        writeSimple(socket, 200, "application/json", "{\"ok\":true}\n");
        return;
    }
    if (path == QLatin1String("/host/memory")) {
        writeSimple(socket, 200, "application/json", memoryReport());
        return;
    }
    if (request.method == "GET") {
        if (path == QLatin1String("/host/cameras")) {
            writeSimple(socket, 200, "application/json", camerasReport());
            return;
        }
        if (serveExplorer(path, socket)) {
            return;
        }
        if (path.startsWith(ExportDownload::prefix())) {
            ExportDownload::serve(path, m_host->serverInfo().serverDatabasePath(), socket);
            return;
        }
    }
    if (request.method != "POST") {
        writeSimple(socket, 405, "text/plain", "use POST /request or POST /COMMAND\n");
        return;
    }

    if (path == QLatin1String("/host/databasePath")) {
        changeDatabasePath(request.body, socket);
        return;
    }

    QString command;
    QVariant params;
    QString client = QUrlQuery(request.url).queryItemValue(QStringLiteral("client"));
    if (client.isEmpty()) {
        client = QString::fromUtf8(request.headers.value("x-client"));
    }
    double waitSeconds = 2.0;
    const QByteArray body = request.body.trimmed();
    if (path == QLatin1String("/request")) {
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
        if (!document.isObject()) {
            writeSimple(socket, 400, "text/plain",
                        "the body must be a JSON object {\"command\", \"params\", \"client\", \"wait\"}: " +
                            parseError.errorString().toUtf8() + '\n');
            return;
        }
        const QJsonObject envelope = document.object();
        command = envelope.value(QStringLiteral("command")).toString();
        params = envelope.value(QStringLiteral("params")).toVariant();
        if (envelope.contains(QStringLiteral("client"))) {
            client = envelope.value(QStringLiteral("client")).toString();
        }
        waitSeconds = envelope.value(QStringLiteral("wait")).toDouble(waitSeconds);
    } else {
        command = path.mid(1);
        if (!body.isEmpty()) {
            QString error;
            if (!parseJsonParameter(QString::fromUtf8(body), &params, &error)) {
                writeSimple(socket, 400, "text/plain", error.toUtf8() + '\n');
                return;
            }
        }
    }
    if (command.isEmpty()) {
        writeSimple(socket, 400, "text/plain", "no command given\n");
        return;
    }
    dispatch(socket, command, params, client, qBound(0.0, waitSeconds, m_limits.maxWaitSeconds));
}

void HostHttpApi::changeDatabasePath(const QByteArray& body, QTcpSocket* socket)
{
    const QJsonObject object = QJsonDocument::fromJson(body).object();
    const QString requested = object.value(QStringLiteral("path")).toString();
    if (requested.isEmpty()) {
        writeSimple(socket, 400, "text/plain", "the body must be {\"path\": FOLDER}\n");
        return;
    }
    // Checked before anything is made: a folder elsewhere would put the vault out of the data
    // folder's protection (and out of its owner's sight).
    const QString path = folderInside(m_host->dataDir(), requested);
    if (path.isEmpty()) {
        writeSimple(socket, 400, "text/plain",
                    "the folder must be inside the data folder " + m_host->dataDir().toUtf8() +
                        " (links resolved): " + requested.toUtf8() + '\n');
        return;
    }
    // The server makes its database folder before it announces it, as the host does at start;
    // the plug-in then moves its vault there.
    if (!QDir().mkpath(path)) {
        writeSimple(socket, 400, "text/plain", "cannot make the folder " + path.toUtf8() + '\n');
        return;
    }
    m_host->serverInfo().setServerDatabasePath(path);
    const QJsonObject answer{{QStringLiteral("path"), m_host->serverInfo().serverDatabasePath()}};
    writeSimple(socket, 200, "application/json", QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
}

void HostHttpApi::dispatch(QTcpSocket* socket, const QString& command, const QVariant& params,
                           const QString& client, double waitSeconds)
{
    const std::shared_ptr<Connection> connection = m_connections.value(socket);
    auto stream = std::make_shared<Stream>();
    stream->socket = socket;
    stream->clientName = client;
    stream->search = kSearchCommands.contains(command);
    stream->repliesExpected = !sendsNoReply(command, params);
    if (stream->search) {
        stream->stopCommand =
            command == kSearchCommands[0] ? QStringLiteral("stopSearch") : QStringLiteral("stopReIdSearch");
        if (!client.isEmpty() && m_openSearches.value(client) >= m_limits.maxSearchesPerClient) {
            writeSimple(socket, 429, "text/plain",
                        QStringLiteral("client %1 has %2 searches open already; stop one or wait for it\n")
                            .arg(client)
                            .arg(m_limits.maxSearchesPerClient)
                            .toUtf8());
            return;
        }
        m_openSearches[client] += client.isEmpty() ? 0 : 1;
    }
    // Without a name, a client cannot be told from another: its request gets a handle of its own.
    stream->client = client.isEmpty() ? std::make_shared<int>(0) : senderHandle(client);
    if (connection) {
        connection->stream = stream;
    }
    ++m_requestsServed;
    m_openAnswers += stream->repliesExpected ? 1 : 0;
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n"
                  "Connection: close\r\n\r\n");

    const QPointer<QTimer> stall = connection ? connection->timer : nullptr;
    const qint64 maxUnsent = m_limits.maxUnsentBytes;
    const int idleMs = m_limits.idleMs;
    // The socket's unsent bytes, for the waiting reply threads; a client that reads nothing of a
    // large unsent answer for the idle time is taken for gone.
    const auto noteUnsent = [stream, stall, maxUnsent, idleMs](bool progress) {
        const qint64 buffered = stream->socket ? stream->socket->bytesToWrite() : 0;
        {
            std::lock_guard<std::mutex> lock(stream->mutex);
            stream->buffered = buffered;
        }
        stream->room.notify_all();
        if (stall && buffered <= maxUnsent) {
            stall->stop();
        } else if (stall && (progress || !stall->isActive())) {
            stall->start(idleMs);
        }
    };
    connect(socket, &QTcpSocket::bytesWritten, this, [noteUnsent]() { noteUnsent(true); });

    QPointer<HostHttpApi> self(this);
    QThread* home = thread();
    HDLR_DO_REQUEST_CB reply = [self, stream, home, noteUnsent, maxUnsent,
                                idleMs](bool bFinal, const QString& strCode, const QString& strMessage,
                                        const QVariant& payload) {
        const QByteArray line = replyLine(bFinal, strCode, strMessage, payload) + '\n';
        {
            std::unique_lock<std::mutex> lock(stream->mutex);
            if (QThread::currentThread() != home) {
                // The writer pauses while much is unsent; the stall limit ends the wait at the latest.
                stream->room.wait_for(lock, std::chrono::milliseconds(2 * idleMs), [&]() {
                    return stream->closed || stream->queued + stream->buffered <= maxUnsent;
                });
            }
            stream->queued += line.size();
        }
        if (!self) {
            return;
        }
        QMetaObject::invokeMethod(
            self.data(),
            [self, stream, line, bFinal, noteUnsent]() {
                {
                    std::lock_guard<std::mutex> lock(stream->mutex);
                    stream->queued -= line.size();
                }
                if (bFinal && !stream->finalArrived) {
                    stream->finalArrived = true;
                    self->m_openAnswers -= stream->repliesExpected ? 1 : 0;
                    if (stream->search && !stream->clientName.isEmpty() &&
                        --self->m_openSearches[stream->clientName] <= 0) {
                        self->m_openSearches.remove(stream->clientName);
                    }
                }
                if (stream->finished) {
                    return; // a reply after the final one, or after the client went, has nowhere to go
                }
                if (stream->socket) {
                    writeChunk(stream->socket, line);
                    noteUnsent(false);
                }
                if (bFinal) {
                    stream->finished = true;
                    if (stream->socket) {
                        finishStream(stream->socket);
                    }
                }
            },
            Qt::QueuedConnection);
    };
    // Only a command that sends no reply ends after the short wait; a search queued behind
    // others may take longer than that before its first hit, and must not lose its hits.
    const double limitSeconds = stream->repliesExpected ? kFinalReplyLimitSeconds : waitSeconds;
    // The limit belongs to the connection: it goes with the socket once the answer has ended,
    // instead of holding the answer's state for the whole limit after every request.
    auto* limit = new QTimer(socket);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, socket, [stream]() {
        if (!stream->finished) {
            stream->finished = true;
            if (stream->socket) {
                finishStream(stream->socket);
            }
        }
    });
    limit->start(qRound(limitSeconds * 1000));

    RequestSenderInfo sender;
    sender.strSenderName = client;
    sender.strSenderAddress = socket->peerAddress().toString();
    sender.senderHandle = stream->client.get();
    m_host->request(command, params, sender, reply);
}

bool HostHttpApi::serveExplorer(const QString& path, QTcpSocket* socket)
{
    // Only plain file names of the built-in folder: nothing outside it can be named.
    static const QRegularExpression fileName(QStringLiteral("^/explorer/([A-Za-z0-9_-]+\\.(js|css|png))$"));
    const QRegularExpressionMatch match = fileName.match(path);
    QString resource;
    if (path == QLatin1String("/") || path == QLatin1String("/index.html")) {
        resource = QStringLiteral(":/explorer/index.html");
    } else if (match.hasMatch()) {
        resource = QStringLiteral(":/explorer/") + match.captured(1);
    } else {
        return false;
    }
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly)) {
        writeSimple(socket, 404, "text/plain", "not found\n");
        return true;
    }
    static const QHash<QString, QByteArray> types{{QStringLiteral("html"), "text/html; charset=utf-8"},
                                                  {QStringLiteral("js"), "text/javascript; charset=utf-8"},
                                                  {QStringLiteral("css"), "text/css; charset=utf-8"},
                                                  {QStringLiteral("png"), "image/png"}};
    const QByteArray body = file.readAll();
    // The page may load from this host only; images come inline as data: addresses. No other site
    // may frame it, or it could trick a user into a click.
    socket->write(
        "HTTP/1.1 200 OK\r\nContent-Type: " + types.value(QFileInfo(resource).suffix()) +
        "\r\nContent-Security-Policy: default-src 'self'; img-src 'self' data:; frame-ancestors 'none'\r\n"
        "X-Frame-Options: DENY\r\n"
        "Cache-Control: no-cache\r\nContent-Length: " +
        QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    socket->disconnectFromHost();
    return true;
}
QByteArray HostHttpApi::camerasReport() const
{
    QVariantMap directory;
    if (m_host->plugin()) {
        QMetaObject::invokeMethod(m_host->plugin(), "cameraDirectory", Qt::DirectConnection,
                                  Q_RETURN_ARG(QVariantMap, directory));
    }
    QJsonArray cameras;
    for (auto it = directory.cbegin(); it != directory.cend(); ++it) {
        const QVariantMap record = it.value().toMap();
        cameras.append(QJsonObject{{"name", it.key()},
                                   {"location", record.value(QStringLiteral("Location")).toString()},
                                   {"group", record.value(QStringLiteral("GroupID")).toInt()},
                                   {"recording", record.value(QStringLiteral("IsRecording")).toBool()},
                                   {"protected", record.value(QStringLiteral("DelvixProtect")).toBool()},
                                   {"online", true}});
    }
    // The directory holds only cameras that record, have a location and are online.
    QJsonArray left;
    for (const NovirCamera& camera : m_site.cameras) {
        if (directory.contains(camera.name)) {
            continue;
        }
        const QString reasons = NovirSite::exclusionReasons(camera);
        left.append(
            QJsonObject{{"name", camera.name},
                        {"location", camera.location},
                        {"online", camera.online},
                        {"reason", reasons.isEmpty() ? QStringLiteral("not announced yet") : reasons}});
    }
    const QJsonObject report{
        {"cameras", cameras}, {"notInDirectory", left}, {"vocabulary", m_site.vocabulary.toJson()}};
    return QJsonDocument(report).toJson(QJsonDocument::Compact) + '\n';
}
std::shared_ptr<int> HostHttpApi::senderHandle(const QString& client)
{
    std::shared_ptr<int> handle = m_clients.value(client).lock();
    if (handle) {
        return handle;
    }
    if (m_clients.size() >= m_clientsPruneAt) {
        m_clients.removeIf([](const auto& entry) { return entry.value().expired(); });
        m_clientsPruneAt = qMax<qsizetype>(64, 2 * m_clients.size());
    }
    handle = std::make_shared<int>(0);
    m_clients.insert(client, handle);
    return handle;
}
