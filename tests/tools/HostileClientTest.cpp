// `delvix-host serve` against what a hostile web page, local user or API client does: each row a
// request or a way of holding a connection, and the answer it must get. The vault and the data
// folder must be as they were afterwards, and the log free of forged lines.

#include "ServeProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr qint64 kSeedStartMs = 1704067200000LL; // the seeder's first hour, four hours long

// What came back on a connection: the answer's status (0: none) and whether the server closed it
// within the limit.
struct Answer
{
    int status = 0;
    bool closed = false;
    QByteArray text;
};

Answer exchange(quint16 port, const QByteArray& bytes, int limitMs = scaledMs(45000))
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    Answer answer;
    if (!socket.waitForConnected(scaledMs(10000))) {
        return answer;
    }
    socket.write(bytes);
    QElapsedTimer timer;
    timer.start();
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < limitMs) {
        socket.waitForReadyRead(100);
        answer.text += socket.readAll();
    }
    answer.text += socket.readAll();
    answer.closed = socket.state() != QAbstractSocket::ConnectedState;
    answer.status = answer.text.startsWith("HTTP/1.1 ") ? answer.text.mid(9, 3).toInt() : 0;
    return answer;
}

QByteArray envelope(const QString& command, const QJsonValue& params, const QString& client = {},
                    double wait = 2)
{
    return QJsonDocument(
               QJsonObject{{"command", command}, {"params", params}, {"client", client}, {"wait", wait}})
        .toJson(QJsonDocument::Compact);
}

} // namespace

TEST(HostileClients, AreRefusedBoundedAndKeptApartAndLeaveTheVaultAsItWas)
{
    QTemporaryDir data, outside;
    QProcess seed;
    seed.start(DELVIX_HOST_PATH, {"seed", "--data", data.path(), "--objects", "2000", "--locations", "2"});
    ASSERT_TRUE(seed.waitForFinished(scaledMs(120000)) && seed.exitCode() == 0);
    ASSERT_TRUE(QFile::link(outside.path(), data.filePath("out")));
    const QString log = data.filePath("log.txt");
    qputenv("WEMLO_LOG_FILE", log.toLocal8Bit());
    ServeProcess serve;
    const bool started = serve.start(data.path());
    qunsetenv("WEMLO_LOG_FILE");
    ASSERT_TRUE(started);
    QFile tokenFile(data.filePath("serve-token"));
    EXPECT_TRUE(tokenFile.open(QIODevice::ReadOnly) && tokenFile.readAll().trimmed() == serve.token() &&
                tokenFile.permissions() ==
                    (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser));
    ServeConnection& http = serve.http();
    http.call("addCaseWithItem",
              QJsonObject{{"caseName", "Kept"}, {"caseItem", QJsonObject{{"nodeID", "cam1"}}}});
    const QJsonValue before = http.call("getCaseList", QJsonObject()).payload();
    const QString vault = data.filePath("database/PluginDelvix/CaseVault.db");

    const QByteArray evil = "Origin: https://evil.example";
    const struct
    {
        const char* what;
        QByteArray bytes;
        int status;
    } rows[] = {
        {"a cross-site form deleting a case",
         rawRequest(serve, "POST /deleteCase", "1", {evil, "Content-Type: text/plain", "Authorization:"}),
         403},
        {"no token", rawRequest(serve, "POST /deleteCase", "1", {"Authorization:"}), 401},
        {"the same with the token", rawRequest(serve, "POST /deleteCase", "1", {evil}), 403},
        {"text/plain with the token",
         rawRequest(serve, "POST /deleteCase", "1", {"Content-Type: text/plain"}), 415},
        {"a wrong token",
         rawRequest(serve, "POST /deleteCase", "1",
                    {"Authorization: Bearer " + QByteArray(serve.token().size(), 'A')}),
         401},
        {"a rebound host name", rawRequest(serve, "POST /getCaseList", "{}", {"Host: rebind.evil.example"}),
         403},
        {"a rebound host name, the page", rawRequest(serve, "GET /", {}, {"Host: rebind.evil.example:80"}),
         403},
        {"the vault above the data folder",
         rawRequest(serve, "POST /host/databasePath", R"({"path":"../../elsewhere"})"), 400},
        {"the vault through a link", rawRequest(serve, "POST /host/databasePath", R"({"path":"out/db"})"),
         400},
        {"a 150 MB body",
         rawRequest(serve, "POST /getCaseList", QByteArray(65536, ' '), {"Content-Length: 157286400"}), 413},
        {"a header line never ended", "GET /health HTTP/1.1\r\nX-Long: " + QByteArray(20000, 'a'), 431},
        {"wait 3600 on a stop (ends at 30 s)",
         rawRequest(serve, "POST /request", envelope("stopSearch", {}, {}, 3600)), 200},
        {"the health, without a token", rawRequest(serve, "GET /health", {}, {"Authorization:"}), 200},
    };
    for (const auto& row : rows) {
        const Answer answer = exchange(serve.port(), row.bytes);
        EXPECT_TRUE(answer.status == row.status && answer.closed)
            << row.what << ": " << answer.text.left(300).constData();
    }
    EXPECT_TRUE(QDir(outside.path()).isEmpty() && !QFileInfo::exists(data.filePath("../elsewhere")));

    // Connections that send half a header: those beyond the cap per peer are refused at once, the
    // others closed when idle; then the server answers again.
    std::vector<std::unique_ptr<QTcpSocket>> idle(300);
    for (auto& socket : idle) {
        socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, serve.port());
        socket->write("GET /health HTTP/1.1\r\nHost: 127");
        socket->waitForBytesWritten(scaledMs(5000));
    }
    int refused = 0;
    for (auto& socket : idle) {
        while (socket->state() == QAbstractSocket::ConnectedState &&
               socket->waitForReadyRead(scaledMs(30000))) {
        }
        refused += socket->readAll().startsWith("HTTP/1.1 503") ? 1 : 0;
    }
    EXPECT_EQ(refused, 300 - 128);
    EXPECT_EQ(exchange(serve.port(), rawRequest(serve, "GET /health", {})).status, 200);

    // Nameless clients are apart: one's stop does not end another's search; searches abandoned by
    // their clients are stopped and the server answers at once.
    const QJsonObject all{{"startTimestamp", double(kSeedStartMs)},
                          {"endTimestamp", double(kSeedStartMs + 4 * 3600 * 1000LL)},
                          {"locIDList", QJsonArray{"Loc1", "Loc2"}}};
    const int alone = int(http.call("startSearch", all, "").lines.size());
    const ServeAnswerPtr running = http.request("startSearch", all, "");
    http.call("stopSearch", QJsonObject(), "", 0);
    ServeConnection::wait(running);
    EXPECT_EQ(std::pair(int(running->lines.size()), running->code()), std::pair(alone, QString("0")));
    for (int i = 0; i < 30; ++i) {
        QTcpSocket gone;
        gone.connectToHost(QHostAddress::LocalHost, serve.port());
        gone.write(rawRequest(serve, "POST /request", envelope("startSearch", all)));
        gone.waitForBytesWritten(scaledMs(5000));
        gone.waitForReadyRead(50);
    }
    EXPECT_GT(http.call("startSearch", all, "fresh").lines.size(), 1);

    // Locations listed 1,500 times each are searched once: the same sightings as listing them once.
    QJsonObject reId = all;
    for (const QJsonObject& line : http.call("startSearch", all).lines) {
        const QJsonValue feature = line["payload"].toObject()["feature"];
        reId["feature"] = feature.isArray() ? feature : reId["feature"];
    }
    const int once = int(http.call("startReIdSearch", reId).lines.size());
    QJsonArray many;
    for (int i = 0; i < 3000; ++i) {
        many.append(i % 2 ? "Loc1" : "Loc2");
    }
    reId["locIDList"] = many;
    const int repeated = int(http.call("startReIdSearch", reId).lines.size());
    EXPECT_TRUE(once > 1 && repeated == once) << once << " " << repeated;

    // A value with a line of its own in it stays on its line in the log.
    const QString forged = "x\n2026-01-01 00:00:00.000 FATAL forged";
    http.call("addCaseWithItem",
              QJsonObject{{"caseName", forged},
                          {"caseItem", QJsonObject{{"nodeID", forged + "/Cam"}, {"needBookmark", true}}}});
    QJsonArray after = http.call("getCaseList", QJsonObject()).payload().toArray();
    ASSERT_TRUE(serve.stop());
    QFile logFile(log);
    const QByteArray logged = logFile.open(QIODevice::ReadOnly) ? logFile.readAll() : QByteArray();
    EXPECT_TRUE(logged.contains("\\n2026-01-01 00:00:00.000 FATAL forged") &&
                !logged.contains("\n2026-01-01 00:00:00.000 FATAL"))
        << logged.constData();
    // Only the case with the forged name may be new; the vault's file is its owner's only.
    for (qsizetype i = after.size() - 1; i >= 0; --i) {
        after[i].toObject()["caseName"] == forged ? after.removeAt(i) : void();
    }
    EXPECT_TRUE(before.toArray().size() == 1 && QJsonValue(after) == before)
        << QJsonDocument(after).toJson().constData();
    EXPECT_EQ(QFile::permissions(vault),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
}
