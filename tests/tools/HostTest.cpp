// `delvix-host` as a person runs it, a separate process driven through its HTTP API (streamed JSON
// lines read as they arrive, SIGTERM or SIGKILL, the case vault read afterwards):
// - serve: clear errors, bookmarks on a remote server through the relay, a clean stop, no
//   listening beyond loopback; and the demo, every step of which finds something;
// - killed while clients write cases: what was acknowledged survives and a fresh host lists it;
// - under load: many clients at once (searches, some stopped by their client, re-identifications
//   and case commands) while the synchroniser pulls from the site's cameras and the database path
//   moves half-way. Every request must end with its final reply, every acknowledged case item must
//   be in the vault it belongs to as sent, no client may see another's hits, and the server's
//   memory must not keep growing. Sizes from the environment, with defaults small enough for CI
//   on two cores:
//     DELVIX_LOAD_CLIENTS (8)  DELVIX_LOAD_SECONDS (40)  DELVIX_LOAD_OBJECTS (10000)
//     DELVIX_LOAD_CAMERAS (0: the built-in site; N: a generated site of N cameras at Loc1..LocN)
//   scripts/load-test.sh runs it at full size and shows the report it prints.
// A connection belongs to the thread that made it.

#include "ServeProcess.h"

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <utility>

namespace {

// One case item as a client sends it and as the vault keeps it.
struct CaseEntry
{
    int caseId = 0;
    QString caseName, nodeId, locId;
    qint64 start = 0, end = 0;
    int type = 0;
    bool needBookmark = false;

    QJsonObject itemJson() const
    {
        return {{"nodeID", nodeId},
                {"locID", locId},
                {"startTimestamp", double(start)},
                {"endTimestamp", double(end)},
                {"caseItemType", type},
                {"needBookmark", needBookmark}};
    }
    // Same item; case id and name compared only when both have one.
    bool sameItem(const CaseEntry& o) const
    {
        return (!caseId || !o.caseId || caseId == o.caseId) &&
               (caseName.isEmpty() || o.caseName.isEmpty() || caseName == o.caseName) &&
               std::tie(nodeId, locId, start, end, type, needBookmark) ==
                   std::tie(o.nodeId, o.locId, o.start, o.end, o.type, o.needBookmark);
    }
};

// The acknowledged items (with their vault: 0 the first file, 1 the second, 2 either) that the
// vault files do not hold as sent, after an integrity check of each; *sizes, when given, gets each
// one's item count. Opened read-write, so that a crash's unfinished work is rolled back first; never
// made by opening, so a missing vault is a fault. Items are told apart by start time (unique in these
// tests).
QStringList notInVaults(const QList<std::pair<CaseEntry, int>>& written, const QStringList& files,
                        QList<int>* sizes = nullptr)
{
    QStringList faults;
    std::vector<QHash<qint64, CaseEntry>> vaults(size_t(files.size()));
    for (int i = 0; i < files.size(); ++i) {
        {
            QSqlDatabase database = QSqlDatabase::addDatabase("QSQLITE", files[i]);
            database.setDatabaseName(files[i]);
            QSqlQuery query(database);
            const bool readable =
                QFile::exists(files[i]) && database.open() && query.exec("PRAGMA integrity_check") &&
                query.next() && query.value(0).toString() == "ok" &&
                query.exec(
                    "SELECT CaseItem.caseId, \"Case\".name, nodeId, locationId, startTime, endTime, "
                    "itemType, needBookmark FROM CaseItem JOIN \"Case\" ON \"Case\".id = CaseItem.caseId");
            faults << (readable ? QStringList()
                                : QStringList(files[i] + " unreadable: " + database.lastError().text() +
                                              query.lastError().text() + query.value(0).toString()));
            while (readable && query.next()) {
                const auto v = [&](int column) { return query.value(column); };
                vaults[size_t(i)].insert(v(4).toLongLong(),
                                         {v(0).toInt(), v(1).toString(), v(2).toString(), v(3).toString(),
                                          v(4).toLongLong(), v(5).toLongLong(), v(6).toInt(), v(7).toBool()});
            }
        }
        QSqlDatabase::removeDatabase(files[i]);
        sizes ? void(*sizes << int(vaults[size_t(i)].size())) : void();
    }
    for (const auto& [sent, vault] : written) {
        if (!(vault != 1 && sent.sameItem(vaults.front().value(sent.start))) &&
            !(vault != 0 && sent.sameItem(vaults.back().value(sent.start)))) {
            faults << QString::asprintf("%s (case %d, starting %lld) is not in vault %d as sent",
                                        qPrintable(sent.nodeId), sent.caseId, sent.start, vault);
        }
    }
    return faults;
}

// Searches run one at a time, so under load one may wait its turn for many seconds: the API's
// default first-reply wait of 2 s would end its answer empty.
constexpr double kFirstReplyWait = 90.0 * kTimeScale;

// What the clients share: the vault they write to (0 first path, 1 moving, 2 second path), counts
// of acknowledged writes and of requests cut short (no final reply, yet not refused), and, guarded
// by the mutex, what they saw.
struct SharedState
{
    std::atomic<int> phase{0}, acknowledged{0}, cutShort{0};
    QMutex mutex;
    QMap<QString, int> counts; // "command code" per request ("command" for stops), and "hits"
    QStringList faults;
    QList<std::pair<CaseEntry, int>> written; // acknowledged, with the vault: 0 old, 1 new, 2 either
};

constexpr auto now = &QDateTime::currentMSecsSinceEpoch;

// Made as {index, shared state, server}; the rest follows from these.
struct LoadClient
{
    // Until the deadline or a request without its final reply.
    void run(qint64 deadline, bool writesOnly = false)
    {
        // A first round of every kind, each client starting at another, so that even a short run
        // has all kinds in flight at once (the sanitizer runs count on that); then a random mix.
        for (int i = 0; now() < deadline && !m_lost; ++i) {
            const int kind = writesOnly ? 3 + pickUpTo(2)
                             : i < 5    ? (m_index + i) % 5
                                        : std::discrete_distribution<int>{30, 15, 15, 25, 15}(m_random);
            kind > 2                            ? write(kind == 4)
            : kind == 2 && !m_feature.isEmpty() ? search("startReIdSearch", pickUpTo(3) == 0)
                                                : search("startSearch", kind == 1);
        }
    }

    int pickUpTo(int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(m_random); }

    // Counts the request under its command and code; true when it ended cleanly with exactly one
    // final reply, as its last line (a stop with none), and that reply was a success.
    bool finished(const QString& command, const ServeAnswer& answer, bool stop = false)
    {
        const bool clean = answer.status == 200 && answer.error == QNetworkReply::NoError &&
                           answer.finalCount() == (stop ? 0 : 1) &&
                           (stop || answer.lines.last()["final"].toBool());
        QMutexLocker lock(&m_shared.mutex);
        ++m_shared.counts[stop ? command : command + ' ' + (clean ? answer.code() : "lost")];
        m_shared.cutShort += !clean && answer.error != QNetworkReply::ConnectionRefusedError ? 1 : 0;
        m_lost = m_lost || (!clean && !stop);
        if (!clean) {
            m_shared.faults << QStringLiteral("%1 %2: did not end as it must (HTTP %3, error %4, %5 line(s))")
                                   .arg(m_name, command, QString::number(answer.status),
                                        QString::number(answer.error), QString::number(answer.lines.size()));
        }
        return clean && !stop && answer.code() == "0";
    }

    void search(const QString& command, bool stop)
    {
        const bool reId = command == "startReIdSearch";
        // Longer windows when stopped or re-identifying, so that a stop usually meets a running search.
        const qint64 length = stop || reId ? 3600 * 1000LL : 600 * 1000LL;
        const qint64 start =
            kSeedStartMs + std::uniform_int_distribution<qint64>(0, kSeedSpanMs - length)(m_random);
        QJsonObject params = searchParams({m_location}, start, start + length);
        if (reId) {
            params["feature"] = m_feature;
        } else if (pickUpTo(2) == 0) {
            params["humanInfo"] = QStringLiteral("{\"Gender\":%1}").arg(1 + pickUpTo(2));
        }
        // Stopped searches go under a second name: a stop's answer ends before the plug-in may have
        // handled it, and a late stop must not reach this client's next search.
        const QString name = stop ? m_name + "-stops" : m_name;
        const ServeAnswerPtr answer = m_http.request(command, params, name, kFirstReplyWait);
        if (stop) {
            // Let the search start.
            waitFor([until = now() + 10 + pickUpTo(150)]() { return now() >= until; });
            const QString stopCommand = reId ? "stopReIdSearch" : "stopSearch";
            finished(stopCommand, m_http.call(stopCommand, QJsonObject(), name, 0.2), true);
        }
        if (!finished(command, ServeConnection::waited(answer))) {
            return;
        }
        // Every hit from this client's own location, overlapping its window (the store keeps seconds).
        QMutexLocker lock(&m_shared.mutex);
        for (const QJsonObject& line : std::as_const(answer->lines).mid(0, answer->lines.size() - 1)) {
            const QJsonObject hit = line["payload"].toObject();
            const qint64 hitStart = hit["startTimestamp"].toInteger();
            ++m_shared.counts["hits"];
            if (hit["locID"] != m_location || hitStart > start + length + 999 ||
                hit["endTimestamp"].toInteger(hitStart) < start - 999) {
                m_shared.faults << QStringLiteral("%1 %2 at %3 from %4: foreign hit ")
                                           .arg(m_name, command, m_location, QString::number(start)) +
                                       QJsonDocument(hit).toJson(QJsonDocument::Compact).left(200);
            } else if (hit["feature"].toArray().size() == 512) {
                m_feature = hit["feature"].toArray();
            }
        }
    }

    // A new case with one item or (now and then) two recordings, or an item for one of this
    // client's cases known to be in the current vault (a case id means nothing in the other one).
    void write(bool toExistingCase)
    {
        const int before = m_shared.phase;
        const QList<CaseEntry> owners = before == 1 ? QList<CaseEntry>() : m_cases[before / 2];
        const bool toCase = toExistingCase && !owners.isEmpty();
        const int count = !toCase && pickUpTo(4) == 0 ? 2 : 1;
        const CaseEntry owner =
            toCase ? owners.at(pickUpTo(int(owners.size())))
                   : CaseEntry{0, QStringLiteral("%1 case %2").arg(m_name).arg(m_sequence + 1), {}, {}};
        QList<CaseEntry> items;
        QJsonArray list;
        for (int part = 0; part < count; ++part) {
            const qint64 start = kSeedStartMs + m_index * 1000000000LL + ++m_sequence * 1000LL;
            items << CaseEntry{
                owner.caseId, owner.caseName, "Cam" + QString::number(m_index + 1), m_location,
                start,        start + 60000,  count == 2 ? 1 : pickUpTo(2),         pickUpTo(4) == 0};
            list << items.last().itemJson();
        }
        QJsonObject params = toCase ? list[0].toObject()
                                    : QJsonObject{{"caseName", owner.caseName},
                                                  {"reporter", m_name},
                                                  {"caseItem", count == 2 ? QJsonValue(list) : list[0]}};
        toCase ? void(params["caseId"] = owner.caseId) : void();
        const QString command = toCase       ? "addCaseItem"
                                : count == 2 ? "addCaseWithRecordings"
                                             : "addCaseWithItem";
        const ServeAnswer answer = m_http.call(command, params, m_name, kFirstReplyWait);
        const int after = m_shared.phase;
        if (!finished(command, answer)) {
            return;
        }
        ++m_shared.acknowledged;
        QMutexLocker lock(&m_shared.mutex);
        const int vault = before == 0 && after == 0 ? 0 : before == 2 ? 1 : 2;
        const int caseId = answer.payload()["caseId"].toInt();
        if (!toCase && (caseId <= 0 || answer.payload()["caseName"] != owner.caseName)) {
            m_shared.faults << m_name + " " + command + ": acknowledged with a wrong case";
            return;
        }
        for (CaseEntry& item : items) {
            // Across the move perhaps filed in the other vault, under whichever case has that id there.
            item.caseId = vault == 2 ? 0 : toCase ? item.caseId : caseId;
            item.caseName = vault == 2 && toCase ? QString() : item.caseName;
            m_shared.written << std::pair(item, vault);
        }
        m_cases[vault] << (toCase ? QList<CaseEntry>() : items.mid(0, 1));
    }

    const int m_index;
    SharedState& m_shared;
    const ServeProcess& m_serve;
    ServeConnection m_http{m_serve.port(), m_serve.token()};
    const QString m_name = QStringLiteral("load-client-%1").arg(m_index);
    const QString m_location = QStringLiteral("Loc%1").arg(m_index + 1);
    std::mt19937 m_random{std::mt19937::result_type(1000 + m_index)};
    QJsonArray m_feature{};        // from one of this client's own hits, for re-identification
    QList<CaseEntry> m_cases[3]{}; // made by this client, by vault (2: either, never given items)
    int m_sequence = 0;
    bool m_lost = false;
};

} // namespace

TEST(HostServe, StreamsJsonLinesRelaysRemoteBookmarksAndStopsCleanly)
{
    QTemporaryDir data;
    // A remote server behind the relay, for a recording bookmarked there.
    ASSERT_TRUE(writeFile(data.filePath("host.json"), R"({"remoteServers":["east"]})"));
    const QString site = data.filePath("site.json"); // one camera, which the directory leaves out
    ASSERT_TRUE(writeFile(site, R"({"cameras":[{"name":"Gate","port":1,"location":"L1","online":false}]})"));
    ServeProcess serve;
    ASSERT_TRUE(serve.start(data.path(), {"--site", site}));
    ServeConnection& http = serve.http();
    const ServeAnswer unknown = http.call("noSuchCommand", QJsonValue(), "alice");
    // The path form: a progress line, then the final one with the case, listed with the time it was made.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const ServeAnswer made = ServeConnection::waited(
        http.post("/addCaseWithItem?client=bob",
                  R"({"caseName":"Theft","caseItem":{"nodeID":"cam1","needBookmark":false}})"));
    const QJsonValue listed = http.call("getCaseList", QJsonObject()).payload();
    const CaseEntry remote{0, {}, "east/Cam7", "Loc9", 1796540000000, 1796540600000, 1, true};
    const ServeAnswer clips =
        http.call("addCaseWithRecordings",
                  QJsonObject{{"caseName", "Clips"}, {"caseItem", QJsonArray{remote.itemJson()}}});
    // The relay files a remote server's bookmarks under its name in hex.
    const bool bookmarked = readFile(data.filePath("remotes/65617374/bookmarks.json")).contains("Cam7");
    const ServeAnswer bad = ServeConnection::waited(http.post("/request", R"({"client":"x"})"));
    // A file name outside the explorer page's own is not served (the page and the directory it
    // shows are the browser test's).
    const ServeAnswer outside = http.get("/explorer/main.cpp");
    // Nor is anything outside the exports folder, the vault's signing key least of all.
    const ServeAnswer escape = http.get("/host/exports/..%2FCaseSigning.key");
    // The site's camera that the directory leaves out, with its reason, as the page shows it.
    const QJsonValue cameras = http.get("/host/cameras").lines.value(0);
    const bool stopped = serve.stop();
    // Unknown command; the path form's lines, final first or not, its case and when it was listed as
    // made; the remote bookmark; a request without a command; the outside file; the stop and the
    // count of requests; the cameras left out.
    const QString seen = QString::asprintf(
        "%d %d %s|%d %d %s %d %d|%s %d|%d|%d %d|%d %d|%s", unknown.status, int(unknown.lines.size()),
        qPrintable(unknown.code()), int(made.lines.size()), made.lines.value(0)["final"].toBool(),
        qPrintable(made.payload()["caseName"].toString()), int(listed.toArray().size()),
        listed[0]["createdTime"].toInteger() >= before, qPrintable(clips.code()), bookmarked, bad.status,
        outside.status, escape.status, stopped, serve.requestsServed(),
        QJsonDocument(cameras["notInDirectory"].toArray()).toJson(QJsonDocument::Compact).constData());
    EXPECT_EQ(seen, "200 1 commandNotSupportError|2 0 Theft 1 1|0 1|400|405 404|1 4|"
                    R"([{"location":"L1","name":"Gate","online":false,"reason":"offline"}])");
}

// The demo's whole report read as a person reads it: every step finds something, every table
// shows as many rows (at most 8, then "... and N more") as the summary counts for its step, the
// searches show what they asked for, each step of the case workflow has the expected reply, and
// nothing is logged as an error.
TEST(HostDemo, RunsTheWholeSystemAndItsReportAgreesWithItself)
{
    QTemporaryDir data;
    const auto [out, exitCode] = runHost({"demo", "--data", data.filePath("demo")});
    const auto all = [](const QString& text, const QString& pattern) {
        QList<QStringList> found;
        const QRegularExpression regex("^" + pattern + "$", QRegularExpression::MultilineOption);
        for (auto it = regex.globalMatch(text); it.hasNext();) {
            found << it.next().capturedTexts();
        }
        return found;
    };
    QMap<QString, int> summary; // step -> results
    for (const QStringList& m : all(out.section("Summary\n   step ", 1), "   (\\S.+\\S) +\\d+ ms +(\\d+)")) {
        summary[m[1]] = m[2].toInt();
    }
    QStringList wrong;
    const auto expect = [&](bool holds, const QString& what) { holds ? void() : void(wrong << what); };
    const QStringList section = out.split("\n== ");
    const QString row =
        "   (\\d{9,}) +(Human|Vehicle) +(Loc\\d) +\\S+ +(\\d\\d:\\d\\d:\\d\\d) \\d\\d:\\d\\d:\\d\\d (.+)";
    const auto shown = [&](int index, const QString& step) {
        const QList<QStringList> rows = all(section.value(index), row);
        const int more = all(section.value(index), "   \\.\\.\\. and (\\d+) more").value(0).value(1).toInt();
        expect(rows.size() <= 8 && rows.size() + more == summary[step] && summary[step] > 0, step + " table");
        // Scores are shown for re-identification only.
        const QString head = all(section.value(index), "   object .+ to +(.*)attributes").value(0).value(1);
        expect(head == (index == 6 ? "score / face  " : ""), step + " columns");
        return rows;
    };
    const auto cameras = all(section.value(1), "   \\S+ +Loc\\d +(yes|no) +127\\.0\\.0\\.1:\\d+");
    expect(cameras.size() == summary["camera directory"] && cameras.size() >= 4 &&
               section.value(1).contains(QString("%1 of the site's 8 camera entries").arg(cameras.size())) &&
               all(section.value(1), ".+ +yes +.+").size() == 1,
           "cameras");
    const QStringList answers =
        all(section.value(2),
            "   (\\d+) camera answers \\(([1-9]\\d*) with an access token\\), (\\d+) objects stored\\.")
            .value(0);
    expect(answers.size() == 4 && answers[1].toInt() - answers[2].toInt() >= cameras.size() - 1 &&
               answers[3].toInt() == summary["metadata synchronisation"] && answers[3].toInt() > 0,
           "metadata");
    const QString gender = all(section.value(3), "3\\. Attribute search: (\\w+) people .+").value(0).value(1);
    QString newer = "99"; // newest first: the start times fall, but for one rise at midnight
    int rises = 0;
    for (const QStringList& hit : shown(3, "attribute search")) {
        expect(hit[2] == "Human" && hit[5].contains(", " + gender + ", ") && !gender.isEmpty(), "gender");
        rises += hit[4] > std::exchange(newer, hit[4]);
    }
    expect(rises <= 1, "newest first");
    const QString plate = all(section.value(4), "   plate \"(\\w+)\\*\"").value(0).value(1);
    for (const QStringList& hit : shown(4, "plate search")) {
        expect(hit[2] == "Vehicle" && hit[5].contains(", plate " + plate) && plate.size() == 3, "plate");
    }
    shown(5, "line-crossing search");
    double previous = 2.0; // the person itself comes first, at 1.000
    const QString person = all(section.value(6), "   person (\\d+) at Loc\\d").value(0).value(1);
    for (const QStringList& hit : shown(6, "re-identification")) {
        const double score = hit[5].section(' ', 0, 0).toDouble();
        expect(score <= previous && score >= 0.5 && (previous <= 1.0 || (hit[1] == person && score == 1.0)),
               "scores");
        previous = score;
    }
    for (const char* line :
         {"addCaseWithRecordings -> code 0, case 1, number \\d+, 2 progress replies",
          "bookmarks on the recording server: 2", "addCaseItemFromRecordings -> code 0",
          "updateCase -> code 0, name \"Demo case \\(reviewed\\)\"",
          "case 1 \"Demo case \\(reviewed\\)\": 3 items, from 20.+ to 20.+, 2 cover image\\(s\\); "
          "1 case\\(s\\) in the vault",
          "holdCase -> code 0", "deleteCase while held -> code -1: case 1 is on hold \\(demo hold\\).+",
          "exportCase -> .+\\.zip, [1-9]\\d+ bytes, SHA-256 [0-9a-f]{64}", "  ok    signature: Ed25519 .+",
          "the case's history: 9 entries, the chain checked by the plug-in", "releaseCase -> code 0",
          "deleteCase -> code 0; bookmarks left: 0"}) {
        expect(all(section.value(7), "   " + QString(line)).size() == 1, line);
    }
    // The one error a sound run may log: on a busy machine a protected camera's pair token can arrive
    // after the first pass, whose requests then go without a token and are refused.
    const QRegularExpression error(
        " ERROR (?!.+CameraProxy::handleHttpResponse, Get camera \\S+ object meta failed with access token)");
    expect(summary.size() == 7 && summary["case workflow"] == 1 && exitCode == 0 && !out.contains(error) &&
               out.contains(QRegularExpression("demo complete in [\\d.]+ s")) &&
               out.contains(QRegularExpression(
                   "serve --data .+\\n\\s+then open .+ http://127\\.0\\.0\\.1:8765/\\?token=")),
           "summary");
    EXPECT_TRUE(wrong.isEmpty()) << qPrintable(wrong.join(", ") + " wrong in\n" + out);
    // Its settings files, and its package checked by the verify command with the data folder's key.
    EXPECT_EQ(readFile(data.filePath("demo/routineSyncTimeBuffer.txt")), "2\n");
    const QString package = all(section.value(7), "   exportCase -> (.+\\.zip), .+").value(0).value(1);
    const auto [verify, verified] = runHost({"verify", "--data", data.filePath("demo"), package});
    EXPECT_TRUE(verify.endsWith("\nthe package holds\n") && verified == 0) << qPrintable(verify);
}

// Every subcommand as a person types it, right and wrong: exit code and what it prints (stdout,
// then stderr). %1 is a fresh data folder, %2 a site file with one camera.
TEST(HostCommandLine, AnswersEachSubcommandAndRefusesWhatItCannotDo)
{
    QTemporaryDir data;
    const QString site = data.filePath("site.json");
    ASSERT_TRUE(writeFile(site, R"({"serverId":"s7","cameras":[{"name":"Gate","port":1,"location":"L1"}]})"));
    // Data folders whose store, or case exports, cannot be made: a file stands where its folder would go.
    ASSERT_TRUE(QDir(data.path()).mkpath("blocked") && writeFile(data.filePath("blocked/Server"), "a file") &&
                QDir(data.path()).mkpath("noexport/database/PluginDelvix") &&
                writeFile(data.filePath("noexport/database/PluginDelvix/exports"), "a file") &&
                QDir(data.path()).mkpath("notoken/serve-token")); // and a folder where serve's token goes
    const QString seed =
        "Seeding 300 objects over 3 locations \\(seed 7, \\d+ identities\\) into %1/Server\\n"
        "Stored 300 objects \\((\\d+) people, (\\d+) vehicles\\) in [\\d.]+ s .+";
    const QString noModule = "delvix-host: plug-in module not found: %1/none.so\\n";
    // Arguments, exit code, and a regular expression for the whole output.
    const std::tuple<QStringList, int, QString> rows[] = {
        // clang-format off
        {{}, 2, "usage: delvix-host SUBCOMMAND .+"},
        {{"--help"}, 0, "usage: delvix-host SUBCOMMAND .+--data DIR .+"},
        {{"frob"}, 2, "delvix-host: unknown subcommand frob\\nusage: .+"},
        {{"seed", "--objects"}, 2, "delvix-host seed: --objects needs a value\\nusage: .+"},
        {{"seed", "--objects", "100000001"}, 2, ".+--objects needs a whole number up to 100000000, not \"100000001\".+"},
        {{"call", "--wait", "-1", "x"}, 2, "delvix-host call: --wait needs a number of seconds, not \"-1\".+"},
        {{"call", "--timeout", "x"}, 2, ".+--timeout needs a number of seconds, not \"x\".+"},
        {{"seed", "--frob", "1"}, 2, "delvix-host seed: unknown option --frob\\n.+"},
        {{"seed", "--data", "%1", "--locations", "0"}, 2, "delvix-host seed: --locations must be at least 1\\n"},
        {{"seed", "--data", "%1", "x"}, 2, "delvix-host seed: unexpected argument x\\n"},
        {{"seed", "--data", "%2/x"}, 1, "delvix-host seed: cannot open the store in .+/site.json/x/Server \\(status 80431903\\)\\n"},
        {{"demo", "x"}, 2, "delvix-host demo: unexpected argument x\\n"},
        {{"demo", "--data", "%2/x"}, 1, "delvix-host demo: cannot create the data folder .+/site.json/x\\n"},
        {{"seed", "--data", "%1", "--objects", "300", "--locations", "3", "--seed", "7"}, 0, seed},
        {{"seed", "--data", "%1/one", "--objects", "9", "--locations", "1"}, 0, "Seeding 9 objects over 1 locations .+\\nStored 9 objects .+"},
        {{"call", "--data", "%1"}, 2, "usage: delvix-host call .+"},
        {{"call", "--data"}, 2, "delvix-host call: --data needs a value\\nusage: .+"},
        {{"call", "--data", "%1", "startSearch", "{\"a\""}, 2, "delvix-host: the parameter is not one JSON value: .+"},
        {{"call", "--data", "%1", "stopSearch", "1,2"}, 2, "delvix-host: the parameter is not one JSON value: .+"},
        {{"call", "--data", "%1", "retrieveCaseModel"}, 0, "\\{\"final\":true,\"code\":\"0\",\"message\":\"\",\"payload\":\\[\\]\\}\\n"},
        {{"call", "--data", "%1", "--wait", "0", "stopSearch"}, 0, ""},
        {{"call", "--data", "%1", "--wait", "3600", "--timeout", "0.2", "stopSearch"}, 3, "delvix-host: no final reply within 0.2 s\\n"},
        {{"call", "--data", "%1", "startSearch", R"({"startTimestamp":0,"endTimestamp":1e13,"locIDList":["Loc2"],"vehicleInfo":"{}"})"}, 0, "(\\{\"final\":false,\"code\":\"0\",\"message\":\"\",\"payload\":\\{[^\\n]+\"locID\":\"Loc2\"[^\\n]+\"objType\":\"Vehicle\"[^\\n]+\\}\\}\\n){10,}\\{\"final\":true,\"code\":\"0\",.+"},
        {{"cameras", "--site"}, 2, "delvix-host cameras: --site needs a file\\n"},
        {{"cameras", "--site", "%1/none.json"}, 1, "delvix-host cameras: cannot read .+/none.json: .+"},
        {{"cameras", "x"}, 2, "delvix-host cameras: unexpected argument x\\n"},
        {{"cameras", "--data", "%1", "--site", "%2"}, 0, "Site .+/site.json \\(s7\\): 1 camera entries\\n\\nCamera directory learned by the plug-in: 1 camera\\(s\\)\\n +camera +address +location +group +recording +protected +channel\\n  Gate +127.0.0.1:1 +L1 +1 +yes +no +-\\n.*"},
        {{"cameras", "--data", "%1", "--timeout", "20"}, 0, "Site built in \\(cfg-server-1\\): 8 camera entries\\n\\n.+: 5 camera\\(s\\)\\n.+\\n(  \\S+ +127.0.0.1:\\d+ +Loc\\d +[12] +yes +(yes|no) +(-|0|1)\\n){5}\\nNot in the directory:\\n  Loading: offline\\n  Corridor: has no recording location\\n  Storage: records no object metadata\\n.*"},
        {{"serve", "--listen"}, 2, "delvix-host serve: --listen needs a value\\n"},
        {{"serve", "--listen", "127.0.0.1:65536"}, 2, "delvix-host serve: --listen wants ADDRESS:PORT, .+"},
        {{"serve", "--idle-timeout", "0.05"}, 2, "delvix-host serve: --idle-timeout wants 0.1 to 3600 seconds, .+"},
        {{"serve", "--max-wait", "-1"}, 2, "delvix-host serve: --idle-timeout wants 0.1 to 3600 seconds, .+"},
        {{"serve", "--max-wait", "x"}, 2, "delvix-host serve: --idle-timeout wants 0.1 to 3600 seconds, .+"},
        {{"serve", "x"}, 2, "delvix-host serve: unexpected argument x\\n"},
        {{"serve", "--idle-timeout", "0.1", "--max-wait", "3600", "--site", "%1/none.json"}, 1, "delvix-host serve: cannot read .+/none.json: .+"},
        {{"serve", "--data", "%1", "--listen", "0.0.0.0:8000"}, 1, "delvix-host serve: 0.0.0.0 is not a loopback address; the API listens on this machine only\\n"},
        {{"serve", "--data", "%1", "--listen", "127.0.0.1:%3"}, 1, "delvix-host serve: cannot listen on 127.0.0.1:\\d+ \\(is the port in use\\?\\)\\n"},
        {{"verify"}, 2, "usage: delvix-host verify .+\\n"},
        {{"serve", "--data", "%1/blocked"}, 1, "delvix-host serve: the site did not start: .+"},
        {{"serve", "--data", "%1/notoken", "--listen", "127.0.0.1:0"}, 1, "delvix-host serve: cannot write the token file %1/notoken/serve-token\\n"},
        {{"demo", "--data", "%1/blocked"}, 1, "Delvix demo: .+delvix-host demo: the site did not start: .+"},
        {{"demo", "--data", "%1/noexport"}, 1, "Delvix demo: .+\\n   case workflow +\\d+ ms +0\\n   demo INCOMPLETE in .+"},
        {{"serve", "--data", "%1", "--module", "%1/none.so"}, 1, noModule},
        {{"call", "--data", "%1", "--module", "%1/none.so", "stopSearch"}, 1, noModule},
        {{"cameras", "--data", "%1", "--module", "%1/none.so"}, 1, noModule},
        {{"demo", "--data", "%1/demo", "--module", "%1/none.so"}, 1, "Delvix demo: .+" + noModule},
        {{"verify", "%2", "%2"}, 2, "usage: delvix-host verify .+\\n"},
        {{"verify", "--keys", "%2"}, 2, "usage: delvix-host verify .+\\n"},
        {{"verify", "--data", "%1/none", "%2"}, 2, "delvix-host verify: no signing key in .+\\n"},
        {{"verify", "%2"}, 1, "FAIL  archive: .+\\nthe package does NOT hold\\n"},
        // clang-format on
    };
    QTcpServer busy; // a port in use
    ASSERT_TRUE(busy.listen(QHostAddress::LocalHost));
    for (const auto& [rowArgs, rowExitCode, pattern] : rows) {
        const QStringList args = QStringList(rowArgs)
                                     .replaceInStrings("%1", data.path())
                                     .replaceInStrings("%2", site)
                                     .replaceInStrings("%3", QString::number(busy.serverPort()));
        auto [out, exitCode] = runHost(args);
        out.remove(QRegularExpression("^[\\d-]+ [\\d:.]+ [A-Z]+ DelvixSrv .+\\n",
                                      QRegularExpression::MultilineOption));
        const QRegularExpression expected(
            "\\A" + QString(pattern).replace("%1", QRegularExpression::escape(data.path())) + "\\z",
            QRegularExpression::DotMatchesEverythingOption);
        const QRegularExpressionMatch match = expected.match(out);
        // The seed's people and vehicles add up to the objects it stored.
        EXPECT_TRUE(exitCode == rowExitCode && match.hasMatch() &&
                    (pattern != seed || match.captured(1).toInt() + match.captured(2).toInt() == 300))
            << qPrintable(args.join(' ') + " -> " + QString::number(exitCode) + "\n" + out);
    }
}

// The server's memory while the clients run: {at, RssAnon MB, live allocations MB}.
using MemorySample = std::tuple<qint64, double, double>;

// The lowest of each figure in the stretch before `to`: answers in flight come and go, what the
// server keeps stays in the lowest sample (it hands freed pages back every 2 s). A stretch the
// sampler missed (a slow answer) takes the last sample before it.
std::pair<double, double> keptMb(const std::vector<MemorySample>& samples, qint64 to, qint64 stretch)
{
    std::pair<double, double> kept{-1, -1}, last{-1, -1};
    for (const auto& [at, rssMb, heapMb] : samples) {
        if (at <= to - stretch) {
            last = {rssMb, heapMb};
        } else if (at <= to) {
            kept = kept.first < 0 ? std::pair(rssMb, heapMb)
                                  : std::pair(std::min(kept.first, rssMb), std::min(kept.second, heapMb));
        }
    }
    return kept.first < 0 ? last : kept;
}

TEST(HostLoad, ManyClientsWhileSynchronisingAndMovingTheDatabase)
{
    const auto envInt = [](const char* name, int fallback) {
        return qEnvironmentVariableIntValue(name) > 0 ? qEnvironmentVariableIntValue(name) : fallback;
    };
    const int clients = envInt("DELVIX_LOAD_CLIENTS", 8), seconds = envInt("DELVIX_LOAD_SECONDS", 40),
              objects = envInt("DELVIX_LOAD_OBJECTS", 10000), cameras = envInt("DELVIX_LOAD_CAMERAS", 0);
    QTemporaryDir data;
    // The server's /host/memory report; empty when it gave none.
    const auto memoryReport = [](ServeConnection& http) { return http.get("/host/memory").lines.value(0); };

    // One seeded location per client, so that each client's hits are recognisably its own. The
    // site's cameras record at the same names, but now: their objects never fall into the 2024 windows.
    const qint64 seedStart = now();
    const auto [seedOut, seedExit] =
        runHost({"seed", "--data", data.path(), "--objects", QString::number(objects), "--locations",
                 QString::number(clients), "--seed", "7"},
                1800000);
    ASSERT_EQ(seedExit, 0) << qPrintable(seedOut);
    const double seedSeconds = double(now() - seedStart) / 1000.0;

    // The synchroniser reads its settings from the working directory: a pass every 2 s.
    ASSERT_TRUE(writeFile(data.filePath("routineSyncTimeBuffer.txt"), "2\n") &&
                writeFile(data.filePath("getObjectDataTimeBuffer.txt"), "0\n"));
    // Loc1, Loc2, ..., and a generated camera at each; distinct ports make distinct cameras (the host
    // replaces them with free ones).
    const QString camera(R"({"name":"Cam%1","port":%2,"user":"admin","password":"cam-%1-pw",)"
                         R"("location":"Loc%1","groupId":%3})");
    QStringList locations, generated;
    for (int i = 1; i <= std::max({clients, cameras, 5}); ++i) {
        locations << QStringLiteral("Loc%1").arg(i);
        generated << camera.arg(i).arg(20000 + i).arg(1 + i % 4);
    }
    // The built-in site's cameras record at its first five.
    const QStringList siteLocations = locations.mid(0, cameras > 0 ? cameras : 5);
    QStringList extra;
    if (cameras > 0) {
        extra << "--site" << data.filePath("site.json");
        const QByteArray list = generated.mid(0, cameras).join(',').toUtf8();
        ASSERT_TRUE(writeFile(extra.last(), "{\"cameras\":[" + list + "]}"));
    }

    ServeProcess serve;
    ASSERT_TRUE(serve.start(data.path(), extra));
    const qint64 serveStart = now();
    SharedState shared;
    std::vector<MemorySample> memory; // the sampler's until its thread ends
    int acknowledgedWarm = 0;
    {
        ThreadGroup threads(clients + 1, [&](int i) {
            if (i < clients) {
                return LoadClient{i, shared, serve}.run(serveStart + seconds * 1000LL);
            }
            // The last thread samples the server's /host/memory every 250 ms.
            ServeConnection http(serve.port(), serve.token());
            while (now() < serveStart + seconds * 1000LL) {
                if (const QJsonObject report = memoryReport(http); !report.isEmpty()) {
                    memory.emplace_back(now(), report["rssAnonKb"].toDouble() / 1024,
                                        report["heapBytes"].toDouble() / (1024 * 1024));
                }
                QThread::msleep(250);
            }
        });
        // A quarter in, the server is warm; half-way, the database path moves.
        waitFor([&]() { return now() >= serveStart + seconds * 250; }, seconds * 1000);
        acknowledgedWarm = shared.acknowledged;
        waitFor([&]() { return now() >= serveStart + seconds * 500; }, seconds * 1000);
        shared.phase = 1;
        const ServeAnswer move = ServeConnection::waited(serve.http().post(
            "/host/databasePath", QJsonDocument(QJsonObject{{"path", data.filePath("database2")}}).toJson()));
        EXPECT_EQ(move.status, 200);
        shared.phase = 2;
    }
    const double loadSeconds = double(now() - serveStart) / 1000.0;

    // The synchroniser ran meanwhile: what the site's cameras recorded in this run is in the store.
    const QJsonObject recent = searchParams(siteLocations, serveStart - 3600 * 1000LL, now());
    const qsizetype synchronised =
        serve.http().call("startSearch", recent, "sync", kFirstReplyWait).lines.size() - 1;
    EXPECT_GT(synchronised, 0) << "nothing the cameras recorded during the run was found";

    // 200 searches over the whole store, each client gone after 50 ms: what they cost the server in
    // CPU time, and how soon it then answers a fresh whole-store search (against one alone before).
    const QJsonObject whole =
        searchParams(locations.mid(0, clients), kSeedStartMs, kSeedStartMs + kSeedSpanMs);
    const auto timedSearch = [&](qint64 start = now()) {
        return serve.http().call("startSearch", whole, "fresh", kFirstReplyWait), now() - start;
    };
    const qint64 aloneMs = timedSearch();
    const double cpuBefore = serve.cpuSeconds();
    {
        const QJsonObject envelope{{"command", "startSearch"}, {"params", whole}};
        const QByteArray search = rawRequest(serve, "POST /request", QJsonDocument(envelope).toJson());
        std::vector<std::unique_ptr<QTcpSocket>> gone;
        std::generate_n(std::back_inserter(gone), 200, [&]() { return slowReader(serve.port(), search); });
        QThread::msleep(50);
    }
    const qint64 afterAbandonedMs = timedSearch();
    EXPECT_TRUE(waitFor([&]() { return memoryReport(serve.http())["openAnswers"].toInt(-1) == 0; }, 120000))
        << "abandoned searches still open";
    const double abandonedCpu = serve.cpuSeconds() - cpuBefore, peakMb = serve.peakKb() / 1024.0;
    // What the server kept at a quarter, half, three quarters and the end of the load.
    std::pair<double, double> kept[4];
    for (int q = 0; q < 4; ++q) {
        kept[q] = keptMb(memory, serveStart + seconds * 250LL * (q + 1), std::max(seconds * 125LL, 3000LL));
    }
    // By design the case map (about 0.9 KB a case) and the recording server's bookmarks (about
    // 1.6 KB each) grow: 3 KB per acknowledged write covers both. Caches that fill up to a bound
    // (the databases', the simulated cameras' request log) fit in the margin.
    const double designMb = (shared.acknowledged - acknowledgedWarm) * 3.0 / 1024,
                 rssGrowth = kept[3].first - kept[0].first, heapGrowth = kept[3].second - kept[0].second;
    ASSERT_TRUE(serve.stop()) << "the server did not stop cleanly on SIGTERM";

    // Every acknowledged case and item in the vault it belongs to, as sent.
    QList<int> sizes;
    shared.faults += notInVaults(shared.written,
                                 {data.filePath("database/PluginDelvix/CaseVault.db"),
                                  data.filePath("database2/PluginDelvix/CaseVault.db")},
                                 &sizes);

    int sent = -shared.counts.value("hits"); // every count but the hits is a request
    QStringList mix;
    for (auto it = shared.counts.cbegin(); it != shared.counts.cend(); ++it) {
        mix << QStringLiteral("%1 %2").arg(it.key()).arg(it.value()), sent += it.value();
    }
    std::printf(
        "\nLoad test report\n"
        "  size: %d clients, %d s, %d seeded objects (seeded in %.1f s), %d cameras (0: built-in site)\n"
        "  requests: %d sent, %d served (server's count), %.1f requests/s over %.1f s\n"
        "  mix (\"command code\" answered; stops send no reply): %s\n"
        "  vaults: %d acknowledged cases and items checked, entries %d + %d\n"
        "  synchroniser: %d objects of this run found at the site's locations\n"
        "  server memory (MB; lowest RssAnon / live allocations of the stretch before): a quarter in "
        "%.1f / %.1f, half %.1f / %.1f, three quarters %.1f / %.1f, end %.1f / %.1f; peak RSS %.1f\n"
        "  growth after the quarter: RssAnon %.1f MB, live %.1f MB; by design at most %.1f MB\n"
        "  abandoned searches: 200 over the whole store, each client gone after 50 ms, took %.2f CPU-seconds "
        "(the fresh searches' included); a fresh whole-store search answered in %lld ms after them, %lld ms "
        "alone before\n",
        clients, seconds, objects, seedSeconds, cameras, sent, serve.requestsServed(), sent / loadSeconds,
        loadSeconds, qPrintable(mix.join(", ")), int(shared.written.size()), sizes.value(0), sizes.value(1),
        int(synchronised), kept[0].first, kept[0].second, kept[1].first, kept[1].second, kept[2].first,
        kept[2].second, kept[3].first, kept[3].second, peakMb, rssGrowth, heapGrowth, designMb, abandonedCpu,
        afterAbandonedMs, aloneMs);
    for (const QString& fault : std::as_const(shared.faults).mid(0, 20)) {
        std::printf("  FAULT: %s\n", qPrintable(fault));
    }
    std::fflush(stdout);

    EXPECT_TRUE(shared.faults.isEmpty())
        << shared.faults.size() << " fault(s), the first: " << qPrintable(shared.faults.value(0));
    EXPECT_GE(serve.requestsServed(), sent);
    // Every kind of request was in the mix and found or stored something.
    for (const char* kind :
         {"hits", "startSearch 0", "stopSearch", "startReIdSearch 0", "addCaseWithItem 0", "addCaseItem 0"}) {
        EXPECT_GT(shared.counts.value(kind), 0) << kind;
    }
    // Memory stays flat after warm-up but for what grows by design. A sanitizer's own allocator and
    // shadow memory grow with its bookkeeping, so there RssAnon gets a wide bound; the live
    // allocations, which it counts exactly, get the same bound as in a plain build.
    EXPECT_LE(heapGrowth, designMb + 8) << "live allocations grew";
    EXPECT_LE(rssGrowth, kTimeScale == 1 ? designMb + 8 : kept[0].first + 64) << "anonymous memory grew";
    if (::testing::Test::HasFailure()) {
        data.setAutoRemove(false); // both vaults, for a look
        std::printf("  data folder kept: %s\n", qPrintable(data.path()));
    }
}

TEST(HostKill, AcknowledgedCaseWritesSurviveSigkillAndAFreshHostServesThem)
{
    // A kill that falls between writes proves less: such a run is repeated on a fresh folder (a
    // loaded machine may read every reply first three times running; what was acknowledged is
    // checked all the same).
    std::unique_ptr<QTemporaryDir> data;
    std::unique_ptr<SharedState> shared;
    for (int attempt = 0; attempt < 3 && (!shared || shared->cutShort == 0); ++attempt) {
        data = std::make_unique<QTemporaryDir>(), shared = std::make_unique<SharedState>();
        ServeProcess serve;
        ASSERT_TRUE(serve.start(data->path()));
        ThreadGroup writers(6, [&](int i) {
            LoadClient{i, *shared, serve}.run(std::numeric_limits<qint64>::max(), true);
        });
        // By 150 acknowledged writes every writer has one in flight.
        const bool enough = waitFor([&]() { return shared->acknowledged >= 150; }, 120000);
        ASSERT_TRUE(serve.kill()); // before any check: the writers end only with the host
        ASSERT_TRUE(enough) << shared->acknowledged << " writes acknowledged";
    }
    const QList<std::pair<CaseEntry, int>>& written = shared->written;
    std::printf("acknowledged %d, cut short by the kill %d\n", int(written.size()), int(shared->cutShort));
    const QStringList lost = notInVaults(written, {data->filePath("database/PluginDelvix/CaseVault.db")});
    EXPECT_TRUE(lost.isEmpty()) << qPrintable(lost.join('\n'));

    // A fresh host on the same folder lists every acknowledged case.
    ServeProcess again;
    ASSERT_TRUE(again.start(data->path()));
    QSet<int> unlisted;
    for (const auto& [item, vault] : written) {
        unlisted.insert(item.caseId);
    }
    for (const QJsonValue& summary : again.http().call("getCaseList", QJsonObject()).payload().toArray()) {
        unlisted.remove(summary["caseId"].toInt());
    }
    EXPECT_TRUE(unlisted.isEmpty()) << unlisted.size() << " acknowledged case(s) not listed";
    EXPECT_TRUE(again.stop());
}
