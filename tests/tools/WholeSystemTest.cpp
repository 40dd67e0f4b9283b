// The whole system in one process, on real threads and loopback sockets: the built-in site's
// simulated cameras, the configuration server and its store, the host and the loaded plug-in
// module. The metadata of every recording location (the protected camera and both channels of the
// two-channel camera among them) travels the whole road and is stored; a search finds it with its
// camera, a case made from a hit gets its bookmark, and the plug-in unloads cleanly while searches
// run. And the same road while the store has no room: refused ingests are counted, nothing stored
// goes missing, and storing resumes.

#include "Faults.h"
#include "PluginHost.h"
#include "ReplyRecorder.h"
#include "ServeProcess.h"
#include "SiteRunner.h"
#include "StoreFixture.h"

#include <QDateTime>
#include <QDirIterator>
#include <QSet>
#include <algorithm>
#include <optional>
#include <set>

namespace {

struct WholeSystem : ::testing::Test
{
    void SetUp() override
    {
        // The synchroniser reads its settings from the working directory: one-second passes up to now.
        ASSERT_TRUE(writeFile(m_dir.filePath("routineSyncTimeBuffer.txt"), "1\n") &&
                    writeFile(m_dir.filePath("getObjectDataTimeBuffer.txt"), "0\n"));
        QString error;
        ASSERT_TRUE(m_site.start(storageDir(), 600, &error)) << qPrintable(error);
        QObject::connect(&m_site.server(), &NovirConfigServer::metaInfoIngested, &m_context,
                         [this](int, int location, int objects) {
                             objects > 0 ? void(m_storedLocations.insert(location)) : void();
                         });
        m_host = std::make_unique<PluginHost>(m_dir.filePath("data"));
        m_host->setNovirTunnelClient(&m_site.server());
        ASSERT_TRUE(m_host->load(QStringLiteral(PLUGIN_MODULE_PATH), &error)) << qPrintable(error);
    }

    QString storageDir() const { return m_dir.filePath("data/Server"); }

    // Every object the store holds at locations 1..9, as (location, ID); a search that does not
    // end normally fails the test.
    std::set<std::pair<uint32_t, uint64_t>> storedObjects() const
    {
        std::set<std::pair<uint32_t, uint64_t>> objects;
        const storetest::StoreHandle database(storetest::openStore(storageDir().toStdString())); // null fails
        for (const storetest::ResultCopy& object :
             storetest::searchStore(database.get(), storetest::at({1, 2, 3, 4, 5, 6, 7, 8, 9}))) {
            objects.insert({object.location, object.id});
        }
        return objects;
    }

    WorkingFolder m_dir;
    SiteRunner m_site{NovirSite::defaultSite()};
    QObject m_context;
    QSet<int> m_storedLocations; // locations with objects stored, on the main thread
    std::unique_ptr<PluginHost> m_host;
};

} // namespace

TEST_F(WholeSystem, EveryLocationIsStoredFoundAndBookmarkedAndUnloadIsClean)
{
    // Every camera in the directory that records metadata, has a location and is online: the
    // protected camera and each channel of the two-channel camera have one of their own.
    QSet<int> expected;
    for (const QString& location : m_site.recordingLocations()) {
        expected.insert(QString(location).remove("Loc").toInt());
    }
    ASSERT_GE(expected.size(), 5);
    waitFor([&]() { return m_storedLocations.contains(expected); }, 30000);
    EXPECT_EQ(m_storedLocations, expected);

    RequestSenderInfo client{{}, {}, &client}; // any address tells this client apart
    const QVariantMap window{{"startTimestamp", (QDateTime::currentSecsSinceEpoch() - 600) * 1000},
                             {"endTimestamp", QDateTime::currentMSecsSinceEpoch()},
                             {"locIDList", m_site.recordingLocations()}};
    ReplyRecorder search, made, reId, again;
    m_host->request("startSearch", window, client, search.callback());
    ASSERT_TRUE(search.waitFinal());
    const std::vector<QVariant> hits = search.progress();
    ASSERT_FALSE(hits.empty());
    // Every hit names its camera from the directory.
    EXPECT_TRUE(std::none_of(hits.cbegin(), hits.cend(),
                             [](auto& h) { return h.toMap()["nodeID"].toString().isEmpty(); }));

    // A case from a hit, with a bookmark on the recording server.
    const QVariantMap hit = hits.front().toMap();
    QVariantMap item{{"caseItemType", 0}, {"needBookmark", true}};
    for (const char* key : {"nodeID", "locID", "startTimestamp", "endTimestamp", "objImage"}) {
        item.insert(key, hit.value(key));
    }
    m_host->request("addCaseWithItem", QVariantMap{{"caseName", "e2e"}, {"caseItem", item}}, client,
                    made.callback());
    ASSERT_TRUE(made.waitFinal());
    const QHash<QString, QVariantMap> bookmarks = m_host->bookmarkPlugin().bookmarks();
    EXPECT_EQ(QStringList({made.last().code, QString::number(bookmarks.size()),
                           bookmarks.isEmpty() ? "" : bookmarks.begin()->value("CameraID").toString()}),
              QStringList({"0", "1", hit.value("nodeID").toString()}));

    // A re-identification and a search, and the plug-in unloaded under them: each still gets
    // exactly one final reply.
    QVariantMap reIdParams = window;
    reIdParams.insert("feature", hit.value("feature"));
    m_host->request("startReIdSearch", reIdParams, client, reId.callback());
    m_host->request("startSearch", window, client, again.callback());
    m_host->unload();
    EXPECT_EQ(reId.finalCount() * 10 + again.finalCount(), 11);
}

// The file-size limit stays in a second process of this program.
TEST(WholeSystemFaults, StoreWithoutRoomCountsRefusedIngestsAndResumes)
{
    runDisabledTestInChild("WholeSystem.DISABLED_StoreRunsOutOfRoomThenHasRoomAgain", 240000);
}

TEST_F(WholeSystem, DISABLED_StoreRunsOutOfRoomThenHasRoomAgain)
{
    NovirConfigServer& server = m_site.server();
    ASSERT_TRUE(waitFor([&]() { return server.ingestedObjects() > 0; }, 30000));
    // Full: no file may grow past the largest the store has now; writes fail with EFBIG, the way
    // they fail with ENOSPC on a full disk.
    qint64 largest = 0;
    for (QDirIterator it(storageDir(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        largest = qMax(largest, it.nextFileInfo().size());
    }
    std::optional<FileSizeLimit> full(std::in_place, static_cast<unsigned long long>(largest));
    const int failedBefore = server.failedIngests();
    EXPECT_TRUE(waitFor([&]() { return server.failedIngests() >= failedBefore + 3; }, 60000))
        << "the store refused nothing";
    const auto whileFull = storedObjects(); // searches still answer
    EXPECT_FALSE(whileFull.empty());
    const int storedWhileFull = server.ingestedObjects();
    full.reset(); // room again
    EXPECT_TRUE(waitFor([&]() { return server.ingestedObjects() > storedWhileFull; }, 30000))
        << "ingest did not resume";
    m_host->unload();
    const auto after = storedObjects();
    EXPECT_GT(after.size(), whileFull.size());
    EXPECT_TRUE(std::includes(after.cbegin(), after.cend(), whileFull.cbegin(), whileFull.cend()))
        << "objects stored before the store filled up are gone";
}
