// The small platform pieces. The HTTP client against simulated cameras on loopback: every way a call
// can end, each completed once on the owner thread, and the objects a camera answers for a window
// (fetching through access tokens, TLS and channels end to end is the camera synchronisation's
// integration test). The in-process host: the plug-in module loads (a missing one is refused),
// requests run on request threads, the plug-in manager connects plug-in signals, and the relay
// reaches the servers in host.json. The configuration-server simulator: site files, answers in
// parts, connection states, every callback from its own thread (site changes and ingest are followed
// end to end by the camera directory's integration test). The XML converter (tree shape, refusal of
// malformed or hostile input), access tokens (both sides run the same derivation; foreign, tampered
// or late tokens are refused) and the log library.
#include "BookmarkPlugin.h"
#include "BraskHttpClient.h"
#include "CameraSimulator.h"
#include "CertificatePins.h"
#include "Faults.h"
#include "NovirConfigServer.h"
#include "PluginHost.h"
#include "Quellon.h"
#include "ReplyRecorder.h"
#include "TestFiles.h"
#include "WemloLogUtl.h"
#include "Zelto.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSettings>
#include <QTcpServer>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

using namespace Qt::StringLiterals;
using Error = QNetworkReply::NetworkError;
using NSNovirTunnelClient::ConfigServer;
using NSNovirTunnelClient::LocationServer;

namespace {

struct Outcome
{
    bool accepted = false, abandoned = false; // accepted: what Get returned
    int calls = 0;
    Error error = QNetworkReply::UnknownNetworkError;
    QByteArray body;
    QThread* thread = nullptr;
};

QString window(qint64 start, qint64 end, const QString& prefix = u"/VCA"_s)
{
    return u"%1/Data/DB/ObjectMeta?StartTime=%2&EndTime=%3&Info=127"_s.arg(prefix).arg(start).arg(end);
}

QJsonArray objects(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object().value(u"ObjectMetaInfo"_s).toArray();
}

struct HttpCamerasTest : ::testing::Test
{
    void SetUp() override
    {
        // name, port, user, password, protected, channels, SSL, digest, objects per minute
        ASSERT_TRUE(m_cameras.start({{"door", 0, "admin", "admin", false, 1, false, false, 50},
                                     {"hall", 0, "admin", "admin", false, 1, false, false, 50},
                                     {"vault", 0, "admin", "admin", true, 1, false, false, 50},
                                     {"yard", 0, "admin", "admin", false, 2, false, false, 50},
                                     {"digest", 0, "admin", "admin", false, 1, false, true, 50},
                                     {"tls", 0, "admin", "admin", false, 1, true, false, 50}}));
    }

    // Starts a GET to a camera ("closed": a port nobody listens on; an unknown name: port 0).
    std::shared_ptr<Outcome> get(BraskHttpClient& client, const QString& camera, const QString& path,
                                 const QString& password = u"admin"_s, unsigned int timeoutMs = 10000,
                                 const QString& user = u"admin"_s)
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const quint16 port = camera == u"closed"_s ? probe.serverPort() : m_cameras.port(camera);
        probe.close();
        auto out = std::make_shared<Outcome>();
        out->accepted = client.Get(
            u"127.0.0.1"_s, path, port, camera == u"tls"_s, user, password,
            [out](Error error, const QByteArray&, const QByteArray& body, bool abandoned) {
                *out = {out->accepted, abandoned, out->calls + 1, error, body, QThread::currentThread()};
            },
            timeoutMs, {});
        EXPECT_EQ(out->calls, 0) << "completed inside Get";
        return out;
    }
    QByteArray fetch(BraskHttpClient& client, const QString& path, const QString& camera = u"hall"_s)
    {
        auto outcome = get(client, camera, path, u"admin"_s, 0); // 0: no time limit
        EXPECT_TRUE(waitFor([&] { return outcome->calls > 0; })) << qPrintable(path);
        return outcome->body;
    }

    CameraSimulator m_cameras;
};

class PathReceiver : public QObject
{
    Q_OBJECT
public:
    QStringList paths;
    Q_SLOT void onServerDatabasePathChanged(const QString& path) { paths << path; }
};

// The texts at `path` (element names split by '/') of an answer, every occurrence of every step.
QStringList valuesAt(const QString& xml, const QString& path)
{
    QVariantList nodes{Quellon().parse(xml)};
    for (const QString& step : path.split(u'/')) {
        for (const QVariant& node : std::exchange(nodes, {})) {
            nodes += Quellon::transContentAsList(node.toMap().value(step));
        }
    }
    return QVariant(nodes).toStringList();
}

// What the server called back: "connect:<type>=<up>" or "<cmd>:<success>:<retCode>:<finish>", and texts.
struct Calls
{
    QMutex mutex;
    QStringList log, texts;
    QSet<QString> threads; // the names of the threads the calls came from
    void add(const QString& entry, const QString& text = {})
    {
        QMutexLocker lock(&mutex);
        log << entry, texts << text, threads << QThread::currentThread()->objectName();
    }
    bool has(const QString& entry)
    {
        QMutexLocker lock(&mutex);
        return log.contains(entry);
    }
};

// One side of a token exchange, on a clock of the test's.
struct Side
{
    std::atomic<int64_t> now{1'700'000'010}; // the first second of a 30 s step
    std::unique_ptr<Zelto::IProtectedAPIMgr> manager;

    explicit Side(const std::string& pairToken, int tolerance = 1, int step = 30)
        : manager(Zelto::CreateProtectedAPIManager({{}, step, tolerance, [this] { return now.load(); }}))
    {
        manager->SetPairToken(pairToken.data(), pairToken.size(), true);
    }
    bool accepts(const std::string& token) const { return manager->VerifyAccessToken(token); }
};

} // namespace

TEST_F(HttpCamerasTest, EveryCallEndsOnceOnTheOwnerThreadWithQtsCode)
{
    const QString w = window(1000, 1060);
    // camera, path, what is changed of the client or the camera for this call, the error
    const std::tuple<const char*, QString, std::string, Error> rows[] = {
        {"door", w, "", QNetworkReply::NoError},
        {"door", w, "wrong password", QNetworkReply::AuthenticationRequiredError},
        {"digest", w, "", QNetworkReply::NoError},
        {"digest", w, "wrong password", QNetworkReply::AuthenticationRequiredError},
        {"digest", w, "wrong user", QNetworkReply::AuthenticationRequiredError},
        {"tls", w, "", QNetworkReply::NoError}, // self-signed, on loopback
        {"tls", w, "verifying", QNetworkReply::SslHandshakeFailedError},
        {"tls", w, "pinned", QNetworkReply::NoError}, // trusted on first use, and pinned
        {"tls", w, "pinned, then changed", QNetworkReply::SslHandshakeFailedError},
        {"door", u"/VCA/nothing/here"_s, "", QNetworkReply::ContentNotFoundError},
        {"vault", w, "", QNetworkReply::ContentAccessDenied}, // no access token
        {"yard", window(1000, 1060, u"/VCA/c1"_s), "", QNetworkReply::NoError},
        {"yard", window(1000, 1060, u"/VCA/c2"_s), "", QNetworkReply::ContentNotFoundError},
        {"door", window(1000, 1060, u"/VCA/c0"_s), "", QNetworkReply::ContentNotFoundError},
        {"door", window(1060, 1000), "", QNetworkReply::ProtocolInvalidOperationError},
        {"door", w, "failing", QNetworkReply::InternalServerError},
        {"door", w, "malformed", QNetworkReply::NoError},
        {"door", w, "small limit", QNetworkReply::UnknownContentError},
        {"door", w, "streaming, small limit", QNetworkReply::UnknownContentError}, // cut at once
        {"door", w, "slow", QNetworkReply::TimeoutError}, // silent for longer than the limit
        {"door", w, "streaming", QNetworkReply::NoError}, // slower than the limit, never silent as long
        {"closed", w, "", QNetworkReply::ConnectionRefusedError},
        {"none", w, "", QNetworkReply::ProtocolInvalidOperationError}, // port 0
    };
    std::vector<std::unique_ptr<BraskHttpClient>> clients; // kept, so a second completion would show
    std::vector<std::shared_ptr<Outcome>> outcomes;
    QTemporaryDir pinDir;
    const QString pinFile = pinDir.filePath(u"pins"_s);
    auto pins = std::make_shared<CertificatePins>(pinFile);
    QStringList logged;
    const BraskHttpClient::Options defaults;
    for (const auto& [camera, path, change, error] : rows) {
        if (change == "pinned, then changed") { // the camera showed another certificate when it was pinned
            const QByteArray line = readFile(pinFile).simplified();
            ASSERT_TRUE(writeFile(pinFile, line.left(line.indexOf(' ') + 1) + QByteArray(64, 'e') + '\n'));
        }
        const bool small = change.find("small limit") != std::string::npos;
        clients.push_back(std::make_unique<BraskHttpClient>(BraskHttpClient::Options{
            change != "verifying", change.rfind("pinned", 0) == 0 ? pins : nullptr,
            [&logged](const QString& line) { logged << line; }, small ? 1000 : defaults.maxBodyBytes}));
        m_cameras.setFailing("door", change == "failing");
        m_cameras.setMalformed("door", change == "malformed");
        const bool slow = change == "slow", streaming = change.rfind("streaming", 0) == 0;
        // Slow answers come later than any wait, so that only the client's time limit ends the call.
        m_cameras.setSlow("door", slow ? scaledMs(60000) : streaming ? scaledMs(100) : 0, streaming);
        m_cameras.clearServedRequests();
        const int limitMs = slow ? scaledMs(200) : streaming ? scaledMs(500) : 10000;
        const auto out = outcomes.emplace_back(
            get(*clients.back(), camera, path, change == "wrong password" ? u"x"_s : u"admin"_s,
                unsigned(limitMs), change == "wrong user" ? u"x"_s : u"admin"_s));
        ASSERT_TRUE(waitFor([&] { return out->calls > 0; }));
        // An abandoned call has no body; with a wrong password one challenge is answered, the second
        // ends the call.
        const bool abandoned = slow || small, malformed = change == "malformed";
        EXPECT_EQ(std::tuple(out->error, out->abandoned, out->accepted,
                             out->abandoned ? out->body.isEmpty() : !objects(out->body).isEmpty(),
                             change.rfind("wrong", 0) == 0 ? m_cameras.servedRequests().size() : 2),
                  std::tuple(error, abandoned, camera != std::string("none"),
                             abandoned || (error == QNetworkReply::NoError && !malformed), 2))
            << camera << " " << path.toStdString() << " " << change;
    }
    for (size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_TRUE(outcomes[i]->calls == 1 && outcomes[i]->thread == QThread::currentThread() &&
                    clients[i]->outstandingCount() == 0)
            << i;
    }
    const QRegularExpression refusal(u"^camera 127.0.0.1:\\d+ shows certificate SHA-256 [0-9a-f]{64}, "
                                     u"not the one pinned for it \\(e{64}\\); refused"_s);
    EXPECT_TRUE(logged.size() == 1 && refusal.match(logged.value(0)).hasMatch())
        << qPrintable(logged.join(u'\n'));
    QString local; // TLS may trust a self-signed certificate on the local network only
    for (auto h : {"192.168.3.7", "172.20.0.1", "fe80::1", "LOCALHOST", "172.32.0.1", "8.8.8.8", "a.com"}) {
        local += BraskHttpClient::isLocalNetworkHost(QLatin1String(h)) ? u'y' : u'n';
    }
    EXPECT_EQ(local, u"yyyynnn"_s);
}

TEST_F(HttpCamerasTest, DestroyingTheClientCancelsRunningAndQueuedCallsAndOtherThreadsCallsEndOnItsThread)
{
    auto client = std::make_unique<BraskHttpClient>();
    std::shared_ptr<Outcome> other;
    std::thread([&] { other = get(*client, "door", window(1000, 1060)); }).join();
    ASSERT_TRUE(waitFor([&] { return other->calls > 0; }));
    EXPECT_EQ(std::pair(other->error, other->thread),
              std::pair(QNetworkReply::NoError, QThread::currentThread()));

    m_cameras.setSlow("door", scaledMs(5000));
    auto running = get(*client, "door", window(1000, 1060));
    ASSERT_TRUE(waitFor([&] { return client->outstandingCount() == 1; })); // under way
    auto queued = get(*client, "door", window(1000, 1060)); // not started before the client goes
    client.reset();
    for (const auto& outcome : {running, queued}) {
        EXPECT_EQ(std::tuple(outcome->calls, outcome->error, outcome->abandoned),
                  std::tuple(1, QNetworkReply::OperationCanceledError, true));
    }
}

// A closed client library calls Get through the first slot of the virtual table.
TEST(BraskHttpClient, GetIsTheFirstVirtualSlot)
{
    const auto get = &IBraskHTTPClient::Get;
    std::uintptr_t slot = 0;
    std::memcpy(&slot, &get, sizeof slot);
    EXPECT_EQ(slot, 1u); // the Itanium C++ ABI's pointer to a virtual member: 1 + its byte offset
}

TEST_F(HttpCamerasTest, AnswersHoldTheWindowsObjectsTheSameEachTimeWithAThumbnail)
{
    BraskHttpClient client;
    const qint64 from = 1'700'000'000, to = from + 180;
    const QByteArray body = fetch(client, window(from, to));
    EXPECT_EQ(fetch(client, window(from, to)), body);
    const QJsonArray list = objects(body);
    const ObjectGenerator& generator = m_cameras.generator();
    EXPECT_EQ(std::tuple(list.size(), generator.objectCount(u"hall"_s, from, to, 50)), std::tuple(150, 150));
    int inMiddleMinute = 0;
    const AttributeVocabulary vocabulary = AttributeVocabulary::defaults();
    for (int i = 0; i < list.size(); ++i) {
        const qint64 start = list[i]["StartTime"].toInteger(),
                     length = list[i]["EndTime"].toInteger() - start;
        EXPECT_TRUE(start >= from && start < to && length >= 2 && length < 22 &&
                    list[i]["ID"].toInteger() >> 8 == start && list[i]["Trajectory"].toArray().size() == 4)
            << start;
        inMiddleMinute += start >= from + 60 && start < from + 120 ? 1 : 0;
        // An object is its identity: a person or a vehicle with its attributes, a walk inside the picture
        // and a body feature of unit length about 0.9 from the identity's own.
        const int identity = generator.identityOf(u"hall"_s, from, to, 50, i);
        const QJsonObject attributes = list[i]["Attributes"].toObject();
        const bool person = list[i]["ObjectType"] == u"Human"_s;
        const QString plate = attributes["PlateNumber"].toString();
        EXPECT_TRUE(person == generator.isPerson(identity) && person == attributes.contains("Gender") &&
                    (person || (QRegularExpression("^[A-Z]{3}[1-9]\\d\\d$").match(plate).hasMatch() &&
                                list[i]["LicensePlateThumbnail"][0]["PlateNumber"] == plate)) &&
                    (person || !list[i].toObject().contains("FaceThumbnail")))
            << i;
        for (const QJsonValue point : list[i]["Trajectory"].toArray()) {
            EXPECT_TRUE(point["x"].toDouble() >= 0 && point["x"].toDouble() <= 1 &&
                        point["y"].toDouble() >= 0 && point["y"].toDouble() <= 1);
        }
        const QJsonValue thumbnail = list[i]["Thumbnail"][0];
        const QJsonArray feature = thumbnail["feature"].toArray();
        const QVector<float> base = generator.baseFeature(identity);
        double norm = 0, similarity = 0;
        for (int k = 0; k < feature.size(); ++k) {
            similarity += feature[k].toDouble() * base.value(k);
            norm += feature[k].toDouble() * feature[k].toDouble();
        }
        EXPECT_TRUE(std::abs(norm - 1) < 1e-3 && similarity > 0.85 && similarity < 0.98 &&
                    feature.size() == ObjectGenerator::kFeatureLength)
            << norm << " " << similarity << " " << feature.size();
        // A real 8x16 PNG of one colour with a band at half its brightness across rows 8 and 9.
        QImage image;
        ASSERT_TRUE(
            image.loadFromData(QByteArray::fromBase64(thumbnail["image"].toString().toLatin1()), "PNG"));
        const QRgb plain = image.pixel(0, 0), band = image.pixel(7, 9);
        EXPECT_TRUE(image.size() == QSize(8, 16) && image.pixel(7, 7) == plain &&
                    image.pixel(0, 10) == plain && image.pixel(0, 8) == band &&
                    qRgb(qRed(plain) / 2, qGreen(plain) / 2, qBlue(plain) / 2) == band);
        // Codes the site's vocabulary can put in words, one to a list.
        for (const QString& name : person ? QStringList{"Gender", "Accessories", "UpperColor", "LowerColor"}
                                          : QStringList{"Type", "Color"}) {
            const QJsonValue code = attributes[name].isArray() ? attributes[name][0] : attributes[name];
            EXPECT_TRUE(code.isDouble() && code.toInt() >= 0 && code.toInt() < vocabulary.size(name) &&
                        attributes[name].toArray().size() == (attributes[name].isArray() ? 1 : 0))
                << qPrintable(name);
        }
        EXPECT_TRUE(!person || vocabulary.words(u"Age"_s).contains(attributes["Age"].toString()));
    }
    EXPECT_EQ(objects(fetch(client, window(from + 60, from + 120))).size(), inMiddleMinute);
    EXPECT_EQ(fetch(client, window(from, from)), "{\"ObjectMetaInfo\":[]}"); // empty, not refused
    EXPECT_EQ(generator.identityOf(u"hall"_s, from, to, 50, int(list.size())), -1);
    QStringList issued; // a protected camera keeps the last 8 pair tokens it issued, however many are asked
    std::generate_n(std::back_inserter(issued), 9,
                    [&] { return fetch(client, u"/VCA/Secure/Token"_s, u"vault"_s); });
    EXPECT_EQ(m_cameras.issuedPairTokens(u"vault"_s), issued.mid(1));
    // The directory records the cameras would have at a configuration server, locations in order.
    QStringList records;
    for (auto [camera, channel] : {std::pair{"tls", -1}, {"yard", 0}, {"none", -1}}) {
        records << QJsonDocument(QJsonObject::fromVariantMap(m_cameras.directoryRecord(camera, channel)))
                       .toJson(QJsonDocument::Compact)
                       .replace(QByteArray::number(m_cameras.port(camera)), "P");
    }
    EXPECT_EQ(
        records.join(u'\n'),
        uR"({"DelvixProtect":false,"GroupID":1,"IP":"127.0.0.1","IsRecording":true,"Location":"Loc6",)"
        uR"("Name":"tls","Password":"61646d696e","Port":P,"UseSSL":true,"User":"admin"})"
        "\n"
        uR"({"DelvixProtect":false,"GroupID":1,"IP":"127.0.0.1","IsRecording":true,"Location":"Loc4",)"
        uR"("MultiChannelID":"0","Name":"yard-c0","Password":"61646d696e","Port":P,"UseSSL":false,"User":"admin"})"
        "\n{}"_s);
    // The cameras' own thread, named for debuggers, runs what it is given and is waited for. A camera
    // whose port is taken does not start, and says which one it is.
    QString thread, error;
    m_cameras.runOnCameraThread([&thread] { thread = QThread::currentThread()->objectName(); });
    CameraSimulator second;
    EXPECT_EQ((std::tuple{thread, second.start({{u"x"_s, 0}, {u"hall"_s, m_cameras.port(u"hall"_s)}}, &error),
                          error, second.port(u"x"_s)}), // none of them is left listening
              std::tuple(u"camera simulator"_s, false,
                         u"camera hall cannot listen on 127.0.0.1:%1"_s.arg(m_cameras.port(u"hall"_s)), 0));
}

TEST(PluginHost, RefusesAMissingModuleRunsRequestsOnRequestThreadsConnectsSignalsAndRelays)
{
    QTemporaryDir data;
    ASSERT_TRUE(writeFile(data.filePath(u"host.json"_s), R"({"remoteServers": ["", "east"]})"));
    std::atomic<int> answers{0}; // outlives the host, whose plug-ins answer on threads of their own
    PluginHost host(data.path());
    QString error;
    EXPECT_FALSE(host.load(data.filePath(u"no.so"_s), &error) || host.plugin());
    EXPECT_TRUE(error.contains(u"not found"_s)) << qPrintable(error);
    ASSERT_TRUE(host.load(PLUGIN_MODULE_PATH, &error)) << qPrintable(error);
    EXPECT_EQ(host.plugin()->thread(), QThread::currentThread());
    // The store finds its installation directory, the data folder, through the settings.
    EXPECT_EQ(host.serverInfo().serverDatabasePath(), QDir(data.path()).filePath(u"database"_s));
    QSettings settings(QSettings::NativeFormat, QSettings::SystemScope, u"Quorvex, Inc."_s, u"NOVIR"_s);
    EXPECT_EQ(settings.value(u"Software/INSTALL_PATH"_s).toString(), QDir(data.path()).absolutePath());

    std::mutex mutex; // the standard condition variable: the sanitizer sees through its waits
    std::condition_variable fourIn;
    QList<QThread*> threads; // guarded by mutex: one per reply
    for (int i = 0; i < 40; ++i) {
        host.request(u"noSuchCommand"_s, i, {}, [&](bool final, const QString& code, auto&&...) {
            EXPECT_TRUE(final && code == u"commandNotSupportError"_s) << qPrintable(code);
            std::unique_lock lock(mutex);
            threads << QThread::currentThread();
            fourIn.notify_all(); // the first four replies wait for one another: four requests run at once
            fourIn.wait_for(lock, std::chrono::milliseconds(scaledMs(20000)),
                            [&] { return threads.size() >= 4; });
        });
    }
    host.waitForRequests();
    EXPECT_TRUE(threads.size() == 40 && !threads.contains(QThread::currentThread()) &&
                QSet(threads.begin(), threads.begin() + 4).size() == 4); // all replies are in
    host.unload();
    EXPECT_EQ(host.plugin(), nullptr);

    // The manager connects the host's own plug-ins' signals; the relay reaches the servers in host.json.
    const QString serverInfo = u"3CE573D25E0F455B8F75EDDC573E2B64"_s,
                  bookmarks = u"2F6394EE90434A7190D7511370AFAE17"_s;
    PathReceiver receiver;
    EXPECT_NE(host.GetPluginManager()->GetPluginObject(serverInfo), nullptr);
    const auto connectTo = [&](const QString& plugin) { // only a plug-in the manager knows is connected
        return host.GetPluginManager()->ConnectPluginSignal(
            plugin, "2serverDatabasePathChanged(const QString &)", &receiver,
            "1onServerDatabasePathChanged(const QString &)", 0);
    };
    EXPECT_TRUE(!connectTo(u"none"_s) && connectTo(serverInfo));
    host.serverInfo().setServerDatabasePath(u"/elsewhere"_s);
    host.serverInfo().setServerDatabasePath(u"/elsewhere"_s); // unchanged: no signal
    EXPECT_EQ(receiver.paths, QStringList{u"/elsewhere"_s});

    EXPECT_EQ(host.remoteBookmarkPlugin(QString()), nullptr); // an empty name names no server
    ASSERT_NE(host.remoteBookmarkPlugin(u"east"_s), nullptr);
    const auto answer = [&](bool success, QVariant, QString code, QString, bool final) {
        answers += success && final && code == u"0"_s ? 1 : 100; // 1 per answer that says stored
    };
    const QVariantMap bookmark{{u"CameraID"_s, u"cam-1"_s}};
    const auto relay = [&](const QString& plugin, const QString& to) { // no such server, no such plug-in
        return host.GetRelaySender()->RelayRequest(plugin, u"AddBookmark"_s, bookmark, false, to, answer);
    };
    EXPECT_TRUE(!relay(bookmarks, u"west"_s) && !relay(u"none"_s, u"east"_s) && relay(bookmarks, u"east"_s));
    ASSERT_TRUE(waitFor([&] { return answers > 0; }));
    EXPECT_EQ(std::tuple(answers.load(), host.remoteBookmarkPlugin(u"east"_s)->bookmarks().size(),
                         host.bookmarkPlugin().bookmarks().size()),
              std::tuple(1, 1, 0));
}

// The journal: adds and deletes survive a restart, a line torn by a crash is dropped, a file
// in the older form (every bookmark by id) still loads, and an add it cannot keep is refused.
TEST(BookmarkPlugin, ChangesSurviveARestartATornLineAndTheOlderForm)
{
    QTemporaryDir data;
    const QString path = data.filePath(u"b/bookmarks.json"_s);
    const auto call = [](BookmarkPlugin& plugin, const char* method, const QVariantMap& request) {
        ReplyRecorder replies;
        QMetaObject::invokeMethod(&plugin, method, Q_ARG(QVariant, request), Q_ARG(RequestSenderInfo, {}),
                                  Q_ARG(HDLR_DO_REQUEST_CB, replies.callback()));
        EXPECT_TRUE(replies.waitFinal() && replies.last().thread == u"bookmarkPlugin"_s); // its own thread
        return replies.last().code + replies.last().payload.toMap().value(u"BookmarkID"_s).toString();
    };
    const auto ids = [&]() { return QStringList(BookmarkPlugin(path).bookmarks().keys()).join(u','); };
    QString kept;
    {
        BookmarkPlugin plugin(path);
        kept = call(plugin, "AddBookmark", {{u"CameraID"_s, u"cam-1"_s}}).mid(1);
        const QString gone = call(plugin, "AddBookmark", {{u"CameraID"_s, u"cam-2"_s}}).mid(1);
        EXPECT_EQ(call(plugin, "DeleteBookmark", {{u"BookmarkID"_s, gone}}), u"0"_s);
        // No camera, or a bookmark already gone: refused.
        EXPECT_EQ(call(plugin, "AddBookmark", {}) + call(plugin, "DeleteBookmark", {{u"BookmarkID"_s, gone}}),
                  u"-1-1"_s);
    }
    ASSERT_TRUE(writeFile(path, readFile(path) + "{\"add\":{\"BookmarkID\":\"torn\",\"Came"));
    EXPECT_EQ(ids() + u' ' + ids(), kept + u' ' + kept); // the rewritten journal reads the same
    EXPECT_EQ(readFile(path).count('\n'), 1);            // one line a bookmark
    ASSERT_TRUE(writeFile(path, "{\"old\": {\"BookmarkID\": \"old\"}}"));
    EXPECT_EQ(ids(), u"old"_s);
    // A journal that cannot be written: the add is refused, not acknowledged and then lost.
    ASSERT_TRUE(QFile::remove(path) && QDir().mkpath(path));
    BookmarkPlugin blocked(path);
    EXPECT_EQ(call(blocked, "AddBookmark", {{u"CameraID"_s, u"cam-3"_s}}), u"-1"_s);
}

TEST(NovirSite, SiteFilesAreReadBadOnesLeaveTheSiteAloneAndTheirWordsDriveTheCameras)
{
    NovirSite site;
    QString error;
    const QTemporaryDir dir; // read from a file, as serve and the directory command read them
    const QString file = dir.filePath("site.json");
    const auto read = [&](auto s) { return writeFile(file, s) && NovirSite::fromFile(file, &site, &error); };
    ASSERT_TRUE(read(R"({"serverId":"s9","partSize":2,"cameras":[{"name":"A","port":1234,"useSSL":true,
        "httpsPort":4443,"password":"pw","protected":true,"channels":3,"channel":2,"location":"Loc5",
        "groupId":4,"live":false,"online":false},{"name":"B"}]})"))
        << qPrintable(error);
    const NovirCamera a = site.cameras.value(0);
    EXPECT_EQ(std::tuple(site.cameras.size(), site.serverId, site.partSize, a.port, a.useSsl, a.httpsPort,
                         a.password, a.protectCap, a.channelCount, a.channel, a.location, a.groupId, a.live,
                         a.online),
              std::tuple(2, u"s9"_s, 2, 1234, true, 4443, u"pw"_s, true, 3, 2, u"Loc5"_s, 4, false, false));
    const NovirCamera b = site.cameras.value(1); // every key left out: the defaults
    EXPECT_EQ(std::tuple(b.ip, b.port, b.useSsl, b.httpsPort, b.recordCap, b.protectCap, b.channelCount,
                         b.channel, b.location, b.groupId, b.live, b.online, site.prettyXml),
              std::tuple(u"127.0.0.1"_s, 80, false, 0, true, false, 1, 1, QString(), 1, true, true, false));
    const std::pair<const char*, const char*> bad[] = {
        // each refused with its own reason
        // clang-format off
        {"[]", "not a JSON object: no error occurred"},
        {R"({"cameras":{}})", "\"cameras\" must be a list"},
        {R"({"cameras":[1]})", "camera 0: not an object"},
        {R"({"serverId":"","cameras":[]})", "\"serverId\" must be a non-empty text"},
        {R"({"prettyXml":1,"cameras":[]})", "\"prettyXml\" must be true or false"},
        {R"({"cameras":[{"port":80}]})", "camera 0: \"name\" is required"},
        {R"({"cameras":[{"name":5,"ip":"h"}]})", "camera 0: \"name\" must be a text"},
        {R"({"cameras":[{"name":"A","port":70000}]})", "camera 0: \"port\" must be a whole number from 1 to 65535"},
        {R"({"cameras":[{"name":"A","groupId":"7"}]})", "camera 0: \"groupId\" must be a whole number from 0 to 1073741824"},
        {R"({"cameras":[{"name":"A","live":1}]})", "camera 0: \"live\" must be true or false"},
        {R"({"cameras":[{"name":"A","hat":1}]})", "camera 0: unknown key \"hat\""},
        {R"({"cameras":[{"name":"A"},{"name":"A"}]})", "camera 1: name \"A\" used twice"},
        {R"({"partSize":0,"cameras":[]})", "\"partSize\" must be a whole number of at least 1"},
        {R"({"vocabulary":{"Hat":["x"]},"cameras":[]})", "vocabulary: unknown attribute \"Hat\" (known: Age, Gender, Accessories, UpperColor, LowerColor, Type, Color)"},
        {R"({"vocabulary":{"Type":[]},"cameras":[]})", "vocabulary: \"Type\" must be a non-empty list of non-empty texts"},
        {R"({"vocabulary":{"Type":["car",""]},"cameras":[]})", "vocabulary: \"Type\" must be a non-empty list of non-empty texts"},
        {R"({"vocabulary":[],"cameras":[]})", "\"vocabulary\" must be an object of word lists"},
        // clang-format on
    };
    for (const auto& [json, why] : bad) {
        EXPECT_FALSE(read(json) || site.serverId != u"s9"_s) << json;
        EXPECT_EQ(error, file + ": " + why);
    }
    NovirCamera odd; // texts are escaped
    odd.name = u"A<&>B"_s, odd.location = u"Loc1"_s;
    EXPECT_EQ(valuesAt(NovirSite::nodeInfoXml({odd}), u"NodeInfo/Cameras/Cam/Name"_s) +
                  valuesAt(NovirSite::locationsXml({odd}), u"LocRecs/LocList/Loc/Alias"_s),
              (QStringList{odd.name, odd.name}));
    EXPECT_EQ(NovirSite::indentedXml(uR"(<a x="1"><b>t&amp;</b><c/></a>)"_s).toStdString(),
              "<a x=\"1\">\n  <b>\n    t&amp;\n  </b>\n  <c>\n  </c>\n</a>"); // a line a tag and a text

    // A site's own words replace the built-in ones attribute by attribute, and its cameras then make
    // only codes those words cover (and ages that are its words, quotes and all).
    ASSERT_TRUE(
        read(R"({"cameras":[],"vocabulary":{"Type":["car","lorry","tractor"],"Age":["kid","\"old\""]}})"))
        << qPrintable(error);
    const AttributeVocabulary& words = site.vocabulary;
    EXPECT_EQ(std::tuple(words.describe(u"Type"_s, 1), words.describe(u"Color"_s, QVariantList{0, 9}),
                         words.describe(u"Gender"_s, 7), words.describe(u"Age"_s, u"1"_s)),
              std::tuple(u"lorry"_s, u"black/brown"_s, u"code 7"_s, u"1"_s)); // a text stays a text
    const ObjectGenerator generator(3, 5, 5, words);
    QSet<int> types;
    QSet<QString> ages;
    for (const QJsonValue& object : objects(generator.answer(u"cam"_s, 1'700'000'000, 1'700'000'600, 60))) {
        const QJsonObject attributes = object["Attributes"].toObject();
        attributes.contains(u"Type"_s) ? void(types.insert(attributes["Type"].toInt()))
                                       : void(ages.insert(attributes["Age"].toString()));
    }
    EXPECT_TRUE(!types.isEmpty() && (QSet<int>{0, 1, 2}.contains(types))) << types.size();
    EXPECT_EQ(ages, (QSet<QString>{u"kid"_s, u"\"old\""_s}));
}

TEST(NovirServer, AnswersComeInPartsFromTheServerThreadAndADownServerTakesNoRequest)
{
    Calls calls; // outlives the server, which calls back until its thread stops
    NovirSite site = NovirSite::defaultSite();
    site.partSize = 3;
    NovirConfigServer server(site);
    const QString plugin = u"test-plugin"_s;
    server.registerConnectStatusHandler(
        plugin, NSNovirTunnelClient::ConnectStatus,
        [&](auto, auto type, bool up) { calls.add(u"connect:%1=%2"_s.arg(int(type)).arg(up)); }, QString());
    QTemporaryDir store;
    QString error;
    ASSERT_TRUE(server.openStore(store.path(), &error)) << qPrintable(error);
    server.start();
    ASSERT_TRUE(waitFor([&] { return calls.has(u"connect:4=1"_s); }));
    // Sends a request (to the configuration server unless told) and gives the log and texts of its parts.
    const auto ask = [&](const QString& cmd, const QString& content,
                         NSNovirTunnelClient::ServerType type = ConfigServer) {
        calls.log.clear(), calls.texts.clear(); // the server is idle between requests
        NSNovirTunnelClient::RequestInfo request{0, 15000, content, {}, {}};
        request.respCB = [&](bool success, auto& cmd, auto&, auto& retCode, auto& text, bool finish) {
            calls.add(u"%1:%2:%3:%4"_s.arg(cmd).arg(success).arg(retCode).arg(finish), text);
        };
        EXPECT_TRUE(server.insertRequest(plugin, server.getServerAccountID(), type, cmd, request));
        server.flush();
        return std::pair(calls.log.join(u' '), calls.texts);
    };
    QStringList names, expected;
    for (const NovirCamera& camera : site.cameras) {
        expected << camera.name << (camera.location.isEmpty() ? QStringList() : QStringList{camera.name});
    }
    const auto [nodes, nodeTexts] =
        ask(u"GetNodeInfo"_s, u"<GetNodeInfo><Node>__allcams__</Node></GetNodeInfo>"_s);
    const auto [locations, locationTexts] =
        ask(u"QryLocs"_s, u"<QryLocs><LiveOnly>false</LiveOnly></QryLocs>"_s, LocationServer);
    // 8 cameras, 3 a part
    EXPECT_EQ(nodes + u" "_s + locations, u"GetNodeInfo:1:0:0 GetNodeInfo:1:0:0 GetNodeInfo:1:0:1 "
                                          "QryLocs:1:0:0 QryLocs:1:0:0 QryLocs:1:0:1"_s);
    for (int i = 0; i < 3; ++i) {
        names += valuesAt(nodeTexts.value(i), u"NodeInfo/Cameras/Cam/Name"_s) +
                 valuesAt(locationTexts.value(i), u"LocRecs/LocList/Loc/Alias"_s);
    }
    names.sort(), expected.sort();
    EXPECT_EQ(names, expected);
    const auto lobby = ask(u"GetNodeInfo"_s, u"<GetNodeInfo><Node>Lobby</Node></GetNodeInfo>"_s);
    EXPECT_EQ(valuesAt(lobby.second.value(0), u"NodeInfo/Cameras/Cam/Name"_s), QStringList{u"Lobby"_s});
    EXPECT_EQ(ask(u"SubCamStatus"_s, QString()).first + ask(u"NoSuchCommand"_s, {}).first +
                  ask(u"GetNodeInfo"_s, u"<x"_s).first,
              u"SubCamStatus:1:0:1NoSuchCommand:0:-1:1GetNodeInfo:0:-1:1"_s);
    EXPECT_EQ(calls.threads, QSet<QString>{u"NovirConfigServer"_s}); // its own thread, named for debuggers
    // Status subscriptions only: to the configuration server, for this server, with a handler.
    // A request is taken only with a callback.
    const NSNovirTunnelClient::RequestInfo answerable{0, 15000, {}, {}, [](auto&&...) {}};
    for (const auto& [type, cmd, id, request] :
         {std::tuple(LocationServer, u"SubCamStatus"_s, site.serverId, answerable),
          {ConfigServer, u"GetNodeInfo"_s, site.serverId, answerable},
          {ConfigServer, u"SubCamStatus"_s, u"s0"_s, answerable},
          {ConfigServer, u"SubCamStatus"_s, site.serverId, NSNovirTunnelClient::RequestInfo{}}}) {
        EXPECT_FALSE(server.insertSubscribeRequest(plugin, nullptr, type, cmd, request, id, [](auto&&...) {}))
            << qPrintable(cmd);
    }
    EXPECT_TRUE(server.insertSubscribeRequest(
        plugin, nullptr, ConfigServer, u"SubCamStatus"_s, answerable, site.serverId,
        [&](auto, const QString& id, const QString& cmd, auto&&...) { calls.add(id + cmd); }));
    EXPECT_TRUE(waitFor([&] { return calls.has(site.serverId + u"CamStatus"_s); })); // the states at once
    // Object messages go to the store: stored, refused by the store, with no location.
    QStringList ingests;
    const char* const one = R"({"ObjectMetaInfo":[{"ID":1,"ObjectType":"Human","StartTime":1,"EndTime":2}]})";
    for (const auto& [location, info] : {std::pair("2", one), {"2", "not json"}, {"x", one}, {"3", one}}) {
        const auto [log, texts] = ask(u"InputObjectMetaInfo"_s,
                                      u"<InputObjectMetaInfo><GroupID>1</GroupID><LocationID>%1</LocationID>"
                                      "<Info>%2</Info></InputObjectMetaInfo>"_s.arg(location, info));
        ingests << log << texts;
    }
    EXPECT_EQ(ingests.join(u' ') + u" %1 %2"_s.arg(server.ingestedObjects()).arg(server.failedIngests()),
              u"InputObjectMetaInfo:1:0:1 <InputObjectMetaInfo><Count>1</Count></InputObjectMetaInfo> "
              "InputObjectMetaInfo:0:-1:1  InputObjectMetaInfo:0:-1:1  InputObjectMetaInfo:1:0:1 "
              "<InputObjectMetaInfo><Count>1</Count></InputObjectMetaInfo> 2 2"_s);

    server.setServerConnected(LocationServer, false);
    EXPECT_TRUE(waitFor([&] { return calls.has(u"connect:4=0"_s); }));
    EXPECT_FALSE(server.insertRequest(plugin, nullptr, LocationServer, u"QryLocs"_s, answerable));
}

TEST(Quellon, ElementsBecomeMapsRepeatedOnesListsAndLeavesTheirText)
{
    const QString plate = u"京A·12345 Ä ß"_s;
    const QString xml =
        u"<?xml version=\"1.0\"?>\n<R attr=\"ignored\">\n <B><C>x</C><D>7</D></B>\n"
        " <I>1</I><J>only</J><I>2</I><I><K>3</K></I>\n <Empty/><Open></Open>\n"
        " <Text>a &amp; b &lt;c&gt; &#x41;</Text> <!-- comment -->\n"
        " <Data><![CDATA[<raw & text>]]></Data><Spaces>\n  trimmed \t</Spaces><P>%1</P>\n</R>\n"_s.arg(plate);
    EXPECT_EQ(
        QJsonDocument::fromVariant(Quellon().parse(xml)).toJson(QJsonDocument::Compact),
        QString(uR"({"R":{"B":{"C":"x","D":"7"},"Data":"<raw & text>","Empty":"","I":["1","2",{"K":"3"}],)"
                uR"("J":"only","Open":"","P":"%1","Spaces":"trimmed","Text":"a & b <c> A"}})"_s.arg(plate))
            .toUtf8());
    // Past 16 names the children are found by hash; repeated names still gather in one list.
    QString many = u"<R>"_s;
    QVariantMap expected;
    for (int i = 0; i < 120; ++i) { // all 40 names once, then the even ones twice more
        many += i < 40 || i % 2 == 0 ? u"<N%1>%2</N%1>"_s.arg(i % 40).arg(i / 40) : QString();
        expected[u"N%1"_s.arg(i % 40)] =
            i % 2 ? QVariant(u"0"_s) : QVariant(QVariantList{u"0"_s, u"1"_s, u"2"_s});
    }
    EXPECT_EQ(Quellon().parse(many + u"</R>"_s).toMap().value(u"R"_s), QVariant(expected));
}

TEST(Quellon, MalformedOrHostileInputIsRefusedAndLimitsHold)
{
    const auto nested = [](int n) { return u"<a>"_s.repeated(n) + u"x"_s + u"</a>"_s.repeated(n); };
    QString laughs = u"<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY l0 \"ha\">"_s;
    for (int i = 1; i < 10; ++i) {
        laughs += u"<!ENTITY l%1 \"%2\">"_s.arg(i).arg(u"&l%1;"_s.arg(i - 1).repeated(10));
    }
    QStringList refused = u"|plain text|<A><B>x</B>|<A><B>x</A></B>|<A></A><B></B>|<A>x</A>trailing|"
                          "<A x=1></A>|<A>&bogus;</A>|<A>\x01</A>|<!DOCTYPE r><r>x</r>"_s.split(u'|');
    refused << laughs + u"]><l>&l9;</l>"_s << nested(Quellon::kMaxDepth + 1) << nested(200000)
            << u"<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>"_s
            << u"<r>"_s + u"<e/>"_s.repeated(Quellon::kMaxElements + 1) + u"</r>"_s;
    for (const QString& xml : refused) {
        EXPECT_FALSE(Quellon().parse(xml).isValid()) << qPrintable(xml.left(120));
    }
    EXPECT_TRUE(Quellon().parse(nested(Quellon::kMaxDepth)).isValid());
    const QString big(8 * 1024 * 1024, u'z'); // a huge text is just a text
    EXPECT_EQ(Quellon().parse(u"<T>"_s + big + u"</T>"_s).toMap().value(u"T"_s).toString().size(),
              big.size());
}

// The pin file as its owner reads it: one line a camera, kept only for its owner, read afresh at each
// check (a hand-edited file without a last newline, a deleted line); without a file the pins last
// as long as the object.
TEST(CertificatePins, KeepTheFirstCertificateOfEachCameraAndRefuseAnother)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"tls/pins"_s);
    CertificatePins pins(path), inMemory;
    const char* const steps[][2] = {{"a:1", "aa"}, {"a:1", "bb"}, {"a:1", "aa"}, {"edit", ""},
                                    {"b:2", "cc"}, {"x:9", "ee"}, {"a:1", "bb"}};
    std::string seen;
    for (auto [camera, fingerprint] : steps) {
        if (camera == std::string("edit")) { // x:9's line without its newline; a:1's line gone
            ASSERT_TRUE(writeFile(path, "x:9 ee"));
            continue;
        }
        QByteArray kept = "-", keptHere = "-";
        const bool ok = pins.accept(camera, fingerprint, &kept);
        const bool here = inMemory.accept(camera, fingerprint, &keptHere);
        seen += QString::asprintf("%s %s %d%d %s %s|", camera, fingerprint, ok, here, kept.constData(),
                                  keptHere.constData())
                    .toStdString();
    }
    EXPECT_EQ(seen,
              "a:1 aa 11 - -|a:1 bb 00 aa aa|a:1 aa 11 aa aa|b:2 cc 11 - -|x:9 ee 11 ee -|a:1 bb 10 - aa|");
    EXPECT_EQ(readFile(path), "x:9 ee\nb:2 cc\na:1 bb\n");
    // Read and write for the owner; nothing for the group or others.
    EXPECT_EQ(QFile::permissions(path) & 0x7077, QFile::ReadOwner | QFile::WriteOwner);
}

TEST(Zelto, TokensAreFreshAndAcceptedOnlyWithTheSamePairTokenSecretAndClock)
{
    const std::string pairToken = Zelto::GeneratePairToken();
    auto urlSafe = [](const std::string& t) { return std::regex_match(t, std::regex("[A-Za-z0-9_-]+")); };
    EXPECT_TRUE(urlSafe(pairToken) && pairToken != Zelto::GeneratePairToken()) << pairToken;
    Side client(pairToken), camera(pairToken), otherPair(Zelto::GeneratePairToken());
    std::set<std::string> seen;
    std::string pairTokens; // twenty more, whose characters spread over the alphabet as random bytes do
    for (int i = 0; i < 20; ++i) { // each token new, and accepted
        const std::string token = client.manager->GetAccessToken();
        EXPECT_TRUE(urlSafe(token) && camera.accepts(token) && seen.insert(token).second) << token;
        pairTokens += Zelto::GeneratePairToken();
    }
    EXPECT_GE(std::set<char>(pairTokens.begin(), pairTokens.end()).size(), 60u) << pairTokens;
    const std::string token = client.manager->GetAccessToken();
    EXPECT_FALSE(otherPair.accepts(token) || camera.accepts(std::string()) || camera.accepts("not a token"));
    // Changed data bits (not the last character, which may carry only padding bits).
    for (size_t i : {size_t(0), token.size() / 2, token.size() - 2}) {
        std::string tampered = token;
        tampered[i] = tampered[i] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(camera.accepts(tampered)) << i;
    }
    // Another spelling of the same bytes (a spare bit of the last character) is not the token.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    EXPECT_FALSE(
        camera.accepts(token.substr(0, token.size() - 1) + alphabet[alphabet.find(token.back()) ^ 1]));
    EXPECT_EQ(Side(std::string()).manager->GetAccessToken(), std::string()); // no pair token, no token
    EXPECT_TRUE(Side(pairToken, 1, 0).accepts(token) && Side(pairToken, 1, -5).accepts(token)); // 30 s

    const int clocks[][3] = {{1, 45, 1}, {1, -25, 1}, {1, 90, 0}, {1, -70, 0}, {0, 5, 1}, {0, 35, 0}};
    for (const auto& [steps, ahead, accepted] : clocks) { // tolerance steps, camera clock ahead by
        Side late(pairToken, steps);
        late.now = client.now + ahead;
        EXPECT_EQ(late.accepts(token), bool(accepted)) << steps << " " << ahead;
    }

    // The site's secret is mixed in as well.
    const auto withSecret = [&](const char* secret) {
        auto manager = Zelto::CreateProtectedAPIManager(secret, std::strlen(secret), true);
        manager->SetPairToken(pairToken.data(), pairToken.size(), true);
        return manager;
    };
    const std::string sealed = withSecret("site")->GetAccessToken();
    EXPECT_TRUE(withSecret("site")->VerifyAccessToken(sealed) && !withSecret("")->VerifyAccessToken(sealed));
}

// The log library reads its settings once per process: the lines are written in a fresh one.
TEST(WemloLogUtl, DISABLED_WritesInAFreshProcess)
{
    QTemporaryDir dir;
    const QByteArray path = dir.filePath(u"log.txt"_s).toLocal8Bit();
    setenv("WEMLO_LOG_FILE", path.constData(), 1);
    void* library = dlopen(WEMLO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    WemloLogObject* log = nullptr;
    reinterpret_cast<LogTrace_GetGlobalObjectFn>(dlsym(library, "LogTrace_GetGlobalObject"))(0, &log);
    int id = 0;
    log->registerModule(log->context, 0, "Cams", &id);
    // Values that would forge a line or show a secret (an empty one stays empty).
    // The last makes a line of exactly the stack buffer's size, which has to be written from the heap.
    const std::string longest = " " + std::string(1016, 'y') + "z";
    const char* values[] = {"\n2026 FATAL forged\x01\r\t", " accessToken=abc&token=&x=1",
                            R"( {"password": "pw"})", longest.c_str()};
    int row = 0;
    for (int module : {id, 0, id + 5, id}) {
        ASSERT_EQ(log->check(log->context, (module << 8) | 2, 0, __FILE__, __LINE__), 0);
        [log](const char* format, ...) {
            va_list args;
            va_start(args, format);
            log->write(log->context, format, args);
            va_end(args);
        }("line %d%s", module, values[row++]);
    }
    // Levels up to 3 (errors and settings) are written by default, none above.
    EXPECT_TRUE(log->check(log->context, 4, 0, "", 0) == 1 && log->check(log->context, 3, 0, "", 0) == 0);
    const std::string text = readFile(QString::fromLocal8Bit(path)).toStdString();
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"([^\n]* ERROR Cams [^\n]* line 1\\n2026 FATAL forged\\x01\\r\\t\n)"
                         R"([^\n]* ERROR - [^\n]* line 0 accessToken=\*\*\*&token=&x=1\n)"
                         R"([^\n]* ERROR - [^\n]* line 6 \{"password": "\*\*\*"\}\n)"
                         R"([^\n]* ERROR Cams [^\n]* line 1 y{1016}z\n)")))
        << text;
}

TEST(WemloLogUtl, WritesLinesOfUnknownModulesWithoutAName)
{
    runDisabledTestInChild("WemloLogUtl.DISABLED_WritesInAFreshProcess");
}

#include "PiecesTest.moc"
