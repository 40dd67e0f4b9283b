// `delvix-host serve` against what a hostile web page, local user or API client does: each row a
// request or a way of holding a connection, and the answer it must get. The vault and the data
// folder must be as they were afterwards, and the log free of forged lines.

#include "ServeProcess.h"

#include <gtest/gtest.h>

namespace {

// What came back on a fresh connection once the server closed it; "open" if it held it longer.
QByteArray exchange(quint16 port, const QByteArray& bytes)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    socket.write(bytes);
    QByteArray text;
    for (int i = 0; i < scaledMs(45000) / 100 && socket.state() != QAbstractSocket::UnconnectedState; ++i) {
        socket.waitForReadyRead(100);
        text += socket.readAll();
    }
    return socket.state() == QAbstractSocket::UnconnectedState ? text + socket.readAll() : "open";
}

} // namespace

TEST(HostileClients, AreRefusedBoundedAndKeptApartAndLeaveTheVaultAsItWas)
{
    QTemporaryDir data, outside;
    const auto ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;
    ASSERT_EQ(
        runHost({"seed", "--data", data.path(), "--objects", "2000", "--locations", "2"}, 120000).second, 0);
    ASSERT_TRUE(QFile::link(outside.path(), data.filePath("out")));
    const QString log = data.filePath("log.txt");
    qputenv("WEMLO_LOG_FILE", log.toLocal8Bit());
    ServeProcess serve;
    ASSERT_TRUE(writeFile(data.filePath("serve-token.new"), "left by a crash\n")); // not in the way
    // A shorter longest wait than the default (30 s), the same rules. The idle time stays the default
    // 10 s: on a busy machine opening the 300 idle connections below took more than 4 s, and the
    // first ones were let go before the last arrived.
    const bool started = serve.start(data.path(), {"--max-wait", "2"});
    qunsetenv("WEMLO_LOG_FILE");
    ASSERT_TRUE(started);
    const QString tokenFile = data.filePath("serve-token");
    EXPECT_TRUE(readFile(tokenFile).trimmed() == serve.token() && QFile::permissions(tokenFile) == ownerOnly);
    ServeConnection& http = serve.http();
    http.call("addCaseWithItem",
              QJsonObject{{"caseName", "Kept"}, {"caseItem", QJsonObject{{"nodeID", "cam1"}}}});
    const QByteArray package = http.call("exportCase", 1).payload()["name"].toString().toUtf8();
    ASSERT_TRUE(QFile::link(tokenFile, data.filePath("database/PluginDelvix/exports/token")));
    const QJsonValue before = http.call("getCaseList", QJsonObject()).payload();

    // Searches of clients that read little: the writer pauses while the server answers others, a
    // client's fifth open search gets 429 at once, a search whose connection closes or reads nothing
    // for the idle time is stopped, and a stop reaches the searches of its client only.
    const QJsonObject all = searchParams({"Loc1", "Loc2"}, kSeedStartMs, kSeedStartMs + kSeedSpanMs);
    const int alone = int(http.call("startSearch", all, "").lines.size());
    const auto searchBytes = [&](const QString& client) {
        const QJsonObject envelope{{"command", "startSearch"}, {"client", client}, {"params", all}};
        return rawRequest(serve, "POST /request", QJsonDocument(envelope).toJson(QJsonDocument::Compact));
    };
    const auto openAnswers = [&]() {
        const QByteArray answer = exchange(serve.port(), rawRequest(serve, "GET /host/memory"));
        return QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4))["openAnswers"].toInt(-1);
    };
    const auto openIs = [&](int count) { return waitFor([&]() { return openAnswers() == count; }, 15000); };
    const auto readUntil = [](QTcpSocket& socket, const char* text) {
        QByteArray got;
        waitFor([&]() { return (got += socket.readAll()).contains(text); }, 60000);
        return got;
    };
    // A client that reads nothing of its search: the writer pauses, the server answers others (the
    // rows below), and after the idle time the connection is taken for gone and the search stopped.
    const int base = openAnswers();
    std::unique_ptr<QTcpSocket> mute = slowReader(serve.port(), searchBytes("idle"));
    readUntil(*mute, R"("final":false)");
    EXPECT_TRUE(http.call("getCaseList", QJsonObject()).code() == "0" && openAnswers() == base + 1);

    const auto post = [&](const char* path, const QByteArray& body, const QList<QByteArray>& changes = {}) {
        return rawRequest(serve, QByteArray("POST ") + path, body, changes);
    };
    const QByteArray evil = "Origin: https://evil.example", plain = "Content-Type: text/plain";
    const auto headOf = [&](int size) { // a health request whose head is `size` bytes long
        QByteArray bytes = rawRequest(serve, "GET /health", {}, {"Authorization:"});
        const int pad = size - int(bytes.indexOf("\r\n\r\n")) - 5;
        return bytes.replace("\r\n\r\n", "\r\nX: " + QByteArray(pad, 'a') + "\r\n\r\n");
    };
    const std::tuple<const char*, QByteArray, QByteArray> rows[] = {
        // clang-format off
        {"a cross-site form deleting a case", post("/deleteCase", "1", {evil, plain, "Authorization:"}), "403"},
        {"no token", post("/deleteCase", "1", {"Authorization:"}), "401"},
        {"another site, with the token", post("/deleteCase", "1", {evil}), "403"},
        {"text/plain, with the token", post("/deleteCase", "1", {plain}), "415"},
        {"a wrong token", post("/deleteCase", "1", {"Authorization: Bearer " + QByteArray(43, 'A')}), "401"},
        {"a second credential", post("/deleteCase", "1").replace("\r\n\r\n", "\r\nAuthorization: Bearer x\r\n\r\n"), "400"},
        {"a rebound host name", post("/getCaseList", "{}", {"Host: rebind.evil.example"}), "403"},
        {"a rebound host name, the page", rawRequest(serve, "GET /", {}, {"Host: rebind.evil.example"}), "403"},
        {"the vault above the data folder", post("/host/databasePath", R"({"path":"../../elsewhere"})"), "400"},
        {"the vault through a link", post("/host/databasePath", R"({"path":"out/db"})"), "400"},
        {"a package", rawRequest(serve, "GET /host/exports/" + package), "200"},
        {"a package, without a token", rawRequest(serve, "GET /host/exports/" + package, {}, {"Authorization:"}), "401"},
        {"the signing key by the packages", rawRequest(serve, "GET /host/exports/../CaseSigning.key"), "404"},
        {"the token by a link among the packages", rawRequest(serve, "GET /host/exports/token"), "404"},
        {"a parameter that is no JSON", post("/getCaseList", "{\"a\""), "400"},
        {"an envelope that is no object", post("/request", "[1]"), "400"},
        {"the vault nowhere", post("/host/databasePath", "{}"), "400"},
        {"the vault where it is", post("/host/databasePath", R"({"path":"database"})"), "200"},
        {"a 150 MB body", post("/getCaseList", QByteArray(65536, ' '), {"Content-Length: 157286400"}), "413"},
        {"a length that is no number", post("/getCaseList", "{}", {"Content-Length: 2x"}), "400 malformed request\n"},
        {"a chunked body", post("/getCaseList", "0\r\n\r\n", {"Transfer-Encoding: chunked"}), "411 send the body with a Content-Length\n"},
        {"a name too long", post("/host/databasePath", "{\"path\":\"" + QByteArray(300, 'x') + "\"}"), "400"},
        {"a header line never ended", "GET /health HTTP/1.1\r\nX-Long: " + QByteArray(20000, 'a'), "431"},
        {"a head of 16 KiB", headOf(16384), "200"},
        {"a harmless header twice", headOf(100).replace("\r\nX:", "\r\nX: b\r\nX:"), "200"},
        {"a head of 16 KiB and a byte", headOf(16385), "431"},
        {"wait 3600 on a stop (ends at the longest wait)", post("/request", R"({"command":"stopSearch","wait":3600})"), "200"},
        {"the health, without a token", rawRequest(serve, "GET /health", {}, {"Authorization:"}), "200"},
        // clang-format on
    };
    for (const auto& [what, bytes, expected] : rows) { // the status, and the reason where one is given
        const QByteArray answer = exchange(serve.port(), bytes);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 " + expected.left(3)) && answer.endsWith(expected.mid(4)))
            << what << ": " << answer.left(300).constData();
    }
    EXPECT_TRUE(openIs(base)) << "the client that read nothing for the idle time holds its search";
    EXPECT_TRUE(QDir(outside.path()).isEmpty() && !QFileInfo::exists(data.filePath("../elsewhere")));

    // Connections that send half a header, 130 from 127.0.0.1, 127 from .2, 3 from .3: those beyond
    // the cap per peer (128), then beyond the server's (256), are refused at once, the others closed
    // when idle; then the server answers again.
    const auto peerOf = [](size_t i) { return int(i >= 130) + int(i >= 257); };
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    std::generate_n(std::back_inserter(idle), 260, [&]() {
        return slowReader(serve.port(), "GET /health HTTP/1.1\r\nHost: 127", peerOf(idle.size()));
    });
    int closed = 0;
    std::array<int, 3> refused{};
    for (size_t i = 0; i < idle.size(); ++i) {
        closed += idle[i]->state() == QAbstractSocket::UnconnectedState ||
                  idle[i]->waitForDisconnected(scaledMs(30000));
        refused[peerOf(i)] += idle[i]->readAll().startsWith("HTTP/1.1 503");
    }
    EXPECT_EQ(std::pair(closed, refused), std::pair(260, std::array{2, 0, 2}));
    EXPECT_TRUE(exchange(serve.port(), rawRequest(serve, "GET /health")).startsWith("HTTP/1.1 200"));

    // A client's fifth open search: its first waits for room, the others behind it.
    std::vector<std::unique_ptr<QTcpSocket>> greedy;
    std::generate_n(std::back_inserter(greedy), 4,
                    [&]() { return slowReader(serve.port(), searchBytes("greedy")); });
    ASSERT_TRUE(openIs(base + 4));
    const QByteArray fifth = exchange(serve.port(), searchBytes("greedy"));
    EXPECT_TRUE(fifth.startsWith("HTTP/1.1 429") && fifth.contains("has 4 searches open")) << fifth.data();
    greedy.clear();
    EXPECT_TRUE(openIs(base));
    // Closed once its first hits came, while the search still runs.
    std::unique_ptr<QTcpSocket> leaver = slowReader(serve.port(), searchBytes("leaver"));
    readUntil(*leaver, R"("final":false)");
    EXPECT_EQ(openAnswers(), base + 1);
    leaver->abort();
    EXPECT_TRUE(openIs(base) && int(http.call("startSearch", all).lines.size()) == alone);
    // A stop comes while a search runs, held by its slow reader: a nameless client's stop leaves
    // another nameless search whole; a named client's stop reaches its search on another connection.
    for (const QString name : {"", "named"}) {
        std::unique_ptr<QTcpSocket> held = slowReader(serve.port(), searchBytes(name));
        QByteArray got = readUntil(*held, R"("final":false)");
        http.call("stopSearch", QJsonObject(), name, 0);
        EXPECT_TRUE(!name.isEmpty() || openAnswers() == base + 1); // the other search still runs
        got += readUntil(*held, R"("final":true)");
        const int hits = int(got.count(R"("final":false)"));
        EXPECT_TRUE(got.contains(R"("final":true,"code":"0")") &&
                    (name.isEmpty() ? hits == alone - 1 : hits < alone / 2))
            << qPrintable(name) << ": " << hits << " of " << alone - 1;
    }
    // Locations listed 1,500 times each are searched once: the same sightings as listing them once.
    QJsonObject reId = all;
    for (const QJsonObject& line : http.call("startSearch", all).lines) {
        reId["feature"] = line["payload"]["feature"].isArray() ? line["payload"]["feature"] : reId["feature"];
    }
    const int once = int(http.call("startReIdSearch", reId).lines.size());
    reId["locIDList"] =
        QJsonArray::fromStringList(QString("Loc2,Loc1,").repeated(1500).chopped(1).split(','));
    const int repeated = int(http.call("startReIdSearch", reId).lines.size());
    EXPECT_TRUE(once > 1 && repeated == once) << once << " " << repeated;

    // A value with a line of its own in it stays on its line in the log.
    const QString forged = "x\n2026-01-01 00:00:00.000 FATAL forged";
    http.call("addCaseWithItem",
              QJsonObject{{"caseName", forged},
                          {"caseItem", QJsonObject{{"nodeID", forged + "/Cam"}, {"needBookmark", true}}}});
    const QJsonArray after = http.call("getCaseList", QJsonObject()).payload().toArray();
    ASSERT_TRUE(serve.stop());
    const QByteArray logged = readFile(log);
    EXPECT_TRUE(logged.contains("\\n2026-01-01 00:00:00.000 FATAL forged") &&
                !logged.contains("\n2026-01-01 00:00:00.000 FATAL"))
        << logged.constData();
    // The case made before is as it was, and only the forged one may be new; the vault is its owner's.
    EXPECT_TRUE(after.size() <= 2 && after.contains(before.toArray().first()))
        << QJsonDocument(after).toJson().data();
    EXPECT_EQ(QFile::permissions(data.filePath("database/PluginDelvix/CaseVault.db")), ownerOnly);
}
