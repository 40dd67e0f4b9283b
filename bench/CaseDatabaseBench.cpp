// What the case vault's open-per-operation design costs: three operations on a vault of 10,000
// cases and 200,000 items, each beside the same statements on a connection kept open.
// Besides: what a history entry adds to an item's insertion, and the export and verification of a
// case of 50 items with photos.
// Medians come from the repetitions (`--benchmark_repetitions` overrides the default of 9).

#include "CaseDatabase.h"
#include "CaseExporter.h"
#include "CaseHistory.h"
#include "CasePackageVerifier.h"
#include "DelvixKeys.h"

#include <QDir>
#include <QRandomGenerator>
#include <chrono>

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <memory>

namespace {

// caseCount and itemCount size the seeded vault. Case 1 gets 50 items, and the other 199,950 items
// are spread over the 9,999 cases from 2 to 10000, about 20 each. BM_CaseMapBytesPerCase divides
// by caseCount.
constexpr int caseCount = 10000;
constexpr int itemCount = 200000;
constexpr int listedCase = 1; // holds exactly 50 items; the others share the rest

// Set in main to the temporary folder before any benchmark runs. Every CaseDatabase and KeptOpen
// here builds its file path from it.
QString g_databasePath;

// Builds an item deterministically from its start time. The end is start + 5000, the type
// alternates with parity, and node and location cycle over 64 values. A face image is set only
// when start is divisible by 3. For example, start 1600000000000 gives type 0, relay/cam0 and
// Loc0, and an empty face image, since its digit sum of 7 is not a multiple of 3.
QVariantMap benchItem(qint64 start)
{
    return {{KEY_START_TIMESTAMP, start},
            {KEY_END_TIMESTAMP, start + 5000},
            {KEY_CASE_ITEM_TYPE, int(start % 2)},
            {KEY_NODE_ID, QStringLiteral("relay/cam%1").arg(start % 64)},
            {KEY_LOC_ID, QStringLiteral("Loc%1").arg(start % 64)},
            {KEY_OBJ_IMAGE, QStringLiteral("object-image-%1").arg(start)},
            {KEY_FACE_IMAGE, start % 3 == 0 ? QStringLiteral("face-image-%1").arg(start) : QString()},
            {KEY_TRAJECTORY,
             QVariantList{QVariantMap{{"x", 0.1}, {"y", 0.2}}, QVariantMap{{"x", 0.3}, {"y", 0.4}}}},
            {KEY_BOOKMARK_ID, QString::number(start)}};
}

// Fills the vault in one transaction through a connection of its own: seeding through the vault
// itself would take an opening and a synchronous commit per row.
bool seedVault(const QString& path)
{
    // The temporary is destroyed at the end of this statement, so the seed connection below is the
    // only one left working on the file.
    CaseDatabase{path}; // folder, file and tables
    const QString name = QStringLiteral("seed");
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path + QStringLiteral("/PluginDelvix/CaseVault.db"));
        // If opening or starting the transaction fails, ok stays false and main exits with 1. The
        // result of each exec is not checked; only the commit decides ok.
        if (db.open() && db.transaction()) {
            QSqlQuery cases(db);
            cases.prepare(QStringLiteral("INSERT INTO \"Case\" (name, number, reporter, description, "
                                         "createdTime) VALUES (?, ?, ?, ?, ?)"));
            for (int i = 1; i <= caseCount; ++i) {
                cases.addBindValue(QStringLiteral("case %1").arg(i));
                cases.addBindValue(QString::number(10000000 + i));
                cases.addBindValue(QStringLiteral("reporter"));
                cases.addBindValue(QStringLiteral("description of case %1").arg(i));
                cases.addBindValue(1600000000 + i);
                cases.exec();
            }
            QSqlQuery items(db);
            items.prepare(
                QStringLiteral("INSERT INTO CaseItem (caseId, startTime, endTime, itemType, nodeId, "
                               "locationId, objectImage, trajectory, faceImage, bookmarkId) VALUES (?, ?, "
                               "?, ?, ?, ?, ?, ?, ?, ?)"));
            for (int i = 0; i < itemCount; ++i) {
                // The first 50 items go to listedCase. The rest go to 2 + (i % 9999), which covers
                // cases 2 to 10000. For example, i = 50 gives case 52, and i = 9999 wraps back to
                // case 2.
                const int caseId = i < 50 ? listedCase : 2 + (i % (caseCount - 1));
                const QVariantMap item = benchItem(1600000000000 + i);
                items.addBindValue(caseId);
                items.addBindValue(item.value(KEY_START_TIMESTAMP));
                items.addBindValue(item.value(KEY_END_TIMESTAMP));
                items.addBindValue(item.value(KEY_CASE_ITEM_TYPE));
                items.addBindValue(item.value(KEY_NODE_ID));
                items.addBindValue(item.value(KEY_LOC_ID));
                items.addBindValue(item.value(KEY_OBJ_IMAGE));
                // The trajectory is bound as fixed JSON bytes with the same two points that
                // benchItem puts in its list.
                items.addBindValue(QByteArray(R"([{"x":0.1,"y":0.2},{"x":0.3,"y":0.4}])"));
                items.addBindValue(item.value(KEY_FACE_IMAGE));
                items.addBindValue(item.value(KEY_BOOKMARK_ID));
                items.exec();
            }
            ok = db.commit();
        }
    }
    // Runs after the scope above has closed, so no QSqlDatabase or QSqlQuery still refers to the
    // "seed" connection.
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// A connection that stays open for the whole benchmark, with foreign keys on as in the vault.
class KeptOpen
{
public:
    // Opens the vault file once, by path, under its own connection name. The result of open is not
    // checked.
    KeptOpen()
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(g_databasePath + QStringLiteral("/PluginDelvix/CaseVault.db"));
        db.open();
        // SQLite keeps this setting per connection, so it is set here so that the kept-open
        // statements pay for the same foreign key checks.
        QSqlQuery(db).exec(QStringLiteral(" PRAGMA foreign_keys = ON; "));
    }
    // The benchmarks declare their QSqlQuery after this object, so the query is destroyed first
    // and the connection is free when it is removed.
    ~KeptOpen() { QSqlDatabase::removeDatabase(m_name); }
    // Passing false returns the connection opened in the constructor without opening it again.
    QSqlDatabase db() const { return QSqlDatabase::database(m_name, false); }

private:
    const QString m_name = QStringLiteral("keptOpen");
};

// Binds caseId to each of the first boundTimes placeholders, because the cover query names the
// case three times. It then steps through every row, reading column 0 so the fetch is not skipped.
void runSelect(QSqlQuery& query, int boundTimes, int caseId)
{
    for (int i = 0; i < boundTimes; ++i) {
        query.bindValue(i, caseId);
    }
    query.exec();
    while (query.next()) {
        benchmark::DoNotOptimize(query.value(0));
    }
}

void BM_AddCaseItem_Vault(benchmark::State& state)
{
    CaseDatabase vault(g_databasePath);
    qint64 start = 1700000000000;
    for (auto _ : state) {
        // Inserts go to case 2, so case 1 keeps exactly its 50 items for the list and info
        // benchmarks. The incremented start keeps timestamps and bookmark ids distinct.
        benchmark::DoNotOptimize(vault.addCaseItem(listedCase + 1, benchItem(++start)));
    }
}

void BM_AddCaseItem_KeptOpen(benchmark::State& state)
{
    KeptOpen connection;
    QSqlQuery query(connection.db());
    // Fourteen placeholders, bound by position from the values list below, so that list must keep
    // the same order and count.
    query.prepare(QStringLiteral("INSERT INTO CaseItem (caseId, startTime, endTime, itemType, nodeId, "
                                 "locationId, objectImage, trajectory, "
                                 "faceImage, previewImage, showFacePhotoOnReport, showObjectPhotoOnReport, "
                                 "bookmarkId, needBookmark) VALUES "
                                 "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    // Starts in its own timestamp range, apart from the vault benchmark's items in the same case.
    qint64 start = 1800000000000;
    for (auto _ : state) {
        const QVariantMap item = benchItem(++start);
        const QVariantList values{listedCase + 1,
                                  item.value(KEY_START_TIMESTAMP),
                                  item.value(KEY_END_TIMESTAMP),
                                  item.value(KEY_CASE_ITEM_TYPE),
                                  item.value(KEY_NODE_ID),
                                  item.value(KEY_LOC_ID),
                                  item.value(KEY_OBJ_IMAGE),
                                  QByteArray(R"([{"x":0.1,"y":0.2},{"x":0.3,"y":0.4}])"),
                                  item.value(KEY_FACE_IMAGE),
                                  QString(),
                                  1,
                                  1,
                                  item.value(KEY_BOOKMARK_ID),
                                  false};
        // Rebinding every value on the same prepared query avoids preparing the statement again on
        // each iteration.
        for (int i = 0; i < values.size(); ++i) {
            query.bindValue(i, values.at(i));
        }
        benchmark::DoNotOptimize(query.exec());
    }
}

void BM_GetCaseItemList_Vault(benchmark::State& state)
{
    CaseDatabase vault(g_databasePath);
    for (auto _ : state) {
        benchmark::DoNotOptimize(vault.getCaseItemList(listedCase));
    }
}

void BM_GetCaseItemList_KeptOpen(benchmark::State& state)
{
    KeptOpen connection;
    QSqlQuery query(connection.db());
    // Reads 17 columns for every row of the case, which is 50 rows for listedCase.
    query.prepare(QStringLiteral(
        "SELECT id, startTime, endTime, nodeId, locationId, objectImage, trajectory, faceImage, "
        "previewImage, "
        "showFacePhotoOnReport, showObjectPhotoOnReport, comment, emapImageScale, emapAngle, bookmarkId, "
        "needBookmark, itemType FROM CaseItem WHERE caseId = ?"));
    for (auto _ : state) {
        runSelect(query, 1, listedCase);
    }
}

void BM_GetCaseInfoMap_Vault(benchmark::State& state)
{
    CaseDatabase vault(g_databasePath);
    for (auto _ : state) {
        benchmark::DoNotOptimize(vault.getCaseInfoMap(listedCase));
    }
}

void BM_GetCaseInfoMap_KeptOpen(benchmark::State& state)
{
    KeptOpen connection;
    QSqlQuery cover(connection.db());
    // Three UNION ALL branches: type-0 items with a face image, type-0 items with an object image
    // but no face image, and type-1 items with an object image, all ordered by start time. Each
    // branch has its own caseId placeholder.
    cover.prepare(QStringLiteral(
        "SELECT image, itemType, startTime FROM (SELECT faceImage AS image, itemType, startTime FROM "
        "CaseItem WHERE "
        "caseId = ? AND faceImage IS NOT NULL AND faceImage != '' AND itemType = 0 UNION ALL SELECT "
        "objectImage AS "
        "image, itemType, startTime FROM CaseItem WHERE caseId = ? AND objectImage IS NOT NULL AND "
        "objectImage != '' "
        "AND (faceImage IS NULL OR faceImage == '') AND itemType = 0 UNION ALL SELECT objectImage AS image, "
        "itemType, startTime FROM CaseItem WHERE caseId = ? AND objectImage IS NOT NULL AND objectImage != "
        "'' AND "
        "itemType = 1) ORDER BY startTime"));
    QSqlQuery duration(connection.db());
    duration.prepare(QStringLiteral("SELECT MIN(startTime), MAX(endTime) FROM CaseItem WHERE caseId = ?"));
    for (auto _ : state) {
        // Both statements run in each iteration, so the measured time is their sum.
        runSelect(cover, 3, listedCase);
        runSelect(duration, 1, listedCase);
    }
}

// An item's insertion with its history entry in one transaction, as the vault makes them; the
// counter is the entry's own statements per item. The commit is the change's: one transaction,
// with the same number of syncs whether it holds the entry or not (only the pages differ).
void BM_HistoryEntryCost(benchmark::State& state)
{
    KeptOpen connection;
    QSqlDatabase db = connection.db();
    QSqlQuery insert(db);
    // A minimal four-column row into case 3, so the insert itself costs little beside the entry.
    insert.prepare(
        QStringLiteral("INSERT INTO CaseItem (caseId, startTime, endTime, nodeId) VALUES (?, ?, ?, ?)"));
    qint64 start = 1900000000000;
    double entries = 0;
    for (auto _ : state) {
        db.transaction();
        insert.bindValue(0, listedCase + 2);
        insert.bindValue(1, ++start);
        insert.bindValue(2, start + 5000);
        insert.bindValue(3, QStringLiteral("cam1"));
        insert.exec();
        // Only the append is timed for the counter. The benchmark's own time also covers the
        // insert and the commit.
        const auto begin = std::chrono::steady_clock::now();
        CaseHistory::append(db, listedCase + 2, {QStringLiteral("bench"), QStringLiteral("addCaseItem")},
                            QStringLiteral("itemAdded"),
                            {{KEY_NODE_ID, QStringLiteral("cam1")}, {KEY_START_TIMESTAMP, start}});
        entries +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        db.commit();
    }
    // The average in milliseconds per iteration, while the benchmark itself reports in
    // microseconds. iterations() is read after the loop, once the final count is known.
    state.counters["entry_ms"] = entries / double(state.iterations());
}

// A case of 50 items, each with an object photo and every other one a face photo (8 KB each).
int photoCase(CaseDatabase& vault)
{
    // Every call adds another case of 50 items to the shared vault, including calls from later
    // repetitions.
    const int caseId = vault.addCase(QStringLiteral("photos"), QStringLiteral("1"), QStringLiteral("bench"));
    // A fixed seed gives the same photos on every run.
    QRandomGenerator random(7);
    const auto photo = [&random] {
        // 8192 bytes, filled as 2048 random 32-bit words, then given the JPEG start-of-image
        // marker FF D8. Base64 turns them into 10,924 characters.
        QByteArray image(8192, '\0');
        random.fillRange(reinterpret_cast<quint32*>(image.data()), image.size() / 4);
        image[0] = char(0xff);
        image[1] = char(0xd8);
        return QString::fromLatin1(image.toBase64());
    };
    for (int i = 0; i < 50; ++i) {
        QVariantMap item = benchItem(1700000000000 + i);
        item.insert(KEY_OBJ_IMAGE, photo());
        // Only odd i get a face photo, which makes 25 of the 50 items.
        item.insert(KEY_FACE_IMAGE, i % 2 ? photo() : QString());
        item.insert(KEY_OBJ_TYPE, QStringLiteral("Human"));
        item.insert(KEY_OBJECT_GENDER, 1);
        vault.addCaseItem(caseId, item);
    }
    return caseId;
}

void BM_ExportCase50Photos(benchmark::State& state)
{
    CaseDatabase vault(g_databasePath);
    const int caseId = photoCase(vault);
    const CaseSigner signer(vault.folderPath());
    CaseExporter exporter(vault, signer, AttributeVocabulary::defaults());
    for (auto _ : state) {
        const CaseExporter::Result result = exporter.exportCase(caseId, {QStringLiteral("bench"), QString()});
        // The status check and the file removal are left out of the measured time. Removing each
        // package keeps the exports folder from growing across iterations.
        state.PauseTiming();
        if (result.status != CaseExporter::Status::kDone) {
            state.SkipWithError(qPrintable(result.error));
        }
        QFile::remove(QDir(CaseExporter::exportsFolder(vault)).filePath(result.name));
        state.ResumeTiming();
    }
}

void BM_VerifyPackage50Photos(benchmark::State& state)
{
    CaseDatabase vault(g_databasePath);
    const CaseSigner signer(vault.folderPath());
    // The package is exported once, outside the loop, so only verification is timed.
    const CaseExporter::Result made = CaseExporter(vault, signer, AttributeVocabulary::defaults())
                                          .exportCase(photoCase(vault), {QStringLiteral("bench"), QString()});
    const QString path = QDir(CaseExporter::exportsFolder(vault)).filePath(made.name);
    for (auto _ : state) {
        if (!CasePackageVerifier::allHold(CasePackageVerifier::verify(path))) {
            state.SkipWithError("the package does not verify");
        }
    }
}

// What the vault keeps in memory for each case (its case map, loaded at construction): the heap in
// use after a vault of caseCount cases is made, against before, per case.
void BM_CaseMapBytesPerCase(benchmark::State& state)
{
    for (auto _ : state) {
        // mallinfo2 is glibc's; uordblks is the number of heap bytes currently allocated. The
        // difference covers everything the vault's construction keeps allocated, spread over
        // caseCount.
        const size_t before = mallinfo2().uordblks;
        CaseDatabase vault(g_databasePath);
        const size_t after = mallinfo2().uordblks;
        // Using the vault keeps its construction from being optimised away.
        benchmark::DoNotOptimize(vault.containCase(listedCase));
        state.counters["bytes_per_case"] = double(after - before) / caseCount;
    }
}

} // namespace

// One iteration per repetition is enough, because the counter is simply overwritten on each
// iteration.
BENCHMARK(BM_CaseMapBytesPerCase)->Iterations(1);
BENCHMARK(BM_AddCaseItem_Vault)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddCaseItem_KeptOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetCaseItemList_Vault)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetCaseItemList_KeptOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetCaseInfoMap_Vault)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetCaseInfoMap_KeptOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistoryEntryCost)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExportCase50Photos)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyPackage50Photos)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv); // the SQL driver is a plug-in, found through the application
    // The folder and the seeded vault are removed when dir goes out of scope after the benchmarks
    // have run.
    QTemporaryDir dir;
    g_databasePath = dir.path();
    if (!dir.isValid() || !seedVault(g_databasePath)) {
        return 1;
    }
    // The defaults go right after the program name, ahead of the user's flags, so a later
    // --benchmark_repetitions on the command line takes precedence. The strings must live until
    // Initialize has parsed them.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=9";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {repetitions.data(), aggregates.data()});
    // Passed by pointer, because Initialize removes the flags it recognises and updates the count.
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
