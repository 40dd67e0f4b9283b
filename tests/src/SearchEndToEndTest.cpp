// Re-identification through Request over the real store library, seeded with synthetic camera
// answers, found the way production finds it: through the machine setting "INSTALL_PATH", where
// the 32-bit installer's key is read before the 64-bit one's. (The attribute search through
// Request runs over a real store in SearchTest.)
#include "DelvixKeys.h"
#include "HostFakes.h"
#include "PlatformHelper.h"
#include "PluginDelvixSrv.h"
#include "ReplyRecorder.h"
#include "StoreFixture.h"
#include "TamsaSeeder.h"

#include <QDir>
#include <QSettings>

#include <set>

TEST(SearchEndToEndTest, ReIdFindsEverySightingOfOnePersonAndNoOneElse)
{
    QTemporaryDir data;
    const tamsa::TamsaSeedOptions options{4000, 4, 11};
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, data.filePath("config"));
    QSettings settings(QSettings::NativeFormat, QSettings::SystemScope, "Quorvex, Inc.", "NOVIR");
    settings.setValue("Software/WOW6432node/INSTALL_PATH", QDir::toNativeSeparators(data.path()));
    settings.setValue("Software/INSTALL_PATH", "/nonexistent");
    settings.sync();
    // A key of the hive and the application alone names no group; one without the hive names nothing.
    const QString name("Software/INSTALL_PATH"), key("HKEY_LOCAL_MACHINE\\Quorvex, Inc.\\NOVIR");
    EXPECT_EQ(std::pair(PlatformHelper::readMachineSetting(key, name),
                        PlatformHelper::readMachineSetting(key.section('\\', 1), name)),
              std::pair(QVariant("/nonexistent"), QVariant()));
    void* database = storetest::openStore(data.filePath("Server").toStdString());
    ASSERT_NE(database, nullptr);
    const tamsa::TamsaSeeder seeder(options);
    const tamsa::TamsaSeedReport report = seeder.seed(database);
    Tamsa_ReleaseDatabase(&database);
    ASSERT_EQ(std::pair(report.status, report.stored), std::pair(0, options.objects));

    // The camera directory is not what this is about: location n on camera-n.
    auto directory = QSharedPointer<FakeCollector>::create();
    QStringList locations;
    std::set<QString> expected; // "location/ID/camera" of every sighting of a person seen at Loc1
    const uint32_t identity = std::max(1u, seeder.identityOf(1, 0));
    for (uint32_t location = 1; location <= options.locations; ++location) {
        locations << QString("Loc%1").arg(location);
        directory->cameras.insert(locations.last(), QString("camera-%1").arg(location));
        for (uint64_t index = 0; index < seeder.objectsAt(location); ++index) {
            if (seeder.isPerson(location, index) && seeder.identityOf(location, index) == identity) {
                expected.insert(QString("Loc%1/%2/camera-%1").arg(location).arg(index + 1));
            }
        }
    }
    ASSERT_GT(expected.size(), 5u);
    ReplyRecorder replies; // outlives the plug-in, which answers a search it stops as it goes
    PluginDelvixSrv plugin;
    plugin.setCameraInformationCollector(directory), plugin.InitialPluginBase(nullptr);
    const auto list = [](const std::vector<float>& v) { return QVariantList(v.begin(), v.end()); };
    const QVariantMap params{
        {KEY_LOC_ID_LIST, locations},
        {KEY_START_TIMESTAMP, qint64(options.firstTime) * 1000},
        {KEY_END_TIMESTAMP, (qint64(options.firstTime) + options.spanSeconds + 3600) * 1000},
        {KEY_FEATURE, list(seeder.identityBody(identity))},
        {KEY_FACE_FEATURE, list(seeder.identityFace(identity))}};
    plugin.Request(CMD_START_REID_SEARCH, params, RequestSenderInfo{{}, {}, &data}, replies.callback());
    ASSERT_TRUE(replies.waitFinal(60000));
    std::set<QString> found;
    for (const QVariant& hit : replies.progress()) {
        const QVariantMap map = hit.toMap();
        found.insert(map.value(KEY_LOC_ID).toString() + '/' + map.value(KEY_OBJECT_ID).toString() + '/' +
                     map.value(KEY_NODE_ID).toString());
    }
    // As many hits as sightings found: no duplicates.
    EXPECT_EQ(std::tuple(replies.last().code, found, found.size()),
              std::tuple(RC_SUCCESS, expected, replies.progress().size()));
    // Switched off, a search ends at once: one final reply, no hits.
    ReplyRecorder off;
    plugin.setEnableDelvix({{"enable", false}});
    plugin.Request(CMD_START_REID_SEARCH, params, RequestSenderInfo{{}, {}, &data}, off.callback());
    EXPECT_TRUE(off.waitFinal() && off.progress().empty() && off.last().code == RC_SUCCESS);
}
