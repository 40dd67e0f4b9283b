#pragma once
// `delvix-host serve` as a separate process, and its HTTP API as a client sees it: streamed JSON
// lines read as they arrive, the token the server printed sent with every request.

#include "TestFiles.h"
#include "TestWait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The seeder spreads each location's objects over four hours from this time.
constexpr qint64 kSeedStartMs = 1704067200000LL;
constexpr qint64 kSeedSpanMs = 4 * 3600 * 1000LL;

// A search's parameters: the objects at `locations` that overlap the window.
inline QJsonObject searchParams(const QStringList& locations, qint64 startMs, qint64 endMs)
{
    return {{"startTimestamp", double(startMs)},
            {"endTimestamp", double(endMs)},
            {"locIDList", QJsonArray::fromStringList(locations)}};
}

// One answer of the API, filled as its lines arrive; the final line is the last.
struct ServeAnswer
{
    bool done = false;
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QList<QJsonObject> lines;

    int finalCount() const
    {
        return int(std::count_if(lines.cbegin(), lines.cend(), [](auto& l) { return l["final"].toBool(); }));
    }
    QString code() const { return finalCount() ? lines.last()["code"].toString() : QString(); }
    QJsonValue payload() const { return finalCount() ? lines.last()["payload"] : QJsonValue(); }
};
using ServeAnswerPtr = std::shared_ptr<ServeAnswer>;

class ServeConnection
{
public:
    ServeConnection(quint16 port, const QByteArray& token)
        : m_port(port)
        , m_token(token)
    {}

    // The answer fills in while this thread's event loop turns.
    ServeAnswerPtr post(const QString& path, const QByteArray& body, const QByteArray& verb = "POST")
    {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        request.setRawHeader("Authorization", "Bearer " + m_token);
        // Generous: an answer still open after this is a lost reply, not a slow one.
        request.setTransferTimeout(scaledMs(120000));
        auto answer = std::make_shared<ServeAnswer>();
        QNetworkReply* reply = m_network.sendCustomRequest(request, verb, body);
        // Lines are taken as they come: when the server dies, what arrived is what the client was told.
        auto take = [answer, reply](bool all) {
            while (reply->canReadLine() || (all && reply->bytesAvailable() > 0)) {
                if (const QByteArray line = reply->readLine().trimmed(); !line.isEmpty()) {
                    answer->lines << QJsonDocument::fromJson(line).object();
                }
            }
        };
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [take]() { take(false); });
        QObject::connect(reply, &QNetworkReply::finished, reply, [answer, reply, take]() {
            take(true);
            answer->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            answer->error = reply->error(), answer->done = true;
            reply->deleteLater();
        });
        return answer;
    }
    // GET `path`, once complete.
    ServeAnswer get(const QString& path) { return waited(post(path, {}, "GET")); }
    // POST /request; `wait` is how long the API waits for a first reply.
    ServeAnswerPtr request(const QString& command, const QJsonValue& params, const QString& client,
                           double wait = 60.0)
    {
        const QJsonObject envelope{
            {"command", command}, {"client", client}, {"params", params}, {"wait", wait}};
        return post("/request", QJsonDocument(envelope).toJson(QJsonDocument::Compact));
    }
    ServeAnswer call(const QString& command, const QJsonValue& params, const QString& client = "test",
                     double wait = 60.0)
    {
        return waited(request(command, params, client, wait));
    }
    // The answer once complete, for callers that need nothing while it streams. The transfer
    // timeout ends every answer; this limit only guards against a stuck loop.
    static ServeAnswer waited(const ServeAnswerPtr& answer)
    {
        return waitFor([&]() { return answer->done; }, 180000), *answer;
    }

private:
    quint16 m_port;
    QByteArray m_token;
    QNetworkAccessManager m_network;
};

// Its stderr goes to the test's, so that a failing test shows what the server said.
class ServeProcess
{
public:
    ~ServeProcess() { m_process.kill(), m_process.waitForFinished(); }
    bool start(const QString& dataDir, const QStringList& extra = {})
    {
        m_process.setWorkingDirectory(dataDir);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(DELVIX_HOST_PATH,
                        QStringList{"serve", "--data", dataDir, "--listen", "127.0.0.1:0"} + extra);
        // The banner names the port the system gave it, and the token.
        const auto port = [&]() {
            return m_port = match("http://127\\.0\\.0\\.1:(\\d+)/\\?token=").toUShort();
        };
        waitFor([&]() { return port() != 0 || m_process.state() == QProcess::NotRunning; }, 60000);
        m_token = match("/\\?token=(\\S+)").toUtf8();
        m_http = std::make_unique<ServeConnection>(m_port, m_token);
        return m_port != 0;
    }
    quint16 port() const { return m_port; }
    const QByteArray& token() const { return m_token; }
    ServeConnection& http() { return *m_http; }
    // SIGTERM: true when it ended by itself with status 0. SIGKILL: true when it died of it.
    bool stop()
    {
        return signal(SIGTERM) && m_process.exitStatus() == QProcess::NormalExit && !m_process.exitCode();
    }
    bool kill() { return signal(SIGKILL) && m_process.exitStatus() == QProcess::CrashExit; }
    // "stopping after N request(s)" once stopped, else -1.
    int requestsServed() { return match("stopping after (\\d+) request", "-1").toInt(); }
    // The most memory the server has held, in kB; 0 when unreadable.
    qint64 peakKb() const
    {
        return QRegularExpression("VmHWM:\\s+(\\d+) kB").match(proc("status")).captured(1).toLongLong();
    }

    // CPU time the server has used, user and system, in seconds.
    double cpuSeconds() const
    {
        const QList<QByteArray> fields = proc("stat").split(')').last().split(' ');
        return (fields.value(12).toDouble() + fields.value(13).toDouble()) / double(sysconf(_SC_CLK_TCK));
    }

private:
    // The server's /proc/PID/`name`; empty when unreadable.
    QByteArray proc(const char* name) const
    {
        return readFile(QStringLiteral("/proc/%1/%2").arg(m_process.processId()).arg(name));
    }
    bool signal(int number)
    {
        ::kill(pid_t(m_process.processId()), number);
        return m_process.waitForFinished(scaledMs(60000));
    }
    // The first group of `pattern` in what the server printed so far; `otherwise` when it is not there.
    QString match(const char* pattern, const QString& otherwise = {})
    {
        m_output += m_process.readAllStandardOutput();
        const QRegularExpressionMatch found = QRegularExpression(pattern).match(QString::fromUtf8(m_output));
        return found.hasMatch() ? found.captured(1) : otherwise;
    }
    QProcess m_process;
    QByteArray m_output, m_token;
    quint16 m_port = 0;
    std::unique_ptr<ServeConnection> m_http;
};

// `delvix-host` run to its end: what it printed (stdout, then stderr) and its exit code, -1 when it
// did not end in time.
inline std::pair<QString, int> runHost(const QStringList& arguments, int timeoutMs = 110000)
{
    QProcess process;
    process.start(DELVIX_HOST_PATH, arguments);
    const int exitCode = process.waitForFinished(scaledMs(timeoutMs)) ? process.exitCode() : -1;
    return {process.readAllStandardOutput() + process.readAllStandardError(), exitCode};
}

// A request as a sound client sends it; each of `changes` ("Name: value", or "Name:" to leave it
// out) replaces the header of that name.
inline QByteArray rawRequest(const ServeProcess& serve, const QByteArray& line, const QByteArray& body = {},
                             const QList<QByteArray>& changes = {})
{
    QMap<QByteArray, QByteArray> headers{{"Host", "127.0.0.1:" + QByteArray::number(serve.port())},
                                         {"Authorization", "Bearer " + serve.token()},
                                         {"Content-Type", "application/json"},
                                         {"Content-Length", QByteArray::number(body.size())}};
    for (const QByteArray& change : changes) {
        headers.insert(change.left(change.indexOf(':')), change.mid(change.indexOf(':') + 1).trimmed());
    }
    QByteArray out = line + " HTTP/1.1\r\n";
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        out += it.value().isEmpty() ? QByteArray() : it.key() + ": " + it.value() + "\r\n";
    }
    return out + "\r\n" + body;
}

// A client that takes in next to nothing unless the test reads: a small receive window, and Qt
// holds at most 4 KiB unread. `bytes` is sent at once, from 127.0.0.1 + `peer` (all this machine).
inline std::unique_ptr<QTcpSocket> slowReader(quint16 port, const QByteArray& bytes, int peer = 0)
{
    auto socket = std::make_unique<QTcpSocket>();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0), window = 4096;
    sockaddr_in address{}; // by field name: the struct's layout differs between systems
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + peer);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !socket->setSocketDescriptor(fd)) {
        ::close(fd);
        return socket;
    }
    socket->setReadBufferSize(4096), socket->write(bytes);
    socket->waitForBytesWritten(scaledMs(5000));
    return socket;
}
